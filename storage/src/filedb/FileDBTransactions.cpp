// Transactions (the log, commit, rollback) and reorganisation of FileDB.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "CommitJournal.h"
#include "DurableReplace.h"
#include "FileDBGuard.h"
#include "HashDirectory.h"
#include "ReorganizationCopy.h"
#include "TempFolder.h"
#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "storage/filedb/FileDB.h"

namespace Storage {

namespace {

}  // namespace

template <class T>
bool FileDB<T>::createLog() {
  if (!logFile_.empty()) ::unlink(logFile_.c_str());
  logFile_.clear();
  log_.reset();
  // Logs hold the caller's data: owner-only, in the per-user temporary folder, where the clean-up finds the
  // logs of processes that died with a transaction open (a live log is locked by its database). Nothing
  // replays a log, so each transacted open clears such leftovers first.
  bool own = false;
  const std::string folder = CurrentTempFolder(own);
  if (own) CleanupTempFolderAt(folder, std::time(nullptr));
  std::string name = folder + kTransactionLogPrefix + "XXXXXX.TMP";
  const int fd = ::mkstemps(&name[0], 4);
  if (fd < 0) return false;
  ::close(fd);
  logFile_ = name;
  auto log = std::make_unique<FileDB<T>>(blockSize_);
  // Nothing reads a log after a crash: its flushes need no journal.
  log->journalFlushes_ = false;
  if (!log->openImpl(Common::utf8ToWide(name), 1, false)) {
    ::unlink(name.c_str());
    logFile_.clear();
    return false;
  }
  log_ = std::move(log);
  return true;
}

template <class T>
bool FileDB<T>::reopenLog() {
  const std::wstring path = log_->path_;
  log_->closeImpl(false, true);
  return log_->openImpl(path, 0, false);
}

template <class T>
bool FileDB<T>::Commit() {
  return guard("Unknown exception caught when committing DB file", [&] { return commitImpl(); });
}

template <class T>
bool FileDB<T>::commitImpl() {
  if (!open_) {
    setError(kDbNotInitialized);
    return false;
  }
  if (!log_) return Sync();
  if (damaged_) {
    setException("DB file structures were left inconsistent by a failed change; nothing more is written");
    return false;
  }
  if (!log_->open_) {
    setError(kDbNoLog);
    return false;
  }
  if (trace_) {
    Trace();
    log_->Trace();
  }
  bool applied = true;
  if (!readOnly_) {
    const int factor = reorganizeFactor_;
    reorganizeFactor_ = 0;
    const std::string journalPath = CommitJournal::pathFor(Common::wideToUtf8(path_));
    if (!writeGathered() || !extendFile()) {
      reorganizeFactor_ = factor;
      return false;
    }
    journal_ = std::make_unique<CommitJournal>(fd_, physicalSize_, journalPath);
    // An exception part-way leaves nothing in the file: drop the journal and go back to what the file holds.
    struct Unwind {
      FileDB<T>& db;
      int factor;
      bool armed = true;
      ~Unwind() {
        if (!armed || !db.journal_) return;
        db.dropCache();
        db.journal_.reset();
        db.reorganizeFactor_ = factor;
        db.reloadFromFile();
      }
    } unwind{*this, factor};
    KeyData<T> record(0);
    bool more = log_->firstImpl(record);
    while (more) {
      record.SetHashVariant(hashVariant_);
      const bool ok = record.ValueLength() != 0 ? directory_->store(record) : directory_->remove(record);
      if (!ok) {
        applied = false;
        break;
      }
      more = log_->nextImpl(record);
    }
    if (applied && log_->error_ != kDbNoNext) {
      setError(log_->error_);
      applied = false;
    }
    applied = applied && Flush(false);
    if (applied && !journal_->persist()) {
      setError(kDbWriteError);
      applied = false;
    }
    if (!applied) {
      // Nothing reached the file: go back to what it holds and keep the log for another try.
      unwind.armed = false;
      dropCache();
      journal_.reset();
      reorganizeFactor_ = factor;
      reloadFromFile();
      damaged_ = damaged_ || !directory_;
      return false;
    }
    unwind.armed = false;
    const bool copied = journal_->apply();
    reorganizeFactor_ = factor;
    if (!copied) {
      // The journal is durable; the next open of the file finishes the commit.
      dropCache();
      journal_.reset();
      damaged_ = true;
      setError(kDbWriteError);
      return false;
    }
    journal_->remove();
    // The file now holds what the journal showed; what the cache holds was read through the journal, so start
    // again from the file.
    dropCache();
    journal_.reset();
    struct stat st {};
    if (::fstat(fd_, &st) == 0) physicalSize_ = static_cast<uint64_t>(st.st_size);
    if (trace_) Trace();
  }
  if (!reopenLog()) {
    setError(kDbNoLog);
    return false;
  }
  return Sync();
}

template <class T>
bool FileDB<T>::Rollback() {
  return guard("Unknown exception caught when rolling back DB file", [&] {
    if (!open_) {
      setError(kDbNotInitialized);
      return false;
    }
    if (!log_) {
      setError(kDbNoLog);
      return false;
    }
    if (!reopenLog()) {
      setError(kDbNoLog);
      return false;
    }
    return true;
  });
}

// The copy takes the place of the file, so it takes the file's owner and mode too: as much of the owner as we
// may give away (a user who does not own the file keeps it as his), then the mode, which a change of owner may
// have cut.
template <class T>
void FileDB<T>::keepOwnerAndMode(const std::string& copyPath) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  if (::chown(copyPath.c_str(), st.st_uid, st.st_gid) != 0) {
    (void)::chown(copyPath.c_str(), static_cast<uid_t>(-1), st.st_gid);
  }
  (void)::chmod(copyPath.c_str(), st.st_mode & 07777);
}

template <class T>
bool FileDB<T>::Reorganize() {
  return guard("Unknown exception caught when reorganizing DB file", [&] { return reorganizeImpl(); });
}

template <class T>
bool FileDB<T>::reorganizeImpl() {
  if (!open_) {
    setError(kDbNotInitialized);
    return false;
  }
  if (!checkWritable()) return false;
  const int factor = reorganizeFactor_;
  reorganizeFactor_ = 0;
  // The copy replaces the file a link names, not the link; it lies beside that file so that the rename over it
  // is atomic (same file system), and its fixed name lets the next open find it when this process dies mid-way.
  const std::string dbPath = databaseFileOf(Common::wideToUtf8(path_));
  const std::string copyPath = reorganizationCopyFor(dbPath);
  const int fd = ::open(copyPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    reorganizeFactor_ = factor;
    setError(kDbReorganizeError);
    return false;
  }
  ::close(fd);
  std::unique_ptr<FileDB<T>> log = std::move(log_);
  auto fail = [&] {
    ::unlink(copyPath.c_str());
    log_ = std::move(log);
    reorganizeFactor_ = factor;
    setError(kDbReorganizeError);
    return false;
  };
  bool ok;
  {
    FileDB<T> copy(blockSize_);
    copy.reorganizeFactor_ = 0;
    // The copy counts only once it is whole and renamed.
    copy.journalFlushes_ = false;
    if (!copy.openImpl(Common::utf8ToWide(copyPath), 1, false)) return fail();
    copy.reorganizeFactor_ = 0;
    KeyData<T> record(hashVariant_);
    bool more = firstImpl(record);
    ok = true;
    while (more) {
      if (!copy.storeImpl(record, true)) {
        ok = false;
        break;
      }
      more = nextImpl(record);
    }
    ok = ok && error_ == kDbNoNext;
    ok = copy.closeImpl(true, false) && ok;
  }
  if (ok) keepOwnerAndMode(copyPath);
  bool placed = false;
  if (!ok || (!DurableReplace(-1, copyPath, dbPath, ReplaceExisting::Yes, placed) && !placed)) return fail();
  // The old file is gone from its name; drop what was open on it without writing.
  dropStructures(false);
  closeFile();
  open_ = false;
  const int mode = mode_;
  const bool reopened = openImpl(path_, mode, false);
  log_ = std::move(log);
  reorganizeFactor_ = factor;
  return reopened;
}

template bool FileDB<uint32_t>::createLog();
template bool FileDB<uint32_t>::reopenLog();
template bool FileDB<uint32_t>::Commit();
template bool FileDB<uint32_t>::commitImpl();
template bool FileDB<uint32_t>::Rollback();
template bool FileDB<uint32_t>::Reorganize();
template bool FileDB<uint32_t>::reorganizeImpl();
template void FileDB<uint32_t>::keepOwnerAndMode(const std::string&);
template bool FileDB<uint64_t>::createLog();
template bool FileDB<uint64_t>::reopenLog();
template bool FileDB<uint64_t>::Commit();
template bool FileDB<uint64_t>::commitImpl();
template bool FileDB<uint64_t>::Rollback();
template bool FileDB<uint64_t>::Reorganize();
template bool FileDB<uint64_t>::reorganizeImpl();
template void FileDB<uint64_t>::keepOwnerAndMode(const std::string&);

}  // namespace Storage
