#pragma once

// Test support for calls between processes: the child process of the peer program (testpeer/), and a
// certificate for localhost made once per test program with the openssl command.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "../testpeer/ChildProcess.h"
#include "testing/LogCapture.h"

namespace twoproc {

using dorvipeer::ChildProcess;

// A test CA and a server certificate it signed for localhost and 127.0.0.1, made once per program.
class Certificates {
public:
  static const Certificates& get() {
    static Certificates made;
    return made;
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Options of a listen service that serves with the certificate.
  std::string serverOptions() const {
    return "LoadCryptoCertStore=false;CertificateFile=" + file("server.pem") + ";PrivateKeyFile=" + file("server.key");
  }
  // Options of a caller that trusts the test CA only.
  std::string clientOptions() const {
    return "LoadCryptoCertStore=false;EnableProxy=false;CAFile=" + file("ca.pem");
  }

private:
  Certificates() {
    const std::string cmd =
        "cd '" + dir_.path() + "' && exec >make.log 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-subj '/CN=Two Process Test CA' -days 2 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem "
        "-extfile server.ext";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making certificates failed, see " + file("make.log"));
  }
  kyrtest::TempDir dir_;
};

}  // namespace twoproc
