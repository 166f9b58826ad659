/*
 * Converts texts to and from UTF-8, in the one direction for narrow texts that was fixed at
 * construction. Narrow calls depend on check having stored the settings that name the character
 * set; they either copy pure ASCII or share one converter that is opened on demand and kept. Wide
 * calls need neither settings nor converter.
 */
#include "TextCodec.h"

#include <string_view>
#include <type_traits>

#include "common/TextConversion.h"

namespace JsonEncoding {
namespace {

template <class Char>
bool isAscii(const Char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Without the unsigned cast, byte 0xC3 would be -61 where char is signed and pass as ASCII.
    if (static_cast<std::make_unsigned_t<Char>>(p[i]) >= 0x80) return false;
  }
  return true;
}

const char kNarrowFailure[] = "Unable to initialize charset converter";
const char kWideFailure[] = "Unable to initialize wcharset converter";

}  // namespace

void TextCodec::check(const BinaryEncoding::TextSettings& settings) {
  if (!settings.narrowKnown) fail_(kNarrowFailure);
  if (!settings.wideKnown) fail_(kWideFailure);
  settings_ = &settings;
}

Common::CharSetConverter& TextCodec::narrow() {
  if (!narrow_.isOpen()) {
    // Without settings nothing is opened, so a narrow conversion before check ends in fail_.
    const bool opened = settings_ != nullptr && (direction_ == ToUtf8 ? narrow_.open(settings_->charSet, "UTF8")
                                                                       : narrow_.open("UTF8", settings_->charSet));
    if (!opened) fail_(kNarrowFailure);
  }
  return narrow_;
}

void TextCodec::fromNarrow(const std::string& text, std::string& out) {
  if (settings_ != nullptr && settings_->asciiCompatible && isAscii(text.data(), text.size())) {
    out = text;
    return;
  }
  narrow().convert(text, out, 1.0);
}

void TextCodec::fromWide(const std::wstring& text, std::string& out) { out = Common::wideToUtf8(text); }

void TextCodec::toNarrow(const char* utf8, size_t length, std::string& out) {
  if (settings_ != nullptr && settings_->asciiCompatible && isAscii(utf8, length)) {
    out.assign(utf8, length);
    return;
  }
  // The member keeps its capacity, so repeated conversions can reuse the buffer.
  scratch_.assign(utf8, length);
  narrow().convert(scratch_, out, 1.0);
}

void TextCodec::toWide(const char* utf8, size_t length, std::wstring& out) {
  out = Common::utf8ToWide(std::string_view(utf8, length));
}

}  // namespace JsonEncoding
