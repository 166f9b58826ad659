#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Export.h"

namespace Common {

// Base64 with the basic alphabet (RFC 4648), padded with '=' to whole groups of four. The second form
// replaces `text`, reusing its storage.
COMMON_API std::string base64Encode(const void* data, size_t size);
COMMON_API void base64Encode(const void* data, size_t size, std::string& text);

// Decodes up to the first '=' or the first character outside the alphabet (line breaks and blanks also
// end it; nothing is reported). A last group of 2 or 3 characters gives 1 or 2 bytes; of 1 character,
// nothing. `out` is emptied first.
COMMON_API void base64Decode(const std::string& text, std::vector<uint8_t>& out);
COMMON_API void base64Decode(const char* text, size_t length, std::vector<uint8_t>& out);

}  // namespace Common
