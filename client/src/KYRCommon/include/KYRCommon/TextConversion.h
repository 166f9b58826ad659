#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KYRCommon {

// Conversions between wide text and narrow text in UTF-8 or in the current locale's character set, over
// the process's one conversion (common/TextConversion.h). Each returns a new string; a null text converts
// as empty. Failure: std::runtime_error "malformed character" for input that is not valid in its set (or a
// wide character the narrow set cannot hold).
std::wstring localCharsToWide(const char* text);
std::wstring localStringToWide(const std::string& text);
std::wstring utf8CharsToWide(const char* text);
std::wstring utf8StringToWide(const std::string& text);
std::string wideCharsToUtf8(const wchar_t* text);
std::string wideStringToUtf8(const std::wstring& text);
// For a log line, which must never fail what it reports on: a character that UTF-8 cannot hold (a
// surrogate, a value beyond U+10FFFF) becomes U+FFFD.
std::string wideStringToUtf8ForLog(const std::wstring& text);
std::string wideCharsToLocal(const wchar_t* text);
std::string wideStringToLocal(const std::wstring& text);

// Standard Base64 with "=" padding; `out` is replaced.
void base64Encode(const void* data, size_t size, std::string& out);
// Decodes up to the first "=" or the first character outside the alphabet (`out` is replaced) and tells
// whether that was the proper end of the text: the end itself, or padding that completes the last group
// of four with nothing after it. False means the text held something that is no Base64 (a line break, a
// blank, a stray character) and `out` holds only what came before it; callers that must not act on a
// partial value check it.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out);

// Form encoding, byte by byte: a blank becomes "+", ASCII letters and digits stay, every other byte becomes
// "%" and two upper-case hexadecimal digits.
std::string urlEncode(const std::string& text);
// One segment of a URI path: the unreserved characters (ASCII letters, digits, "-", ".", "_", "~") stay, every
// other byte becomes "%" and two upper-case hexadecimal digits, so "/", "@", "%", "?" and "#" cannot start a
// segment, a query or a fragment of their own.
std::string pathSegmentEncode(const std::string& text);

// A new random GUID as 36 upper-case hexadecimal characters in groups 8-4-4-4-12 joined by "-", no braces.
void newGuidString(std::string& out);
void newGuidString(std::wstring& out);

}  // namespace KYRCommon
