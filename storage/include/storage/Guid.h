#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/StorageTypes.h"

namespace Storage {

// A 128-bit identifier in the Windows layout.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

// A new random (version 4) value.
STORAGE_API GUID NewGuidValue();
// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of either case, white space before a field
// skipped, text after the last field ignored); all zero when any field is missing.
STORAGE_API GUID ParseGuidText(const std::string& text);
STORAGE_API GUID ParseGuidText(const std::wstring& text);
// The 36-character upper-case form with hyphens and no braces.
STORAGE_API std::string GuidToString(const GUID& value);
STORAGE_API std::wstring GuidToWString(const GUID& value);
STORAGE_API bool IsNullGuid(const GUID& value);
STORAGE_API bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// Orders by Data1, Data2, Data3, then the bytes of Data4, all unsigned.
STORAGE_API bool GuidValueLess(const GUID& a, const GUID& b);

// A GUID value that may be empty. Each object owns its own copy.
class STORAGE_API Guid {
public:
  Guid() = default;
  Guid(const Guid& other);
  Guid& operator=(const Guid& other);
  ~Guid();
  void swap(Guid& other) noexcept;

  bool create();
  // False (and empty) for text that does not parse or gives the nil value.
  bool parse(const std::string& text);
  bool parse(const std::wstring& text);

  bool isEmpty() const { return !value_; }
  // An empty Guid equals nothing, not even another empty one.
  bool equals(const Guid& other) const;
  // Empty before every value; two empty values are not less than each other.
  bool less(const Guid& other) const;

  // The text form, or "" for an empty value.
  std::string toText() const;
  std::wstring toWText() const;
  // Assign the text form; an empty value leaves the string unchanged.
  void toString(std::string& out) const;
  void toWString(std::wstring& out) const;
  // Copies the 16 bytes; an empty value leaves the target unchanged.
  void copyTo(GUID& out) const;

private:
  std::unique_ptr<GUID> value_;
};

}  // namespace Storage
