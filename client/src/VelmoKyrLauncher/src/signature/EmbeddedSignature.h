#pragma once

// A release program carries its signature at its end:
//
//   <program bytes> <signature: DER CMS SignedData, detached, over the program bytes>
//   <signature length: 4 bytes, big-endian> <kSignatureMagic>
//
// The program runs as it did before the signature was appended: the loader reads no bytes past its
// segments. The check requires a signer certificate that chains to the trust store, carries the
// code-signing extended key usage and, when a publisher is configured, has the publisher's public key.

#include <cstdint>
#include <string>

namespace KYRLauncher {

extern const char kSignatureMagic[];  // "~VelmoKyr signature appended~\n"
constexpr uint32_t kMaxSignatureBytes = 1u << 20;

struct SignaturePolicy {
  // PEM certificates trusted as roots.
  std::string trustStore = "/etc/ssl/certs/ca-certificates.crt";
  // PEM certificate or public key of the one publisher whose releases are run; empty: any signer the
  // trust store accepts.
  std::string publisher;

  // VELMOKYR_RELEASE_TRUST_STORE and VELMOKYR_RELEASE_PUBLISHER where set, else the defaults above.
  static SignaturePolicy fromEnvironment();
};

// The check's status, with the numbers and texts Windows' trust check gives for the same cases.
constexpr uint32_t kNoSignature = 0x800b0100;       // "The file is not signed."
constexpr uint32_t kExplicitDistrust = 0x800b0111;  // "The signature is present, but specifically disallowed."
constexpr uint32_t kNotTrusted = 0x800b0004;        // "The signature is present, but not trusted."
constexpr uint32_t kBadSignature = 0x80096010;      // the crypto library's text

struct SignatureResult {
  uint32_t status = kNoSignature;
  std::string reason;
  // "(0x<status in lower-case hex>) <reason>"
  std::string text() const;
};

// Examines the file; never throws.
SignatureResult checkEmbeddedSignature(const std::string& path, const SignaturePolicy& policy);

// Logs "Succesfully verified the signature of '<path>'" when the check passes; otherwise throws
// DORVI::UserException 4660 "Could not verify signature of '<path>':" + the result's text.
void VerifyEmbeddedSignature(const std::wstring& path, const SignaturePolicy& policy);

}  // namespace KYRLauncher
