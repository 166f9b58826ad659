/*
 * Generates, parses, formats, compares and orders GUIDs, first as free functions on the plain
 * struct and then through the Guid wrapper, which owns an optional heap copy. A null value_ means
 * empty. The parsing functions report failure as the all-zero value, so the wrapper turns both
 * unreadable text and the zero GUID into empty. Narrow and wide text share one pair of format
 * strings, and the field macros supply the arguments in the order those formats expect.
 */
#include "storage/Guid.h"

#include <sys/random.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <tuple>

namespace Storage {

namespace {

// Fixed-width conversions: Data1 is 32 bits on every platform, unlike the "long" of a "%lX" format.
const char kParseFormat[] = "%8" SCNx32 "-%4" SCNx16 "-%4" SCNx16 "-%2" SCNx8 "%2" SCNx8 "-%2" SCNx8 "%2" SCNx8
                            "%2" SCNx8 "%2" SCNx8 "%2" SCNx8 "%2" SCNx8;
const char kTextFormat[] = "%08" PRIX32 "-%04" PRIX16 "-%04" PRIX16 "-%02" PRIX8 "%02" PRIX8 "-%02" PRIX8 "%02" PRIX8
                           "%02" PRIX8 "%02" PRIX8 "%02" PRIX8 "%02" PRIX8;

// The formats are plain ASCII, so widening is a character-for-character copy.
std::wstring Widened(const char* text) { return std::wstring(text, text + std::strlen(text)); }

// The order must match the eleven conversions in the formats. The argument is expanded eleven
// times, so pass a plain variable.
#define GUID_FIELDS(g) \
  &(g).Data1, &(g).Data2, &(g).Data3, &(g).Data4[0], &(g).Data4[1], &(g).Data4[2], &(g).Data4[3], &(g).Data4[4], \
      &(g).Data4[5], &(g).Data4[6], &(g).Data4[7]
#define GUID_VALUES(g) \
  (g).Data1, (g).Data2, (g).Data3, (g).Data4[0], (g).Data4[1], (g).Data4[2], (g).Data4[3], (g).Data4[4], (g).Data4[5], \
      (g).Data4[6], (g).Data4[7]

constexpr int kFields = 11;

GUID ZeroGuid() {
  GUID value;
  std::memset(&value, 0, sizeof value);
  return value;
}

}  // namespace

GUID NewGuidValue() {
  GUID value = ZeroGuid();
  unsigned char bytes[16];
  size_t have = 0;
  // getrandom may deliver fewer bytes than asked for, so each round appends after the bytes
  // already held until all 16 are there.
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n <= 0) continue;
    have += static_cast<size_t>(n);
  }
  // Most significant byte first, so the text shows the bytes in drawn order: 12 34 56 78 becomes
  // 0x12345678.
  value.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  value.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  // Version 4 (random) in the top bits of Data3, the RFC 4122 variant in the top bits of Data4[0].
  value.Data3 = static_cast<uint16_t>((((bytes[6] << 8) | bytes[7]) & 0x0FFF) | 0x4000);
  std::memcpy(value.Data4, bytes + 8, 8);
  // 0xFF becomes 0xBF and 0x00 becomes 0x80, so the fourth group of the text starts with 8, 9, A
  // or B.
  value.Data4[0] = static_cast<uint8_t>((value.Data4[0] & 0x3F) | 0x80);
  return value;
}

GUID ParseGuidText(const std::string& text) {
  GUID value = ZeroGuid();
  // A mismatch leaves the earlier fields filled: "12345678-9ABC-DEF0-0123" converts 5 of 11.
  // Clearing the value keeps half-read GUIDs from callers.
  if (std::sscanf(text.c_str(), kParseFormat, GUID_FIELDS(value)) != kFields) value = ZeroGuid();
  return value;
}

GUID ParseGuidText(const std::wstring& text) {
  GUID value = ZeroGuid();
  static const std::wstring format = Widened(kParseFormat);
  if (std::swscanf(text.c_str(), format.c_str(), GUID_FIELDS(value)) != kFields) value = ZeroGuid();
  return value;
}

std::string GuidToString(const GUID& value) {
  // 32 digits, 4 hyphens and the terminator take 37 characters.
  char text[40];
  std::snprintf(text, sizeof text, kTextFormat, GUID_VALUES(value));
  return text;
}

std::wstring GuidToWString(const GUID& value) {
  wchar_t text[40];
  static const std::wstring format = Widened(kTextFormat);
  // The limit counts wide characters, not bytes.
  std::swprintf(text, 40, format.c_str(), GUID_VALUES(value));
  return text;
}

bool IsNullGuid(const GUID& value) {
  static const GUID zero = ZeroGuid();
  return std::memcmp(&value, &zero, sizeof value) == 0;
}

bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The integer fields are compared as numbers because memcmp on a little-endian machine would put
// 0x0100 before 0x0001.
bool GuidValueLess(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
}

Guid::Guid(const Guid& other) : value_(other.value_ ? std::make_unique<GUID>(*other.value_) : nullptr) {}

Guid& Guid::operator=(const Guid& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<GUID>(*other.value_) : nullptr;
  return *this;
}

Guid::~Guid() = default;

void Guid::swap(Guid& other) noexcept { value_.swap(other.value_); }

bool Guid::create() {
  value_ = std::make_unique<GUID>(NewGuidValue());
  return true;
}

bool Guid::parse(const std::string& text) {
  GUID value = ParseGuidText(text);
  // Dropped before the check, so a failed parse leaves the object empty instead of keeping its old
  // value.
  value_.reset();
  if (IsNullGuid(value)) return false;
  value_ = std::make_unique<GUID>(value);
  return true;
}

bool Guid::parse(const std::wstring& text) {
  GUID value = ParseGuidText(text);
  value_.reset();
  if (IsNullGuid(value)) return false;
  value_ = std::make_unique<GUID>(value);
  return true;
}

bool Guid::equals(const Guid& other) const { return value_ && other.value_ && *value_ == *other.value_; }

// Empty sorts before every filled value. Testing the other side first makes two empties compare
// false both ways, as a strict ordering requires.
bool Guid::less(const Guid& other) const {
  if (!other.value_) return false;
  if (!value_) return true;
  return GuidValueLess(*value_, *other.value_);
}

std::string Guid::toText() const { return value_ ? GuidToString(*value_) : std::string(); }

std::wstring Guid::toWText() const { return value_ ? GuidToWString(*value_) : std::wstring(); }

// An empty object leaves the output untouched, whereas toText returns an empty string.
void Guid::toString(std::string& out) const {
  if (value_) out = GuidToString(*value_);
}

void Guid::toWString(std::wstring& out) const {
  if (value_) out = GuidToWString(*value_);
}

void Guid::copyTo(GUID& out) const {
  if (value_) out = *value_;
}

}  // namespace Storage
