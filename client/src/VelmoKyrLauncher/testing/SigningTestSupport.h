#pragma once

// For tests: a test certificate authority and publishers made with the openssl command, and release
// programs signed the way a release is signed (a detached DER CMS signature appended with its length and
// the magic text).

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "signature/EmbeddedSignature.h"
#include "testing/TempDir.h"

namespace launchertest {

class TestSigners {
public:
  TestSigners() {
    std::ofstream(dir_.file("make.sh")) << R"(set -e
cd "$1"
(
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
}
leaf() {  # name ca usage
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
ca root
ca stranger
leaf publisher root codeSigning
leaf other root codeSigning
leaf mailer root emailProtection
leaf outsider stranger codeSigning
# The root again, marked as one whose certificates are refused; the publisher's bare public key.
openssl x509 -in root.pem -addreject anyExtendedKeyUsage -trustout -out root-rejected.pem
openssl x509 -in publisher.pem -pubkey -noout > publisher.pub
) > make.log 2>&1
)";
    const std::string command = "/bin/sh '" + dir_.file("make.sh") + "' '" + dir_.path() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("making test certificates failed");
  }

  std::string trustStore() const { return dir_.file("root.pem"); }
  std::string certificate(const std::string& name) const { return dir_.file(name + ".pem"); }
  // The root of trustStore(), marked as distrusted.
  std::string distrustingStore() const { return dir_.file("root-rejected.pem"); }
  // The publisher's public key alone (PEM), to pin the publisher by its key.
  std::string publisherKey() const { return dir_.file("publisher.pub"); }
  KYRLauncher::SignaturePolicy policy(const std::string& publisher = "") const {
    KYRLauncher::SignaturePolicy p;
    p.trustStore = trustStore();
    if (!publisher.empty()) p.publisher = certificate(publisher);
    return p;
  }

  // Appends the signature of `signer` over the file's bytes to the file.
  void sign(const std::string& file, const std::string& signer) const {
    const std::string signature = file + ".sig";
    const std::string command = "openssl cms -sign -binary -in '" + file + "' -signer '" + certificate(signer) +
                                "' -inkey '" + dir_.file(signer + ".key") + "' -outform DER -out '" + signature + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl cms -sign failed");
    std::ifstream in(signature, std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(signature.c_str());
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const uint32_t n = static_cast<uint32_t>(der.size());
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out << der;
    out.write(length, 4);
    out << KYRLauncher::kSignatureMagic;
  }

private:
  kyrtest::TempDir dir_{"signers"};
};

}  // namespace launchertest
