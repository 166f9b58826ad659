#pragma once

// A server certificate for localhost signed by a test CA, made once per benchmark program with the openssl
// command in a temporary folder that is removed at exit.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace netbench {

// Server certificate signed by a test CA, made once.
struct Certificates {
  std::string dir;
  Certificates() {
    char templ[] = "/tmp/kyr-net-bench-XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
    dir = templ;
    const std::string cmd =
        "cd '" + dir + "' && exec >make.log 2>&1 && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-subj '/CN=Bench CA' -days 2 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost && printf 'subjectAltName=DNS:localhost\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem "
        "-extfile server.ext";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("making certificates failed in " + dir);
  }
  ~Certificates() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

inline const Certificates& certificates() {
  static Certificates c;
  return c;
}

}  // namespace netbench
