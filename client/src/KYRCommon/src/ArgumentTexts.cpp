/*
 * Converts between flat argument texts and lists: "##key=value" pairs, "#7+12" authorization
 * entries and, for writing only, a string list in braces. The parsers scan for '#' marks and fill
 * a list given by reference, while the writers return a new string. Input that breaks the
 * authorization format, or pairs that would not read back as written, end in invalidArgument,
 * which throws DLLException 2000 with the argument's name in its message. The key/value parser
 * never refuses a text.
 */
#include "KYRCommon/ArgumentTexts.h"

#include <cstdint>
#include <cwchar>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"

namespace KYRCommon {
namespace {

[[noreturn]] void invalidArgument(const wchar_t* argumentName) {
  throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, argumentName), 2000);
}

int hexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A whole decimal number of at most 32 bits, or false.
bool readEntity(const std::wstring& text, size_t from, size_t to, int32_t& entity) {
  if (from >= to) return false;
  uint64_t value = 0;
  for (size_t i = from; i < to; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    // Checking after each digit keeps the value within 32 bits before the next multiplication, so
    // even a very long run of digits cannot overflow the 64-bit sum.
    if (value > UINT32_MAX) return false;
  }
  // The upper half of the unsigned range becomes negative: 4294967295 is stored as -1, and
  // formatAuthorizationText prints it unsigned again.
  entity = static_cast<int32_t>(static_cast<uint32_t>(value));
  return true;
}

}  // namespace

// Text before the first "##" is skipped, and a text without "##" leaves the list empty.
void parseKeyValueList(std::wstring text, std::vector<velmokyr::server::KeyValuePair>& list) {
  list.clear();
  size_t p = text.find(L"##");
  while (p != std::wstring::npos) {
    const size_t next = text.find(L"##", p + 2);
    const size_t end = next == std::wstring::npos ? text.size() : next;
    const size_t e = text.find(L'=', p + 2);
    velmokyr::server::KeyValuePair pair;
    // An '=' past this pair's end belongs to a later pair. In "##flag##k=v" the end is 6 and the
    // '=' is at 9, so "flag" gets an empty value.
    if (e == std::wstring::npos || e > end) {
      pair.key = text.substr(p + 2, end - p - 2);
      list.push_back(std::move(pair));
      p = next;
      continue;
    }
    // Only the first '=' splits, so "##k=a=b" gives the value "a=b".
    const size_t q = text.find(L"##", e);
    pair.key = text.substr(p + 2, e - p - 2);
    pair.value = q == std::wstring::npos ? text.substr(e + 1) : text.substr(e + 1, q - e - 1);
    list.push_back(std::move(pair));
    p = q;
  }
}

std::wstring formatKeyValueList(const std::vector<velmokyr::server::KeyValuePair>& list, const wchar_t* argumentName) {
  std::wstring text;
  for (const auto& pair : list) {
    // A value ending in '#' would run into the next pair's mark: "v#" followed by key "b" gives
    // "v###b", which reads back as "v" and "#b". The last pair is held to the same rule.
    const bool readsBack = pair.key.find_first_of(L"=#") == std::wstring::npos &&
                           pair.value.find(L"##") == std::wstring::npos &&
                           (pair.value.empty() || pair.value.back() != L'#');
    if (!readsBack) invalidArgument(argumentName);
    text += L"##";
    text += pair.key;
    text += L'=';
    text += pair.value;
  }
  return text;
}

void parseAuthorizationText(std::wstring text, std::vector<velmokyr::authentication::KYREntityAuthorization>& list,
                            bool addOwn, const std::function<int()>& currentUser, const wchar_t* argumentName) {
  std::vector<velmokyr::authentication::KYREntityAuthorization> entries;
  bool matched = false;
  bool haveUser = false;
  int user = 0;
  // Calls currentUser at most once, and not at all when there is neither an entry to compare nor
  // an own entry to add.
  auto userEntity = [&] {
    if (!haveUser) {
      user = currentUser();
      haveUser = true;
    }
    return user;
  };
  size_t s = 0;
  for (;;) {
    const size_t n = text.find(L'#', s);
    // Four characters make the shortest entry: mark, rights digit, sign and one entity digit. A
    // shorter tail ends the scan without an error.
    if (n == std::wstring::npos || text.size() - n < 4) break;
    const wchar_t rights = text[n + 1];
    const wchar_t sign = text[n + 2];
    // The search starts at the sign's place, so in "#7#1+2" the second '#' is taken as the sign
    // and the text is refused.
    s = text.find(L'#', n + 2);
    if (s == std::wstring::npos) s = text.size();
    velmokyr::authentication::KYREntityAuthorization entry;
    const int digit = hexDigit(rights);
    if (digit < 0 || (sign != L'+' && sign != L'-') || !readEntity(text, n + 3, s, entry.entity))
      invalidArgument(argumentName);
    entry.authorization = digit;
    entry.deny = sign == L'-';
    if (!matched && entry.entity == userEntity()) matched = true;
    entries.push_back(entry);
  }
  // A deny entry for the user counts as a match too, so "#1-5" for user 5 gets no added entry with
  // rights 7.
  if (addOwn && !matched) {
    velmokyr::authentication::KYREntityAuthorization own;
    own.entity = userEntity();
    own.authorization = 7;
    entries.push_back(own);
  }
  // Swapping only at the end leaves the passed list as it was when an entry is refused or
  // currentUser throws.
  list.swap(entries);
}

std::wstring formatAuthorizationText(const std::vector<velmokyr::authentication::KYREntityAuthorization>& list) {
  std::wstring text;
  wchar_t buffer[32];
  for (const auto& entry : list) {
    // The mask keeps the rights to one hexadecimal digit, as the parser reads just one. The
    // longest entry, such as "#f+4294967295", has 13 characters and fits the buffer.
    std::swprintf(buffer, sizeof buffer / sizeof buffer[0], L"#%x%lc%u", static_cast<unsigned>(entry.authorization & 15),
                  static_cast<wint_t>(entry.deny ? L'-' : L'+'), static_cast<unsigned>(entry.entity));
    text += buffer;
  }
  return text;
}

// Elements are joined as they stand, without quoting or escaping.
std::wstring formatStringList(const std::vector<std::wstring>& list) {
  std::wstring text = L"{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += L", ";
    text += list[i];
  }
  text += L'}';
  return text;
}

}  // namespace KYRCommon
