#pragma once

#include <cstddef>
#include <string>

#include "TextSettings.h"
#include "common/CharSetConverter.h"

namespace JsonEncoding {

// The text conversions of one inserter or extractor of the JSON encodings: narrow texts (the active
// character set) and wide texts (wchar_t, over the shared conversion) to and from UTF-8. ASCII texts in
// an ASCII-compatible set skip iconv; the narrow converter is opened on first need.
//
// Thread: one at a time. Failure: `check` and a converter that cannot be opened call `fail` with
// "Unable to initialize charset converter" or "Unable to initialize wcharset converter" (the caller's
// encoding throws its own exception from it); malformed or unmappable text raises the
// Common::CharSetConverter exceptions.
class TextCodec {
public:
  using Fail = void (*)(const char* text);
  enum Direction { ToUtf8, FromUtf8 };

  TextCodec(Direction direction, Fail fail) : direction_(direction), fail_(fail) {}
  TextCodec(const TextCodec&) = delete;
  TextCodec& operator=(const TextCodec&) = delete;

  // Takes the settings (which must outlive the codec) and fails when the sets are unknown, narrow first.
  void check(const BinaryEncoding::TextSettings& settings);

  // To UTF-8; `out` is replaced.
  void fromNarrow(const std::string& text, std::string& out);
  void fromWide(const std::wstring& text, std::string& out);
  // From UTF-8 bytes; `out` is replaced.
  void toNarrow(const char* utf8, size_t length, std::string& out);
  void toWide(const char* utf8, size_t length, std::wstring& out);

private:
  Common::CharSetConverter& narrow();

  const Direction direction_;
  const Fail fail_;
  const BinaryEncoding::TextSettings* settings_ = nullptr;
  Common::CharSetConverter narrow_;
  std::string scratch_;
};

}  // namespace JsonEncoding
