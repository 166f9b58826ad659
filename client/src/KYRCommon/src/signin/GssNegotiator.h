#pragma once

// The Negotiate client over GSS-API: SPNEGO with the credentials of the process's user (its credential
// cache), towards the host-based service "HTTP@host", asking for confidentiality.

#include <memory>
#include <string>

#include "signin/Negotiator.h"

namespace velmokyr {
namespace client {

// A token from the server larger than this ends the leg as a failure.
constexpr size_t kMaxNegotiateTokenBytes = 64 * 1024;

std::unique_ptr<Negotiator> makeGssNegotiator(const std::wstring& host);

}  // namespace client
}  // namespace velmokyr
