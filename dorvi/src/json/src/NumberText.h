#pragma once

#include <string>

namespace Json {

// Number text in the "C" conventions whatever the process's locale, so that a decimal-comma locale can
// neither make the writers emit "1,5" nor make the reader stop at the ".".

// printf-style formatting of one double.
std::string formatDouble(const char* format, double value);
// Reads the longest leading part of `text` that forms a number, like strtod; `end` receives where it stopped.
double parseDouble(const char* text, char** end);

}  // namespace Json
