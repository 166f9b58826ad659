#include "common/CharSetConverter.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <stdexcept>

#include "common/SystemError.h"

namespace Common {
namespace {

const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);

std::string iconvName(const std::string& name) {
  if (name == "UTF16LE") return "WCHAR_T";
  if (name == "UTF8") return "UTF-8";
  return name;
}

// Whether `in` starts with a sequence that is valid in `from`: tells a malformed input from an
// unmappable character when iconv answers EILSEQ for both.
bool startsValid(const std::string& from, const char* in, size_t inLeft) {
  iconv_t probe = iconv_open("WCHAR_T", from.c_str());
  if (probe == kClosed) return true;
  wchar_t one[1];
  char* out = reinterpret_cast<char*>(one);
  size_t outLeft = sizeof one;
  char* src = const_cast<char*>(in);
  size_t srcLeft = inLeft;
  const size_t rc = iconv(probe, &src, &srcLeft, &out, &outLeft);
  const int error = errno;
  iconv_close(probe);
  return rc != static_cast<size_t>(-1) || error != EILSEQ;
}

}  // namespace

CharSetConverter::SystemException::SystemException(int error) : Exception(errnoText(error)) {}


bool CharSetConverter::open(const std::string& from, const std::string& to) {
  close();
  iconv_t cd = iconv_open(iconvName(to).c_str(), iconvName(from).c_str());
  if (cd == kClosed) return false;
  cd_ = cd;
  from_ = iconvName(from);
  return true;
}

void CharSetConverter::close() {
  if (cd_ != kClosed) iconv_close(static_cast<iconv_t>(cd_));
  cd_ = kClosed;
}


int CharSetConverter::convert(const char*& in, size_t& inLeft, char*& out, size_t& outLeft) {
  if (!isOpen()) throw std::logic_error("character set converter is not open");
  char* src = const_cast<char*>(in);
  const size_t rc = iconv(static_cast<iconv_t>(cd_), &src, &inLeft, &out, &outLeft);
  const int error = errno;
  in = src;
  if (rc != static_cast<size_t>(-1)) return Done;
  switch (error) {
    case E2BIG: return OutputFull;
    case EINVAL: return InputLeft;
    case EILSEQ:
      if (!startsValid(from_, in, inLeft)) throw MalformedCharacterException();
      throw UnmappableCharacterException();
    default: throw SystemException(error);
  }
}

int CharSetConverter::flush(char*& out, size_t& outLeft) {
  if (!isOpen()) throw std::logic_error("character set converter is not open");
  const size_t rc = iconv(static_cast<iconv_t>(cd_), nullptr, nullptr, &out, &outLeft);
  if (rc != static_cast<size_t>(-1)) return Done;
  if (errno == E2BIG) return OutputFull;
  throw SystemException(errno);
}

void CharSetConverter::convertBytes(const char* in, size_t inLen, std::string& out, double factor) {
  if (!isOpen()) throw std::logic_error("character set converter is not open");
  iconv(static_cast<iconv_t>(cd_), nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  std::string result;
  size_t size = static_cast<size_t>(static_cast<double>(inLen) * (factor > 0 ? factor : 1.0)) + 16;
  result.resize(size);
  size_t used = 0;
  size_t inLeft = inLen;
  // Convert, then flush the shift state; either step doubles the buffer when it runs out of room.
  for (bool flushing = false;;) {
    char* dst = result.data() + used;
    size_t outLeft = result.size() - used;
    const int rc = flushing ? flush(dst, outLeft) : convert(in, inLeft, dst, outLeft);
    used = static_cast<size_t>(dst - result.data());
    if (rc == OutputFull) {
      result.resize(result.size() * 2);
    } else if (rc == InputLeft) {
      throw MalformedCharacterException();
    } else if (!flushing) {
      flushing = true;
    } else {
      break;
    }
  }
  result.resize(used);
  out.swap(result);
}

void CharSetConverter::convert(const std::string& in, std::string& out, double factor) {
  convertBytes(in.data(), in.size(), out, factor);
}

void CharSetConverter::convert(const std::wstring& in, std::string& out, double factor) {
  convertBytes(reinterpret_cast<const char*>(in.data()), in.size() * sizeof(wchar_t), out, factor);
}

void CharSetConverter::convert(const std::string& in, std::wstring& out) {
  std::string bytes;
  convertBytes(in.data(), in.size(), bytes, static_cast<double>(sizeof(wchar_t)));
  out.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

bool CharSetConverter::getCurrentLocaleCharSet(std::string& charSet) {
  const char* name = nl_langinfo(CODESET);
  if (name == nullptr || *name == '\0') return false;
  charSet = name;
  return true;
}

bool UCSTransformer::open(const char* charSet, double factor) {
  if (charSet == nullptr) return false;
  factor_ = factor;
  return toNarrow_.open("WCHAR_T", charSet) && toWide_.open(charSet, "WCHAR_T");
}

void UCSTransformer::encodeTo(const std::wstring& in, std::string& out) { toNarrow_.convert(in, out, factor_); }

void UCSTransformer::decodeFrom(const std::string& in, std::wstring& out) { toWide_.convert(in, out); }

}  // namespace Common
