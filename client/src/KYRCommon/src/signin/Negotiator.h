#pragma once

// The client's side of a Negotiate (SPNEGO) security context, one leg at a time. The domain sign-in drives
// it; GssNegotiator is the real one over GSS-API, tests script their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmokyr {
namespace client {

class Negotiator {
public:
  enum Result { kFailed = 0, kContinue = 1, kComplete = 2 };

  virtual ~Negotiator() = default;
  // One leg: `input` is the server's last token; an empty input starts a new security context (whatever an
  // earlier leg left). Returns kFailed, kContinue (send token() to the server) or kComplete (the context is
  // established; token() may still hold a last token for the server). `status` receives the mechanism's
  // status code for diagnostics.
  virtual int step(const std::vector<unsigned char>& input, uint32_t& status) = 0;
  // The token the last step made; empty when it made none.
  virtual const std::vector<unsigned char>& token() const = 0;
};

// Makes the negotiator for the server host (its service principal is "HTTP/" + host).
using NegotiatorFactory = std::function<std::unique_ptr<Negotiator>(const std::wstring& host)>;

}  // namespace client
}  // namespace velmokyr
