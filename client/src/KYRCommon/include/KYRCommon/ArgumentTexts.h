#pragma once

#include <functional>
#include <string>
#include <vector>

#include "KYRCommon/ServiceRecords.h"

// The single-text forms in which the model passes lists to the exports and gets them back.
namespace KYRCommon {

// "##" key "=" value, repeated. The list is emptied, then filled in text order; text before the first "##"
// is ignored. A key ends at the first "=" of its segment, a value at the next "##"; a segment without "="
// is a key with an empty value.
void parseKeyValueList(std::wstring text, std::vector<velmokyr::server::KeyValuePair>& list);
// The text parseKeyValueList reads. A pair that would not read back as itself (a key holding "=" or "#",
// a value holding "##" or ending in "#") raises DLLException 2000 with message 1429 for
// `argumentName`, rather than handing out a text that splits into other pairs.
std::wstring formatKeyValueList(const std::vector<velmokyr::server::KeyValuePair>& list,
                                const wchar_t* argumentName = L"attributes");

// "#" rights sign entity, repeated: one hexadecimal rights digit, "+" to give or "-" to deny, the entity
// in decimal. The list is replaced by the entries read, in text order. With addOwn, an entry
// (current user, 7, allow) follows unless the text names the current user; `currentUser` is asked at most
// once and only when an entry has to be compared or added. A trailing "#" with fewer than three characters
// after it ends the text. An entry whose rights are no hexadecimal digit, whose sign is neither "+" nor "-",
// or whose entity is not a decimal number up to 4294967295 (read as 32 bits) raises DLLException 2000 with
// message 1429 for `argumentName`: such an entry would otherwise give rights to another entity.
void parseAuthorizationText(std::wstring text, std::vector<velmokyr::authentication::KYREntityAuthorization>& list,
                            bool addOwn, const std::function<int()>& currentUser,
                            const wchar_t* argumentName = L"authorization");
// One entry per authorization: "#", rights AND 15 as one lower-case hexadecimal digit, "-" or "+", the
// entity as unsigned decimal.
std::wstring formatAuthorizationText(const std::vector<velmokyr::authentication::KYREntityAuthorization>& list);

// "{" items joined by ", " "}", for log lines.
std::wstring formatStringList(const std::vector<std::wstring>& list);

}  // namespace KYRCommon
