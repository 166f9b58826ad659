#pragma once

// Reads a packed application (".velmopack"): a storage with a text stream "Header" of key/value lines, a
// text stream "0" listing the files and folders of each level, one stream per file (gzip or plain) and one
// sub-storage per folder. Extracts it into a folder and leaves the header there as "_VELMOpackInfo", so that
// extracting the same package again (same "Time") finds the folder current and writes nothing.
//
// Ownership: the reader borrows the package storage, which the caller opened and closes after the reader
// is gone. Thread: one thread at a time; Extract reads the package on the calling thread and unpacks files
// on up to three threads of its own, all ended before it returns. Failure: nothing throws; Extract returns
// false and says why in errorText() (empty when the package's own lists are unreadable).
//
// Every path in a package stays inside the extraction folder: a path that names a parent, an absolute place
// or a drive, or that passes through a symbolic link, is refused. A file that exists without any write
// permission is never overwritten.

#include <cstdint>
#include <string>

#include "package/PackageText.h"

namespace kyrtools {
namespace package {

class ExtractWorkers;

// Deepest nesting of folders a package may hold.
constexpr int kMaxFolderDepth = 128;
// Characters errorText keeps; a longer text is cut.
constexpr size_t kMaxErrorText = 511;

class ReadZipHeader {
public:
  explicit ReadZipHeader(Storage::IBaseStorage& package);
  ReadZipHeader(const ReadZipHeader&) = delete;
  ReadZipHeader& operator=(const ReadZipHeader&) = delete;

  // Reads the "Header" stream into the key map. False when the stream cannot be opened: the reader then
  // has no package, and Extract fails.
  bool ReadHeader(Storage::IBaseStorage& package);

  // Each false when the key is absent (the out value unchanged) or, for the numbers, does not scan.
  bool GetVersion(int32_t& version) const;
  bool GetTime(int64_t& time) const;
  bool GetProjectFile(std::wstring& value) const;
  bool GetMainFolder(std::wstring& value) const;
  bool GetProjectID(std::wstring& value) const;
  bool GetFileID(std::wstring& value) const;
  bool GetDataFile(std::wstring& value) const;
  bool GetStartupCase(std::wstring& value) const;

  // Extracts the package into `folder` (created when missing; its parent must exist). `current`, when
  // given, tells whether the folder already held this package, so nothing was written. True when the
  // folder now holds the package; files the package does not list are left alone.
  bool Extract(const std::wstring& folder, bool* current);

  const std::wstring& errorText() const { return errorText_; }
  const HeaderMap& header() const { return header_; }

private:
  bool text(const wchar_t* key, std::wstring& value) const;
  bool extractLevel(int folderFd, const std::string& folderPath, Storage::IBaseStorage& storage, bool nested,
                    bool* current, int depth);
  bool keptHeaderIsCurrent(int folderFd, const std::string& folderPath);
  bool fail(const wchar_t* format, const std::string& path);
  bool extractFile(Storage::IBaseStorage& storage, const std::wstring& streamName, int folderFd,
                   const std::string& name, const std::string& target);

  HeaderMap header_;
  Storage::IBaseStorage* package_ = nullptr;
  std::wstring errorText_;
  // The threads unpacking files during an Extract, and the list order of the files handed to them.
  ExtractWorkers* workers_ = nullptr;
  size_t order_ = 0;
};

// Byte copy of a file into a new or truncated target, in chunks of 2048 bytes. False when either file
// cannot be opened or a read or write fails.
bool copyFileBytes(const std::wstring& source, const std::wstring& target);
// Whether the file system reports anything (file or folder) at the path.
bool fileExists(const std::wstring& path);
// A name longer than three characters ending in ".prj", without regard to case.
bool isProjectFileName(const std::wstring& name);

}  // namespace package
}  // namespace kyrtools
