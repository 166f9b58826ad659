#pragma once

// For tests: the stand-in KYR server from the test fixture whose domain sign-in is served for a Kerberos
// realm of the test's own. The realm comes first, so that its environment is in place before the acceptor
// and the stand-in read it, and goes last.

#include <memory>
#include <string>
#include <vector>

#include "GssDomainAcceptor.h"
#include "StandIn.h"
#include "StandInTestSupport.h"
#include "testing/KerberosRealm.h"

namespace standintest {

struct DomainStandIn {
  // `services` and `kdcOnly` as KerberosRealm takes them; `listen` as Options::listen, empty for its default.
  explicit DomainStandIn(const std::vector<std::string>& services, const std::string& listen = std::string(),
                         const std::vector<std::string>& kdcOnly = {})
      : realm(services, kdcOnly), acceptor(std::make_shared<kyrstandin::GssDomainAcceptor>()),
        standIn(options(acceptor, listen)) {}

  kyrtest::KerberosRealm realm;
  std::shared_ptr<kyrstandin::GssDomainAcceptor> acceptor;
  kyrstandin::StandIn standIn;

private:
  static kyrstandin::Options options(const std::shared_ptr<kyrstandin::GssDomainAcceptor>& acceptor,
                                     const std::string& listen) {
    kyrstandin::Options options = fixtureOptions();
    if (!listen.empty()) options.listen = listen;
    options.domainAcceptor = acceptor;
    return options;
  }
};

}  // namespace standintest
