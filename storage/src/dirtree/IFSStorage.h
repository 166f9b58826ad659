#pragma once

#include <string>

#include "storage/IBaseStorage.h"

namespace Storage {

// A folder as a storage. Holds the folder's path (no trailing separator) and the access rights fixed
// from the mode it was opened or created with; those rights only decide whether sub-folders may be made.
// Element names must be single path components: "", ".", "..", and names holding "/", "\" or NUL are
// refused with E_FAIL, so no element can lie outside the folder; symbolic links are never followed
// for elements.
class IFSStorage : public IBaseStorage {
public:
  IFSStorage(std::wstring path, std::string systemPath, uint32_t access);

  StorageResult OpenStream(const std::wstring& name, StorageMode mode, std::unique_ptr<IBaseStream>& stream) override;
  StorageResult CreateStream(const std::wstring& name, StorageMode mode,
                             std::unique_ptr<IBaseStream>& stream) override;
  StorageResult OpenStorage(const std::wstring& name, StorageMode mode,
                            std::unique_ptr<IBaseStorage>& storage) override;
  StorageResult CreateStorage(const std::wstring& name, StorageMode mode,
                              std::unique_ptr<IBaseStorage>& storage) override;
  StorageResult Commit() override;
  StorageResult Revert() override;
  StorageResult MoveElementTo(const std::wstring& name, IBaseStorage* destination, const std::wstring& newName,
                              bool copy) override;
  StorageResult DestroyElement(const std::wstring& name) override;
  StorageResult EnumElements(std::unique_ptr<IBaseEnumStorages>& enumerator) override;
  bool SupportsLargeSize() const override;

  // Puts the stream `from` in the place of the element `to` in one rename, once its bytes are on disk: a crash
  // leaves the old `to` or the new one, never neither. `to` may be missing but not a folder.
  StorageResult ReplaceStream(const std::wstring& from, const std::wstring& to);
  // Removes the scratch streams of this folder that a crashed process of this user left behind.
  void RemoveAbandonedScratch() const;

  const std::wstring& path() const { return path_; }
  const std::string& systemPath() const { return systemPath_; }
  uint32_t access() const { return access_; }

private:
  // The element's system path; false (and the last error set) for a name that is not a single component.
  bool ElementPath(const std::wstring& name, std::string& path) const;
  StorageResult OpenFile(const std::wstring& name, StorageMode mode, bool create, std::unique_ptr<IBaseStream>& stream);

  std::wstring path_;
  std::string systemPath_;
  uint32_t access_;
};

// Removes a trailing separator (but keeps "/").
std::wstring WithoutTrailingSeparator(const std::wstring& path);

}  // namespace Storage
