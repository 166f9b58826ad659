/*
 * Runs downloadFromWeb against local servers and compares the saved bytes, the exception texts and
 * whether a target file was made. The plain HTTP tests choose the peer's behaviour through the
 * URL's path, such as a size or a status code. The HTTPS test starts an openssl server and points
 * the user's certificate store at a temporary folder through XDG_DATA_HOME, which it puts back at
 * the end.
 */
#include "download/WebDownload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "WebPeer.h"
#include "testing/FileBytes.h"
#include "testing/TempDir.h"

namespace {

using KYRLauncher::downloadFromWeb;
using launchertest::WebPeer;

// Has to match the bodies the peer sends. The sequence starts 3, 10, 17 and repeats every 251
// bytes; as 251 is prime, it never lines up with power-of-two blocks, so a lost or doubled block
// changes the comparison.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((i % 251) * 7 + 3) % 251);
  return out;
}

std::wstring wide(const std::string& text) { return KYRCommon::utf8StringToWide(text); }

TEST(WebDownloadTest, BodiesOfEverySizeArriveWhole) {
  WebPeer peer;
  kyrtest::TempDir dir("web");
  // Exact multiples of 64 KiB, one byte either side, empty, bodies written in short pieces and bodies
  // without a length that end with the connection.
  const struct {
    const char* kind;
    size_t size;
  } cases[] = {{"bytes", 0},          {"bytes", 65536},        {"bytes", 3 * 65536},      {"bytes", 65535},
               {"bytes", 65537},      {"bytes", 1000000},      {"dribble", 65536},        {"dribble", 200000},
               {"nolength", 131072},  {"nolength", 5}};
  for (const auto& c : cases) {
    // The cases share one path, so each download must cut off what the one before it left: the
    // last body has 5 bytes and follows one of 131072.
    const std::string path = dir.file("out");
    std::vector<int> percents;
    downloadFromWeb(wide(peer.url(std::string("/") + c.kind + "/" + std::to_string(c.size))), wide(path),
                    [&](int p) { percents.push_back(p); });
    const std::string got = kyrtest::readFileBytes(path);
    EXPECT_EQ(got.size(), c.size) << c.kind << " " << c.size;
    EXPECT_TRUE(got == pattern(c.size)) << c.kind << " " << c.size;
    // Even an empty body or one without a length reports the closing 100.
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    // Equal neighbours are allowed, because a body of known length can report 100 twice.
    for (size_t i = 1; i < percents.size(); ++i) EXPECT_LE(percents[i - 1], percents[i]);
  }
}

TEST(WebDownloadTest, FailuresHaveTheirTexts) {
  WebPeer peer;
  kyrtest::TempDir dir("web");
  const struct {
    const char* path;
    const char* text;
    // True where part of a 200 body was written before the failure; the downloader leaves those
    // bytes to its caller.
    bool targetMade;
  } cases[] = {
      {"/status/404", "error: Not Found (404)", false},
      {"/status/500", "error: Internal Server Error (500)", false},
      {"/status/302", "error: Found (302)", false},
      {"/status/204", "error: No Content (204)", false},
      {"/truncate/200000/70000", "error: ", true},
  };
  for (const auto& c : cases) {
    // The index of the case goes into the name, so a file left by one case cannot be taken for
    // another's. This needs `c` to be a reference into the array.
    const std::string path = dir.file(std::string("out") + std::to_string(&c - cases));
    try {
      downloadFromWeb(wide(peer.url(c.path)), wide(path), nullptr);
      ADD_FAILURE() << c.path << " succeeded";
    } catch (const DORVI::Exception& e) {
      // Only the start is compared, since the rest of a broken transfer's text comes from libcurl.
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << c.path << ": " << e.what();
    }
    EXPECT_EQ(std::ifstream(path).good(), c.targetMade) << c.path;
  }
  // A closed port and a target that cannot be written.
  EXPECT_THROW(downloadFromWeb(L"http://127.0.0.1:1/bytes/10", wide(dir.file("x")), nullptr), DORVI::Exception);
  try {
    // The target is opened only when body bytes arrive, so this needs a peer that really sends
    // some.
    downloadFromWeb(wide(peer.url("/bytes/10")), wide(dir.file("no/such/folder")), nullptr);
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const DORVI::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("for writing"), std::string::npos) << e.what();
  }
}

TEST(WebDownloadTest, ABodyPastItsBoundIsRefused) {
  WebPeer peer;
  kyrtest::TempDir dir("web");
  KYRLauncher::WebDownloadLimits limits;
  limits.maxBytes = 100000;
  // This body has no announced length, so only maxBytes can stop it.
  EXPECT_THROW(downloadFromWeb(wide(peer.url("/nolength/300000")), wide(dir.file("out")), nullptr, limits),
               DORVI::Exception);
  // A body of exactly the bound is accepted.
  EXPECT_NO_THROW(downloadFromWeb(wide(peer.url("/bytes/100000")), wide(dir.file("out")), nullptr, limits));
}

// An https location is fetched only from a server whose certificate the trusted roots vouch for: the test
// authority's server is refused before any of the body is written until the authority's certificate is in
// the user's "ROOT" store, and then the body arrives whole.
TEST(WebDownloadTest, HttpsServersAreTrustedThroughTheUsersRootStore) {
  kyrtest::TempDir dir("web");
  kyrtest::TempDir dataHome("web-data");
  const char* oldDataHome = getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the pointer
  // serves only to tell whether the variable was set.
  const std::string keptDataHome = oldDataHome ? oldDataHome : "";
  setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
  std::ofstream(dir.file("release"), std::ios::binary) << pattern(200000);
  const tlstest::Pki& pki = tlstest::Pki::get();
  // Port 0 lets the system pick a free port, so the real one has to be asked for afterwards. With
  // -WWW the server reads files relative to its working directory, hence the cd, and exec puts the
  // server in the shell's place.
  tlstest::Peer server({"/bin/sh", "-c",
                        "cd '" + dir.path() + "' && exec openssl s_server -WWW -accept 127.0.0.1:0 -cert '" +
                            pki.file("server.pem") + "' -key '" + pki.file("server.key") + "'"});
  const int port = server.acceptedPort();
  ASSERT_GT(port, 0) << server.output();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/release";
  try {
    downloadFromWeb(wide(url), wide(dir.file("out")), nullptr);
    ADD_FAILURE() << "an untrusted server was taken";
  } catch (const DORVI::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("error: ", 0), 0u) << e.what();
    // Shows that the certificate caused the refusal and not, say, a server that was not listening.
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::ifstream(dir.file("out")).good());

  const std::string roots = dataHome.file("kyr/certstores/ROOT");
  ASSERT_EQ(std::system(("mkdir -p '" + roots + "' && cp '" + pki.file("ca.pem") + "' '" + roots + "/'").c_str()), 0);
  // Server and URL are the same as before and only the store has changed. The store is read anew
  // for each transfer, so nothing has to be restarted.
  EXPECT_NO_THROW(downloadFromWeb(wide(url), wide(dir.file("out")), nullptr));
  EXPECT_TRUE(kyrtest::readFileBytes(dir.file("out")) == pattern(200000));
  // Later tests in this process see the environment too, and a variable that was unset must not
  // come back as an empty one.
  if (oldDataHome) {
    setenv("XDG_DATA_HOME", keptDataHome.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
