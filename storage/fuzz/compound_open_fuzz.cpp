// libFuzzer target for compound files: the input is taken as a whole file (in memory, through a memfd),
// opened read-only through the structured-storage back end and its tree walked: every storage opened and
// enumerated, every stream read (up to a bound) and sought. A file that opens must also survive a rewrite by
// the layer and read back. Any crash, leak, sanitizer report, hang or exception is a finding.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/CompoundFile.h"
#include "storage/IBaseStorage.h"
#include "storage/StructuredStorage.h"

namespace {

using namespace Storage;

constexpr int kMaxDepth = 16;
constexpr int kMaxElements = 4096;

void walk(IBaseStorage& storage, int depth, int& elements) {
  std::unique_ptr<IBaseEnumStorages> e;
  if (depth > kMaxDepth || storage.EnumElements(e) != S_OK) return;
  std::wstring name;
  bool isStream = false;
  uint64_t size = 0;
  while (e->Next(name, isStream, size) == S_OK && ++elements < kMaxElements) {
    if (isStream) {
      std::unique_ptr<IBaseStream> stream;
      if (storage.OpenStream(name, STGM_READ | STGM_SHARE_EXCLUSIVE, stream) != S_OK) std::abort();
      uint64_t length = 0, read = 0, position = 0;
      stream->GetSize(length);
      if (length != size) std::abort();
      char buffer[8192];
      stream->Read(buffer, sizeof(buffer), read);
      stream->Seek(static_cast<int64_t>(length / 2), 0);
      stream->Read(buffer, sizeof(buffer), read);
      stream->Seek(-4096, 2);
      stream->Tell(position);
    } else {
      std::unique_ptr<IBaseStorage> child;
      if (storage.OpenStorage(name, STGM_READ | STGM_SHARE_EXCLUSIVE, child) != S_OK) std::abort();
      walk(*child, depth + 1, elements);
    }
  }
}

bool fill(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("compound", MFD_CLOEXEC);
  if (fd < 0 || !fill(fd, data, size)) std::abort();
  {
    std::unique_ptr<IBaseStorage> top;
    const std::wstring path = L"/proc/self/fd/" + std::to_wstring(fd);
    if (OpenStructuredStorageFile(path, STGM_READ | STGM_SHARE_DENY_NONE, top) == S_OK) {
      int elements = 0;
      walk(*top, 0, elements);
    }
  }
  std::shared_ptr<Platform::Compound::Node> root;
  if (Platform::Compound::ReadFile(fd, root) == Platform::Compound::Status::Ok) {
    const int copy = ::memfd_create("rewritten", MFD_CLOEXEC);
    std::shared_ptr<Platform::Compound::Node> back;
    if (copy < 0 || Platform::Compound::WriteFile(copy, *root) != Platform::Compound::Status::Ok ||
        Platform::Compound::ReadFile(copy, back) != Platform::Compound::Status::Ok) {
      std::abort();
    }
    ::close(copy);
  }
  ::close(fd);
  return 0;
}
