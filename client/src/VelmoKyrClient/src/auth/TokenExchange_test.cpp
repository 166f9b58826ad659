// The on-behalf-of token exchange: the request on the wire (a python3 TLS peer records it), TLS 1.2 only and
// the name check, and the instance's header cache and service access against the stand-in's HTTPS server.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ClientTestSupport.h"
#include "StandIn.h"
#include "StandInTestSupport.h"
#include "auth/Jwt.h"
#include "auth/TokenExchange.h"
#include "testing/LocalhostCertificate.h"
#include "testing/PythonPeer.h"

namespace {

using velmokyr::client::DLLInstanceData;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A certificate for "localhost" (and 127.0.0.1) that the run trusts through SSL_CERT_FILE.
struct TrustedCertificate : kyrtest::LocalhostCertificate {
  TrustedCertificate() {
    const char* old = std::getenv("SSL_CERT_FILE");
    hadOld = old != nullptr;
    if (hadOld) oldValue = old;
    ::setenv("SSL_CERT_FILE", dir.file("cert.pem").c_str(), 1);
  }
  ~TrustedCertificate() {
    if (hadOld) {
      ::setenv("SSL_CERT_FILE", oldValue.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  bool hadOld = false;
  std::string oldValue;
};

// The ticket cookie made apart from the client's own code: the core's "json" record, Base64 by OpenSSL.
std::string independentCookie(DORVI::ICore& core, const velmokyr::authentication::KYRTicket& ticket) {
  std::vector<unsigned char> json;
  core.storeRecord(&ticket, json, "json");
  std::string out(4 * ((json.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), json.data(),
                                                 static_cast<int>(json.size()))));
  return out;
}

// A TLS server in python3 that writes each request it reads, byte for byte, to `out` and answers
// "Bearer a.b.c". `versions`: "1.2" for exactly TLS 1.2, "1.3" for TLS 1.3 only.
std::string recordingPeer(const TrustedCertificate& tls, const std::string& out, const std::string& versions) {
  return R"(
import socket, ssl
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(")" + tls.dir.file("cert.pem") + R"(", ")" + tls.dir.file("key.pem") + R"(")
if ")" + versions + R"(" == "1.3":
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
else:
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(10)
    try:
        t = ctx.wrap_socket(c, server_side=True)
    except Exception:
        c.close()
        continue
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = t.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    n = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            n = int(v)
    while len(body) < n:
        chunk = t.recv(4096)
        if not chunk:
            break
        body += chunk
    with open(")" + out + R"(", "wb") as f:
        f.write(head + b"\r\n\r\n" + body)
    answer = b"Bearer a.b.c"
    t.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(answer) + answer)
    try:
        t.unwrap()
    except Exception:
        pass
    t.close()
)";
}

TEST(TokenExchangeWire, RequestIsExactlyTheFourHeadersAndTheCompactBody) {
  TrustedCertificate tls;
  ASSERT_TRUE(tls.made);
  const std::string out = tls.dir.file("request.bin");
  kyrtest::PythonPeer peer(recordingPeer(tls, out, "1.2"));
  ASSERT_GT(peer.port(), 0);
  const std::string body = velmokyr::client::exchangeToken("localhost", std::to_string(peer.port()), "Q09PS0lF",
                                                           "/", velmokyr::client::kHeaderStatusText);
  EXPECT_EQ("Bearer a.b.c", body);
  const std::string json = R"({"target_list":[{"path":"/","type":"prefix","level":"read_write"}]})";
  EXPECT_EQ("POST /kyr/auth/v1/token/exchange HTTP/1.1\r\n"
            "Host: localhost\r\n"
            "Cookie: com.velmo.kyr.ticket=Q09PS0lF\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json,
            readAll(out));
  // A path is a JSON string, escaped as JSON escapes it.
  EXPECT_EQ(R"({"target_list":[{"path":"/session/12002@a\"b","type":"prefix","level":"read_write"}]})",
            velmokyr::client::exchangeRequestBody("/session/12002@a\"b"));
}

TEST(TokenExchangeWire, OnlyTls12AndOnlyTheNamedServer) {
  TrustedCertificate tls;
  ASSERT_TRUE(tls.made);
  {
    kyrtest::PythonPeer peer(recordingPeer(tls, tls.dir.file("r13.bin"), "1.3"));
    EXPECT_THROW(velmokyr::client::exchangeToken("localhost", std::to_string(peer.port()), "x", "/", "s: "),
                 boost::system::system_error);
  }
  kyrtest::PythonPeer peer(recordingPeer(tls, tls.dir.file("r12.bin"), "1.2"));
  // The certificate names localhost and 127.0.0.1, not this name, which also reaches the peer.
  EXPECT_THROW(velmokyr::client::exchangeToken("127.0.0.2", std::to_string(peer.port()), "x", "/", "s: "),
               boost::system::system_error);
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  // Untrusted: the certificate is not among the trust anchors.
  EXPECT_THROW(velmokyr::client::exchangeToken("localhost", std::to_string(peer.port()), "x", "/", "s: "),
               boost::system::system_error);
}

TEST(ServicePort, NamesAndNumbers) {
  const struct {
    const wchar_t* service;
    const char* port;  // null: refused with `error`
    const char* error;
  } cases[] = {
      {L"webui", "12002", nullptr},
      {L"WebUI", "12002", nullptr},
      {L"PLEXA", "12003", nullptr},
      {L"12000", "12000", nullptr},
      {L"12010", "12010", nullptr},
      {L" +12005", "12005", nullptr},
      {L"12011", nullptr, "Service port has to be between 12000 and 12010 [error 2000]."},
      {L"11999", nullptr, "Service port has to be between 12000 and 12010 [error 2000]."},
      {L"-12002", nullptr, "Service port has to be between 12000 and 12010 [error 2000]."},
      {L"abc", nullptr, "Invalid service [error 2000]."},
      {L"", nullptr, "Invalid service [error 2000]."},
      {L"99999999999", nullptr, "Invalid service [error 2000]."},
      // Text after the number would choose the token's scope.
      {L"12002x", nullptr, "Invalid service [error 2000]."},
      {L"12002/../..", nullptr, "Invalid service [error 2000]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(KYRCommon::wideStringToUtf8(c.service));
    if (c.port != nullptr) {
      EXPECT_EQ(c.port, velmokyr::client::servicePortText(c.service));
    } else {
      EXPECT_EQ(std::make_pair(2000, std::string(c.error)),
                clienttest::failureOf([&] { velmokyr::client::servicePortText(c.service); }));
    }
  }
}

// The instance against the stand-in: its core behind the ws front door (the DNS name is "localhost"), its
// HTTPS server beside it.
class OnBehalfExchange : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    tls_ = new TrustedCertificate();
    kyrstandin::Options options = standintest::fixtureOptions();
    options.listen = "ws://127.0.0.1:0/ws-proxy/backend/";
    options.authListen = "https://127.0.0.1:0";
    options.authListenOptions =
        "CertificateFile=" + tls_->dir.file("cert.pem") + ";PrivateKeyFile=" + tls_->dir.file("key.pem") + ";";
    standIn_ = new kyrstandin::StandIn(options);
  }
  static void TearDownTestSuite() {
    delete standIn_;
    delete tls_;
  }
  void SetUp() override {
    ASSERT_TRUE(tls_->made);
    core = clienttest::shortTimeoutCore();
    instance = Common::SmartPtr<DLLInstanceData>(new DLLInstanceData());
    std::string uri = standIn_->uri();
    const size_t host = uri.find("127.0.0.1");
    if (host != std::string::npos) uri.replace(host, 9, "localhost");
    clienttest::connectAsAlice(*instance, core.get(), uri);
    const std::string auth = standIn_->authUri();
    instance->setAuthServerPort(auth.substr(auth.rfind(':') + 1));
  }
  void TearDown() override {
    instance.reset();
    core->shutdown(true);
  }
  std::vector<nlohmann::json> exchanges() {
    std::vector<nlohmann::json> found;
    for (const auto& e : standIn_->journal().entries())
      if (e.value("service", "") == "KYRAuthServer") found.push_back(e);
    return found;
  }
  void script(const nlohmann::json& answer) { ASSERT_EQ(true, standIn_->control({{"tokenExchange", answer}})["ok"]); }

  static TrustedCertificate* tls_;
  static kyrstandin::StandIn* standIn_;
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DLLInstanceData> instance;
};

TrustedCertificate* OnBehalfExchange::tls_ = nullptr;
kyrstandin::StandIn* OnBehalfExchange::standIn_ = nullptr;

TEST_F(OnBehalfExchange, HeaderIsCachedForItsTicketUntilShortlyBeforeItsExpiry) {
  EXPECT_EQ(L"localhost", instance->getDnsName());
  const size_t before = exchanges().size();
  kyrtest::LogCapture log;
  const std::string header = instance->getOBOAuthorizationHeader();
  ASSERT_EQ(0u, header.rfind("Bearer ", 0)) << header;
  EXPECT_EQ(header, instance->getOBOAuthorizationHeader());
  auto seen = exchanges();
  ASSERT_EQ(before + 1, seen.size());
  const auto& request = seen.back();
  // The stand-in read the cookie as the instance's live ticket, and its bytes are those of the ticket's
  // "json" record in standard Base64.
  EXPECT_EQ("ok", request["outcome"]);
  const auto ticket = instance->getTicket(false);
  EXPECT_EQ(kyrstandin::ticketFingerprint(ticket.ticketHash), request["ticket"]);
  EXPECT_EQ(kyrstandin::secretFingerprint(independentCookie(*core, ticket)), request["arguments"]["cookieFingerprint"]);
  EXPECT_EQ("/", request["arguments"]["targetPath"]);
  EXPECT_EQ("localhost", request["arguments"]["host"]);
  EXPECT_FALSE(log.contains(header.substr(7)));

  // A new ticket gets a header of its own (the stand-in may mint the same token within one second).
  instance->getTicket(true);
  EXPECT_EQ(0u, instance->getOBOAuthorizationHeader().rfind("Bearer ", 0));
  EXPECT_EQ(before + 2, exchanges().size());

  // A token that expires within 5 s is fetched anew each time.
  const auto soon = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count() + 3;
  const std::string shortLived = "Bearer eyJhbGciOiJIUzI1NiJ9." +
                                 std::string() + [&] {
                                   std::string claims = "{\"exp\":" + std::to_string(soon) + "}";
                                   std::string b64;
                                   KYRCommon::base64Encode(claims.data(), claims.size(), b64);
                                   while (!b64.empty() && b64.back() == '=') b64.pop_back();
                                   return b64;
                                 }() + ".c2ln";
  instance->getTicket(true);
  script({{"status", 200}, {"body", shortLived}, {"times", 2}});
  EXPECT_EQ(shortLived, instance->getOBOAuthorizationHeader());
  EXPECT_EQ(shortLived, instance->getOBOAuthorizationHeader());
  EXPECT_EQ(before + 4, exchanges().size());
}

// A failed exchange for another ticket (an impersonated task's) leaves the header cached for the user's own.
TEST_F(OnBehalfExchange, AFailedExchangeLeavesTheCachedHeader) {
  const std::string header = instance->getOBOAuthorizationHeader();
  ASSERT_TRUE(instance->StartImpersonatingTask(L"alice-api-key"));
  const size_t before = exchanges().size();
  const struct {
    const char* name;
    nlohmann::json answer;
  } cases[] = {
      {"refused", {{"status", 503}}},
      {"no Bearer token", {{"status", 200}, {"body", "token"}}},
      {"a token without an expiry", {{"status", 200}, {"body", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.c2ln"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.answer);
    EXPECT_ANY_THROW(instance->getOBOAuthorizationHeader());
  }
  ASSERT_EQ(before + 3, exchanges().size());
  ASSERT_TRUE(instance->StopImpersonatingTask());
  EXPECT_EQ(header, instance->getOBOAuthorizationHeader());
  EXPECT_EQ(before + 3, exchanges().size());
}

TEST_F(OnBehalfExchange, RefusedAnswersAndTheirTexts) {
  const std::string kept = instance->getOBOAuthorizationHeader();
  instance->getTicket(true);  // the cache no longer applies
  const struct {
    int status;
    const char* body;
    const char* text;  // null: accepted
  } cases[] = {
      {204, "", "No exchange token in auth-server response [error 2006]."},
      {299, "Bearer x", "Failed to get Bearer token from auth-server with status code: 299 [error 2006]."},
      {209, "Bearer x", "Failed to get Bearer token from auth-server with status code: 209 [error 2006]."},
      {401, "", "Failed to get Bearer token from auth-server with status code: 401 [error 2006]."},
      {200, "BeArEr x.y.z", "Exchange token in auth-server response is not a Bearer token [error 2006]."},
      {200, "Bearerx.y.z", "Exchange token in auth-server response is not a Bearer token [error 2006]."},
      {200, "Bearer", "Exchange token in auth-server response is not a Bearer token [error 2006]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    script({{"status", c.status}, {"body", c.body}});
    EXPECT_EQ(std::make_pair(2006, std::string(c.text)),
              clienttest::failureOf([&] { instance->getOBOAuthorizationHeader(); }));
  }
  // A token without an expiry cannot be cached: the call fails and nothing is cached.
  script({{"status", 200}, {"body", "bearer eyJhbGciOiJIUzI1NiJ9.e30.c2ln"}});
  EXPECT_THROW(instance->getOBOAuthorizationHeader(), velmokyr::client::JwtError);
  // An answer without the TLS closing handshake is an answer all the same; "BEARER " is a prefix too.
  script({{"status", 201}, {"body", "BEARER x"}, {"skipCloseNotify", true}});
  const auto access = instance->getServiceAccess(L"plexa");
  EXPECT_EQ(L"BEARER x", access.bearerToken);
  EXPECT_EQ(L"https://localhost/session/12003@", access.serviceUri);
  script({{"status", 500}});
  EXPECT_EQ(std::make_pair(2006, std::string("Failed to get exchange token from auth-server with status code: "
                                             "500 [error 2006].")),
            clienttest::failureOf([&] { instance->getServiceAccess(L"webui"); }));
}

TEST_F(OnBehalfExchange, ServiceAccessNamesThePortAndTheSession) {
  instance->setArgument(L"_kyr-session-id", L"s-17");
  const size_t before = exchanges().size();
  const auto access = instance->getServiceAccess(L"WebUI");
  EXPECT_EQ(L"https://localhost/session/12002@s-17", access.serviceUri);
  EXPECT_EQ(0u, access.bearerToken.rfind(L"Bearer ", 0));
  ASSERT_EQ(before + 1, exchanges().size());
  EXPECT_EQ("/session/12002@s-17", exchanges().back()["arguments"]["targetPath"]);
  // An invalid service is reported before the server is asked.
  EXPECT_EQ(2000, clienttest::failureOf([&] { instance->getServiceAccess(L"12011"); }).first);
  EXPECT_EQ(before + 1, exchanges().size());
  // The web-UI session id comes first.
  instance->setArgument(L"_kyr-webui-session-id", L"w-2");
  EXPECT_EQ(L"https://localhost/session/12010@w-2", instance->getServiceAccess(L"12010").serviceUri);

  // A session id is one path segment, whatever the start-up argument holds: it cannot reach another
  // session or leave the session's prefix. A GUID stays as it is.
  const struct {
    const wchar_t* id;
    const char* path;
  } ids[] = {
      {L"3F2504E0-4F89-11D3-9A0C-0305E82C3301", "/session/12002@3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
      {L"../../admin", "/session/12002@..%2F..%2Fadmin"},
      {L"..", "/session/12002@.."},
      {L"s-17/../s-18", "/session/12002@s-17%2F..%2Fs-18"},
      {L"a@b?c#d%e f", "/session/12002@a%40b%3Fc%23d%25e%20f"},
      {L"caf\u00e9", "/session/12002@caf%C3%A9"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.path);
    instance->setArgument(L"_kyr-webui-session-id", c.id);
    EXPECT_EQ(L"https://localhost" + KYRCommon::utf8StringToWide(c.path),
              instance->getServiceAccess(L"webui").serviceUri);
    EXPECT_EQ(c.path, exchanges().back()["arguments"]["targetPath"]);
  }
}

}  // namespace
