#pragma once

// The case file system for a modelling system whose interface is narrow: the same slots with char texts
// in the current C locale's multibyte encoding. Each adapter converts every text on the way in and out and
// otherwise forwards the call unchanged to the wide object it owns.
//
// Returned texts (MapPath, GetPrefix, GetDisplayName, GetRootFolder) are kept per adapter and slot and stay
// valid until the next call of the same slot on the same adapter. Thread: the modelling system's. Failure:
// a text the locale cannot convert makes the slot fail (false, 0 or null; ERROR logged) without calling
// the wide object when it was an argument; nothing is thrown out.

#include <memory>
#include <string>

#include "cases/VirtualFileSystem.h"

namespace SFS {

// Narrow to wide and back under the current C locale; std::runtime_error "mbsrtowcs: conversion failed" or
// "wcsrtombs: conversion failed" for a text it cannot convert. An empty text converts to an empty one.
std::wstring WideFromNarrow(const std::string& text);
std::string NarrowFromWide(const std::wstring& text);

class StorageFileW2A : public IStorageFileA {
public:
  explicit StorageFileW2A(IStorageFile* wide) : wide_(wide) {}
  Storage::IBaseStorage* Open(int mode) override;
  bool Close(Storage::IBaseStorage* storage) override;
  OpenedStorageSubfile* OpenSubfile(const char* name, const char* mode) override;
  void CloseSubfile(OpenedStorageSubfile* subfile) override;
  bool RemoveSubfile(const char* name) override;

private:
  std::unique_ptr<IStorageFile> wide_;
};

class FileSystemW2A : public IFileSystemA {
public:
  explicit FileSystemW2A(IFileSystem* wide) : wide_(wide) {}

  bool Exists(const char* path, bool* isFolder) override;
  int GetAccessFlags(const char* path) override;
  bool IsFolder(const char* path) override;
  bool IsFile(const char* path) override;
  bool IsValidPath(const char* path) override;
  bool Remove(const char* path) override;
  bool CreateFolder(const char* path) override;
  bool GetModificationTime(const char* path, FileTime& time) override;
  bool GetSize(const char* path, uint64_t& size) override;
  void VisitFolderContent(const char* path, IFileSystemFolderVisitor& visitor) const override;
  const char* MapPath(const char* path) override;
  const char* GetPrefix() override;
  const char* GetDisplayName() override;
  IStorageFileA* OpenStorageFile(const char* path) override;
  bool CopyToLocalFile(const char* centralPath, const char* localName, FileTime& time) const override;
  bool CopyFromLocalFile(const char* centralPath, const char* localName, FileTime& time) override;
  bool IsSamePath(const char* a, const char* b) override;
  const char* GetRootFolder(int index) override;

  IFileSystem& wide() { return *wide_; }

private:
  std::unique_ptr<IFileSystem> wide_;
  std::string mapped_, prefix_, displayName_, root_;
};

}  // namespace SFS
