#pragma once

// A Kerberos realm of the test's own: an MIT KDC (krb5kdc) on a free loopback port, its database, a keytab
// for each service principal and a signed-in user, all in a temporary folder. While it lives the process's
// KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME, KRB5_KTNAME and KRB5RCACHEDIR point into that folder (the old
// values come back at its end), so GSS-API calls of this process, on either side, use only this realm. No
// root rights and no system file are needed. The KDC is killed at the end.
//
// Every wait is bounded: each tool runs under `timeout`, the KDC gets kReadyWait to answer a sign-in.
// When a piece is missing (no krb5kdc, a tool fails) ready() is false and why() says what failed.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/LogCapture.h"

extern char** environ;

namespace kyrtest {

class KerberosRealm {
public:
  static constexpr const char* kRealm = "KYR.TEST";
  static constexpr std::chrono::milliseconds kReadyWait{8000};

  // `services`: service principals without realm ("HTTP/127.0.0.1"), in the KDC and the keytab;
  // `kdcOnly`: principals the KDC knows but the keytab lacks (an acceptor cannot take their tickets);
  // `user`: the user signed in with kinit.
  explicit KerberosRealm(const std::vector<std::string>& services, const std::vector<std::string>& kdcOnly = {},
                         const std::string& user = "alice")
      : user_(user) {
    if (!setUp(services, kdcOnly)) stopKdc();
  }
  ~KerberosRealm() {
    stopKdc();
    for (const auto& saved : saved_) {
      if (saved.second.first) {
        ::setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
      } else {
        ::unsetenv(saved.first.c_str());
      }
    }
  }
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& user() const { return user_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Signs the user in again (a fresh credential cache), or empties the cache.
  bool kinit() { return run("kinit -k -t '" + file("user.keytab") + "' '" + user_ + "@" + kRealm + "'"); }
  bool kdestroy() { return run("kdestroy -q"); }

private:
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }
  // A shell command under a 20 s bound, output into the folder's log; true when it ends with 0.
  bool run(const std::string& command) {
    const std::string line = "timeout 20 " + command + " >>'" + file("tools.log") + "' 2>&1";
    return std::system(line.c_str()) == 0;
  }
  bool kadmin(const std::string& query) {
    return run(std::string("kadmin.local -r ") + kRealm + " -q \"" + query + "\"");
  }
  void setEnv(const std::string& name, const std::string& value) {
    if (saved_.find(name) == saved_.end()) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = {old != nullptr, old != nullptr ? old : ""};
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  static int freeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(s);
    return port;
  }

  bool setUp(const std::vector<std::string>& services, const std::vector<std::string>& kdcOnly) {
    const std::string kdc = "/usr/sbin/krb5kdc";
    if (::access(kdc.c_str(), X_OK) != 0) return fail("no " + kdc + " (package krb5-kdc)");
    const int port = freeLoopbackPort();
    if (port <= 0) return fail("no free loopback port");
    const std::string p = std::to_string(port);
    std::ofstream(file("kdc.conf")) << "[kdcdefaults]\n kdc_ports = " << p << "\n kdc_tcp_ports = " << p
                                    << "\n[realms]\n " << kRealm << " = {\n  database_name = " << file("principal")
                                    << "\n  key_stash_file = " << file("stash") << "\n  kdc_ports = " << p
                                    << "\n  kdc_tcp_ports = " << p << "\n  acl_file = " << file("kadm5.acl")
                                    << "\n }\n[logging]\n kdc = FILE:" << file("kdc.log") << "\n";
    std::ofstream(file("krb5.conf")) << "[libdefaults]\n default_realm = " << kRealm
                                     << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                        " dns_canonicalize_hostname = false\n rdns = false\n"
                                        " udp_preference_limit = 1\n[realms]\n "
                                     << kRealm << " = {\n  kdc = 127.0.0.1:" << p
                                     << "\n }\n[domain_realm]\n localhost = " << kRealm << "\n 127.0.0.1 = " << kRealm
                                     << "\n";
    setEnv("KRB5_CONFIG", file("krb5.conf"));
    setEnv("KRB5_KDC_PROFILE", file("kdc.conf"));
    setEnv("KRB5CCNAME", "FILE:" + file("ccache"));
    setEnv("KRB5_KTNAME", "FILE:" + file("service.keytab"));
    setEnv("KRB5RCACHEDIR", dir_.path());
    if (!run(std::string("kdb5_util create -s -r ") + kRealm + " -P kyr-test-master")) {
      return fail("kdb5_util could not make the realm's database (see " + file("tools.log") + ")");
    }
    if (!kadmin("addprinc -randkey " + user_) || !kadmin("ktadd -k " + file("user.keytab") + " " + user_)) {
      return fail("kadmin.local could not add the user " + user_);
    }
    for (const auto& service : services) {
      if (!kadmin("addprinc -randkey " + service) || !kadmin("ktadd -k " + file("service.keytab") + " " + service)) {
        return fail("kadmin.local could not add the service " + service);
      }
    }
    for (const auto& service : kdcOnly) {
      if (!kadmin("addprinc -randkey " + service)) return fail("kadmin.local could not add " + service);
    }
    std::vector<std::string> args = {kdc, "-n", "-r", kRealm};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (::posix_spawn(&kdcPid_, kdc.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      kdcPid_ = -1;
      return fail("krb5kdc could not be started");
    }
    const auto until = std::chrono::steady_clock::now() + kReadyWait;
    while (!kinit()) {
      int status = 0;
      if (::waitpid(kdcPid_, &status, WNOHANG) == kdcPid_) {
        kdcPid_ = -1;
        return fail("krb5kdc ended at start (see " + file("kdc.log") + ")");
      }
      if (std::chrono::steady_clock::now() > until) return fail("the KDC did not answer a sign-in in time");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ready_ = true;
    return true;
  }
  void stopKdc() {
    if (kdcPid_ <= 0) return;
    ::kill(kdcPid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(kdcPid_, nullptr, WNOHANG) == kdcPid_) {
        kdcPid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(kdcPid_, SIGKILL);
    ::waitpid(kdcPid_, nullptr, 0);
    kdcPid_ = -1;
  }

  TempDir dir_;
  std::string user_;
  bool ready_ = false;
  std::string why_;
  pid_t kdcPid_ = -1;
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

}  // namespace kyrtest
