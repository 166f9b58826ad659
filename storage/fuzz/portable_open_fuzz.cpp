// libFuzzer target for portable files: the input is taken as a whole file, opened read-only over a stream,
// and its tree walked: every storage opened and enumerated, every stream read (up to a bound) and sought.
// Any crash, leak, sanitizer report, hang or exception is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "storage/IBaseStorage.h"
#include "storage/PortableStorage.h"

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
      if (storage.OpenStream(name, STGM_READ, stream) != S_OK) continue;
      uint64_t length = 0, read = 0, position = 0;
      stream->GetSize(length);
      char buffer[8192];
      stream->Read(buffer, sizeof(buffer), read);
      stream->Seek(static_cast<int64_t>(length / 2), 0);
      stream->Read(buffer, sizeof(buffer), read);
      stream->Seek(-4096, 1);
      stream->Tell(position);
      int64_t seconds = 0;
      stream->GetModificationTime(seconds);
    } else {
      std::unique_ptr<IBaseStorage> child;
      if (storage.OpenStorage(name, STGM_READ, child) == S_OK) walk(*child, depth + 1, elements);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<IBaseStorage> top;
  if (OpenPortableStorageOnStream(input, top) != S_OK) return 0;
  int elements = 0;
  walk(*top, 0, elements);
  return 0;
}
