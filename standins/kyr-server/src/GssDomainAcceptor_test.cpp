// The stand-in's SPNEGO acceptor against an independent initiator (python3-gssapi) in a Kerberos realm of
// the test's own.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "GssDomainAcceptor.h"
#include "common/Base64.h"
#include "testing/KerberosRealm.h"

namespace {

// The first SPNEGO token python3-gssapi makes for HTTP@127.0.0.1 with the realm's user, Base64; empty when
// it cannot.
std::vector<unsigned char> pythonFirstToken() {
  const char* script =
      "import gssapi, base64\n"
      "name = gssapi.Name('HTTP@127.0.0.1', gssapi.NameType.hostbased_service)\n"
      "ctx = gssapi.SecurityContext(name=name, mech=gssapi.Mechanism.from_sasl_name('SPNEGO'), usage='initiate')\n"
      "print(base64.b64encode(ctx.step()).decode())\n";
  FILE* pipe = ::popen(("/usr/bin/python3 -c \"" + std::string(script) + "\" 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  std::vector<uint8_t> bytes;
  Common::base64Decode(out, bytes);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

TEST(GssDomainAcceptor, AcceptsTheRealmsUserAndAnswersARepeatedLegAlike) {
  kyrtest::KerberosRealm realm({"HTTP/127.0.0.1"});
  ASSERT_TRUE(realm.ready()) << realm.why();
  const std::vector<unsigned char> token = pythonFirstToken();
  ASSERT_FALSE(token.empty());

  kyrstandin::GssDomainAcceptor acceptor;
  std::vector<unsigned char> answer;
  EXPECT_EQ(2, acceptor.step(L"key-1", token, answer));
  EXPECT_FALSE(answer.empty());
  EXPECT_EQ("alice@KYR.TEST", acceptor.principal(L"key-1"));
  EXPECT_EQ(L"alice", acceptor.signedInUser(L"key-1"));
  // The same leg again (its answer was lost) gets the same answer; another token after completion none.
  std::vector<unsigned char> again;
  EXPECT_EQ(2, acceptor.step(L"key-1", token, again));
  EXPECT_EQ(answer, again);
  EXPECT_EQ(0, acceptor.step(L"key-1", {1, 2, 3}, again));
  // No token, or one that is none, is refused; a refused key proves no user.
  EXPECT_EQ(0, acceptor.step(L"key-2", {}, again));
  EXPECT_EQ(0, acceptor.step(L"key-3", {0x60, 0x01, 0x00}, again));
  EXPECT_TRUE(acceptor.signedInUser(L"key-3").empty());
}

}  // namespace
