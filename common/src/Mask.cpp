#include "common/Mask.h"

#include <cwctype>

namespace Common {
namespace {

template <class C>
bool endsToken(C c) {
  return c == C(' ') || c == C('\t') || c == C('\r') || c == C('\n') || c == C('"') || c == C('\'') ||
         c == C('<') || c == C('>') || c == C('`');
}

template <class C>
C lower(C c) {
  return (c >= C('A') && c <= C('Z')) ? C(c - C('A') + C('a')) : c;
}

template <class C>
bool matchesAt(const std::basic_string<C>& s, size_t at, const char* word) {
  for (size_t i = 0; word[i] != '\0'; ++i) {
    if (at + i >= s.size() || lower(s[at + i]) != C(word[i])) return false;
  }
  return true;
}

template <class C>
std::basic_string<C> maskText() {
  std::basic_string<C> m;
  for (const char* p = kSecretMask; *p; ++p) m.push_back(C(*p));
  return m;
}

// Replaces s[from, to) by the mask; returns the index just after the mask.
template <class C>
size_t replaceWithMask(std::basic_string<C>& s, size_t from, size_t to) {
  const auto m = maskText<C>();
  s.replace(from, to - from, m);
  return from + m.size();
}

// URI user-information passwords and queries.
template <class C>
void maskUris(std::basic_string<C>& s) {
  for (size_t pos = 0; (pos = s.find(std::basic_string<C>{C(':'), C('/'), C('/')}, pos)) != std::basic_string<C>::npos;) {
    size_t i = pos + 3;
    size_t end = i;
    while (end < s.size() && !endsToken(s[end])) ++end;
    // Authority: up to the first "/" or "?".
    size_t authEnd = i;
    while (authEnd < end && s[authEnd] != C('/') && s[authEnd] != C('?')) ++authEnd;
    const size_t q = s.find(C('?'), authEnd);
    if (q != std::basic_string<C>::npos && q + 1 < end) end = replaceWithMask(s, q + 1, end);
    pos = end;
  }
}

// The password of user information, "name:password@host", in URIs and in proxy entries alike: for every
// "@", the text back to the start of its entry; a ":" in it starts the password.
template <class C>
void maskUserInfoPasswords(std::basic_string<C>& s) {
  for (size_t at = s.find(C('@')); at != std::basic_string<C>::npos; at = s.find(C('@'), at + 1)) {
    size_t start = at;
    while (start > 0) {
      const C c = s[start - 1];
      if (endsToken(c) || c == C(';') || c == C('=') || c == C('/') || c == C(',') || c == C('(') || c == C('@')) break;
      --start;
    }
    const size_t colon = s.find(C(':'), start);
    if (colon != std::basic_string<C>::npos && colon < at && colon + 1 < at) at = replaceWithMask(s, colon + 1, at);
  }
}

// name=value and "name":"value" for secret names; values end at ";", "&", "," or a token end. The
// private key's password is an option-string value, which runs to the next ";" whatever it holds
// (blanks and quotes included), so it is masked to there or to the end of the text.
template <class C>
void maskNamedValues(std::basic_string<C>& s) {
  static const char* const names[] = {"privatepassword", "password", "passwd", "ticket", "token", "secret"};
  for (size_t i = 0; i < s.size(); ++i) {
    for (const char* name : names) {
      if (!matchesAt(s, i, name)) continue;
      size_t j = i + std::char_traits<char>::length(name);
      if (name == names[0] && j < s.size() && s[j] == C('=')) {
        size_t end = ++j;
        while (end < s.size() && s[end] != C(';')) ++end;
        if (end > j) i = replaceWithMask(s, j, end) - 1;
        break;
      }
      bool quoted = false;
      if (j < s.size() && s[j] == C('"')) { ++j; quoted = true; }
      while (j < s.size() && s[j] == C(' ')) ++j;
      if (j >= s.size() || (s[j] != C('=') && s[j] != C(':'))) break;
      ++j;
      while (j < s.size() && s[j] == C(' ')) ++j;
      if (j < s.size() && s[j] == C('"')) { ++j; quoted = true; }
      size_t end = j;
      if (quoted) {
        while (end < s.size() && s[end] != C('"')) ++end;
      } else {
        while (end < s.size() && !endsToken(s[end]) && s[end] != C(';') && s[end] != C('&') && s[end] != C(',')) ++end;
      }
      if (end > j) i = replaceWithMask(s, j, end) - 1;
      break;
    }
  }
}

// "Authorization: ..." and "Proxy-Authorization: ..." to the end of the line.
template <class C>
void maskAuthorizationHeaders(std::basic_string<C>& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!matchesAt(s, i, "authorization:")) continue;
    size_t j = i + 14;
    while (j < s.size() && s[j] == C(' ')) ++j;
    size_t end = j;
    while (end < s.size() && s[end] != C('\r') && s[end] != C('\n')) ++end;
    if (end > j) i = replaceWithMask(s, j, end) - 1;
  }
}

template <class C>
std::basic_string<C> maskAll(std::basic_string_view<C> text) {
  std::basic_string<C> s(text);
  maskUris(s);
  maskUserInfoPasswords(s);
  maskAuthorizationHeaders(s);
  maskNamedValues(s);
  return s;
}

}  // namespace

std::string maskSecrets(std::string_view text) { return maskAll(text); }
std::wstring maskSecrets(std::wstring_view text) { return maskAll(text); }

}  // namespace Common
