#pragma once

#include <string>

namespace Json {

// Number text in the "C" conventions whatever the process's locale, so that a decimal-comma locale can
// neither make the writers emit "1,5" nor make the reader stop at the ".".

// Appends `value` as printf's "%#.<precision>g" writes it in the "C" locale (precision 1 to 17).
void appendDouble(std::string& out, double value, int precision);
// Appends the decimal digits of `value`, with a "-" when it is negative.
void appendInteger(std::string& out, long long value);
// Reads the longest leading part of [begin, end) that forms a number, as strtod does in the "C" locale.
// Returns false when no number starts there.
bool parseDouble(const char* begin, const char* end, double& value);

}  // namespace Json
