#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DORVI/ICore.h"
#include "KYRCommon/ServiceRecords.h"

namespace KYRCommon {

// A security identifier: revision, six bytes of identifier authority, up to 15 sub-authorities.
struct Sid {
  static constexpr size_t kMaxSubAuthorities = 15;
  uint8_t revision = 1;
  uint8_t identifierAuthority[6] = {0, 0, 0, 0, 0, 0};
  std::vector<uint32_t> subAuthorities;
};

// Writes the SID's text ("S-1-5-18") with its terminator into `buffer` of `size` characters. False for an
// invalid SID (revision other than 1, more than 15 sub-authorities), and for a buffer smaller than
// 12 × sub-authorities + 28 characters: then `size` becomes that number and errno ERANGE.
bool sidToString(const Sid& sid, wchar_t* buffer, int& size);

// The computer's identity for the master sign-in: the user name is the host name's first label in upper
// case, at most 15 characters; the pass code is the machine's master pass code, read from `passCodeFile`
// (its first line). False when there is no host name (both outputs kept) or no usable pass code (the pass
// code output kept); the file counts only when it is a regular file of at most 4096 bytes owned by root or
// by this process's user and readable by nobody else. The pass code never reaches a log.
extern const char* const kMasterPassCodeFile;
// Where this machine keeps the master pass code: the setting KYR_MASTER_PASSCODE_FILE (environment) when set
// and not empty, else kMasterPassCodeFile.
std::string masterPassCodeFile();
// `why`, when given, receives on failure a text that names the file and what makes it unusable (never
// the pass code).
bool getComputerIdentity(std::wstring& userName, std::wstring& passCode,
                         const std::string& passCodeFile = masterPassCodeFile(), std::string* why = nullptr);
// The user-name part alone, from a given host name.
std::wstring computerNameFromHostName(const std::string& hostName);

// Authorization words: one unsigned 32-bit number as 8 lower-case hexadecimal digits. Bits 0-2 kind (0 = an
// entity authorization), 3-26 entity, 27 deny, 29 right 4, 30 right 2, 31 right 1.
void appendAuthorizationWord(std::wstring& text, uint32_t word);
// The word of kind 0 for an entity and its rights.
uint32_t authorizationWord(int32_t entity, bool right4, bool right2, bool right1, bool deny);
uint32_t authorizationWord(const velmokyr::authentication::KYREntityAuthorization& entry);
void encodeAuthorizationWord(std::wstring& text, int32_t entity, bool right4, bool right2, bool right1, bool deny);
// One word per entry whose authorization is not 0, in list order.
std::wstring& appendEntityAuthorizations(std::wstring& text,
                                         const std::vector<velmokyr::authentication::KYREntityAuthorization>& list);
// Word `index` (0-based): the characters 8·index to 8·index+7, fewer at the end. Throws std::out_of_range
// when the first of them lies beyond the text, and ServiceException 206 (message 22 with message 206 as
// detail) when they are not all hexadecimal digits.
void readAuthorizationWord(const std::wstring& text, uint32_t& word, int index);

// Evaluation values: 1 deny, 4 right 4, 8 right 2, 16 right 1; 30 every right.
constexpr int kEvaluationDeny = 1;
constexpr int kEveryRight = 30;

// What one word of kind 0 gives a user with groups.
int evaluateAuthorizationWord(uint32_t word, int32_t user, const std::vector<int32_t>& groups);
// What an authorization string gives a user with groups: the rights allowed by some word and denied by
// none. Null or empty gives every right (30). Only whole groups of 8 hexadecimal digits count; other groups
// and words of another kind are skipped. Never throws.
int evaluateAuthorization(const wchar_t* text, int32_t user, const std::vector<int32_t>& groups);
inline bool isAuthorized(const wchar_t* text, int mask, int32_t user, const std::vector<int32_t>& groups) {
  return (mask & evaluateAuthorization(text, user, groups)) != 0;
}
// The same for a ticket: its user's entity and its groups.
template <typename Ticket>
int evaluateAuthorization(const wchar_t* text, const Ticket& ticket) {
  return evaluateAuthorization(text, ticket.user.entity, ticket.groups);
}
template <typename Ticket>
bool isAuthorized(const wchar_t* text, int mask, const Ticket& ticket) {
  return isAuthorized(text, mask, ticket.user.entity, ticket.groups);
}

std::vector<std::wstring> makeStringList(const wchar_t* text);
std::vector<std::wstring> makeStringList(const std::wstring& text);
// Appends `count` zero-terminated wide texts; a count of 0 or less appends nothing.
void appendStrings(std::vector<std::wstring>& list, int count, ...);

// The ticket in the core's "json" record encoding, then standard Base64: the form tickets take in cookies,
// on a command line and in a widget server's settings.
std::string encodeTicketBase64Json(DORVI::ICore& core, const velmokyr::authentication::KYRTicket& ticket);

}  // namespace KYRCommon
