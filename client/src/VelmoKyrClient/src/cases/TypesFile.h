#pragma once

// A small temporary storage that holds one stream, named by the key, whose content is the case type name
// in the current C locale's multibyte encoding and one zero byte. The file ("typesfile-<number>.tmp") is
// made only by this object, owner-only, in the per-user temporary folder, and is removed with the object.
//
// Failure: construction never throws; a file that could not be made leaves path() empty and valid() false
// (the reason logged on "KYR.Client.Library.Cases.TypesFile").

#include <string>

namespace SFS {

class TypesFile {
public:
  TypesFile(const std::wstring& caseTypeName, const std::wstring& keyName);
  virtual ~TypesFile();
  TypesFile(const TypesFile&) = delete;
  TypesFile& operator=(const TypesFile&) = delete;

  const std::wstring& path() const { return path_; }
  bool valid() const { return valid_; }

  static constexpr int kMaxAttempts = 100;
  static constexpr size_t kMaxTypeNameBytes = 128;

private:
  std::wstring path_;
  bool valid_ = false;
};

}  // namespace SFS
