/*
 * Lets the modelling system work on central cases through local copies. The manager keeps one
 * entry per central path, most recently opened first, and hands out storage files that refer to
 * it. Opening one checks the user's rights, brings the local copy up to date or starts a new one,
 * and opens a storage on it; closing after a write uploads the copy. When an upload fails the
 * entry is marked unsaved, which keeps it in the list and makes later opens and closes try again.
 * Sub-files take the same path but upload their own changes.
 */
#include "cases/DMCacheFileManager.h"

#include <algorithm>

#include <log4cxx/logger.h>

#include "KYRCommon/TextConversion.h"
#include "cases/DMFileSystem.h"
#include "cases/GuardedSlot.h"
#include "cases/TypesFile.h"
#include "model/ModelInterface.h"
#include "storage/StorageUtils.h"

namespace SFS {
namespace {

log4cxx::LoggerPtr dmCacheFileManagerLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library.Cases.DMCacheFileManager");
  return l;
}

constexpr const wchar_t* kLocalPrefix = L"cas";

// New cases take the 64-bit variant when the modelling system asks for it.
bool newCasesUse64Bit() {
  try {
    velmokyr::client::Velmo* engine = velmokyr::client::velmo();
    return engine != nullptr && engine->NewCasesUse64Bit() != 0;
  } catch (...) {
    // An engine that cannot answer gets the ordinary variant, so creating a case does not fail
    // over this question.
    return false;
  }
}

Storage::IBaseStorage* createLocal(const std::wstring& local) {
  // The raw pointer passes to the caller, and the closing code wraps it in a unique_ptr again for
  // StgCloseStorage.
  return Storage::StgCreateStorageFile(local, false, 1, newCasesUse64Bit()).release();
}

template <class R, class F>
R cacheGuarded(const char* slot, R failure, F body) {
  return guardedSlot(dmCacheFileManagerLogger(), slot, failure, body);
}

}  // namespace

// ---- entries

CacheFileEntry::CacheFileEntry(std::wstring centralPath, DMFileSystem* fileSystem)
    : centralPath_(std::move(centralPath)), fileSystem_(fileSystem) {}

CacheFileEntry::~CacheFileEntry() {
  if (!unsaved || !local_.isValid()) return;
  // The only copy of the work: it outlives the library, and the log tells where to find it.
  try {
    const std::wstring kept = local_.detach();
    LOG4CXX_ERROR(dmCacheFileManagerLogger(), "'" << KYRCommon::wideStringToUtf8(centralPath_) << "' was not saved to central storage; its work stays in '"
                                << KYRCommon::wideStringToUtf8(kept) << "'");
  } catch (...) {
    // A destructor reports nothing more.
  }
}

// Starts over with a new local file. The time and version id described the old copy and are
// cleared with it, so that they cannot vouch for content that is gone.
bool CacheFileEntry::Renew() {
  local_.remove();
  time_ = FileTime();
  versionId_.clear();
  return local_.create(kLocalPrefix);
}

// True means that the local path is ready to be opened, not that it equals the central version:
// unsaved work also gives true.
bool CacheFileEntry::Retrieve() {
  if (!local_.isValid() && !local_.create(kLocalPrefix)) return false;
  // Work that did not reach central storage is newer than anything there: it is saved now, or by the next
  // open or close that succeeds in saving it.
  if (unsaved) {
    if (Store()) {
      unsaved = false;
      LOG4CXX_INFO(dmCacheFileManagerLogger(), "saved '" << KYRCommon::wideStringToUtf8(centralPath_) << "' from its local copy '" << KYRCommon::wideStringToUtf8(local_.path())
                                       << "'");
    } else {
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), "could not copy '" << KYRCommon::wideStringToUtf8(local_.path()) << "' to '" << KYRCommon::wideStringToUtf8(centralPath_) << "'");
    }
    // A failed upload does not fail the open, since the local copy is still the newest work.
    return true;
  }
  switch (fileSystem_->ProbeFile(centralPath_)) {
    // The case is absent centrally, so any earlier copy is dropped; the opener's flags then decide
    // whether a new one is created.
    case 0:
      return Renew();
    case 1:
      return fileSystem_->RefreshLocalCopy(centralPath_, local_.path(), time_, versionId_);
    default:
      // Taking an unknown answer for "absent" would discard the local copy and let a writer start
      // an empty case in place of an existing one.
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), "could not learn whether '" << KYRCommon::wideStringToUtf8(centralPath_) << "' exists");
      return false;
  }
}

// Leaves the unsaved flag alone; Retrieve and storeLocalCopy set it from the result.
bool CacheFileEntry::Store() { return fileSystem_->StoreLocalCopy(centralPath_, local_.path(), time_, versionId_); }

// ---- manager

IStorageFile* DMCacheFileManager::OpenFile(const std::wstring& path, DMFileSystem* fileSystem) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const std::unique_ptr<CacheFileEntry>& e) { return e->centralPath() == path; });
  if (found != entries_.end())
    entries_.splice(entries_.begin(), entries_, found);
  else
    entries_.emplace_front(new CacheFileEntry(path, fileSystem));
  // The front entry has no handle counted yet, so only its place among the first kKeep protects it
  // from being erased.
  Trim();
  // The handle keeps a reference, which stays valid when the list is reordered because the entry
  // itself is held by pointer.
  return new CacheFileWithLocalTypeFile(*entries_.front());
}

// Does nothing below kTrimAt, then drops idle entries behind the first kKeep. Open entries are
// still referred to by their handles and unsaved ones hold the only copy of the work, so both stay
// and the list can remain long. kKeep must not exceed kTrimAt, or the iterator would step past the
// end.
void DMCacheFileManager::Trim() {
  if (entries_.size() < kTrimAt) return;
  auto it = std::next(entries_.begin(), kKeep);
  while (it != entries_.end()) {
    if ((*it)->openCount == 0 && !(*it)->unsaved)
      it = entries_.erase(it);
    else
      ++it;
  }
}

std::vector<std::wstring> DMCacheFileManager::paths() const {
  std::vector<std::wstring> out;
  for (const auto& e : entries_) out.push_back(e->centralPath());
  return out;
}

std::wstring DMCacheFileManager::localPathOf(const std::wstring& path) const {
  for (const auto& e : entries_)
    if (e->centralPath() == path) return e->localPath();
  return std::wstring();
}

// ---- opened streams

DiskOpenedStorageSubfile::~DiskOpenedStorageSubfile() {
  // The stream lies inside the storage and has to be closed first. Its handle is null when open
  // failed, while the storage still needs closing.
  if (file_.handle != nullptr) Storage::GFclose(&file_);
  if (storage_ != nullptr) Storage::StgCloseStorage(std::unique_ptr<Storage::IBaseStorage>(storage_));
}

bool DiskOpenedStorageSubfile::open(const std::wstring& name, const std::wstring& mode) {
  return Storage::GFopen(name.c_str(), mode.c_str(), storage_, &file_) != nullptr;
}

// ---- storage files

CacheFile::CacheFile(CacheFileEntry& entry) : entry_(entry) { ++entry_.openCount; }

// From zero on, Trim may erase the entry, so a handle must not use it afterwards.
CacheFile::~CacheFile() { --entry_.openCount; }

Storage::IBaseStorage* CacheFile::Open(int mode) {
  return cacheGuarded<Storage::IBaseStorage*>("Open", nullptr, [&] { return openLocked(mode); });
}

// Flags are tested in the order write, create, read, and the first match decides: kOpenWrite with
// kCreateIfNotExist takes the write branch. mode_ is recorded only on success, for Close to learn
// whether to upload. The caller hands the returned storage back to Close.
Storage::IBaseStorage* CacheFile::openLocked(int mode) {
  const std::wstring& central = entry_.centralPath();
  DMFileSystem& fs = entry_.fileSystem();
  if (mode & kOpenWrite) {
    // In the access flags bit 2 is write and bit 1 is read, so 3 allows both.
    if ((fs.GetAccessFlags(central.c_str()) & 2) == 0) {
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), "'" << KYRCommon::wideStringToUtf8(central) << "' is not writable. The user does not have write access right.");
      return nullptr;
    }
    // A writer changes the existing content, so the current version must be in place first.
    if (!entry_.Retrieve()) {
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), "could not retrieve '" << KYRCommon::wideStringToUtf8(central) << "' before writing");
      return nullptr;
    }
    const std::wstring local = entry_.localPath();
    Storage::IBaseStorage* storage = Storage::StgOpenStorageExclusive(local, false).release();
    // A case that is new centrally has only a fresh local file, which becomes a storage here if
    // the caller allowed it.
    if (storage == nullptr && (mode & kCreateIfNotExist)) {
      storage = createLocal(local);
      if (storage == nullptr) {
        LOG4CXX_ERROR(dmCacheFileManagerLogger(), "could not create local '" << KYRCommon::wideStringToUtf8(local) << "' for '" << KYRCommon::wideStringToUtf8(central) << "'");
        return nullptr;
      }
    } else if (storage == nullptr) {
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), "could not open local '" << KYRCommon::wideStringToUtf8(local) << "' for '" << KYRCommon::wideStringToUtf8(central)
                                                       << "' and CREATE_IF_NOTEXIST flag not set");
      return nullptr;
    }
    mode_ = mode;
    return storage;
  }
  if (mode & kOpenCreate) {
    if ((fs.GetAccessFlags(central.c_str()) & 2) == 0) {
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), KYRCommon::wideStringToUtf8(central) << " is not writable. The user does not have write access right.");
      return nullptr;
    }
    // Creating replaces the whole case, so nothing is downloaded.
    if (!entry_.Renew()) {
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), "Could not create temporary filename for '" << KYRCommon::wideStringToUtf8(central) << "'");
      return nullptr;
    }
    const std::wstring local = entry_.localPath();
    Storage::IBaseStorage* storage = createLocal(local);
    if (storage == nullptr) {
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), "could not create local '" << KYRCommon::wideStringToUtf8(local) << "' for '" << KYRCommon::wideStringToUtf8(central) << "'");
      return nullptr;
    }
    mode_ = mode;
    return storage;
  }
  if (mode & kOpenRead) {
    if ((fs.GetAccessFlags(central.c_str()) & 1) == 0) {
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), "'" << KYRCommon::wideStringToUtf8(central) << "' is not readable. The user does not have read access right.");
      return nullptr;
    }
    if (!entry_.Retrieve()) {
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), "could not retrieve '" << KYRCommon::wideStringToUtf8(central) << "'");
      return nullptr;
    }
    const std::wstring local = entry_.localPath();
    Storage::IBaseStorage* storage = Storage::StgOpenStorageForReading(local).release();
    if (storage == nullptr) {
      LOG4CXX_ERROR(dmCacheFileManagerLogger(), "could not open local '" << KYRCommon::wideStringToUtf8(local) << "' for reading '" << KYRCommon::wideStringToUtf8(central) << "'");
      return nullptr;
    }
    mode_ = mode;
    return storage;
  }
  return nullptr;
}

bool CacheFile::Close(Storage::IBaseStorage* storage) {
  return cacheGuarded("Close", false, [&] {
    if (mode_ == 0 || storage == nullptr) return true;
    // Closed before the upload, which reads the local file.
    Storage::StgCloseStorage(std::unique_ptr<Storage::IBaseStorage>(storage));
    const int mode = mode_;
    // Cleared before the upload, so a second Close does not repeat it; a failed one is retried
    // through the unsaved flag.
    mode_ = 0;
    if ((mode & (kOpenWrite | kOpenCreate)) == 0) return true;
    return storeLocalCopy();
  });
}

bool CacheFile::storeLocalCopy() {
  if (entry_.Store()) {
    entry_.unsaved = false;
    return true;
  }
  // Keeps the entry from being trimmed and makes the next Retrieve try the upload again.
  entry_.unsaved = true;
  LOG4CXX_ERROR(dmCacheFileManagerLogger(), "could not copy '" << KYRCommon::wideStringToUtf8(entry_.localPath()) << "' to '" << KYRCommon::wideStringToUtf8(entry_.centralPath())
                                             << "'");
  return false;
}

Storage::IBaseStorage* CacheFile::openForSubfile(int mode) {
  // The sub-file uploads its own change; Close must not take the case for opened by the model itself.
  const int recorded = mode_;
  // Example: the model has the case open for reading and a sub-file writes. If mode_ stayed at
  // kOpenWrite, the model's own Close would upload too.
  Storage::IBaseStorage* storage = Open(mode);
  mode_ = recorded;
  return storage;
}

OpenedStorageSubfile* CacheFile::OpenSubfile(const wchar_t* name, const wchar_t* mode) {
  return cacheGuarded<OpenedStorageSubfile*>("OpenSubfile", nullptr, [&]() -> OpenedStorageSubfile* {
    const std::wstring modeText = slotText(mode);
    // Any mode containing w, such as "w" or "wb", opens for writing. kCreateIfNotExist is not
    // passed, so a sub-file cannot create the case itself.
    const bool writes = modeText.find(L'w') != std::wstring::npos;
    Storage::IBaseStorage* storage = openForSubfile(writes ? kOpenWrite : kOpenRead);
    if (storage == nullptr) return nullptr;
    // The sub-file owns the storage from here on, so a stream that fails to open closes it on the
    // way out.
    std::unique_ptr<DiskOpenedStorageSubfile> subfile(new DiskOpenedStorageSubfile(storage, writes));
    if (!subfile->open(slotText(name), modeText)) return nullptr;
    return subfile.release();
  });
}

void CacheFile::CloseSubfile(OpenedStorageSubfile* subfile) {
  cacheGuarded("CloseSubfile", 0, [&] {
    // Asked before the delete. A null sub-file gives null here and passes through harmlessly.
    const auto* disk = dynamic_cast<DiskOpenedStorageSubfile*>(subfile);
    const bool wrote = disk != nullptr && disk->writes();
    // Closing the stream and releasing the storage puts what was written into the local copy.
    delete subfile;
    // The caller gets no result; a failed upload shows in the log and the unsaved flag.
    if (wrote) storeLocalCopy();
    return 0;
  });
}

bool CacheFile::RemoveSubfile(const wchar_t* name) {
  return cacheGuarded("RemoveSubfile", false, [&] {
    Storage::IBaseStorage* storage = openForSubfile(kOpenWrite);
    if (storage == nullptr) return false;
    const std::wstring element = slotText(name);
    const bool present = Storage::StgElementExists(storage, element) != 0;
    // A missing element counts as removed, and the last line then skips the upload because nothing
    // changed.
    const int removed = present ? Storage::StgDestroyElement(storage, element, 0) : 1;
    Storage::StgCloseStorage(std::unique_ptr<Storage::IBaseStorage>(storage));
    if (removed != 1) return false;
    return !present || storeLocalCopy();
  });
}

CacheFileWithLocalTypeFile::CacheFileWithLocalTypeFile(CacheFileEntry& entry) : CacheFile(entry) {}

CacheFileWithLocalTypeFile::~CacheFileWithLocalTypeFile() { typesFile_.reset(); }

// Type information is answered from a generated TypesFile instead of the case. This needs the mode
// to be exactly "r" and the name to be "casetype" or to start with "type_": "type_a" with "r" is
// served here, with "rb" by the base class.
OpenedStorageSubfile* CacheFileWithLocalTypeFile::OpenSubfile(const wchar_t* name, const wchar_t* mode) {
  const std::wstring nameText = slotText(name);
  if (slotText(mode) != L"r" || (nameText != L"casetype" && nameText.compare(0, 5, L"type_") != 0))
    return CacheFile::OpenSubfile(name, mode);
  return cacheGuarded<OpenedStorageSubfile*>("OpenSubfile", nullptr, [&]() -> OpenedStorageSubfile* {
    typesFile_.reset();
    // Held by this handle because the storage opened below reads from its path.
    typesFile_.reset(new TypesFile(kCaseTypeName, nameText));
    if (!typesFile_->valid()) return nullptr;
    Storage::IBaseStorage* storage = Storage::StgOpenStorageForReading(typesFile_->path()).release();
    if (storage == nullptr) return nullptr;
    std::unique_ptr<DiskOpenedStorageSubfile> subfile(new DiskOpenedStorageSubfile(storage));
    if (!subfile->open(nameText, L"r")) return nullptr;
    return subfile.release();
  });
}

}  // namespace SFS
