#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform {

// Status values of the security packages, with the numbers the Windows packages use, so texts and
// decisions built on them read the same on every platform.
using SecurityStatus = int32_t;
constexpr SecurityStatus SEC_E_OK = 0;
constexpr SecurityStatus SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SecurityStatus SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SecurityStatus SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SecurityStatus SEC_E_INSUFFICIENT_MEMORY = static_cast<int32_t>(0x80090300);
constexpr SecurityStatus SEC_E_INVALID_HANDLE = static_cast<int32_t>(0x80090301);
constexpr SecurityStatus SEC_E_UNSUPPORTED_FUNCTION = static_cast<int32_t>(0x80090302);
constexpr SecurityStatus SEC_E_TARGET_UNKNOWN = static_cast<int32_t>(0x80090303);
constexpr SecurityStatus SEC_E_INTERNAL_ERROR = static_cast<int32_t>(0x80090304);
constexpr SecurityStatus SEC_E_SECPKG_NOT_FOUND = static_cast<int32_t>(0x80090305);
constexpr SecurityStatus SEC_E_NOT_OWNER = static_cast<int32_t>(0x80090306);
constexpr SecurityStatus SEC_E_INVALID_TOKEN = static_cast<int32_t>(0x80090308);
constexpr SecurityStatus SEC_E_QOP_NOT_SUPPORTED = static_cast<int32_t>(0x8009030A);
constexpr SecurityStatus SEC_E_LOGON_DENIED = static_cast<int32_t>(0x8009030C);
constexpr SecurityStatus SEC_E_UNKNOWN_CREDENTIALS = static_cast<int32_t>(0x8009030D);
constexpr SecurityStatus SEC_E_NO_CREDENTIALS = static_cast<int32_t>(0x8009030E);
constexpr SecurityStatus SEC_E_NO_AUTHENTICATING_AUTHORITY = static_cast<int32_t>(0x80090311);
constexpr SecurityStatus SEC_E_INCOMPLETE_MESSAGE = static_cast<int32_t>(0x80090318);

// One client-side security context with the credentials of the user the process runs as (single
// sign-on): "Negotiate" runs SPNEGO, "NTLM" runs NTLMSSP, over GSS-API. Negative statuses are failures.
// Thread: one context belongs to one thread at a time.
class ISecurityContext {
public:
  virtual ~ISecurityContext() = default;
  // Whether the package exists here, and its largest token.
  virtual SecurityStatus queryPackage(const std::string& package, uint32_t& maxTokenSize) = 0;
  virtual SecurityStatus acquireCredentials(const std::string& package) = 0;
  // One step of the handshake towards `target` ("HTTP/host"): the peer's last token in, ours out.
  virtual SecurityStatus initialize(const std::string& target, uint32_t requirements, const std::vector<uint8_t>& in,
                                    std::vector<uint8_t>& out) = 0;
  // Completes a token where initialize asked for it (SEC_I_COMPLETE_*).
  virtual SecurityStatus complete(std::vector<uint8_t>& out) = 0;
  // The system's text for the last status of this context (empty when it has none).
  virtual std::string statusText(SecurityStatus status) = 0;
};

// A new context: GSS-API's, or what a test installed.
std::unique_ptr<ISecurityContext> createSecurityContext();
// Tests replace the contexts with scripted ones; an empty function restores GSS-API.
void setSecurityContextFactory(std::function<std::unique_ptr<ISecurityContext>()> factory);

}  // namespace Platform
