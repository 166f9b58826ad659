#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "DORVI/Export.h"

namespace JsonEncoding {

// Standard Base64 (upper-case letters, lower-case letters, digits, "+", "/"), padded with "=" to a multiple
// of four characters; how both JSON encodings carry byte vectors.
DORVI_API void base64Encode(const std::vector<unsigned char>& bytes, std::string& text);
// Empties `bytes`, then decodes up to the end, the first "=" or the first character outside the alphabet;
// the rest is ignored. A last group of two or three characters gives one or two bytes, a lone character none.
DORVI_API void base64Decode(const char* text, size_t length, std::vector<unsigned char>& bytes);

}  // namespace JsonEncoding
