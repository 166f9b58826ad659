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
  ExactNumbers(rapidjson::Document& document, bool* cutDeep) : d_(document), cutDeep_(cutDeep) {}

  bool Null() { return skipped_ > 0 || d_.Null(); }
  bool Bool(bool b) { return skipped_ > 0 || d_.Bool(b); }
  bool Int(int i) { return skipped_ > 0 || d_.Int(i); }
  bool Uint(unsigned u) { return skipped_ > 0 || d_.Uint(u); }
  bool Int64(int64_t i) { return skipped_ > 0 || d_.Int64(i); }
  bool Uint64(uint64_t u) { return skipped_ > 0 || d_.Uint64(u); }
  bool Double(double v) { return skipped_ > 0 || d_.Double(v); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return skipped_ > 0 || d_.String(s, n, copy); }
  bool StartObject() { return start() ? d_.StartObject() : refuseOrCut(); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return skipped_ > 0 || d_.Key(s, n, copy); }
  bool EndObject(rapidjson::SizeType n) { return end() ? d_.EndObject(n) : true; }
  bool StartArray() { return start() ? d_.StartArray() : refuseOrCut(); }
  bool EndArray(rapidjson::SizeType n) { return end() ? d_.EndArray(n) : true; }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (skipped_ > 0) return true;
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
  // True when the new object or array goes into the document; false when it lies inside a cut value or
  // would nest deeper than the bound.
  bool start() {
    if (skipped_ > 0) {
      ++skipped_;
      return false;
    }
    if (depth_ >= kMaxNestingDepth) return false;
    ++depth_;
    return true;
  }
  // True when the closing object or array is one of the document's.
  bool end() {
    if (skipped_ > 0) {
      --skipped_;
      return false;
    }
    --depth_;
    return true;
  }
  // A value nesting deeper than the bound: the parse fails, or, when the caller accepts cut documents, the
  // value becomes null and everything inside it is read over without being kept.
  bool refuseOrCut() {
    if (skipped_ > 0) return true;
    if (cutDeep_ == nullptr) return false;
    *cutDeep_ = true;
    skipped_ = 1;
    return d_.Null();
  }

  rapidjson::Document& d_;
  bool* cutDeep_;
  int depth_ = 0;
  int skipped_ = 0;  // open objects and arrays of the value being cut, itself included
};

}  // namespace

bool parseInPlace(std::string& text, rapidjson::Document& document, bool* cutDeep) {
  bool parsed = false;
  if (cutDeep != nullptr) *cutDeep = false;
  auto generate = [&text, &parsed, cutDeep](rapidjson::Document& target) {
    ExactNumbers handler(target, cutDeep);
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
