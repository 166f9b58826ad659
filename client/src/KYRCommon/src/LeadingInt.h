#pragma once

#include <climits>
#include <cwctype>
#include <string>

namespace KYRCommon {

// Reads the decimal number at the start of a text the way the C library's wide atoi does (leading blanks, a
// sign, then digits up to the first non-digit; 0 when there are none), but saturates at the int range
// instead of overflowing. `digits` tells how many digits were read.
inline int leadingInt(const wchar_t* p, const wchar_t* end, size_t* digits = nullptr) {
  while (p < end && std::iswspace(static_cast<wint_t>(*p))) ++p;
  bool negative = false;
  if (p < end && (*p == L'+' || *p == L'-')) negative = (*p++ == L'-');
  long long value = 0;
  size_t count = 0;
  for (; p < end && *p >= L'0' && *p <= L'9'; ++p, ++count) {
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - L'0');
  }
  if (digits) *digits = count;
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace KYRCommon
