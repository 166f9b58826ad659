#include "KYRCommon/TextConversion.h"

#include <cstring>
#include <cwchar>
#include <mutex>
#include <stdexcept>

#include "common/Base64.h"
#include "common/CharSetConverter.h"
#include "storage/Guid.h"

namespace KYRCommon {
namespace {

// One direction of conversion, opened on first use and kept for the process. Its converter carries shift
// state between a conversion and its flush, so one conversion at a time.
class Direction {
public:
  Direction(bool fromLocal, const char* from, bool toLocal, const char* to)
      : fromLocal_(fromLocal), from_(from), toLocal_(toLocal), to_(to) {}

  template <typename In, typename Out>
  void run(const In& in, Out& out) {
    std::call_once(opened_, [this] {
      std::string local;
      Common::CharSetConverter::getCurrentLocaleCharSet(local);
      converter_.open(fromLocal_ ? local : from_, toLocal_ ? local : to_);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      converter_.convert(in, out);
    } catch (const Common::CharSetConverter::MalformedCharacterException&) {
      throw std::runtime_error("malformed character");
    } catch (const Common::CharSetConverter::UnmappableCharacterException&) {
      throw std::runtime_error("malformed character");
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      throw std::runtime_error("unexpected conversion result");
    }
  }

private:
  const bool fromLocal_;
  const char* const from_;
  const bool toLocal_;
  const char* const to_;
  std::once_flag opened_;
  std::mutex mutex_;
  Common::CharSetConverter converter_;
};

// The converter's name "UTF16LE" stands for this process's wide text.
Direction& localToWide() {
  static Direction d(true, nullptr, false, "UTF16LE");
  return d;
}
Direction& utf8ToWide() {
  static Direction d(false, "UTF8", false, "UTF16LE");
  return d;
}
Direction& wideToUtf8() {
  static Direction d(false, "UTF16LE", false, "UTF8");
  return d;
}
Direction& wideToLocal() {
  static Direction d(false, "UTF16LE", true, nullptr);
  return d;
}

std::wstring toWide(Direction& direction, const std::string& text) {
  std::wstring out;
  if (!text.empty()) direction.run(text, out);
  return out;
}

std::string fromWide(Direction& direction, const std::wstring& text) {
  std::string out;
  if (!text.empty()) direction.run(text, out);
  return out;
}

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::wstring localCharsToWide(const char* text) { return toWide(localToWide(), text ? text : ""); }
std::wstring localStringToWide(const std::string& text) { return toWide(localToWide(), text); }
std::wstring utf8CharsToWide(const char* text) { return toWide(utf8ToWide(), text ? text : ""); }
std::wstring utf8StringToWide(const std::string& text) { return toWide(utf8ToWide(), text); }
std::string wideCharsToUtf8(const wchar_t* text) { return fromWide(wideToUtf8(), text ? text : L""); }
std::string wideStringToUtf8(const std::wstring& text) { return fromWide(wideToUtf8(), text); }
std::string wideStringToUtf8ForLog(const std::wstring& text) {
  std::wstring clean(text);
  for (wchar_t& c : clean) {
    const auto unit = static_cast<uint32_t>(c);
    if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) c = L'\uFFFD';
  }
  return wideStringToUtf8(clean);
}

std::string wideCharsToLocal(const wchar_t* text) { return fromWide(wideToLocal(), text ? text : L""); }
std::string wideStringToLocal(const std::wstring& text) { return fromWide(wideToLocal(), text); }

void base64Encode(const void* data, size_t size, std::string& out) { Common::base64Encode(data, size, out); }

bool base64Decode(const std::string& text, std::vector<uint8_t>& out) {
  Common::base64Decode(text, out);
  size_t stop = 0;
  while (stop < text.size() && isBase64Character(text[stop])) ++stop;
  if (stop == text.size()) return stop % 4 != 1;
  if (text[stop] != '=') return false;
  // Padding must complete the last group of four, and nothing may follow it.
  const size_t groupLength = stop % 4;
  if (groupLength < 2) return false;
  const size_t padding = 4 - groupLength;
  return text.size() == stop + padding && text.compare(stop, padding, std::string(padding, '=')) == 0;
}

namespace {

// Percent-encoding with upper-case digits of every byte but letters, digits and the `kept` marks; a space
// becomes "+" where `spaceAsPlus`.
std::string percentEncode(const std::string& text, const char* kept, bool spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (spaceAsPlus && c == ' ') {
      out += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               (c != 0 && std::strchr(kept, c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string urlEncode(const std::string& text) { return percentEncode(text, "", true); }

std::string pathSegmentEncode(const std::string& text) { return percentEncode(text, "-._~", false); }

void newGuidString(std::string& out) {
  Storage::Guid guid;
  if (!guid.create()) throw std::runtime_error("cannot create a GUID");
  guid.toString(out);
}

void newGuidString(std::wstring& out) {
  Storage::Guid guid;
  if (!guid.create()) throw std::runtime_error("cannot create a GUID");
  guid.toWString(out);
}

}  // namespace KYRCommon
