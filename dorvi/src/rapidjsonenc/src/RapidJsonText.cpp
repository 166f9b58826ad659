#include <locale.h>
#include <stdlib.h>

#include <cstdint>
#include <limits>

#include "RapidJson.h"

namespace RapidJsonEncoding {
namespace {

double toDouble(const char* text, size_t length) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text, length);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

// Forwards the reader's events into the document, converting the numbers (which the reader hands over as
// their text, already checked against the JSON grammar).
class ExactNumbers {
public:
  explicit ExactNumbers(rapidjson::Document& document) : d_(document) {}

  bool Null() { return d_.Null(); }
  bool Bool(bool b) { return d_.Bool(b); }
  bool Int(int i) { return d_.Int(i); }
  bool Uint(unsigned u) { return d_.Uint(u); }
  bool Int64(int64_t i) { return d_.Int64(i); }
  bool Uint64(uint64_t u) { return d_.Uint64(u); }
  bool Double(double v) { return d_.Double(v); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return d_.String(s, n, copy); }
  bool StartObject() { return enter() && d_.StartObject(); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return d_.Key(s, n, copy); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return d_.EndObject(n);
  }
  bool StartArray() { return enter() && d_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return d_.EndArray(n);
  }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const bool minus = n > 0 && s[0] == '-';
    uint64_t magnitude = 0;
    bool fits = true;
    for (rapidjson::SizeType i = minus ? 1 : 0; i < n; ++i) {
      const char c = s[i];
      if (c < '0' || c > '9') return d_.Double(toDouble(s, n));  // a fraction or an exponent
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) fits = false;
      if (fits) magnitude = magnitude * 10 + digit;
    }
    if (!fits) return d_.Double(toDouble(s, n));
    if (!minus) return d_.Uint64(magnitude);
    const uint64_t limit = uint64_t(1) << 63;
    if (magnitude > limit) return d_.Double(toDouble(s, n));
    return d_.Int64(magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude));
  }

private:
  // Returning false ends the parse as failed: deeper documents are refused.
  bool enter() { return ++depth_ <= kMaxNestingDepth; }

  rapidjson::Document& d_;
  int depth_ = 0;
};

}  // namespace

bool parseInPlace(std::string& text, rapidjson::Document& document) {
  bool parsed = false;
  auto generate = [&text, &parsed](rapidjson::Document& target) {
    ExactNumbers handler(target);
    rapidjson::InsituStringStream stream(&text[0]);
    rapidjson::Reader reader;
    constexpr unsigned flags =
        rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    parsed = !reader.Parse<flags>(stream, handler).IsError();
    return parsed;
  };
  document.Populate(generate);
  return parsed;
}

}  // namespace RapidJsonEncoding
