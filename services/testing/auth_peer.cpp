// The authentication service in a process of its own, for the tests that check the wire from outside.
//
//   services_auth_peer --serve             serves the test service on tcp://127.0.0.1:<free port> and prints
//                                          "OBJECT <object URI>"; ends with "BYE" when standard input ends
//   services_auth_peer --call <object URI> calls IsMFAEnabled and Login through the generated stub over the
//                                          json encoding and prints "RESULT <value>" per call
//
// A failure prints "ERROR <text>" and ends with 1.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>

#include "TestAuthenticationService.h"

namespace {

void awaitEndOfInput() {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

int serve() {
  Common::SmartPtr<DORVI::ICore> core(authtest::makeCore(true, true));
  Common::SmartPtr<authtest::TestAuthenticationService> service(new authtest::TestAuthenticationService());
  Common::SmartPtr<DORVI::IConnectionService> listen(core->startListenService("tcp://127.0.0.1:0", ""));
  core->activate(service.get(), __FILE__, __LINE__);
  std::cout << "OBJECT " << listen->object2uri(service.get()) << std::endl;
  awaitEndOfInput();
  core->deactivate(service.get());
  listen->close();
  core->shutdown(true);
  std::cout << "BYE" << std::endl;
  return 0;
}

int call(const std::string& uri) {
  Common::SmartPtr<DORVI::ICore> core(authtest::makeCore(false, true));
  int code = 0;
  try {
    Common::SmartPtr<DORVI::IRemoteObject> remote(core->uri2object(uri.c_str(), ""));
    if (!remote) throw std::runtime_error("no object at " + uri);
    Common::SmartPtr<velmokyr::authentication::IKYRAuthenticationService> stub(
        velmokyr::authentication::KYRAuthenticationServiceStub::create(remote.get()));
    velmokyr::authentication::KYRTicket ticket;
    ticket.mfa_required = true;
    std::cout << "RESULT " << (stub->IsMFAEnabled(ticket) ? "true" : "false") << std::endl;
    const auto login = stub->Login(L"kyr.example", L"env", L"alice", L"pw");
    std::cout << "RESULT " << login.user.entity << " " << narrow(login.user.username) << " " << narrow(login.ticketHash)
              << std::endl;
  } catch (const std::exception& e) {
    std::cout << "ERROR " << e.what() << std::endl;
    code = 1;
  }
  core->shutdown(true);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "--serve" && argc == 2) return serve();
    if (mode == "--call" && argc == 3) return call(argv[2]);
  } catch (const std::exception& e) {
    std::cout << "ERROR " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: services_auth_peer --serve | --call <object URI>" << std::endl;
  return 2;
}
