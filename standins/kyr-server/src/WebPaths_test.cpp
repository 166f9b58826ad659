#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "DORVI/Exception.h"
#include "StandInTestSupport.h"
#include "State.h"
#include "WebPaths.h"
#include "testing/LogCapture.h"

namespace {

using namespace standintest;

// A certificate for 127.0.0.1 and localhost, made for the run.
struct RunCertificate {
  RunCertificate() {
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                             dir.file("key.pem") + "' -out '" + dir.file("cert.pem") +
                             "' -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -days 1 "
                             ">/dev/null 2>&1";
    made = std::system(make.c_str()) == 0;
  }
  std::string listenOptions() const {
    return "CertificateFile=" + dir.file("cert.pem") + ";PrivateKeyFile=" + dir.file("key.pem") + ";";
  }
  std::string cert() const { return dir.file("cert.pem"); }

  kyrtest::TempDir dir;
  bool made = false;
};

TEST(WebPaths, ListeningUriForms) {
  struct Case {
    const char* uri;
    bool ok;
    bool tls;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"wss://127.0.0.1:0/ws-proxy/backend/", true, true, "127.0.0.1", 0, "/ws-proxy/backend/"},
      {"ws://localhost:8443", true, false, "localhost", 8443, "/ws-proxy/backend/"},
      {"ws://127.0.0.1:0/", true, false, "127.0.0.1", 0, "/ws-proxy/backend/"},
      {"wss://127.0.0.1:0/kyr/ws-proxy/backend", true, true, "127.0.0.1", 0, "/kyr/ws-proxy/backend"},
      {"tcp://127.0.0.1:0", false, false, "", 0, ""},
      {"wss://127.0.0.1/ws-proxy/backend/", false, false, "", 0, ""},
      {"wss://127.0.0.1:70000/", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    kyrstandin::WebListen web;
    ASSERT_EQ(kyrstandin::parseWebListen(c.uri, web), c.ok) << c.uri;
    if (!c.ok) continue;
    EXPECT_EQ(web.tls, c.tls) << c.uri;
    EXPECT_EQ(web.host, c.host) << c.uri;
    EXPECT_EQ(web.port, c.port) << c.uri;
    EXPECT_EQ(web.path, c.path) << c.uri;
  }
}

// The client's end point form: the generated stubs bind with their version check and sign in over wss, on
// the path the end point names, through the front door to the core.
TEST(WebPaths, GeneratedStubSignsInOverWss) {
  RunCertificate certificate;
  ASSERT_TRUE(certificate.made);
  kyrstandin::Options options = fixtureOptions();
  options.listen = "wss://127.0.0.1:0/ws-proxy/backend/";
  options.listenOptions = certificate.listenOptions();
  kyrstandin::StandIn standIn(options);
  const std::string uri = standIn.uri();
  ASSERT_EQ(uri.rfind("wss://127.0.0.1:", 0), 0u) << uri;
  ASSERT_NE(uri.find("/ws-proxy/backend/"), std::string::npos) << uri;
  ASSERT_EQ(uri.find(":0/"), std::string::npos) << uri;

  Client client(uri, 10000, "CAFile=" + certificate.cert() + ";");
  auto authentication = client.authentication();
  ASSERT_TRUE(authentication);
  const KYRTicket ticket = authentication->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  EXPECT_EQ(ticket.user.entity, 42);
  EXPECT_FALSE(ticket.ticketHash.empty());
  try {
    authentication->Login(L"kyr.example", L"ROOT", L"alice", L"wrong");
    ADD_FAILURE() << "a wrong password signed in";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), kyrstandin::State::kSignInRefused);
  }
  // The state is the same behind the door: the ticket renews, and storage sees it on the same connection.
  const KYRTicket renewed = authentication->RefreshTicket(ticket);
  auto storage = client.storage();
  ASSERT_TRUE(storage);
  EXPECT_TRUE(storage->ExistsBucket(renewed, {L"projects", L"demo"}));
  EXPECT_EQ(standIn.renewals(), 1u);
}

// Over plain ws the same path serves; other paths, and a plain HTTP request on the core's path, are refused
// before they reach the core.
TEST(WebPaths, OtherPathsAreRefused) {
  kyrstandin::Options options = fixtureOptions();
  options.listen = "ws://127.0.0.1:0/ws-proxy/backend/";
  kyrstandin::StandIn standIn(options);
  const std::string uri = standIn.uri();
  {
    Client client(uri, 10000);
    ASSERT_TRUE(client.authentication());
  }
  const std::string port = uri.substr(uri.rfind(':') + 1, uri.find('/', uri.rfind(':')) - uri.rfind(':') - 1);
  struct Case {
    const char* path;
    const char* status;
  };
  const Case cases[] = {{"/ws-proxy/backend/", "426"}, {"/elsewhere", "404"}, {"/", "404"}};
  for (const Case& c : cases) {
    const std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 5 'http://127.0.0.1:" + port +
                                c.path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[16] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    EXPECT_EQ(std::string(buffer, n), c.status) << c.path;
  }
  {
    // The door still serves the core after the refusals.
    Client client(uri, 10000);
    auto authentication = client.authentication();
    ASSERT_TRUE(authentication);
    EXPECT_EQ(authentication->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse").user.entity, 42);
  }
}

}  // namespace
