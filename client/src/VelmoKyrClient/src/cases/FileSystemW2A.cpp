/*
 * Lets a caller with char texts use a wide case file system. A slot that takes or returns text
 * runs its body under a guard: arguments are widened first, then the owned wide object is called,
 * and a returned text is narrowed into a string member of the adapter. Because widening comes
 * first, a bad argument ends the slot with its failure value before the wide object is reached.
 * Folder listings and opened storage files get small adapters of their own, so their texts are
 * converted as well.
 */
#include "cases/FileSystemW2A.h"

#include <stdexcept>

#include <log4cxx/logger.h>

#include "cases/GuardedSlot.h"
#include "common/TextConversion.h"

namespace SFS {
namespace {

// The local static is set up on first use, so the logger does not depend on the order in which
// globals are initialised.
log4cxx::LoggerPtr fileSystemW2ALogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library.Cases.DMFileSystem");
  return l;
}

// Null becomes an empty text, so the wide side gets a valid pointer. This can throw, so call it
// inside a guarded body.
std::wstring in(const char* text) { return text == nullptr ? std::wstring() : WideFromNarrow(text); }

// R is deduced from the failure value. Slots that fail with nullptr must name R themselves, or it
// would be deduced as std::nullptr_t.
template <class R, class F>
R narrowGuarded(const char* slot, R failure, F body) {
  return guardedSlot(fileSystemW2ALogger(), slot, failure, body);
}

// Converts the result into the slot's own text; on failure the text keeps what it held.
const char* out(const wchar_t* result, std::string& kept) {
  if (result == nullptr) return nullptr;
  // The conversion finishes before the assignment, so a throw leaves both the kept text and
  // pointers handed out earlier intact.
  kept = NarrowFromWide(result);
  return kept.c_str();
}

class VisitorW2A : public IFileSystem::IFileSystemFolderVisitor {
public:
  explicit VisitorW2A(IFileSystemA::IFileSystemFolderVisitor& narrow) : narrow_(narrow) {}
  void Visit(const wchar_t* path, const FileTime* time, const uint64_t& size, bool isFolder) override {
    // An entry whose name the locale cannot hold is left out rather than ending the listing.
    std::string name;
    // Covers the conversion alone; an exception from the caller's own visitor is not taken for a
    // bad name.
    try {
      name = NarrowFromWide(path == nullptr ? std::wstring() : std::wstring(path));
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(fileSystemW2ALogger(), "VisitFolderContent skipped an entry: " << e.what());
      return;
    }
    // The name is a local, so the visitor must copy it if it needs it after the call.
    narrow_.Visit(name.c_str(), time, size, isFolder);
  }

private:
  IFileSystemA::IFileSystemFolderVisitor& narrow_;
};

}  // namespace

std::wstring WideFromNarrow(const std::string& text) {
  try {
    // The C library's conversion ended at the first zero byte.
    return Common::localToWide(text.c_str());
  } catch (const Common::CharSetConverter::Exception&) {
    // Callers see a standard exception type, which the visitor above can catch and log without
    // knowing the converter.
    throw std::runtime_error("mbsrtowcs: conversion failed");
  }
}

// Reads up to the first zero character, so a text holding a, zero, b comes out as a.
std::string NarrowFromWide(const std::wstring& text) {
  try {
    return Common::wideToLocal(text.c_str());
  } catch (const Common::CharSetConverter::Exception&) {
    throw std::runtime_error("wcsrtombs: conversion failed");
  }
}

// ---- storage file

Storage::IBaseStorage* StorageFileW2A::Open(int mode) { return wide_->Open(mode); }

bool StorageFileW2A::Close(Storage::IBaseStorage* storage) { return wide_->Close(storage); }

OpenedStorageSubfile* StorageFileW2A::OpenSubfile(const char* name, const char* mode) {
  return narrowGuarded<OpenedStorageSubfile*>("OpenSubfile", nullptr, [&] {
    // Both texts are converted before the call, so an unconvertible mode fails the slot just as a
    // bad name does.
    const std::wstring n = in(name), m = in(mode);
    return wide_->OpenSubfile(n.c_str(), m.c_str());
  });
}

void StorageFileW2A::CloseSubfile(OpenedStorageSubfile* subfile) { wide_->CloseSubfile(subfile); }

bool StorageFileW2A::RemoveSubfile(const char* name) {
  // The temporary wide text lives until the full call expression ends, so the pointer is good
  // during the call and not after it.
  return narrowGuarded("RemoveSubfile", false, [&] { return wide_->RemoveSubfile(in(name).c_str()); });
}

// ---- file system

bool FileSystemW2A::Exists(const char* path, bool* isFolder) {
  return narrowGuarded("Exists", false, [&] { return wide_->Exists(in(path).c_str(), isFolder); });
}

int FileSystemW2A::GetAccessFlags(const char* path) {
  return narrowGuarded("GetAccessFlags", 0, [&] { return wide_->GetAccessFlags(in(path).c_str()); });
}

bool FileSystemW2A::IsFolder(const char* path) {
  return narrowGuarded("IsFolder", false, [&] { return wide_->IsFolder(in(path).c_str()); });
}

bool FileSystemW2A::IsFile(const char* path) {
  return narrowGuarded("IsFile", false, [&] { return wide_->IsFile(in(path).c_str()); });
}

bool FileSystemW2A::IsValidPath(const char* path) {
  return narrowGuarded("IsValidPath", false, [&] { return wide_->IsValidPath(in(path).c_str()); });
}

bool FileSystemW2A::Remove(const char* path) {
  return narrowGuarded("Remove", false, [&] { return wide_->Remove(in(path).c_str()); });
}

bool FileSystemW2A::CreateFolder(const char* path) {
  return narrowGuarded("CreateFolder", false, [&] { return wide_->CreateFolder(in(path).c_str()); });
}

bool FileSystemW2A::GetModificationTime(const char* path, FileTime& time) {
  return narrowGuarded("GetModificationTime", false, [&] { return wide_->GetModificationTime(in(path).c_str(), time); });
}

bool FileSystemW2A::GetSize(const char* path, uint64_t& size) {
  return narrowGuarded("GetSize", false, [&] { return wide_->GetSize(in(path).c_str(), size); });
}

void FileSystemW2A::VisitFolderContent(const char* path, IFileSystemFolderVisitor& visitor) const {
  // The guard needs a value to return, so this void slot uses a dummy 0.
  narrowGuarded("VisitFolderContent", 0, [&] {
    // Lives on the stack for this one listing; the wide side must not keep a reference to it.
    VisitorW2A wrapper(visitor);
    wide_->VisitFolderContent(in(path).c_str(), wrapper);
    return 0;
  });
}

const char* FileSystemW2A::MapPath(const char* path) {
  return narrowGuarded<const char*>("MapPath", nullptr, [&] {
    // The wide object may return this very pointer, so the text has to live until out() has copied
    // it.
    const std::wstring wide = in(path);
    return out(wide_->MapPath(wide.c_str()), mapped_);
  });
}

const char* FileSystemW2A::GetPrefix() {
  return narrowGuarded<const char*>("GetPrefix", nullptr, [&] { return out(wide_->GetPrefix(), prefix_); });
}

const char* FileSystemW2A::GetDisplayName() {
  return narrowGuarded<const char*>("GetDisplayName", nullptr, [&] { return out(wide_->GetDisplayName(), displayName_); });
}

IStorageFileA* FileSystemW2A::OpenStorageFile(const char* path) {
  // The return type is spelled out because the body returns both nullptr and a pointer.
  return narrowGuarded<IStorageFileA*>("OpenStorageFile", nullptr, [&]() -> IStorageFileA* {
    std::unique_ptr<IStorageFile> opened(wide_->OpenStorageFile(in(path).c_str()));
    if (!opened) return nullptr;
    IStorageFileA* wrapped = new StorageFileW2A(opened.get());
    // Ownership is given up only once the wrapper exists; if new throws, the wide file is still
    // destroyed here. The caller owns the wrapper, which owns the wide file.
    opened.release();
    return wrapped;
  });
}

bool FileSystemW2A::CopyToLocalFile(const char* centralPath, const char* localName, FileTime& time) const {
  return narrowGuarded("CopyToLocalFile", false, [&] {
    const std::wstring central = in(centralPath), local = in(localName);
    return wide_->CopyToLocalFile(central.c_str(), local.c_str(), time);
  });
}

bool FileSystemW2A::CopyFromLocalFile(const char* centralPath, const char* localName, FileTime& time) {
  return narrowGuarded("CopyFromLocalFile", false, [&] {
    const std::wstring central = in(centralPath), local = in(localName);
    return wide_->CopyFromLocalFile(central.c_str(), local.c_str(), time);
  });
}

bool FileSystemW2A::IsSamePath(const char* a, const char* b) {
  // If either text cannot be converted the answer is false, even when both are the same bytes.
  return narrowGuarded("IsSamePath", false, [&] {
    const std::wstring wa = in(a), wb = in(b);
    return wide_->IsSamePath(wa.c_str(), wb.c_str());
  });
}

const char* FileSystemW2A::GetRootFolder(int index) {
  return narrowGuarded<const char*>("GetRootFolder", nullptr, [&] { return out(wide_->GetRootFolder(index), root_); });
}

}  // namespace SFS
