#pragma once

#include <dirent.h>

#include <string>

#include "storage/IBaseStorage.h"

namespace Storage {

// Lists a folder in the file system's order, skipping "." and "..". The folder is opened on the first
// Next; E_FAIL when it cannot be or when no entry is left.
class IFSEnumStorage : public IBaseEnumStorages {
public:
  explicit IFSEnumStorage(std::string systemPath);
  ~IFSEnumStorage() override;

  StorageResult Next(std::wstring& name, bool& isStream, uint64_t& size) override;

private:
  std::string systemPath_;
  DIR* dir_ = nullptr;
  bool failed_ = false;
};

}  // namespace Storage
