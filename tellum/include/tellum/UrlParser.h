#pragma once

#include <cstdint>
#include <string>

#include "tellum/Export.h"

namespace tellum {

// The parts of a URL as parseUrl splits it. All texts are empty unless `error` is 0.
struct UrlParseResult {
  // 0 success; 2 no ':'; 3 a scheme character other than a letter, '+', '-' or '.'; 4 the ':' is not
  // followed by "//"; 5 the user information does not end in '@'; 7 a bracketed host followed by something
  // other than ':', '/' or the end. 1 is the value before any parse and 6 is never returned.
  int32_t error = 1;
  std::string scheme;  // lower-cased
  std::string host;    // a bracketed host keeps its brackets
  std::string port;    // not checked: may be empty or not numeric
  std::string path;    // without its leading '/'
  std::string query;
  std::string fragment;
  std::string user;
  std::string password;
};

// Splits `url` (not null) into its parts. It checks the form only; whether the parts make a usable end
// point (scheme, host, port) is for the caller to decide.
TELLUM_API UrlParseResult parseUrl(const char* url);

// The text that follows "Invalid URL '<url>" in the message of a rejected URL, for a parse error code.
TELLUM_API const char* urlErrorReason(int32_t error) noexcept;

}  // namespace tellum
