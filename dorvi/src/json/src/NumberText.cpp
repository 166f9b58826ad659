#include "NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <system_error>

namespace Json {

namespace {

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

void appendDouble(std::string& out, double value, int precision) {
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? (std::signbit(value) ? "-nan" : "nan") : (value < 0 ? "-inf" : "inf");
    return;
  }
  // "%#.Ng" is "%.<N-1>e" when the decimal exponent after rounding is below -4 or at least N, else
  // "%.<N-1-exponent>f"; the "#" keeps the trailing zeros and the point. to_chars rounds exactly as printf.
  char buffer[400];
  const auto scientific = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific,
                                        precision - 1);
  const char* e = static_cast<const char*>(std::memchr(buffer, 'e', static_cast<size_t>(scientific.ptr - buffer)));
  // to_chars writes no terminator: read the exponent's sign and digits within the text written.
  int exponent = 0;
  for (const char* p = e + 2; p < scientific.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (e[1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= precision) {
    if (precision == 1) {
      // to_chars writes no point without decimals; "#" wants one.
      out.append(buffer, static_cast<size_t>(e - buffer));
      out.push_back('.');
      out.append(e, static_cast<size_t>(scientific.ptr - e));
    } else {
      out.append(buffer, scientific.ptr);
    }
    return;
  }
  const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                   precision - 1 - exponent);
  out.append(buffer, fixed.ptr);
  if (precision - 1 - exponent == 0) out.push_back('.');
}

void appendInteger(std::string& out, long long value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

bool parseDouble(const char* begin, const char* end, double& value) {
  const auto result = std::from_chars(begin, end, value, std::chars_format::general);
  if (result.ec == std::errc()) return true;
  if (result.ec == std::errc::invalid_argument) return false;
  // Out of range: strtod's infinity or zero, from a terminated copy.
  const std::string text(begin, end);
  value = strtod_l(text.c_str(), nullptr, cLocale());
  return true;
}

}  // namespace Json
