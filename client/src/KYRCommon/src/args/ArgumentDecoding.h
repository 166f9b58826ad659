#pragma once

#include <string>

namespace KYRCommon {

// Form decoding, byte by byte: "+" becomes a blank, "%" followed by two more characters becomes the byte
// of those two hexadecimal digits (a character that is no hexadecimal digit counts as 0), a "%" with fewer
// than two characters after it and every other byte are copied.
std::string urlDecode(const std::string& text);

// A percent-encoded command-line value in plain text: the wide text as UTF-8, form-decoded, cut at the
// first zero byte it decodes to, and read back as UTF-8. A decoded byte sequence that is no UTF-8 becomes
// U+FFFD per bad byte rather than failing the start. Never throws but for lack of memory.
std::wstring decodeArgumentValue(const std::wstring& value);

}  // namespace KYRCommon
