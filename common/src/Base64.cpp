#include "common/Base64.h"

#include <array>

namespace Common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> decodeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}

constexpr std::array<signed char, 256> kDecode = decodeTable();

}  // namespace

void base64Encode(const void* data, size_t size, std::string& text) {
  const auto* p = static_cast<const unsigned char*>(data);
  const size_t n = size;
  text.clear();
  text.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    text += kAlphabet[v >> 18];
    text += kAlphabet[v >> 12 & 63];
    text += kAlphabet[v >> 6 & 63];
    text += kAlphabet[v & 63];
  }
  const size_t rest = n - i;
  if (rest == 0) return;
  const unsigned v = p[i] << 16 | (rest == 2 ? p[i + 1] << 8 : 0);
  text += kAlphabet[v >> 18];
  text += kAlphabet[v >> 12 & 63];
  text += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
  text += '=';
}

void base64Decode(const char* text, size_t length, std::vector<unsigned char>& bytes) {
  bytes.resize(length / 4 * 3 + 2);
  unsigned char* out = bytes.data();
  unsigned acc = 0;
  int held = 0;
  for (size_t i = 0; i < length; ++i) {
    const int d = kDecode[static_cast<unsigned char>(text[i])];
    if (d < 0) break;
    acc = acc << 6 | static_cast<unsigned>(d);
    if (++held == 4) {
      *out++ = static_cast<unsigned char>(acc >> 16);
      *out++ = static_cast<unsigned char>(acc >> 8);
      *out++ = static_cast<unsigned char>(acc);
      acc = 0;
      held = 0;
    }
  }
  if (held >= 2) *out++ = static_cast<unsigned char>(acc >> (held == 2 ? 4 : 10));
  if (held == 3) *out++ = static_cast<unsigned char>(acc >> 2);
  bytes.resize(static_cast<size_t>(out - bytes.data()));
}

std::string base64Encode(const void* data, size_t size) {
  std::string text;
  base64Encode(data, size, text);
  return text;
}

void base64Decode(const std::string& text, std::vector<uint8_t>& out) { base64Decode(text.data(), text.size(), out); }

}  // namespace Common
