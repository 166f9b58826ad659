/*
 * Reads a package's header into a map and extracts its tree of storages into a folder. Extract
 * starts the worker threads and calls extractLevel, which compares the kept header at the top,
 * then walks each file list in order and recurses into sub-storages. extractFile either hands a
 * file's stored bytes to the workers or unpacks it on the calling thread. Files and folders below
 * the top are reached through descriptors of their parents, not through the full path. The first
 * step must be a successful ReadHeader, since it sets the package that Extract works on.
 */
#include "package/ReadZipHeader.h"

#include "package/ExtractWorkers.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <system_error>
#include <vector>

#include <log4cxx/logger.h>

#include "KYRCommon/TextConversion.h"
#include "common/Descriptor.h"
#include "storage/GzFile.h"
#include "storage/IBaseStorage.h"

namespace kyrtools {
namespace package {

namespace {

log4cxx::LoggerPtr readZipHeaderLogger() {
  // Looked up once, on first use; later calls return the same logger.
  static log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("KYR.StarterLib.velmopack");
  return instance;
}

const char kKeptHeader[] = "_VELMOpackInfo";
// These are not printf formats: fail replaces the first %s with the path, and a text without one
// is kept as it stands.
const wchar_t kCreateFolderFailed[] = L"Error creating folder:\n%s";
const wchar_t kExtractFailed[] = L"Error extracting file %s.";

std::string forLog(const std::wstring& text) { return KYRCommon::wideStringToUtf8ForLog(text); }

// How many threads unpack while this one reads: one fewer than the processors this process may use, at
// most three (past that the reading thread is the bound).
unsigned unpackThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // One processor gives 0 threads, two give 1, four or more give 3. If the affinity cannot be
  // read, one processor is assumed and the reader unpacks alone.
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::max(0, std::min(3, cpus - 1)));
}

// The stored bytes of a stream, read whole.
bool storedBytes(Storage::IBaseStream& stream, uint64_t size, std::vector<char>& bytes) {
  // Allocates the whole size at once, so the caller checks it against kMaxJobBytes first.
  bytes.resize(static_cast<size_t>(size));
  uint64_t done = 0;
  while (done < size) {
    uint64_t read = 0;
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(size - done, 1u << 30));
    // Unlike readStreamBytes, a stream that ends early is a failure here, as a shortened file must
    // not be written. An empty stream succeeds without a read.
    if (Storage::Failed(stream.Read(bytes.data() + done, want, read)) || read == 0) return false;
    done += read;
  }
  return true;
}

}  // namespace

// The result is dropped; after a failure package_ stays null, which makes Extract return false.
ReadZipHeader::ReadZipHeader(Storage::IBaseStorage& package) { ReadHeader(package); }

bool ReadZipHeader::ReadHeader(Storage::IBaseStorage& package) {
  header_.clear();
  std::string bytes;
  if (!readStreamBytes(package, L"Header", bytes)) return false;
  LineReader reader(bytes);
  parseHeader(reader, header_);
  // Set only after the header was read. The storage is borrowed, so it must outlive later calls of
  // Extract.
  package_ = &package;
  return true;
}

bool ReadZipHeader::text(const wchar_t* key, std::wstring& value) const {
  const auto found = header_.find(key);
  if (found == header_.end()) return false;
  value = found->second;
  return true;
}

bool ReadZipHeader::GetVersion(int32_t& version) const {
  std::wstring value;
  int scanned = 0;
  // Scanned into a local first, so version stays as it was when the scan fails. Text after the
  // number is ignored: "12abc" gives 12.
  if (!text(L"Version", value) || std::swscanf(value.c_str(), L"%d", &scanned) != 1) return false;
  version = scanned;
  return true;
}

bool ReadZipHeader::GetTime(int64_t& time) const {
  std::wstring value;
  long long scanned = 0;
  if (!text(L"Time", value) || std::swscanf(value.c_str(), L"%lld", &scanned) != 1) return false;
  time = scanned;
  return true;
}

// parseHeader stores no empty values, so true from these getters means a text that is not empty.
bool ReadZipHeader::GetProjectFile(std::wstring& value) const { return text(L"ProjectFile", value); }
bool ReadZipHeader::GetMainFolder(std::wstring& value) const { return text(L"MainFolder", value); }
bool ReadZipHeader::GetProjectID(std::wstring& value) const { return text(L"ProjectID", value); }
bool ReadZipHeader::GetFileID(std::wstring& value) const { return text(L"FileID", value); }
bool ReadZipHeader::GetDataFile(std::wstring& value) const { return text(L"DataFile", value); }
bool ReadZipHeader::GetStartupCase(std::wstring& value) const { return text(L"StartupCase", value); }

// Always returns false, so that callers can report and leave in one statement. A later call
// replaces the earlier text. A path that does not convert to wide text is left blank in the
// message, and the length is cut after the path is inserted.
bool ReadZipHeader::fail(const wchar_t* format, const std::string& path) {
  std::wstring wide;
  try {
    wide = KYRCommon::utf8StringToWide(path);
  } catch (const std::exception&) {
  }
  std::wstring message(format);
  const size_t at = message.find(L"%s");
  if (at != std::wstring::npos) message.replace(at, 2, wide);
  if (message.size() > kMaxErrorText) message.resize(kMaxErrorText);
  errorText_ = message;
  return false;
}

bool ReadZipHeader::Extract(const std::wstring& folder, bool* current) {
  errorText_.clear();
  if (current != nullptr) *current = false;
  if (package_ == nullptr) return false;
  const std::string path = utf8OrEmpty(folder);
  // An empty folder name and one that UTF-8 cannot hold both end here.
  if (path.empty()) return fail(kCreateFolderFailed, path);
  std::unique_ptr<ExtractWorkers> workers;
  const unsigned threads = unpackThreads();
  if (threads > 0) {
    try {
      workers = std::make_unique<ExtractWorkers>(threads);
    } catch (const std::system_error&) {
      // Without threads the reading thread unpacks every file itself.
    }
  }
  workers_ = workers.get();
  order_ = 0;
  // The parent -1 marks the top level, which is opened by path.
  const bool done = extractLevel(-1, path, *package_, false, current, 0);
  // The pool belongs to the local pointer and ends with this call, so the member must not keep its
  // address.
  workers_ = nullptr;
  std::string failed;
  // A file handed over before the reader stopped comes first in list order.
  if (workers && !workers->finish(failed)) return fail(kExtractFailed, failed);
  return done;
}

// Compares the header left in the folder with the package's own. A missing or unreadable kept
// header means not current, so extraction goes ahead. A differing ProjectID only sets the error
// text, which can therefore be filled even when Extract succeeds.
bool ReadZipHeader::keptHeaderIsCurrent(int folderFd, const std::string& folderPath) {
  Common::Descriptor kept(::openat(folderFd, kKeptHeader, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (kept.get() < 0) return false;
  std::string bytes;
  if (!readDescriptorBytes(kept.get(), bytes)) return false;
  HeaderMap keptHeader;
  LineReader reader(bytes);
  parseHeader(reader, keptHeader);
  const auto value = [](const HeaderMap& map, const wchar_t* key) {
    const auto found = map.find(key);
    return found == map.end() ? std::wstring() : found->second;
  };
  const std::wstring packageId = value(header_, L"ProjectID");
  const std::wstring keptId = value(keptHeader, L"ProjectID");
  LOG4CXX_TRACE(readZipHeaderLogger(), "ReadZipHeader::Extract: comparing guids: velmopack=" << forLog(packageId)
                                                                               << "folder=" << forLog(keptId));
  if (packageId != keptId) {
    // Only the times decide; the text stays for a caller that wants to know.
    fail(L"Incompatible folder content:\n%s", folderPath);
  }
  const auto time = [](const HeaderMap& map) {
    const auto found = map.find(L"Time");
    long long scanned = 0;
    // A Time that is missing or does not scan counts as 0.
    if (found == map.end() || std::swscanf(found->second.c_str(), L"%lld", &scanned) != 1) return 0LL;
    return scanned;
  };
  const long long packageTime = time(header_);
  const long long keptTime = time(keptHeader);
  LOG4CXX_TRACE(readZipHeaderLogger(), "ReadZipHeader::Extract: comparing timestamps: velmopack=" << packageTime
                                                                                    << "folder=" << keptTime);
  return packageTime == keptTime;
}

// Extracts one level: reads its list from stream "0", opens its folder, then handles the entries
// in list order. A false result without an error text means that a list could not be read or
// parsed, or that a worker has failed and Extract will supply the text.
bool ReadZipHeader::extractLevel(int parentFd, const std::string& folderPath, Storage::IBaseStorage& storage,
                                 bool nested, bool* current, int depth) {
  std::string listBytes;
  if (!readStreamBytes(storage, L"0", listBytes)) return false;
  std::vector<PackageEntry> entries;
  LineReader listReader(listBytes);
  if (!parseFileList(listReader, entries)) return false;
  // At the top level this comes before the folder is created, so an empty list leaves the disk
  // untouched.
  if (entries.empty()) return true;

  // The top level is the caller's folder, reached by its path; the levels below only through their parent.
  Common::Descriptor folder;
  if (parentFd < 0) {
    // An existing name is accepted here; the open with O_DIRECTORY below then refuses it if it is
    // not a folder.
    if (::mkdir(folderPath.c_str(), 0777) != 0 && errno != EEXIST) return fail(kCreateFolderFailed, folderPath);
    folder.reset(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return fail(kCreateFolderFailed, folderPath);
  } else {
    // Duplicated because the caller still owns parentFd and closes its own copy.
    folder.reset(::dup(parentFd));
  }

  if (!nested) {
    if (keptHeaderIsCurrent(folder.get(), folderPath)) {
      LOG4CXX_TRACE(readZipHeaderLogger(), "ReadZipHeader::Extract: nothing to do");
      if (current != nullptr) *current = true;
      return true;
    }
    std::string headerBytes;
    const std::string keptPath = folderPath + "/" + kKeptHeader;
    // The stream's bytes are copied unchanged instead of being rebuilt from the map, so encoding,
    // order and skipped lines are kept.
    if (!readStreamBytes(*package_, L"Header", headerBytes)) return fail(kExtractFailed, keptPath);
    Common::Descriptor kept(
        ::openat(folder.get(), kKeptHeader, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (kept.get() < 0 || !writeAllBytes(kept.get(), headerBytes.data(), headerBytes.size()) ||
        ::close(kept.release()) != 0) {
      return fail(kExtractFailed, keptPath);
    }
  }

  for (const PackageEntry& entry : entries) {
    // Serves messages and the log only; the file itself is reached through parent and name.
    const std::string target = folderPath + "/" + utf8OrEmpty(entry.path);
    const std::vector<std::string> parts = packagePathComponents(entry.path);
    if (parts.empty()) {
      return fail(L"Inconsistency in .velmopack project file.\nPath outside the project: %s", target);
    }
    // A path of several components goes through folders that must already be there, never through links.
    Common::Descriptor parent(::dup(folder.get()));
    for (size_t i = 0; i + 1 < parts.size() && parent.get() >= 0; ++i) {
      // For "a/b/c.txt" this opens a, then b inside a, and name is "c.txt". The new folder is
      // opened before reset lets go of the old one. A failed open leaves a negative descriptor,
      // which ends the loop and is reported below.
      parent.reset(::openat(parent.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const std::string& name = parts.back();
    struct stat status {};
    // Looks at a link itself, not at what it points to. A link in place of a folder thus fails the
    // S_ISDIR test, and one in place of a file is refused by O_NOFOLLOW when unpackInto opens it.
    const bool exists = parent.get() >= 0 && ::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    // Streams and sub-storages are named by the entry's number within their own level, not by its
    // path.
    const std::wstring streamName = std::to_wstring(entry.number);
    if (entry.folder) {
      if (parent.get() < 0) return fail(kCreateFolderFailed, target);
      if (!exists && ::mkdirat(parent.get(), name.c_str(), 0777) != 0) return fail(kCreateFolderFailed, target);
      if (exists && !S_ISDIR(status.st_mode)) return fail(kCreateFolderFailed, target);
      // The top level has depth 0, so levels 0 to 127 are allowed. This bounds the recursion and
      // the descriptors held open, as each level keeps its own until it returns.
      if (depth + 1 >= kMaxFolderDepth) {
        return fail(L"Inconsistency in .velmopack project file.\nFolders nested too deep: %s", target);
      }
      std::unique_ptr<Storage::IBaseStorage> sub;
      if (Storage::Failed(storage.OpenStorage(streamName, Storage::STGM_READ | Storage::STGM_SHARE_EXCLUSIVE, sub)) ||
          !sub) {
        return fail(L"Inconsistency in .velmopack project file.\nMissing folder.", target);
      }
      // Opened without following links, so a link that took the name after the check above is
      // refused too.
      Common::Descriptor child(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) return fail(kCreateFolderFailed, target);
      // The deeper call has already set the error text, if there is one, so it is passed up
      // unchanged.
      if (!extractLevel(child.get(), target, *sub, true, nullptr, depth + 1)) return false;
    } else {
      if (exists && S_ISDIR(status.st_mode)) return fail(L"File %s already exists as a folder.", target);
      // Tests the mode bits instead of relying on the open to fail, since a process running as
      // root could write to the file anyway.
      if (exists && S_ISREG(status.st_mode) && (status.st_mode & 0222) == 0) {
        return fail(L"File %s already exists and is readonly.", target);
      }
      LOG4CXX_TRACE(readZipHeaderLogger(), "ReadZipHeader::Extract: file:" << target);
      if (!extractFile(storage, streamName, parent.get(), name, target)) return fail(kExtractFailed, target);
      // No text is set here: finish in Extract names the file that failed.
      if (workers_ != nullptr && workers_->failed()) return false;
    }
  }
  return true;
}

// True means that the file was written or only handed over; a later failure of a handed-over file
// shows up through failed and finish.
bool ReadZipHeader::extractFile(Storage::IBaseStorage& storage, const std::wstring& streamName, int folderFd,
                                const std::string& name, const std::string& target) {
  if (folderFd < 0) return false;
  std::unique_ptr<Storage::IBaseStream> stream;
  uint64_t size = 0;
  if (Storage::Failed(storage.OpenStream(streamName, Storage::STGM_READ | Storage::STGM_SHARE_EXCLUSIVE, stream)) ||
      Storage::Failed(stream->GetSize(size))) {
    return false;
  }
  ExtractJob job;
  // The order of the tests matters: the size is checked before storedBytes allocates memory for
  // it. A stream that cannot be read whole is also tried again by the direct way.
  if (workers_ == nullptr || size > kMaxJobBytes || !storedBytes(*stream, size, job.stored)) {
    // Unpacked here, straight from the storage.
    stream.reset();
    return unpackInto(Storage::GzFileOpenInStorage(streamName.c_str(), L"r", &storage), folderFd, name);
  }
  // Counts handed-over files only; the workers use it to tell which failure comes first in the
  // list.
  job.order = order_++;
  // The job needs a descriptor of its own, because the caller's may be closed while the job still
  // waits in the queue.
  job.folder.reset(::dup(folderFd));
  job.name = name;
  job.target = target;
  if (job.folder.get() < 0) return false;
  workers_->submit(std::move(job));
  return true;
}

// Links are followed on both sides, unlike in extraction. The two paths must name different files,
// as opening the target empties it before the first read.
bool copyFileBytes(const std::wstring& source, const std::wstring& target) {
  Common::Descriptor in(::open(utf8OrEmpty(source).c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  Common::Descriptor out(::open(utf8OrEmpty(target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return false;
  char buffer[2048];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!writeAllBytes(out.get(), buffer, static_cast<size_t>(n))) return false;
  }
  // close is part of the result, because some file systems report a failed write only then.
  return ::close(out.release()) == 0;
}

bool fileExists(const std::wstring& path) {
  struct stat status {};
  // Follows links, so a link whose target is gone counts as absent. So does a path that UTF-8
  // cannot hold, as it becomes an empty name.
  return ::stat(utf8OrEmpty(path).c_str(), &status) == 0;
}

bool isProjectFileName(const std::wstring& name) {
  // Keeps the tail pointer inside the name. For "a.PRJ" the tail starts at index 1 and matches;
  // ".prj" alone matches as well.
  if (name.size() < 4) return false;
  const wchar_t* tail = name.c_str() + name.size() - 4;
  return tail[0] == L'.' && std::towlower(tail[1]) == L'p' && std::towlower(tail[2]) == L'r' &&
         std::towlower(tail[3]) == L'j';
}

}  // namespace package
}  // namespace kyrtools
