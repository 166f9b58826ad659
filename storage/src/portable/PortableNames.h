#pragma once

#include <cstdint>
#include <string>

namespace Storage {

// Element names of a portable file. The stored form is UTF-8 whatever the process locale, so a file gives the
// same names on every machine; names are matched through a fixed case fold, also independent of the locale.
constexpr uint32_t kPortableNameField = 32;
constexpr uint32_t kPortableMaxName = kPortableNameField - 1;

// The stored form of `name`; false when the name has more than 31 characters, holds a NUL character or a
// character that is not a Unicode scalar value, or when its UTF-8 form needs more than 31 bytes.
bool EncodePortableName(const std::wstring& name, std::string& stored);

// The name in a 32-byte field: the bytes up to the first zero byte (all 32 bytes of a damaged field without one),
// read as UTF-8; a field that is not valid UTF-8 gives one character per byte.
std::wstring DecodePortableName(const uint8_t* field);

// The key under which a name is looked up: each character mapped by a fixed simple lower-case table (ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic capitals).
std::wstring FoldPortableName(const std::wstring& name);

}  // namespace Storage
