/*
 * Packs entity authorizations into 32-bit words, written as eight hex digits each, and works out
 * from such words which rights a user has, directly or through groups. The encoding and evaluating
 * functions rely on the same bit positions, so both sides must change together.
 * AuthorizationResult runs the same evaluation over a list of entries instead of a text. Separate
 * helpers read the computer's name and master pass code, write Windows security identifiers as
 * text, build string lists and encode tickets.
 */
#include "KYRCommon/TicketSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <stdexcept>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"

namespace KYRCommon {

const char* const kMasterPassCodeFile = "/etc/velmokyr/master-passcode";

// The environment is consulted at each call, and a variable set to an empty string counts as
// unset.
std::string masterPassCodeFile() {
  const char* configured = std::getenv("KYR_MASTER_PASSCODE_FILE");
  return configured != nullptr && configured[0] != '\0' ? std::string(configured) : std::string(kMasterPassCodeFile);
}

namespace {

// An entity number holds the environment in bits 0-6, the group flag in bit 7 and the member in
// bits 8-23: 0x000105 is member 1 of environment 5, not a group.
int environmentPart(uint32_t entity) { return static_cast<int>(entity & 0x7F); }
bool groupBit(uint32_t entity) { return (entity >> 7) & 1; }
uint32_t memberPart(uint32_t entity) { return (entity >> 8) & 0xFFFF; }

// Takes hex digits without prefix, sign or blanks and leaves `word` alone on failure. Callers pass
// at most 8 digits; a ninth would shift the first one out.
bool hexWord(const wchar_t* p, size_t length, uint32_t& word) {
  if (length == 0) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    const wchar_t c = p[i];
    int digit;
    if (c >= L'0' && c <= L'9')
      digit = c - L'0';
    else if (c >= L'a' && c <= L'f')
      digit = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
      digit = c - L'A' + 10;
    else
      return false;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  word = value;
  return true;
}

constexpr size_t kMaxPassCodeFile = 4096;

// The pass code from the file's first line; false with `why` telling what makes the file unusable.
bool readPassCode(const std::string& path, std::wstring& passCode, std::string& why) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The checks
  // below use fstat on this descriptor, so they concern the very file that is read, even if the
  // path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    why = "is open to other users than its owner";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    why = "belongs to neither root nor this user";
  } else if (st.st_size < 0 || static_cast<size_t>(st.st_size) > kMaxPassCodeFile) {
    why = "is larger than " + std::to_string(kMaxPassCodeFile) + " bytes";
  }
  std::string content;
  if (why.empty()) {
    // One byte more than the limit, so that a file that grew after fstat is noticed instead of
    // being cut silently.
    char buffer[kMaxPassCodeFile + 1];
    size_t total = 0;
    ssize_t got;
    while (total < sizeof buffer && (got = ::read(fd, buffer + total, sizeof buffer - total)) > 0)
      total += static_cast<size_t>(got);
    if (total > kMaxPassCodeFile) why = "is larger than " + std::to_string(kMaxPassCodeFile) + " bytes";
    content.assign(buffer, total);
  }
  ::close(fd);
  if (!why.empty()) return false;
  // A line end of either style closes the pass code; a file starting with one therefore holds
  // none.
  const size_t lineEnd = content.find_first_of("\r\n");
  if (lineEnd != std::string::npos) content.resize(lineEnd);
  if (content.empty()) {
    why = "holds no pass code";
    return false;
  }
  try {
    passCode = utf8StringToWide(content);
  } catch (const std::runtime_error&) {
    why = "is not UTF-8 text";
    return false;
  }
  return true;
}

}  // namespace

bool sidToString(const Sid& sid, wchar_t* buffer, int& size) {
  if (sid.revision != 1 || sid.subAuthorities.size() > Sid::kMaxSubAuthorities) return false;
  // Counted in wide characters, terminator included. Each sub-authority takes at most 11
  // ("-4294967295"), and the rest at most 19 with the hex authority, so this bound covers the
  // longest text. A caller can pass a null buffer to learn the size; one sub-authority gives 12 +
  // 28 = 40.
  const int needed = 12 * static_cast<int>(sid.subAuthorities.size()) + 28;
  if (buffer == nullptr || size < needed) {
    size = needed;
    errno = ERANGE;
    return false;
  }
  const uint8_t* a = sid.identifierAuthority;
  int used = std::swprintf(buffer, static_cast<size_t>(size), L"S-%lu-", 1UL);
  // An authority that does not fit in 32 bits is written as all six bytes in hex, a smaller one in
  // decimal.
  if (a[0] != 0 || a[1] != 0) {
    used += std::swprintf(buffer + used, static_cast<size_t>(size - used), L"0x%02hx%02hx%02hx%02hx%02hx%02hx",
                          static_cast<unsigned short>(a[0]), static_cast<unsigned short>(a[1]),
                          static_cast<unsigned short>(a[2]), static_cast<unsigned short>(a[3]),
                          static_cast<unsigned short>(a[4]), static_cast<unsigned short>(a[5]));
  } else {
    const unsigned long value = (static_cast<unsigned long>(a[2]) << 24) | (static_cast<unsigned long>(a[3]) << 16) |
                                (static_cast<unsigned long>(a[4]) << 8) | a[5];
    used += std::swprintf(buffer + used, static_cast<size_t>(size - used), L"%lu", value);
  }
  for (uint32_t sub : sid.subAuthorities)
    used += std::swprintf(buffer + used, static_cast<size_t>(size - used), L"-%lu", static_cast<unsigned long>(sub));
  return true;
}

// Keeps the part before the first dot, at most 15 characters as in a NetBIOS name, in upper case:
// "ws-01.corp.example" becomes "WS-01".
std::wstring computerNameFromHostName(const std::string& hostName) {
  std::string name = hostName.substr(0, hostName.find('.'));
  if (name.size() > 15) name.resize(15);
  std::wstring wide;
  for (unsigned char c : name) wide += static_cast<wchar_t>(std::towupper(c));
  return wide;
}

bool getComputerIdentity(std::wstring& userName, std::wstring& passCode, const std::string& passCodeFile,
                         std::string* why) {
  std::string reason;
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from gethostname and stays zero, so a truncated name is still
  // terminated.
  bool found = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0';
  if (!found) {
    reason = "the computer has no host name";
  } else {
    // Set before the file is read, so the caller has the name even when the pass code is refused;
    // `passCode` then keeps its old value.
    userName = computerNameFromHostName(host);
    found = readPassCode(passCodeFile, passCode, reason);
    if (!found) reason = "the master pass code file '" + passCodeFile + "' " + reason;
  }
  if (why != nullptr) *why = reason;
  return found;
}

// The width is fixed at eight digits with leading zeros, because readers find word n at character
// 8 * n.
void appendAuthorizationWord(std::wstring& text, uint32_t word) {
  wchar_t buffer[9];
  std::swprintf(buffer, 9, L"%08x", word);
  text.append(buffer, 8);
}

// Bits 31, 30 and 29 hold rights 1, 2 and 4, bit 27 the deny flag and bits 3-26 the low 24 bits of
// the entity; the lowest three bits stay zero. Right 1 for entity 0x000105 gives 0x80000000 |
// 0x828 = 80000828.
uint32_t authorizationWord(int32_t entity, bool right4, bool right2, bool right1, bool deny) {
  return (right1 ? 1u << 31 : 0) | (right2 ? 1u << 30 : 0) | (right4 ? 1u << 29 : 0) | (deny ? 1u << 27 : 0) |
         ((static_cast<uint32_t>(entity) & 0xFFFFFF) << 3);
}

uint32_t authorizationWord(const velmokyr::authentication::KYREntityAuthorization& entry) {
  const int a = entry.authorization;
  return authorizationWord(entry.entity, (a & 4) != 0, (a & 2) != 0, (a & 1) != 0, entry.deny);
}

void encodeAuthorizationWord(std::wstring& text, int32_t entity, bool right4, bool right2, bool right1, bool deny) {
  appendAuthorizationWord(text, authorizationWord(entity, right4, right2, right1, deny));
}

std::wstring& appendEntityAuthorizations(std::wstring& text,
                                         const std::vector<velmokyr::authentication::KYREntityAuthorization>& list) {
  for (const auto& entry : list) {
    // An entry without rights, deny or not, leaves no word, so word positions need not match list
    // positions.
    if (entry.authorization != 0) appendAuthorizationWord(text, authorizationWord(entry));
  }
  return text;
}

// `index` counts words, not characters. The last word may be shorter than eight digits; an index
// at or past the end throws out_of_range, a character that is no hex digit throws
// ServiceException.
void readAuthorizationWord(const std::wstring& text, uint32_t& word, int index) {
  if (index < 0 || static_cast<size_t>(index) * 8 >= text.size())
    throw std::out_of_range("authorization index beyond the string");
  const size_t start = static_cast<size_t>(index) * 8;
  const size_t length = std::min<size_t>(8, text.size() - start);
  if (!hexWord(text.data() + start, length, word)) {
    throw ServiceException(KYRMSG_KYRAI_INVAUTHIDX, MsgLib::message(KYRMSG_COMMON_COMM).c_str(),
                           MsgLib::message(KYRMSG_KYRAI_INVAUTHIDX, index).c_str());
  }
}

int evaluateAuthorizationWord(uint32_t word, int32_t userEntity, const std::vector<int32_t>& groups) {
  const uint32_t e = (word >> 3) & 0xFFFFFF;
  // Moves the rights down to 16, 8 and 4 for rights 1, 2 and 4, with deny as 1.
  const int v = static_cast<int>((word >> 27) & 31);
  // An environment entity has the rights of a word in its environment but is not bound by its
  // denials: a deny word counts as 0 for it.
  const int g0 = (v & kEvaluationDeny) ? 0 : v;
  const uint32_t u = static_cast<uint32_t>(userEntity) & 0xFFFFFF;

  // Member 0 stands for the environment itself. Environment 0, or group member 1 in it, gets every
  // right whatever the word says.
  if (memberPart(u) != 0) {
    if (memberPart(u) == 1 && groupBit(u) && environmentPart(u) == 0) return kEveryRight;
  } else {
    if (environmentPart(u) == 0) return kEveryRight;
    if (environmentPart(u) == environmentPart(e)) return g0;
  }
  // The user's groups can confer the same privileges, and the first one that qualifies decides.
  // This runs before the word's entity is compared with the user.
  for (int32_t group : groups) {
    const uint32_t g = static_cast<uint32_t>(group) & 0xFFFFFF;
    if (memberPart(g) == 0 && environmentPart(g) == 0) return kEveryRight;
    if (memberPart(g) == 1 && environmentPart(g) == 0) return kEveryRight;
    if (memberPart(g) == 0 && environmentPart(g) == environmentPart(e)) return g0;
  }
  // Member 0xFFFF addresses every member of the word's environment, and environment 127 extends
  // that to all environments.
  if (memberPart(e) == 0xFFFF && (environmentPart(e) == 127 || environmentPart(e) == environmentPart(u))) return v;
  if (e == u) return v;
  // A word for one single user other than this one cannot apply through a group either.
  if (!groupBit(e) && memberPart(e) != 0xFFFF) return 0;
  if (groups.empty()) return 0;
  for (int32_t group : groups) {
    const uint32_t g = static_cast<uint32_t>(group) & 0xFFFFFF;
    if (g == e || (memberPart(e) == 0xFFFF && environmentPart(g) == environmentPart(e))) return v;
  }
  return 0;
}

int evaluateAuthorization(const wchar_t* text, int32_t user, const std::vector<int32_t>& groups) {
  // No text at all means unrestricted, whereas a text without one valid word grants nothing.
  if (text == nullptr || *text == L'\0') return kEveryRight;
  const size_t length = std::wcslen(text);
  int allow = 0;
  int deny = 0;
  for (size_t start = 0; start + 8 <= length; start += 8) {
    uint32_t word;
    // A malformed word is skipped, but the scan still advances eight characters, so later words
    // keep their alignment.
    if (!hexWord(text + start, 8, word)) continue;
    if ((word & 7) != 0) continue;
    const int result = evaluateAuthorizationWord(word, user, groups);
    if (result & kEvaluationDeny)
      deny |= result;
    else
      allow |= result;
  }
  // Denials win regardless of their order: allow 24 (rights 1 and 2) with deny 9 (right 2 and the
  // flag) leaves 16.
  return allow & ~deny;
}

std::vector<std::wstring> makeStringList(const wchar_t* text) { return {text ? text : L""}; }

std::vector<std::wstring> makeStringList(const std::wstring& text) { return {text}; }

// Expects `count` arguments of type const wchar_t*; a null one is added as an empty string, and a
// count of zero or less adds nothing.
void appendStrings(std::vector<std::wstring>& list, int count, ...) {
  va_list args;
  va_start(args, count);
  for (int i = 0; i < count; ++i) {
    const wchar_t* text = va_arg(args, const wchar_t*);
    list.emplace_back(text ? text : L"");
  }
  va_end(args);
}

std::string encodeTicketBase64Json(DORVI::ICore& core, const velmokyr::authentication::KYRTicket& ticket) {
  std::vector<unsigned char> bytes;
  core.storeRecord(&ticket, bytes, "json");
  std::string text;
  base64Encode(bytes.data(), bytes.size(), text);
  return text;
}

}  // namespace KYRCommon

namespace velmokyr {
namespace authentication {

namespace {

// Converts evaluation bits back to the numbering of KYREntityAuthorization: 16, 8 and 4 become 1,
// 2 and 4. Other bits, such as the deny flag, are dropped, so 9 gives 2.
int rightsOf(int value) { return ((value & 16) ? 1 : 0) + ((value & 8) ? 2 : 0) + ((value & 4) ? 4 : 0); }

}  // namespace

// inherited: every entry with rights whose word gives the user something, in list order; allow and deny:
// the user's entity with the right bits (1, 2, 4) that those entries allow or deny.
AuthorizationResult::AuthorizationResult(const std::vector<KYREntityAuthorization>& list, int32_t user,
                                         const std::vector<int32_t>& groups) {
  // Kept apart and not subtracted as evaluateAuthorization does, so a right can show up in both
  // `allow` and `deny`.
  int allowed = 0;
  int denied = 0;
  for (const auto& entry : list) {
    if (entry.authorization == 0) continue;
    const int result = KYRCommon::evaluateAuthorizationWord(KYRCommon::authorizationWord(entry), user, groups);
    // Zero means that the word does not concern this user, or that it is a denial met by an
    // environment entity.
    if (result == 0) continue;
    inherited.push_back(entry);
    if (result & KYRCommon::kEvaluationDeny)
      denied |= result;
    else
      allowed |= result;
  }
  allow = {user, rightsOf(allowed), false};
  deny = {user, rightsOf(denied), true};
}

}  // namespace authentication
}  // namespace velmokyr
