#include "signature/EmbeddedSignature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "DORVI/Exception.h"
#include "SigningTestSupport.h"

namespace {

using namespace KYRLauncher;

const launchertest::TestSigners& signers() {
  static const launchertest::TestSigners made;
  return made;
}

std::string copyOf(const kyrtest::TempDir& dir, const std::string& source, const std::string& name) {
  const std::string path = dir.file(name);
  std::filesystem::copy_file(source, path);
  return path;
}

TEST(EmbeddedSignatureTest, ResultsFollowTheSignerAndThePolicy) {
  kyrtest::TempDir dir("signature");
  const struct {
    const char* signer;     // empty: not signed
    const char* publisher;  // empty: none pinned
    uint32_t status;
    const char* reason;     // null: the crypto library's text
  } cases[] = {
      {"publisher", "", 0, "The file is signed and the signature was verified."},
      {"publisher", "publisher", 0, "The file is signed and the signature was verified."},
      {"", "", kNoSignature, "The file is not signed."},
      {"other", "publisher", kNotTrusted, "The signature is present, but not trusted."},
      {"outsider", "", kNotTrusted, "The signature is present, but not trusted."},
      {"mailer", "", kNotTrusted, "The signature is present, but not trusted."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = copyOf(dir, "/bin/true", "prog" + std::to_string(n++));
    if (*c.signer) signers().sign(file, c.signer);
    const SignatureResult r = checkEmbeddedSignature(file, signers().policy(c.publisher));
    EXPECT_EQ(r.status, c.status) << c.signer << "/" << c.publisher << ": " << r.reason;
    EXPECT_EQ(r.reason, c.reason) << c.signer << "/" << c.publisher;
  }
  // The publisher pinned by its bare public key, or by a file that cannot be read (which pins nobody), and
  // a trust store that marks the root as distrusted.
  const struct {
    const char* signer;
    std::string publisher;
    std::string trustStore;
    uint32_t status;
  } pinned[] = {
      {"publisher", signers().publisherKey(), signers().trustStore(), 0},
      {"other", signers().publisherKey(), signers().trustStore(), kNotTrusted},
      {"publisher", dir.file("no-such-publisher.pem"), signers().trustStore(), kNotTrusted},
      {"publisher", "", signers().distrustingStore(), kExplicitDistrust},
  };
  for (const auto& c : pinned) {
    const std::string file = copyOf(dir, "/bin/true", "prog" + std::to_string(n++));
    signers().sign(file, c.signer);
    SignaturePolicy policy;
    policy.trustStore = c.trustStore;
    policy.publisher = c.publisher;
    const SignatureResult r = checkEmbeddedSignature(file, policy);
    EXPECT_EQ(r.status, c.status) << c.signer << " " << c.publisher << " " << c.trustStore << ": " << r.reason;
    if (c.status == kExplicitDistrust) {
      EXPECT_EQ(r.text(), "(0x800b0111) The signature is present, but specifically disallowed.");
    }
  }

  // Signed by a publisher the system's own trust store does not know.
  const std::string file = copyOf(dir, "/bin/true", "system");
  signers().sign(file, "publisher");
  EXPECT_EQ(checkEmbeddedSignature(file, SignaturePolicy()).status, kNotTrusted);
}

TEST(EmbeddedSignatureTest, ASignedProgramStillRunsAndAChangedOneIsRefused) {
  kyrtest::TempDir dir("signature");
  const std::string file = copyOf(dir, "/bin/true", "prog");
  signers().sign(file, "publisher");
  ::chmod(file.c_str(), 0755);
  const int status = std::system(("'" + file + "'").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // One byte of the program changed after signing.
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(100);
    const char byte = static_cast<char>(f.get());
    f.seekp(100);
    f.put(static_cast<char>(~byte));
  }
  const SignatureResult changed = checkEmbeddedSignature(file, signers().policy());
  EXPECT_EQ(changed.status, kBadSignature) << changed.reason;
  EXPECT_FALSE(changed.reason.empty());

  // A damaged length field or signature block, a missing and an empty file.
  const std::string damaged = copyOf(dir, "/bin/true", "damaged");
  signers().sign(damaged, "publisher");
  const auto size = std::filesystem::file_size(damaged);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 30 - 4));
    f.write("\x7f\xff\xff\xff", 4);
  }
  EXPECT_EQ(checkEmbeddedSignature(damaged, signers().policy()).status, kNoSignature);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 30 - 4));
    f.write("\x00\x00\x00\x10", 4);
  }
  EXPECT_EQ(checkEmbeddedSignature(damaged, signers().policy()).status, kBadSignature);
  std::ofstream(dir.file("empty"));
  EXPECT_EQ(checkEmbeddedSignature(dir.file("empty"), signers().policy()).status, kNoSignature);
  EXPECT_EQ(checkEmbeddedSignature(dir.file("missing"), signers().policy()).status, kNoSignature);
}

TEST(EmbeddedSignatureTest, AFailedCheckThrowsCode4660WithItsText) {
  kyrtest::TempDir dir("signature");
  const std::string file = copyOf(dir, "/bin/true", "prog");
  try {
    VerifyEmbeddedSignature(std::filesystem::path(file).wstring(), signers().policy());
    ADD_FAILURE() << "an unsigned file passed";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 4660);
    EXPECT_EQ(std::string(e.what()),
              "Could not verify signature of '" + file + "':(0x800b0100) The file is not signed.");
  }
  signers().sign(file, "publisher");
  EXPECT_NO_THROW(VerifyEmbeddedSignature(std::filesystem::path(file).wstring(), signers().policy("publisher")));
}

}  // namespace
