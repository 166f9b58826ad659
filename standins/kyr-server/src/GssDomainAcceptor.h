#pragma once

// The server's side of a real Negotiate exchange: SPNEGO over GSS-API with the acceptor credentials of the
// keytab the environment names (KRB5_KTNAME), one security context per negotiation key. A leg whose token
// equals the key's last one is answered as before (the client sends a leg again when its answer was lost);
// a token after the context is complete is refused. At most kMaxNegotiations keys are followed at once (the
// oldest is let go).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AccountServices.h"

namespace kyrstandin {

class GssDomainAcceptor : public DomainAcceptor {
public:
  static constexpr size_t kMaxNegotiations = 100;

  GssDomainAcceptor();
  ~GssDomainAcceptor() override;
  int step(const std::wstring& key, const std::vector<unsigned char>& in, std::vector<unsigned char>& out) override;
  // The client principal of the key's completed negotiation ("alice@KYR.TEST"); empty when there is none.
  std::string principal(const std::wstring& key);
  // The principal without its realm ("alice").
  std::wstring signedInUser(const std::wstring& key) override;

private:
  struct Negotiation;
  std::mutex mutex_;
  std::map<std::wstring, std::unique_ptr<Negotiation>> negotiations_;
  std::vector<std::wstring> order_;
};

}  // namespace kyrstandin
