/*
 * Gives the text layer its character-set conversion, its exceptions and its encoding names. The
 * converter wraps the shared one and turns its failures into exceptions that hold a narrow and a
 * wide message. The name functions go through code-page numbers: a name is looked up to a number
 * and the number back to the table's spelling, so that aliases of one code page compare equal.
 */
#include "text/CharSetConverter.h"

#include <cerrno>
#include <clocale>
#include <stdexcept>

#include "KYRCommon/TextConversion.h"
#include "common/CodePageTable.h"
#include "common/SystemError.h"

namespace HBX_Template {
namespace {

constexpr size_t kMaxMessage = 511;
constexpr const char* kInvalidMessage = "Error message contains invalid characters";

}  // namespace

// Only the derived wide form is cut to the limit; the narrow message is kept as given. A failed
// conversion must not escape, or it would replace the error being reported.
Exception::Exception(const std::string& message) : narrow_(message) {
  try {
    wide_ = KYRCommon::localStringToWide(message);
  } catch (const std::exception&) {
    wide_ = KYRCommon::localCharsToWide(kInvalidMessage);
  }
  if (wide_.size() > kMaxMessage) wide_.resize(kMaxMessage);
}

// The mirror case: the wide message stays whole and the narrow form is cut, counted in bytes.
Exception::Exception(const std::wstring& message) : wide_(message) {
  try {
    narrow_ = KYRCommon::wideStringToLocal(message);
  } catch (const std::exception&) {
    narrow_ = kInvalidMessage;
  }
  if (narrow_.size() > kMaxMessage) narrow_.resize(kMaxMessage);
}

const char* Exception::what() const noexcept { return narrow_.c_str(); }

const wchar_t* Exception::wideWhat() const noexcept { return wide_.c_str(); }

}  // namespace HBX_Template

namespace ucs {

std::string wcs2mbs(const std::wstring& text) {
  std::string narrow;
  try {
    narrow = KYRCommon::wideStringToLocal(text);
  } catch (const std::exception&) {
    throw std::runtime_error("ucs::wcs2mbs: conversion failed");
  }
  if (narrow.size() != text.size()) throw std::runtime_error("ucs::wcs2mbs: conversion failed");
  return narrow;
}

}  // namespace ucs

namespace UCS {

SystemException::SystemException(int error) : Exception(Common::errnoText(error)), error_(error) {}

// Closing comes first and the names are stored last, so a refused pair or a throwing name leaves
// the converter closed with both names empty.
bool CharSetConverter::open(const std::wstring& from, const std::wstring& to) {
  close();
  const std::string narrowFrom = ucs::wcs2mbs(from);
  const std::string narrowTo = ucs::wcs2mbs(to);
  if (!impl_.open(narrowFrom, narrowTo)) return false;
  from_ = from;
  to_ = to;
  return true;
}

void CharSetConverter::close() {
  impl_.close();
  from_.clear();
  to_.clear();
}

int CharSetConverter::convert(const char*& in, size_t& inLeft, char*& out, size_t& outLeft) {
  // The wrapped converter advances in by reference, so the starting point is kept to work out how
  // far it got.
  const char* start = in;
  try {
    return impl_.convert(in, inLeft, out, outLeft);
  } catch (const Common::CharSetConverter::SystemException&) {
    // errno must still hold the failure's number, so no call that could change it belongs before
    // this line.
    throw SystemException(errno);
  } catch (const Common::CharSetConverter::Exception&) {
    // Counted from zero, while the message counts from one: after three consumed bytes position()
    // is 3 and the text says position 4.
    const size_t position = static_cast<size_t>(in - start);
    throw UnmappableCharacterException(
        position, L"while transcoding from '" + from_ + L"' to '" + to_ +
                      L"' : invalid character or character cannot be converted at position " +
                      std::to_wstring(position + 1));
  }
}

namespace {

// A zero character is refused too. On failure narrow holds the characters before the refused one.
bool asciiName(const std::wstring& name, std::string& narrow) {
  narrow.clear();
  for (wchar_t c : name) {
    if (c <= 0 || c >= 0x80) return false;
    narrow += static_cast<char>(c);
  }
  return true;
}

// Widens byte by byte, which is right only for ASCII.
std::wstring widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

// name is left untouched when the result is false.
bool ansiCharset(std::wstring& name) {
  const auto codePage = Common::systemCodePage();
  if (!codePage) return false;
  const auto charset = Common::codePageToCharsetName(*codePage);
  if (!charset) return false;
  name = widened(*charset);
  return true;
}

bool currentCharset(std::wstring& name) {
  // A null second argument only asks for the current locale and does not change it.
  const char* locale = std::setlocale(LC_CTYPE, nullptr);
  if (locale != nullptr) {
    std::wstring canonical;
    const auto part = Common::charsetOfLocaleName(locale);
    if (part && canonicalCharset(widened(*part), canonical)) {
      name = canonical;
      return true;
    }
  }
  return ansiCharset(name);
}

std::optional<std::wstring> charsetOfCodePage(int codePage) {
  const auto charset = Common::codePageToCharsetName(codePage);
  if (!charset) return std::nullopt;
  return widened(*charset);
}

// The checks run from cheap to costly: ASCII, then the table, then a trial open with iconv.
// canonical is written only on success.
bool canonicalCharset(const std::wstring& name, std::wstring& canonical) {
  std::string narrow;
  if (!asciiName(name, narrow) || narrow.empty()) return false;
  const auto codePage = Common::codePageOfCharsetName(narrow);
  if (!codePage) return false;
  // A name the table spells is still no code page when iconv does not know it here.
  Common::CharSetConverter probe;
  if (!probe.open(narrow, "UTF-8")) return false;
  const auto charset = Common::codePageToCharsetName(*codePage);
  canonical = charset ? widened(*charset) : std::wstring();
  return true;
}

// A name without a canonical form equals nothing, not even itself.
bool sameCharset(const std::wstring& a, const std::wstring& b) {
  std::wstring first, second;
  return canonicalCharset(a, first) && canonicalCharset(b, second) && first == second;
}

void internalCharset(std::wstring& name) { name = L"WCHAR_T"; }

}  // namespace UCS
