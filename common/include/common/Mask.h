#pragma once

#include <string>
#include <string_view>

#include "common/Export.h"

namespace Common {

// The text that stands in for a secret in logs and exception texts.
inline constexpr const char* kSecretMask = "****";

// Masks every secret that a log line or exception text of this system can carry:
// - the query of a URI ("wss://h/p?ticket=..." -> "wss://h/p?****"), tickets travel there;
// - the password in a URI's or proxy entry's user information ("user:pw@host" -> "user:****@host");
// - the value of PrivatePassword in an option string, all of it up to the next ";" or the end of the text
//   ("PrivatePassword=top secret;x=1" -> "PrivatePassword=****;x=1");
// - the value of an Authorization or Proxy-Authorization header, up to the end of its line;
// - the value of a "password" or "ticket" field written as name=value or "name":"value".
// Text without secrets comes back unchanged.
COMMON_API std::string maskSecrets(std::string_view text);

// The same for a C string handed over through an interface, which may be null: null masks to the empty text.
inline std::string maskSecrets(const char* text) {
  return text != nullptr ? maskSecrets(std::string_view(text)) : std::string();
}

// Wide form of maskSecrets, for wide log lines.
COMMON_API std::wstring maskSecrets(std::wstring_view text);

}  // namespace Common
