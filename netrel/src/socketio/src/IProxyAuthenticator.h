#pragma once

#include <websocketpp/http/request.hpp>
#include <websocketpp/http/response.hpp>

namespace socketio {

enum ProxyAuthenticateResult {
  Continue = 0,   // send the next request on the same connection
  Reconnect = 1,  // connect to the proxy anew, then send the next request
  Connected = 2,  // the proxy answered 200: the tunnel is open
  Failed = 3,     // this proxy cannot be passed
};

using HttpRequest = websocketpp::http::parser::request;
using HttpResponse = websocketpp::http::parser::response;

// Decides what to send to an HTTP proxy for one CONNECT attempt and what its answers mean.
// Thread: one attempt, on the caller's thread.
class IProxyAuthenticator {
public:
  virtual ~IProxyAuthenticator() = default;
  // Valid until the next handleResponse or the authenticator's end.
  virtual const HttpRequest& getRequest() = 0;
  virtual ProxyAuthenticateResult handleResponse(const HttpResponse& response) = 0;
};

// The CONNECT request to `target` (host:port) with the user agent and, when `authorization` is not
// empty, a Proxy-Authorization header.
HttpRequest buildConnectRequest(const std::string& target, const std::string& userAgent, const std::string& authorization);

}  // namespace socketio
