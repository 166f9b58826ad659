// kyr-standin: the stand-in KYR server as a program of its own, for tests that run the client in another
// process. Test-only; never installed or shipped.
//
//   kyr-standin [--listen URI] [--seed FILE] [--journal FILE] [--control] [--certificate PEM --key PEM]
//               [--auth-listen https://127.0.0.1:0] [--archives DIR] [--keytab FILE]
//
// An ssl:// or wss:// listening URI and the authentication server need the certificate and private key.
// With --auth-listen it also prints "AUTH_LISTENING <URI>".
// With --keytab the domain sign-in is a real SPNEGO acceptor (GssDomainAcceptor) with the service keys of
// that keytab, in place of the password-less one the fixture scripts; the Kerberos configuration comes from
// the environment (KRB5_CONFIG) as for any GSS-API program.
// Prints "LISTENING <core URI>" once it serves. With --control it reads one JSON command a line on standard
// input (see StandIn::control) and answers each with one JSON line on standard output. Ends on SIGTERM or
// SIGINT (and with --control at the end of standard input), printing "STOPPED".

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <iostream>
#include <string>

#include "GssDomainAcceptor.h"
#include "StandIn.h"

namespace {

int usage() {
  std::cerr << "usage: kyr-standin [--listen URI] [--seed FILE] [--journal FILE] [--control]"
               " [--certificate PEM --key PEM] [--auth-listen URI] [--archives DIR] [--keytab FILE]"
            << std::endl;
  return 2;
}

// Commands longer than this are refused without being read on.
constexpr size_t kMaxCommandBytes = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  kyrstandin::Options options;
  bool control = false;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if ((arg == "--listen" || arg == "--seed" || arg == "--journal" || arg == "--certificate" || arg == "--key" ||
         arg == "--auth-listen" || arg == "--archives" || arg == "--keytab") &&
        k + 1 < argc) {
      const std::string value = argv[++k];
      if (arg == "--listen") options.listen = value;
      if (arg == "--seed") {
        // Archives the fixture names lie beside it unless --archives says otherwise.
        if (options.archiveFolder.empty()) {
          options.archiveFolder = value.find('/') == std::string::npos ? "." : value.substr(0, value.rfind('/'));
        }
        try {
          options.seed = kyrstandin::readSeed(value);
        } catch (const std::exception& e) {
          std::cerr << "kyr-standin: " << e.what() << std::endl;
          return 1;
        }
      }
      if (arg == "--journal") options.journalFile = value;
      if (arg == "--auth-listen") options.authListen = value;
      if (arg == "--archives") options.archiveFolder = value;
      if (arg == "--certificate") options.listenOptions += "CertificateFile=" + value + ";";
      if (arg == "--key") options.listenOptions += "PrivateKeyFile=" + value + ";";
      if (arg == "--keytab") {
        // Set before the core starts a thread: GSS-API reads the acceptor's keytab from the environment.
        ::setenv("KRB5_KTNAME", ("FILE:" + value).c_str(), 1);
        options.domainAcceptor = std::make_shared<kyrstandin::GssDomainAcceptor>();
      }
    } else if (arg == "--control") {
      control = true;
    } else {
      return usage();
    }
  }

  // The signals are taken from a descriptor, so every thread the core starts inherits them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::cerr << "kyr-standin: signalfd: " << std::strerror(errno) << std::endl;
    return 1;
  }

  try {
    kyrstandin::StandIn standIn(options);
    std::cout << "LISTENING " << standIn.uri() << std::endl;
    if (!standIn.authUri().empty()) std::cout << "AUTH_LISTENING " << standIn.authUri() << std::endl;
    std::string pending;
    bool inputOpen = control;
    for (;;) {
      pollfd fds[2] = {{signalFd, POLLIN, 0}, {0, POLLIN, 0}};
      const int ready = ::poll(fds, inputOpen ? 2 : 1, 1000);
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) break;
      if (!inputOpen || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        nlohmann::json answer;
        try {
          answer = standIn.control(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception& e) {
          answer = {{"ok", false}, {"error", std::string("not JSON: ") + e.what()}};
        }
        std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
      }
      if (pending.size() > kMaxCommandBytes) {
        pending.clear();
        std::cout << R"({"ok":false,"error":"command too long"})" << std::endl;
      }
    }
    standIn.stop();
  } catch (const std::exception& e) {
    std::cerr << "kyr-standin: " << e.what() << std::endl;
    ::close(signalFd);
    return 1;
  }
  ::close(signalFd);
  std::cout << "STOPPED" << std::endl;
  return 0;
}
