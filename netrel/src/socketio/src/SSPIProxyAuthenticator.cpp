/*
 * Answers a proxy's authentication challenges for a CONNECT tunnel with tokens from the platform's
 * security package. The constructor acquires credentials and makes the first token, so request_ is
 * ready before the first handleResponse. After that a 407 goes through continueNegotiate, which
 * decodes the challenge, takes the same security context one step further and rebuilds request_; a
 * 200 ends the exchange as Connected. Because the context carries over between steps, answers must
 * be handed in in the order they arrive. A failed step is an SSPIException, which leaves the
 * constructor but becomes Failed in later steps.
 */
#include "SSPIProxyAuthenticator.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "StandardProxyAuthenticator.h"
#include "common/Base64.h"

namespace socketio {
namespace {

log4cxx::LoggerPtr sspiProxyAuthenticatorLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.socketio.SSPIProxyAuthenticator");
  return l;
}

std::string statusName(Platform::SecurityStatus status) {
  using namespace Platform;
  // A status without a name here is given as its decimal number, so the code is not lost from the
  // message.
  switch (status) {
    case SEC_E_OK: return "SEC_E_OK";
    case SEC_E_INSUFFICIENT_MEMORY: return "SEC_E_INSUFFICIENT_MEMORY";
    case SEC_E_INVALID_HANDLE: return "SEC_E_INVALID_HANDLE";
    case SEC_E_UNSUPPORTED_FUNCTION: return "SEC_E_UNSUPPORTED_FUNCTION";
    case SEC_E_TARGET_UNKNOWN: return "SEC_E_TARGET_UNKNOWN";
    case SEC_E_INTERNAL_ERROR: return "SEC_E_INTERNAL_ERROR";
    case SEC_E_SECPKG_NOT_FOUND: return "SEC_E_SECPKG_NOT_FOUND";
    case SEC_E_NOT_OWNER: return "SEC_E_NOT_OWNER";
    case SEC_E_INVALID_TOKEN: return "SEC_E_INVALID_TOKEN";
    case SEC_E_QOP_NOT_SUPPORTED: return "SEC_E_QOP_NOT_SUPPORTED";
    case SEC_E_LOGON_DENIED: return "SEC_E_LOGON_DENIED";
    case SEC_E_UNKNOWN_CREDENTIALS: return "SEC_E_UNKNOWN_CREDENTIALS";
    case SEC_E_NO_CREDENTIALS: return "SEC_E_NO_CREDENTIALS";
    case SEC_E_NO_AUTHENTICATING_AUTHORITY: return "SEC_E_NO_AUTHENTICATING_AUTHORITY";
    case SEC_E_INCOMPLETE_MESSAGE: return "SEC_E_INCOMPLETE_MESSAGE";
    default: return std::to_string(status);
  }
}

std::string trimRight(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

SSPIException::SSPIException(const std::string& call, Platform::SecurityStatus status, const std::string& systemText)
    : InternalException((call + ":" + statusName(status) + ":" + trimRight(systemText)).c_str(), NoLog{}) {}

SSPIHandler::SSPIHandler() : context_(Platform::createSecurityContext()) {}

void SSPIHandler::acquireCredentials(const std::string& packageName, const std::string& targetName, uint32_t requirements) {
  packageName_ = packageName;
  targetName_ = targetName;
  Platform::SecurityStatus status = context_->queryPackage(packageName_, maxTokenSize_);
  // Only negative statuses are failures; zero and the positive informational ones, such as the two
  // tested in nextToken, go on.
  if (status < 0) throw SSPIException("QuerySecurityPackageInfo", status, context_->statusText(status));
  status = context_->acquireCredentials(packageName_);
  if (status < 0) throw SSPIException("AcquireCredentialsHandle failed", status, context_->statusText(status));
  contextRequirements_ = requirements;
  hasCredentials_ = true;
}

void SSPIHandler::nextToken(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  out.clear();
  // An empty `in`, as on the constructor's call, starts the exchange; later calls bring the
  // proxy's decoded challenge to the same context_.
  Platform::SecurityStatus status = context_->initialize(targetName_, contextRequirements_, in, out);
  if (status < 0) throw SSPIException("InitializeSecurityContext", status, context_->statusText(status));
  hasContext_ = true;
  // With these two statuses the token must not be sent until the package has completed it in
  // place.
  if (status == Platform::SEC_I_COMPLETE_NEEDED || status == Platform::SEC_I_COMPLETE_AND_CONTINUE) {
    status = context_->complete(out);
    if (status < 0) throw SSPIException("CompleteAuthToken", status, context_->statusText(status));
  }
  if (maxTokenSize_ > 0 && out.size() > maxTokenSize_) out.resize(maxTokenSize_);
}

SSPIProxyAuthenticator::SSPIProxyAuthenticator(const char* methodName, const net::URI proxyURI, const net::URI targetURI,
                                               const std::string& userAgent)
    : proxyURI_(proxyURI), targetURI_(targetURI), userAgent_(userAgent), methodName_(methodName) {
  // The service name is built from the proxy's host, not the target's, since it is the proxy that
  // asks for authentication: host "gate" gives "HTTP/gate".
  handler_.acquireCredentials(methodName_, "HTTP/" + proxyURI_.getHost(), 0x10);
  handler_.nextToken(inputToken_, outputToken_);
  buildRequest();
}

ProxyAuthenticateResult SSPIProxyAuthenticator::handleResponse(const HttpResponse& response) {
  requireHeaders(response);
  switch (response.get_status_code()) {
    case 200: return Connected;
    case 407: return continueNegotiate(response.get_header("Proxy-Authenticate"));
    default:
      LOG4CXX_ERROR(sspiProxyAuthenticatorLogger(), "Unable to open connection with proxy server");
      return Failed;
  }
}

// "NTLM abcd" splits into the method NTLM and the token abcd; anything after the second word is
// ignored. A different method throws, while a failed token step returns Failed.
ProxyAuthenticateResult SSPIProxyAuthenticator::continueNegotiate(const std::string& header) {
  std::istringstream words(header);
  std::string method, token;
  words >> method >> token;
  if (lower(method) != lower(methodName_)) {
    throw InternalException("unexpected ProxyAuthenticate method '" + method + "', expected '" + methodName_ +
                                "' (case-insensitive)",
                            true);
  }
  Common::base64Decode(token, inputToken_);
  // An SSPIException is not logged when made, so it is logged here. When nextToken throws,
  // request_ keeps the previous step's request.
  try {
    handler_.nextToken(inputToken_, outputToken_);
    buildRequest();
    return Continue;
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(sspiProxyAuthenticatorLogger(), "exception caught: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(sspiProxyAuthenticatorLogger(), "unknown exception caught");
  }
  return Failed;
}

// Builds the whole request anew, since the token differs from step to step; it must run after
// nextToken has filled outputToken_.
void SSPIProxyAuthenticator::buildRequest() {
  const std::string target = targetURI_.getHost() + ":" + std::to_string(targetURI_.getPort());
  request_ = buildConnectRequest(target, userAgent_,
                                 methodName_ + " " + Common::base64Encode(outputToken_.data(), outputToken_.size()));
}

}  // namespace socketio
