#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IProxyAuthenticator.h"
#include "net/URI.h"

namespace socketio {

// Starts with a plain CONNECT; on a 407 picks Negotiate (else NTLM) from the proxy's offer and hands the
// exchange to an SSPIProxyAuthenticator. Other schemes (Basic, Digest) are not offered, and the user name
// and password of a proxy entry are not used.
class StandardProxyAuthenticator : public IProxyAuthenticator {
public:
  StandardProxyAuthenticator(const net::URI proxyURI, const net::URI targetURI);

  // Throws InternalException "no more authentication methods left to obtain request from".
  const HttpRequest& getRequest() override;
  // Throws InternalException "response-headers are not ready", "no more authentication methods left to
  // handle response", or what a method throws (SSPIException, method mismatch).
  ProxyAuthenticateResult handleResponse(const HttpResponse& response) override;
  void initializeAuthMethods(const std::string& header);

private:
  bool initialized_ = false;
  net::URI proxyURI_;
  net::URI targetURI_;
  std::string userAgent_;
  HttpRequest request_;
  std::vector<std::shared_ptr<IProxyAuthenticator>> authMethods_;
};

// "netrel/2.2.1.44": the module's version in the user agent.
std::string proxyUserAgent();
// Whether the answer's header block is complete; throws InternalException "response-headers are not ready".
void requireHeaders(const HttpResponse& response);

}  // namespace socketio
