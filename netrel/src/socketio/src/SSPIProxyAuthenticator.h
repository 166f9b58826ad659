#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IProxyAuthenticator.h"
#include "InternalException.h"
#include "net/URI.h"
#include "platform/SecurityContext.h"

namespace socketio {

// A failed step of the security package: "<call>:<status name or number>:<system text>". Not logged when
// made.
class SSPIException : public InternalException {
public:
  SSPIException(const std::string& call, Platform::SecurityStatus status, const std::string& systemText);
};

// One client security context with the process user's own credentials.
class SSPIHandler {
public:
  SSPIHandler();
  // Throws SSPIException "QuerySecurityPackageInfo" or "AcquireCredentialsHandle failed".
  void acquireCredentials(const std::string& packageName, const std::string& targetName, uint32_t requirements);
  // Throws SSPIException "InitializeSecurityContext" or "CompleteAuthToken".
  void nextToken(const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

private:
  std::string packageName_;
  std::string targetName_;
  std::unique_ptr<Platform::ISecurityContext> context_;
  uint32_t maxTokenSize_ = 0;
  bool hasContext_ = false;
  bool hasCredentials_ = false;
  uint32_t contextRequirements_ = 0;
};

// Negotiate or NTLM towards one proxy: every 407 with a challenge makes one more step.
class SSPIProxyAuthenticator : public IProxyAuthenticator {
public:
  // Acquires the credentials and makes the first token; SSPIException leaves the constructor.
  SSPIProxyAuthenticator(const char* methodName, const net::URI proxyURI, const net::URI targetURI,
                         const std::string& userAgent);

  const HttpRequest& getRequest() override { return request_; }
  ProxyAuthenticateResult handleResponse(const HttpResponse& response) override;
  ProxyAuthenticateResult continueNegotiate(const std::string& header);
  void buildRequest();

private:
  net::URI proxyURI_;
  net::URI targetURI_;
  SSPIHandler handler_;
  std::string userAgent_;
  HttpRequest request_;
  std::string methodName_;
  std::vector<uint8_t> inputToken_;
  std::vector<uint8_t> outputToken_;
};

}  // namespace socketio
