#include "net/ModulePath.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/DynamicLib.h"

namespace {
// An address inside this library only: the exported function's own address may be interposed by another
// copy of the library loaded earlier.
const char kAnchor = 0;
}  // namespace

extern "C" void net_getModulePath(char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return;
  const std::string file = Common::modulePathOf(&kAnchor);
  const size_t slash = file.rfind('/');
  // Without a folder in the name, the current folder, with its separator.
  std::string folder = slash == std::string::npos ? std::string("./") : file.substr(0, std::max<size_t>(slash, 1));
  // `length` is the size of the buffer: the text and its terminating zero both fit in it.
  const size_t n = std::min(length - 1, folder.size());
  std::memcpy(buffer, folder.data(), n);
  buffer[n] = '\0';
}
