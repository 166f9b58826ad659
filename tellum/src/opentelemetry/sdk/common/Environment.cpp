/*
 * Reads settings from environment variables and falls back or skips entries rather than reporting
 * errors. EnvironmentList splits the text, trims and then decodes each part; EnvironmentHeaders
 * filters that result, so its checks see decoded bytes.
 */
#include "opentelemetry/sdk/common/Environment.h"

#include <cerrno>
#include <cstdlib>

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace common {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A '%' not followed by two hex digits is kept as it is.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // "%20" gives 2 * 16 + 0 = 32, a blank. Skipping both digits keeps output from being decoded
    // twice: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool isHeaderName(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
    if (!ok) return false;
  }
  return true;
}

bool isHeaderValue(const std::string& value) {
  for (char c : value) {
    // Unsigned, because where char is signed the bytes from 0x80 up would be negative and count as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

int64_t EnvironmentNumber(const char* name, int64_t low, int64_t high, int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  // strtoll reports overflow only through errno and does not clear it, so an older error would
  // otherwise reject a good number.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // "12x" stops at 'x' and is refused. Leading blanks are skipped by strtoll, so " 12" gives 12,
  // while "12 " falls back.
  if (errno != 0 || *end != '\0' || value < low || value > high) return fallback;
  return value;
}

std::vector<std::pair<std::string, std::string>> EnvironmentList(const char* name) {
  std::vector<std::pair<std::string, std::string>> out;
  const char* list = std::getenv(name);
  if (list == nullptr) return out;
  const std::string text = list;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const size_t equals = entry.find('=');
    if (equals != std::string::npos) {
      // Splitting and trimming come before decoding, so encoded separators and blanks survive as
      // data: "c = d%20e " gives "c" and "d e", and "%2C" stays a comma within its value.
      std::string key = percentDecode(trim(entry.substr(0, equals)));
      if (!key.empty()) {
        out.emplace_back(std::move(key), percentDecode(trim(entry.substr(equals + 1))));
      }
    }
    // Steps past the comma; after the last entry this is size + 1, which ends the loop.
    start = end + 1;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> EnvironmentHeaders(const char* name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& entry : EnvironmentList(name)) {
    if (isHeaderName(entry.first) && isHeaderValue(entry.second)) {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace common
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
