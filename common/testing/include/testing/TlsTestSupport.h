#pragma once
// Test support for the TLS tests: certificates made at run time with the openssl command, and real
// openssl peers (s_server, s_client) run as child processes. Used by tests only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/LogCapture.h"

extern char** environ;

namespace tlstest {

// Password of the encrypted PEM key and of the PKCS#12 bundle.
inline const char* const kPassword = "Pa55 word";

// A test CA and certificates it signed, made once per test program in a temporary folder:
//   server.pem/.key   CN=localhost, DNS:localhost, IP:127.0.0.1, IP:::1 (RSA, so DHE suites work)
//   other.pem/.key    DNS:other.example
//   wild.pem/.key     DNS:*.example.test
//   iptext.pem/.key   a DNS name spelled "127.0.0.1" and no address entry
//   self.pem/.key     self-signed, CN=localhost
//   expired.pem       self-signed, valid 2020-01-01 .. 2021-01-01, CN=Expired Test
//   server-enc.key    server.key encrypted with kPassword
//   server.p12        server.pem, server.key and ca.pem under kPassword
class Pki {
public:
  static const Pki& get() {
    static Pki pki;
    return pki;
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

private:
  Pki() {
    std::ofstream(dir_.file("make.sh")) << R"(set -e
cd "$1"
PW="$2"
exec >make.log 2>&1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
  -subj "/CN=Kyr Test CA" -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign
sign() {
  printf "subjectAltName=%s\nbasicConstraints=CA:FALSE\n" "$3" > $1.ext
  openssl req -new -key $1.key -out $1.csr -subj "$2"
  openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out $1.pem -extfile $1.ext
}
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key
for n in other wild iptext self; do openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out $n.key; done
sign server "/CN=localhost" "DNS:localhost,IP:127.0.0.1,IP:::1"
sign other "/CN=other.example" "DNS:other.example"
sign wild "/CN=wild" "DNS:*.example.test"
sign iptext "/CN=iptext" "DNS:127.0.0.1"
openssl req -x509 -key self.key -out self.pem -subj "/CN=localhost" -days 2
openssl pkey -in server.key -aes256 -passout pass:"$PW" -out server-enc.key
openssl pkcs12 -export -in server.pem -inkey server.key -certfile ca.pem -passout pass:"$PW" -out server.p12
mkdir -p expca && touch expca/index.txt && echo 01 > expca/serial
printf "[ca]\ndefault_ca=d\n[d]\ndatabase=expca/index.txt\nnew_certs_dir=expca\nserial=expca/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n" > expca.cnf
openssl req -new -key self.key -subj "/CN=Expired Test" -out expired.csr
openssl ca -batch -config expca.cnf -selfsign -keyfile self.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20210101000000Z -notext
)";
    std::string cmd = "/bin/sh '" + dir_.file("make.sh") + "' '" + dir_.path() + "' '" + kPassword + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making test certificates failed, see make.log");
  }
  kyrtest::TempDir dir_;
};

// A child process with its standard input and output (stderr joined) on pipes. Ended (SIGKILL) and reaped
// by the destructor; every read has a deadline.
class Peer {
public:
  explicit Peer(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Peer() {
    if (toChild_ >= 0) close(toChild_);
    if (fromChild_ >= 0) close(fromChild_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Reads output until it contains `text`; false at the deadline or at the end of output.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fromChild_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fromChild_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void write(const std::string& text) {
    if (::write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write to peer");
  }
  void closeInput() {
    close(toChild_);
    toChild_ = -1;
  }
  const std::string& output() const { return output_; }

  // The port of an "ACCEPT host:port" line that s_server prints once it listens.
  int acceptedPort() {
    if (!waitFor("ACCEPT")) return -1;
    waitFor("\n", std::chrono::seconds(2));
    size_t at = output_.find("ACCEPT");
    size_t end = output_.find('\n', at);
    size_t colon = output_.rfind(':', end);
    return std::atoi(output_.substr(colon + 1, end - colon - 1).c_str());
  }

private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string output_;
};

}  // namespace tlstest
