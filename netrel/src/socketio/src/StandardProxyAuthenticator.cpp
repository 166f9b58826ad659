/*
 * Runs the HTTP CONNECT exchange with a proxy as a small state machine. The caller alternates
 * getRequest and handleResponse: the first request carries no credentials, and the first response
 * sets initialized_ and decides between success, failure and authentication. After a 407 both
 * calls go to the front entry of authMethods_, and an entry that fails is removed. Reconnect asks
 * the caller for another attempt with the request then current.
 */
#include "StandardProxyAuthenticator.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <cctype>

#include "InternalException.h"
#include "SSPIProxyAuthenticator.h"

namespace socketio {
namespace {

log4cxx::LoggerPtr standardProxyAuthenticatorLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.socketio.StandardProxyAuthenticator");
  return l;
}

}  // namespace

// The target serves as both request URI and Host header, in host:port form such as
// "localhost:443". An empty authorization leaves the Proxy-Authorization header out.
HttpRequest buildConnectRequest(const std::string& target, const std::string& userAgent, const std::string& authorization) {
  HttpRequest request;
  request.set_method("CONNECT");
  request.set_uri(target);
  request.set_version("HTTP/1.1");
  request.replace_header("Host", target);
  if (!authorization.empty()) request.replace_header("Proxy-Authorization", authorization);
  request.replace_header("Proxy-Connection", "Keep-Alive");
  request.replace_header("User-Agent", userAgent);
  return request;
}

std::string proxyUserAgent() { return "netrel/2.2.1.44"; }

void requireHeaders(const HttpResponse& response) {
  if (!response.headers_ready()) throw InternalException("response-headers are not ready", true);
}

StandardProxyAuthenticator::StandardProxyAuthenticator(const net::URI proxyURI, const net::URI targetURI)
    : proxyURI_(proxyURI), targetURI_(targetURI), userAgent_(proxyUserAgent()) {
  request_ = buildConnectRequest(targetURI_.getHost() + ":" + std::to_string(targetURI_.getPort()), userAgent_, "");
}

const HttpRequest& StandardProxyAuthenticator::getRequest() {
  if (!initialized_) return request_;
  // Reached when the first response settled the matter or the last method failed; asking for
  // another request is then a caller's error.
  if (authMethods_.empty()) throw InternalException("no more authentication methods left to obtain request from", true);
  return authMethods_.front()->getRequest();
}

ProxyAuthenticateResult StandardProxyAuthenticator::handleResponse(const HttpResponse& response) {
  // Checked before initialized_ changes, so incomplete headers throw without using up the first
  // response.
  requireHeaders(response);
  if (!initialized_) {
    initialized_ = true;
    switch (response.get_status_code()) {
      case 200: return Connected;
      case 407:
        initializeAuthMethods(response.get_header("Proxy-Authenticate"));
        return authMethods_.empty() ? Failed : Reconnect;
      default:
        LOG4CXX_ERROR(standardProxyAuthenticatorLogger(), "Unable to open connection with proxy server");
        return Failed;
    }
  }
  if (authMethods_.empty()) throw InternalException("no more authentication methods left to handle response", true);
  const ProxyAuthenticateResult result = authMethods_.front()->handleResponse(response);
  // Any other result means this method is spent. It is dropped, and Reconnect is returned only if
  // another remains to try.
  if (result == Continue || result == Reconnect || result == Connected) return result;
  authMethods_.erase(authMethods_.begin());
  return authMethods_.empty() ? Failed : Reconnect;
}

void StandardProxyAuthenticator::initializeAuthMethods(const std::string& header) {
  std::string lower = header;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Matching is by substring on a lowercase copy, and Negotiate wins: "NTLM, Negotiate" adds
  // Negotiate alone. At most one method is added per call, and an unmatched header leaves the list
  // as it was.
  if (lower.find("negotiate") != std::string::npos) {
    LOG4CXX_INFO(standardProxyAuthenticatorLogger(), "adding Negotiate authenticate method for Proxy-Authenticate header '" << header << "'");
    authMethods_.push_back(std::make_shared<SSPIProxyAuthenticator>("Negotiate", proxyURI_, targetURI_, userAgent_));
  } else if (lower.find("ntlm") != std::string::npos) {
    LOG4CXX_INFO(standardProxyAuthenticatorLogger(), "adding NTLM authenticate method for Proxy-Authenticate header '" << header << "'");
    authMethods_.push_back(std::make_shared<SSPIProxyAuthenticator>("NTLM", proxyURI_, targetURI_, userAgent_));
  }
  if (authMethods_.empty()) {
    LOG4CXX_WARN(standardProxyAuthenticatorLogger(), "no supported authenticate methods where found for Proxy-Authenticate header '" << header << "'");
  }
}

}  // namespace socketio
