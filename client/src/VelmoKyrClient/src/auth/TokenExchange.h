#pragma once

// The client of the authentication server's on-behalf-of token exchange: one HTTPS request (exactly TLS 1.2,
// the server's certificate checked against the system's trust anchors and the DNS name) that turns the
// ticket cookie into a bearer token for a target path. Each exchange makes and closes its own connection.

#include <chrono>
#include <string>

#include "DORVI/ICore.h"
#include "KYRCommon/TicketSupport.h"
#include "velmokyr/authentication/Records.h"

namespace velmokyr {
namespace client {

struct ServiceAccess {
  std::wstring serviceUri;
  std::wstring bearerToken;
};

// Bounds of one exchange: each of name resolution with connecting, the TLS handshake, writing, reading and
// closing gets kExchangeStepTimeout; an answer's header and body together at most kMaxExchangeAnswerBytes.
constexpr std::chrono::seconds kExchangeStepTimeout{15};
constexpr size_t kMaxExchangeAnswerBytes = 64 * 1024;

extern const char* const kTokenExchangePath;      // "/kyr/auth/v1/token/exchange"
extern const char* const kTicketCookieName;       // "com.velmo.kyr.ticket"
extern const char* const kHeaderStatusText;       // for the account-wide header
extern const char* const kServiceStatusText;      // for service access

// The ticket cookie's value.
using KYRCommon::encodeTicketBase64Json;
// {"target_list":[{"path":<path>,"type":"prefix","level":"read_write"}]}, without white space.
std::string exchangeRequestBody(const std::string& targetPath);
// The registered success codes: 200 to 208 and 226.
bool isRegisteredSuccess(unsigned status);

// The exchange with the server at `dnsName` (UTF-8) on `port` (a service name or number). Returns the whole
// answer body, which begins with a bearer prefix. DLLException 2006 for a failed close, a status that is no
// registered success (`statusText` + the status), an empty body or one without the prefix; the network and
// TLS libraries' exceptions as they are.
std::string exchangeToken(const std::string& dnsName, const std::string& port, const std::string& cookieValue,
                          const std::string& targetPath, const std::string& statusText);

// The port text of a web service: "webui" 12002, "plexa" 12003 (any letter case), else a decimal number
// from 12000 to 12010 (optional leading blanks and sign) and nothing after it, rendered as the number.
// DLLException 2000 "Invalid service" or "Service port has to be between 12000 and 12010".
std::string servicePortText(const std::wstring& service);

}  // namespace client
}  // namespace velmokyr
