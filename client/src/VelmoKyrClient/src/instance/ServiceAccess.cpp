// The instance's uses of the on-behalf-of token exchange: the account-wide authorization header, cached for
// the ticket it was obtained with, and access to one web service of the session.

#include "DORVI/ICore.h"
#include "KYRCommon/TextConversion.h"
#include "auth/Jwt.h"
#include "auth/TokenExchange.h"
#include "instance/DLLInstanceData.h"

namespace velmokyr {
namespace client {

namespace {

constexpr std::chrono::seconds kHeaderMargin{5};

}  // namespace

void DLLInstanceData::setAuthServerPort(const std::string& port) {
  std::lock_guard<std::mutex> lock(oboMutex_);
  authServerPort_ = port;
}

std::string DLLInstanceData::getOBOAuthorizationHeader() {
  const Ticket ticket = getTicket(false);
  std::string port;
  {
    std::lock_guard<std::mutex> lock(oboMutex_);
    // Only for the ticket it was obtained with: another user (an impersonated task, a new sign-in) gets
    // its own.
    if (!oboHeader_.empty() && oboTicketHash_ == ticket.ticketHash &&
        std::chrono::system_clock::now() < oboExpiry_ - kHeaderMargin) {
      return oboHeader_;
    }
    port = authServerPort_;
  }
  const std::string cookie = encodeTicketBase64Json(*getCore(), ticket);
  const std::string body =
      exchangeToken(KYRCommon::wideStringToUtf8(getDnsName()), port, cookie, "/", kHeaderStatusText);
  const std::chrono::system_clock::time_point expiry = jwtExpiry(decodeJwt(body.substr(7)));
  std::lock_guard<std::mutex> lock(oboMutex_);
  oboExpiry_ = expiry;
  oboHeader_ = body;
  oboTicketHash_ = ticket.ticketHash;
  return body;
}

ServiceAccess DLLInstanceData::getServiceAccess(const std::wstring& service) {
  const std::string sessionId = KYRCommon::wideStringToUtf8(getSessionId());
  const std::string portText = servicePortText(service);
  const std::string dnsName = KYRCommon::wideStringToUtf8(getDnsName());
  // The session id comes from a start-up argument: encoded, a "/", ".." or "@" in it cannot widen the token
  // beyond this session's service, and the "<port>@" before it keeps the segment from being a dot segment.
  const std::string path = "/session/" + portText + "@" + KYRCommon::pathSegmentEncode(sessionId);
  std::string port;
  {
    std::lock_guard<std::mutex> lock(oboMutex_);
    port = authServerPort_;
  }
  const std::string cookie = encodeTicketBase64Json(*getCore(), getTicket(false));
  const std::string body = exchangeToken(dnsName, port, cookie, path, kServiceStatusText);
  ServiceAccess access;
  access.serviceUri = KYRCommon::utf8StringToWide("https://" + dnsName + path);
  access.bearerToken = KYRCommon::utf8StringToWide(body);
  return access;
}

}  // namespace client
}  // namespace velmokyr
