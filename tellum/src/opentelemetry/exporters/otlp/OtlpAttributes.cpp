#include "opentelemetry/exporters/otlp/OtlpAttributes.h"

#include <type_traits>

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace otlp {

namespace {

using ::opentelemetry::proto::common::v1::AnyValue;

template <typename T>
void setScalar(const T& value, AnyValue* out) {
  if constexpr (std::is_same_v<T, bool>) {
    out->set_bool_value(value);
  } else if constexpr (std::is_same_v<T, double>) {
    out->set_double_value(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out->set_string_value(ValidUtf8(value));
  } else {
    // Every integer kind travels as OTLP's one signed 64-bit integer; values above its range wrap.
    out->set_int_value(static_cast<int64_t>(value));
  }
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// The length of the UTF-8 sequence at `p` (at most `left` bytes), or 0 when it is not one: overlong
// forms, surrogates and values above U+10FFFF are not.
size_t utf8SequenceLength(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string ValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = utf8SequenceLength(bytes + i, text.size() - i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) {
    return text;  // the usual case: nothing to replace
  }
  std::string out(text, 0, i);
  while (i < text.size()) {
    const size_t n = utf8SequenceLength(bytes + i, text.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

void PopulateAnyValue(const sdk::common::OwnedAttributeValue& value, AnyValue* out) {
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          // A byte list is one bytes value, not a list of numbers.
          out->set_bytes_value(std::string(v.begin(), v.end()));
        } else if constexpr (IsVector<T>::value) {
          auto* array = out->mutable_array_value();
          for (const auto& element : v) {
            setScalar(static_cast<typename T::value_type>(element), array->add_values());
          }
        } else {
          setScalar(v, out);
        }
      },
      value);
}

}  // namespace otlp
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
