#pragma once

// Local copies of the case files the modelling system opens through the case file system. Each opened
// path has one entry with its temporary file (prefix "cas", in the per-user temporary folder) and the
// date and version id of the central version the file holds; a read or write open downloads only when
// the central version differs, and closing a storage opened for writing or creating uploads the file as
// the case's new version. A stream written through a sub-file is uploaded the same way when the sub-file
// is closed, and so is a case that a sub-file was removed from: no change stays only in the local copy.
//
// The manager keeps its entries most recently opened first (an opened entry moves to the front); once it
// holds kTrimAt entries or more, those behind the first kKeep are dropped with their files unless a
// storage file still refers to them or they hold work whose upload failed. Such work is uploaded again at
// the next open or close of its case; when the manager ends first, its file stays on disk. Paths are compared exactly, as
// central storage compares labels: "Run1.data" and "run1.data" are two cases.
//
// A case that central storage does not know starts as an empty local file; one whose existence cannot be
// learned (the lookup failed) is not opened, so an empty copy is never saved over a stored case.
//
// Ownership: the manager owns its entries; the modelling system owns the storage files (CacheFile) and
// sub-files it gets and destroys them itself; a storage file must not outlive its file system. Thread:
// the modelling system's. Failure: results and ERROR lines on "KYR.Client.Library.Cases.DMCacheFileManager";
// no slot lets an exception out.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cases/VirtualFileSystem.h"
#include "storage/GenericFile.h"
#include "storage/TempFiles.h"

namespace SFS {

class DMFileSystem;
class TypesFile;

class CacheFileEntry {
public:
  CacheFileEntry(std::wstring centralPath, DMFileSystem* fileSystem);
  // Removes the local copy, unless it holds unsaved work: that stays on disk, and an ERROR line names it.
  ~CacheFileEntry();
  CacheFileEntry(const CacheFileEntry&) = delete;
  CacheFileEntry& operator=(const CacheFileEntry&) = delete;

  const std::wstring& centralPath() const { return centralPath_; }
  DMFileSystem& fileSystem() const { return *fileSystem_; }
  std::wstring localPath() const { return local_.path(); }
  // Makes the local copy current: downloads the central version when it differs from the one held;
  // an empty new file when central storage has no such case. False when it failed or was not knowable.
  // A copy that holds unsaved work is uploaded instead, and kept as it is whether or not that succeeds.
  bool Retrieve();
  // Replaces the local file with a new empty one.
  bool Renew();
  // Uploads the local file as the case's new version.
  bool Store();

  int32_t openCount = 0;
  // The local file holds work that did not reach central storage; the entry is never dropped.
  bool unsaved = false;

private:
  const std::wstring centralPath_;
  DMFileSystem* const fileSystem_;
  Storage::TempFileRef local_;
  FileTime time_;
  std::wstring versionId_;
};

class DMCacheFileManager {
public:
  static constexpr size_t kTrimAt = 11;
  static constexpr size_t kKeep = 8;

  // A new storage file on the entry of `path` (made when there is none). Never null.
  IStorageFile* OpenFile(const std::wstring& path, DMFileSystem* fileSystem);
  // The central paths of the entries, front first.
  std::vector<std::wstring> paths() const;
  // The local copy of the entry of that path; empty when there is none.
  std::wstring localPathOf(const std::wstring& path) const;

private:
  void Trim();

  std::list<std::unique_ptr<CacheFileEntry>> entries_;
};

// One opened stream of a case: owns its storage, which it releases after closing the stream. `writes`: it
// was opened for writing, so closing it changes the case.
class DiskOpenedStorageSubfile : public OpenedStorageSubfile {
public:
  explicit DiskOpenedStorageSubfile(Storage::IBaseStorage* storage, bool writes = false)
      : storage_(storage), writes_(writes) {}
  ~DiskOpenedStorageSubfile() override;
  Storage::GenericFile* GetFile() override { return &file_; }
  bool open(const std::wstring& name, const std::wstring& mode);
  bool writes() const { return writes_; }

private:
  Storage::IBaseStorage* storage_;
  const bool writes_;
  Storage::GenericFile file_;
};

class CacheFile : public IStorageFile {
public:
  explicit CacheFile(CacheFileEntry& entry);
  ~CacheFile() override;
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  Storage::IBaseStorage* Open(int mode) override;
  // Releases the storage and, after a write or create open, uploads the local copy. False when that
  // upload failed: the work is then only in the local copy, which is kept.
  bool Close(Storage::IBaseStorage* storage) override;
  // A stream of the case; one opened for writing ("w" in the mode) holds the case open until it is closed.
  OpenedStorageSubfile* OpenSubfile(const wchar_t* name, const wchar_t* mode) override;
  // Closes the stream and, when it was written, uploads the case.
  void CloseSubfile(OpenedStorageSubfile* subfile) override;
  // Removes the stream and uploads the case; a stream the case lacks changes nothing and is no error.
  // False when the removal or the upload failed (the removal is then only in the local copy, which is kept).
  bool RemoveSubfile(const wchar_t* name) override;

protected:
  CacheFileEntry& entry_;
  int mode_ = 0;

private:
  Storage::IBaseStorage* openLocked(int mode);
  // Opens the case for a sub-file's own use: the mode recorded for Close stays as it was.
  Storage::IBaseStorage* openForSubfile(int mode);
  // Uploads the local copy as the case's new version; a failure keeps the copy as unsaved work.
  bool storeLocalCopy();
};

// Answers the modelling system's question for a case's type ("r" opens of "casetype" or "type_...")
// from a small local storage, without a transfer.
class CacheFileWithLocalTypeFile : public CacheFile {
public:
  explicit CacheFileWithLocalTypeFile(CacheFileEntry& entry);
  ~CacheFileWithLocalTypeFile() override;
  OpenedStorageSubfile* OpenSubfile(const wchar_t* name, const wchar_t* mode) override;

  static constexpr const wchar_t* kCaseTypeName = L"<not available>";

private:
  std::unique_ptr<TypesFile> typesFile_;
};

}  // namespace SFS
