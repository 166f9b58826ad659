#pragma once

#include <memory>

#include "DirectoryStream.h"
#include "storage/IBaseStorage.h"

namespace Storage {

// A storage of a portable file over one directory; the top storage's directory is the file's root.
// The directory is shared with the enumerators made from this storage, so they stay safe after it goes.
template <class T>
class IPortableStorage : public IBaseStorage {
public:
  explicit IPortableStorage(std::shared_ptr<DirectoryStream<T>> directory) : directory_(std::move(directory)) {}
  // The top storage closes its file, whatever else still refers to the directory.
  ~IPortableStorage() override {
    if (RootDirectoryStream<T>* top = root()) top->Close();
  }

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
  bool SupportsLargeSize() const override { return sizeof(T) == 8; }

  DirectoryStream<T>& Directory() { return *directory_; }
  // Puts stream `from` in the place of element `to` in one change of `to`'s entry (a storage `to` is destroyed
  // first); the old stream's records go afterwards.
  StorageResult ReplaceStream(const std::wstring& from, const std::wstring& to);

private:
  RootDirectoryStream<T>* root() const { return dynamic_cast<RootDirectoryStream<T>*>(directory_.get()); }

  std::shared_ptr<DirectoryStream<T>> directory_;
};

// A stream of a portable file. Seeking from the end is not offered (E_FAIL).
template <class T>
class IPortableStream : public IBaseStream {
public:
  explicit IPortableStream(std::unique_ptr<ChunkedStream<T>> stream) : stream_(std::move(stream)) {}

  StorageResult Read(void* buffer, uint32_t count, uint64_t& read) override;
  StorageResult Write(const void* buffer, uint32_t count, uint64_t& written) override;
  StorageResult Seek(int64_t offset, int origin) override;
  StorageResult Tell(uint64_t& position) override;
  StorageResult GetSize(uint64_t& size) override;
  StorageResult GetModificationTime(int64_t& seconds) override;

  const ChunkedStream<T>& Chunked() const { return *stream_; }

private:
  std::unique_ptr<ChunkedStream<T>> stream_;
};

// Walks a directory's entries by index up to the count at its creation. Sizes are reported as 0.
template <class T>
class IPortableEnumStorage : public IBaseEnumStorages {
public:
  explicit IPortableEnumStorage(std::shared_ptr<DirectoryStream<T>> directory)
      : directory_(std::move(directory)), count_(directory_->EntryCount()) {}

  StorageResult Next(std::wstring& name, bool& isStream, uint64_t& size) override;

private:
  std::shared_ptr<DirectoryStream<T>> directory_;
  uint32_t cursor_ = 0;
  uint32_t count_;
};

extern template class IPortableStorage<uint32_t>;
extern template class IPortableStorage<uint64_t>;
extern template class IPortableStream<uint32_t>;
extern template class IPortableStream<uint64_t>;

}  // namespace Storage
