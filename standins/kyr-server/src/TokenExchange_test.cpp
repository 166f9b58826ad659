#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "StandInTestSupport.h"
#include "TokenExchange.h"
#include "Text.h"
#include "common/Base64.h"
#include "testing/LocalhostCertificate.h"
#include "testing/LogCapture.h"

namespace {

using namespace standintest;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// What one request produced. The shutdown code is kept beside the reply because a missing TLS
// close shows up there and not in the status or body.
struct Exchange {
  int status = 0;
  std::string body;
  beast::error_code shutdown;
};

// The exchange as the client makes it: exactly TLS 1.2, the certificate checked against the run's own and
// the name "localhost", POST with the four headers and the compact body, then the TLS close.
Exchange exchange(uint16_t port, const std::string& caFile, const std::string& cookie, const std::string& path) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_options(asio::ssl::context::no_compression);
  // Equal minimum and maximum pin the handshake to TLS 1.2, so it fails if the server does not
  // offer that version.
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
  tls.load_verify_file(caFile);
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  beast::get_lowest_layer(stream).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.handshake(asio::ssl::stream_base::client);

  http::request<http::string_body> request(http::verb::post, kyrstandin::TokenExchange::kPath, 11);
  request.set(http::field::host, "localhost");
  request.set(http::field::cookie, std::string("com.velmo.kyr.ticket=") + cookie);
  request.set(http::field::content_type, "application/json");
  // Dumping the path as JSON adds its quotes and escapes, so a path with special characters still
  // gives a valid body.
  request.body() = R"({"target_list":[{"path":)" + nlohmann::json(path).dump() +
                   R"(,"type":"prefix","level":"read_write"}]})";
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  Exchange out;
  out.status = static_cast<int>(response.result_int());
  out.body = response.body();
  // Passing an error code keeps a truncated close from throwing; the tests examine it as a result.
  // Failures in the earlier connect, handshake, write and read calls do throw.
  stream.shutdown(out.shutdown);
  return out;
}

// Uses the same "json" record encoding and Base64 that the server undoes. The result may contain
// '+', '/' and '=', which the server's cookie parser keeps because it ends a value only at ';'.
std::string cookieOf(DORVI::ICore& core, const KYRTicket& ticket) {
  std::vector<unsigned char> bytes;
  core.storeRecord(&ticket, bytes, "json");
  return Common::base64Encode(bytes.data(), bytes.size());
}

// The token's claims, read as the client reads them (no signature check).
nlohmann::json claimsOf(const std::string& bearer) {
  const std::string token = bearer.substr(bearer.find(' ') + 1);
  // The claims lie between the first and the last dot: in "h.c.s" first is 1 and the last dot is
  // at 3, so one character is taken from index 2.
  const size_t first = token.find('.');
  std::string claimsText = token.substr(first + 1, token.rfind('.') - first - 1);
  // Maps the URL-safe characters back to the standard alphabet before decoding, the reverse of
  // what the server does when it signs.
  for (char& c : claimsText) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::vector<uint8_t> claimsBytes;
  Common::base64Decode(claimsText, claimsBytes);
  return nlohmann::json::parse(std::string(claimsBytes.begin(), claimsBytes.end()));
}

// The certificate comes first: the stand-in's listener presents it.
struct AuthRun : kyrtest::LocalhostCertificate {
  AuthRun() {
    kyrstandin::Options options = fixtureOptions();
    options.authListen = "https://127.0.0.1:0";
    options.authListenOptions = listenOptions();
    standIn.reset(new kyrstandin::StandIn(options));
    const std::string uri = standIn->authUri();
    port = static_cast<uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
    client.reset(new Client(standIn->uri()));
    ticket = client->authentication()->Login(L"localhost", L"ROOT", L"alice", L"correct horse");
  }
  // The login made by the constructor is journaled through the same journal, so filtering by
  // service leaves just the token exchange requests for counting.
  std::vector<nlohmann::json> exchanges() const {
    std::vector<nlohmann::json> out;
    for (const auto& entry : standIn->journal().entries()) {
      if (entry["service"] == "KYRAuthServer") out.push_back(entry);
    }
    return out;
  }

  std::unique_ptr<kyrstandin::StandIn> standIn;
  uint16_t port = 0;
  std::unique_ptr<Client> client;
  KYRTicket ticket;
};

// A live ticket gets a bearer token whose claims name the user and the target path and expire after the
// lifetime; the journal has the request with the cookie masked.
TEST(TokenExchange, LiveTicketGetsABearerToken) {
  AuthRun run;
  ASSERT_TRUE(run.made);
  ASSERT_EQ(run.standIn->authUri().rfind("https://127.0.0.1:", 0), 0u);
  // Taken before the request, so the server's clock reading cannot be earlier. Expiry must then
  // lie at least 300 seconds after it; the upper bound of 302 leaves two seconds for a slow run.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const Exchange answer =
      exchange(run.port, run.dir.file("cert.pem"), cookieOf(*run.client->core, run.ticket), "/session/12002@s1");
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(answer.body.rfind("Bearer ", 0), 0u) << answer.body;
  EXPECT_FALSE(answer.shutdown) << answer.shutdown.message();
  const nlohmann::json claims = claimsOf(answer.body);
  EXPECT_EQ(claims["sub"], "alice");
  EXPECT_EQ(claims["env"], "ROOT");
  EXPECT_EQ(claims["path"], "/session/12002@s1");
  EXPECT_GE(claims["exp"].get<int64_t>(), before + 300);
  EXPECT_LE(claims["exp"].get<int64_t>(), before + 302);
  EXPECT_EQ(run.standIn->control({{"journal", true}})["ok"], true);

  const auto journaled = run.exchanges();
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0]["outcome"], "ok");
  EXPECT_EQ(journaled[0]["arguments"]["cookie"], "****");
  EXPECT_EQ(journaled[0]["arguments"]["targetPath"], "/session/12002@s1");
  EXPECT_EQ(journaled[0]["ticket"], kyrstandin::ticketFingerprint(run.ticket.ticketHash));
  // Searches the whole dumped entry, not one field, so the ticket's hash may not appear in any
  // part of what was journaled.
  EXPECT_EQ(nlohmann::json(journaled).dump().find(kyrstandin::toUtf8(run.ticket.ticketHash)), std::string::npos);
}

// The cookie is the caller's own copy of its ticket: one naming another user or environment gets a token for
// the user the server issued the ticket to, never for the one the copy names.
TEST(TokenExchange, TheTokenNamesTheUserTheTicketWasIssuedTo) {
  AuthRun run;
  ASSERT_TRUE(run.made);
  const KYRTicket bob = run.client->authentication()->Login(L"localhost", L"ROOT", L"b\u00f6b", L"p\u00e4ss");
  // Each altered copy keeps the rest of bob's ticket and changes only the claimed identity: one
  // takes alice's user record, the other moves bob to environment LAB. The unaltered ticket runs
  // first as the baseline.
  KYRTicket namesAlice = bob;
  namesAlice.user = run.ticket.user;
  KYRTicket otherEnvironment = bob;
  otherEnvironment.user.environment = L"LAB";
  for (const KYRTicket& copy : {bob, namesAlice, otherEnvironment}) {
    SCOPED_TRACE(kyrstandin::toUtf8(copy.user.username + L"@" + copy.user.environment));
    const Exchange answer = exchange(run.port, run.dir.file("cert.pem"), cookieOf(*run.client->core, copy), "/");
    // A copy with a false identity is still accepted, since the ticket behind it is live; what
    // must hold is that the claims ignore the alteration.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const nlohmann::json claims = claimsOf(answer.body);
    EXPECT_EQ(claims["sub"], std::string("b\u00f6b"));
    EXPECT_EQ(claims["env"], "ROOT");
  }
}

// Scripted answers come in order, each once, before tokens resume; one ends without the TLS closing
// handshake, which the client sees as a truncated stream.
TEST(TokenExchange, ScriptedAnswersReachTheClient) {
  AuthRun run;
  ASSERT_TRUE(run.made);
  // None of these gives "times", so each is queued once. The second also omits the body, which
  // defaults to empty.
  const nlohmann::json scripts[] = {
      {{"status", 299}, {"body", "Bearer x.y.z"}},
      {{"status", 204}},
      {{"status", 200}, {"body", "bearer a.b.c"}, {"skipCloseNotify", true}},
  };
  for (const auto& script : scripts) {
    ASSERT_EQ(run.standIn->control({{"tokenExchange", script}})["ok"], true);
  }
  const std::string cookie = cookieOf(*run.client->core, run.ticket);
  struct Seen {
    int status;
    const char* body;
    bool truncated;
  };
  const Seen seen[] = {{299, "Bearer x.y.z", false}, {204, "", false}, {200, "bearer a.b.c", true}};
  for (const Seen& expected : seen) {
    const Exchange answer = exchange(run.port, run.dir.file("cert.pem"), cookie, "/");
    EXPECT_EQ(answer.status, expected.status);
    EXPECT_EQ(answer.body, expected.body);
    // Comparing two booleans checks both directions: the third answer must end truncated, and the
    // first two must not.
    EXPECT_EQ(answer.shutdown == asio::ssl::error::stream_truncated, expected.truncated)
        << answer.shutdown.message();
  }
  // The three scripts are used up by now, so this request reaches the signing code again.
  EXPECT_EQ(exchange(run.port, run.dir.file("cert.pem"), cookie, "/").body.rfind("Bearer ", 0), 0u);
  // Status 42 lies below the accepted minimum of 100, so the script is rejected and control
  // reports it as not ok.
  EXPECT_EQ(run.standIn->control({{"tokenExchange", {{"status", 42}}}})["ok"], false);
}

// curl as the peer: what each refused request is answered, and that only TLS 1.2 is spoken.
TEST(TokenExchange, RefusalsAndTlsVersionSeenByCurl) {
  AuthRun run;
  ASSERT_TRUE(run.made);
  KYRTicket expired = run.ticket;
  // Only the hash is replaced, so the record still decodes and the refusal comes from the ticket
  // check as 403, not from the decoding step as 401.
  expired.ticketHash = L"seeded-expired";
  const std::string live = cookieOf(*run.client->core, run.ticket);
  const std::string goodBody = R"({"target_list":[{"path":"/","type":"prefix","level":"read_write"}]})";
  struct Case {
    const char* name;
    std::string arguments;
    const char* status;
  };
  // Giving --data makes curl send a POST. The "get" case leaves it out and so sends a GET. The
  // single quotes hold in the shell because neither this JSON nor Base64 text contains one.
  const std::string base = std::string(" -H 'Content-Type: application/json' --data '") + goodBody + "'";
  const Case cases[] = {
      {"live", "-H 'Cookie: com.velmo.kyr.ticket=" + live + "'" + base + " --tlsv1.2 --tls-max 1.2", "200"},
      {"noCookie", base, "401"},
      {"otherCookie", "-H 'Cookie: session=" + live + "'" + base, "401"},
      {"unreadable", "-H 'Cookie: com.velmo.kyr.ticket=bm90IGEgdGlja2V0'" + base, "401"},
      {"expired", "-H 'Cookie: com.velmo.kyr.ticket=" + cookieOf(*run.client->core, expired) + "'" + base, "403"},
      {"badBody", "-H 'Cookie: com.velmo.kyr.ticket=" + live + "' --data '{\"target_list\":[]}'", "400"},
      {"get", "-H 'Cookie: com.velmo.kyr.ticket=" + live + "'", "405"},
      {"tls13", "-H 'Cookie: com.velmo.kyr.ticket=" + live + "'" + base + " --tlsv1.3", "000"},
  };
  for (const Case& c : cases) {
    // curl discards the body and prints just the status code. It prints "000" when no HTTP
    // response arrived, which is how the "tls13" case shows a failed handshake.
    const std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert '" +
                                run.dir.file("cert.pem") + "' " + c.arguments + " 'https://localhost:" +
                                std::to_string(run.port) + kyrstandin::TokenExchange::kPath + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[16] = {};
    // Reads at most 15 bytes, ample for a three-digit code, and the comparison uses the count
    // actually read.
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    EXPECT_EQ(std::string(buffer, n), c.status) << c.name;
  }
  // This is a GET without a cookie, yet 404 is expected: the path is checked before the method and
  // the ticket.
  const std::string other = "curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert '" +
                            run.dir.file("cert.pem") + "' 'https://localhost:" + std::to_string(run.port) + "/other'";
  FILE* pipe = ::popen(other.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[16] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(buffer, n), "404");
}

}  // namespace
