/*
 * Splits a URL into its parts in one pass from left to right and stops at the first error of form,
 * reported as a number that urlErrorReason puts into words. Only the form is checked: an empty
 * host or a port that is not a number still parses, and the caller has to judge them.
 */
#include "tellum/UrlParser.h"

#include <cctype>
#include <cstring>

namespace tellum {

namespace {

bool isSchemeCharacter(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Starts from a blank result, so parts already read are not handed out with an error.
UrlParseResult failure(int32_t error) {
  UrlParseResult result;
  result.error = error;
  return result;
}

}  // namespace

// Each reason starts with the quote that closes the URL in the message, as in "Invalid URL
// 'localhost', no url character".
const char* urlErrorReason(int32_t error) noexcept {
  switch (error) {
    case 0: return "";
    case 1: return "', not initialized";
    case 2: return "', no url character";
    case 3: return "', invalid scheme name";
    case 4: return "', no double slash";
    case 5: return "', no at sign";
    case 6: return "', unexpected end of line";
    case 7: return "', no slash";
    default: return "', unknown error";
  }
}

// The pointer must not be null, as std::string is built from it.
UrlParseResult parseUrl(const char* url) {
  const std::string text(url);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    return failure(2);
  }
  UrlParseResult r;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeCharacter(text[i])) {
      return failure(3);
    }
    r.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  if (text.compare(colon + 1, 2, "//") != 0) {
    return failure(4);
  }
  size_t pos = colon + 3;

  const size_t authorityEnd = text.find('/', pos);
  const size_t at = text.find('@', pos);
  if (at != std::string::npos && (authorityEnd == std::string::npos || at < authorityEnd)) {
    const size_t userEnd = text.find_first_of(":@", pos);
    r.user = text.substr(pos, userEnd - pos);
    size_t infoEnd = userEnd;
    if (text[userEnd] == ':') {
      const size_t passwordEnd = text.find('@', userEnd + 1);
      r.password = text.substr(userEnd + 1, passwordEnd == std::string::npos ? std::string::npos
                                                                               : passwordEnd - userEnd - 1);
      infoEnd = passwordEnd;
    }
    if (infoEnd == std::string::npos || text[infoEnd] != '@') {
      return failure(5);
    }
    pos = infoEnd + 1;
  }

  size_t hostEnd;
  // A bracketed IPv6 address contains colons, so it ends at the bracket and not at the first
  // colon.
  if (pos < text.size() && text[pos] == '[') {
    const size_t close = text.find(']', pos);
    hostEnd = close == std::string::npos ? text.size() : close + 1;
  } else {
    hostEnd = text.find_first_of(":/", pos);
    if (hostEnd == std::string::npos) hostEnd = text.size();
  }
  r.host = text.substr(pos, hostEnd - pos);
  pos = hostEnd;

  if (pos < text.size() && text[pos] == ':') {
    const size_t portEnd = text.find('/', pos + 1);
    r.port = text.substr(pos + 1, portEnd == std::string::npos ? std::string::npos : portEnd - pos - 1);
    pos = portEnd == std::string::npos ? text.size() : portEnd;
  }
  if (pos < text.size()) {
    if (text[pos] != '/') {
      return failure(7);
    }
    const size_t pathEnd = text.find_first_of("?#", pos + 1);
    // The separators are left out: "/a/b?q=1#f" gives "a/b", "q=1" and "f".
    r.path = text.substr(pos + 1, pathEnd == std::string::npos ? std::string::npos : pathEnd - pos - 1);
    pos = pathEnd == std::string::npos ? text.size() : pathEnd;
    if (pos < text.size() && text[pos] == '?') {
      const size_t queryEnd = text.find('#', pos + 1);
      r.query = text.substr(pos + 1, queryEnd == std::string::npos ? std::string::npos : queryEnd - pos - 1);
      pos = queryEnd == std::string::npos ? text.size() : queryEnd;
    }
    if (pos < text.size() && text[pos] == '#') {
      r.fragment = text.substr(pos + 1);
    }
  }
  r.error = 0;
  return r;
}

}  // namespace tellum
