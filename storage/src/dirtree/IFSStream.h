#pragma once

#include "storage/IBaseStorage.h"

namespace Storage {

// A file as a stream: owns one descriptor, which carries the advisory share lock for as long as the
// stream lives.
class IFSStream : public IBaseStream {
public:
  IFSStream(int fd, bool writable);
  ~IFSStream() override;

  StorageResult Read(void* buffer, uint32_t count, uint64_t& read) override;
  StorageResult Write(const void* buffer, uint32_t count, uint64_t& written) override;
  StorageResult Seek(int64_t offset, int origin) override;
  StorageResult Tell(uint64_t& position) override;
  StorageResult GetSize(uint64_t& size) override;
  StorageResult GetModificationTime(int64_t& seconds) override;

private:
  int fd_;
  bool writable_;
};

}  // namespace Storage
