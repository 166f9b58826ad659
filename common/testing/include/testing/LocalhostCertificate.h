#pragma once
// A self-signed certificate and its key for "localhost" and 127.0.0.1, made for the run with the openssl command
// in a folder of its own (cert.pem, key.pem). Used by tests only.

#include <cstdlib>
#include <string>

#include "testing/LogCapture.h"

namespace kyrtest {

struct LocalhostCertificate {
  LocalhostCertificate() {
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                             dir.file("key.pem") + "' -out '" + dir.file("cert.pem") +
                             "' -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 1 "
                             ">/dev/null 2>&1";
    made = std::system(make.c_str()) == 0;
  }
  std::string cert() const { return dir.file("cert.pem"); }
  std::string key() const { return dir.file("key.pem"); }
  // The listening options of a TLS listener that presents this certificate.
  std::string listenOptions() const { return "CertificateFile=" + cert() + ";PrivateKeyFile=" + key() + ";"; }

  TempDir dir;
  bool made = false;
};

}  // namespace kyrtest
