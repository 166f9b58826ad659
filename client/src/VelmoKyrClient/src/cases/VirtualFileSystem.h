#pragma once

// The modelling system's interfaces of a virtual data file system, as it calls them: by slot, so the order
// of the virtual functions below is a contract with the modelling system and must not change. The wide form
// (wchar_t texts) serves an engine with a wide interface; the narrow form (char texts in the current C
// locale's encoding) the same slots for an engine with a narrow one. The modelling system routes every file
// operation whose path begins with the prefix of a registered file system to that object.
//
// Ownership: the modelling system owns the storage files and sub-files it opens and destroys them through
// their virtual destructors; texts returned by a file system stay the file system's. Thread: the
// modelling system's thread, one call at a time. Failure: only through the results (false, 0, null); no
// slot lets an exception out.

#include <cstdint>

namespace Storage {
class IBaseStorage;
struct GenericFile;
}  // namespace Storage

namespace SFS {

// A time stamp as the modelling system keeps it: 100-nanosecond intervals since 1601-01-01, in two halves.
struct FileTime {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};
inline bool operator==(const FileTime& a, const FileTime& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}
inline bool operator!=(const FileTime& a, const FileTime& b) { return !(a == b); }

// One opened stream of a case; the modelling system reads or writes it through the generic file.
class OpenedStorageSubfile {
public:
  virtual ~OpenedStorageSubfile() = default;
  virtual Storage::GenericFile* GetFile() = 0;
};

// Mode bits of IStorageFileT::Open; tested in the order 2, 4, 1.
enum StorageOpenMode : int {
  kOpenRead = 1,
  kOpenWrite = 2,
  kOpenCreate = 4,
  kCreateIfNotExist = 8,
};

template <class C>
class IStorageFileT {
public:
  virtual ~IStorageFileT() = default;
  // The case as a compound storage, or null; the storage goes back through Close.
  virtual Storage::IBaseStorage* Open(int mode) = 0;
  virtual bool Close(Storage::IBaseStorage* storage) = 0;
  virtual OpenedStorageSubfile* OpenSubfile(const C* name, const C* mode) = 0;
  virtual void CloseSubfile(OpenedStorageSubfile* subfile) = 0;
  virtual bool RemoveSubfile(const C* name) = 0;
};

template <class C>
class IFileSystemT {
public:
  class IFileSystemFolderVisitor {
  public:
    virtual ~IFileSystemFolderVisitor() = default;
    // Never called by the case file system.
    virtual void Reserved() {}
    virtual void Visit(const C* path, const FileTime* time, const uint64_t& size, bool isFolder) {
      (void)path, (void)time, (void)size, (void)isFolder;
    }
  };

  virtual ~IFileSystemT() = default;
  virtual bool Exists(const C* path, bool* isFolder) = 0;
  // 1 readable, 2 writable; 0 neither or the query failed.
  virtual int GetAccessFlags(const C* path) = 0;
  virtual bool IsFolder(const C* path) = 0;
  virtual bool IsFile(const C* path) = 0;
  virtual bool IsValidPath(const C* path) = 0;
  virtual bool Remove(const C* path) = 0;
  virtual bool CreateFolder(const C* path) = 0;
  virtual bool GetModificationTime(const C* path, FileTime& time) = 0;
  virtual bool GetSize(const C* path, uint64_t& size) = 0;
  virtual void VisitFolderContent(const C* path, IFileSystemFolderVisitor& visitor) const = 0;
  virtual const C* MapPath(const C* path) = 0;
  virtual const C* GetPrefix() = 0;
  virtual const C* GetDisplayName() = 0;
  virtual IStorageFileT<C>* OpenStorageFile(const C* path) = 0;
  virtual bool CopyToLocalFile(const C* centralPath, const C* localName, FileTime& time) const = 0;
  virtual bool CopyFromLocalFile(const C* centralPath, const C* localName, FileTime& time) = 0;
  virtual bool IsSamePath(const C* a, const C* b) = 0;
  // "display name|path" of root folder `index`; null past the last. Index 0 builds the list anew.
  virtual const C* GetRootFolder(int index) = 0;
};

using IFileSystem = IFileSystemT<wchar_t>;
using IStorageFile = IStorageFileT<wchar_t>;
using IFileSystemA = IFileSystemT<char>;
using IStorageFileA = IStorageFileT<char>;

}  // namespace SFS
