#include "common/PathComponent.h"

namespace Common {

namespace {
constexpr size_t kLongestNameBytes = 255;

size_t utf8Bytes(wchar_t c) {
  const auto u = static_cast<unsigned long>(c);
  return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
}
}  // namespace

bool isSafePathComponent(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  size_t bytes = 0;
  for (wchar_t c : name) {
    if (c == L'/' || c == L'\\' || static_cast<unsigned long>(c) < 0x20 || c == 0x7F) return false;
    bytes += utf8Bytes(c);
  }
  return bytes <= kLongestNameBytes;
}

}  // namespace Common
