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
    out->set_string_value(value);
  } else {
    // Every integer kind travels as OTLP's one signed 64-bit integer; values above its range wrap.
    out->set_int_value(static_cast<int64_t>(value));
  }
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

}  // namespace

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
