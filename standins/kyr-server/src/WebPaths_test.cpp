#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "DORVI/Exception.h"
#include "StandInTestSupport.h"
#include "State.h"
#include "WebPaths.h"
#include "common/Base64.h"
#include "net/IModule.h"
#include "platform/NetModule.h"
#include "testing/LocalhostCertificate.h"
#include "testing/LogCapture.h"
#include "testing/PythonPeer.h"
#include "Text.h"

namespace {

using namespace standintest;

using RunCertificate = kyrtest::LocalhostCertificate;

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

// Faults switched on reach a client behind the door as they reach one over tcp: a server error once, and a
// dropped connection, after which a new connection is served.
TEST(WebPaths, FaultsReachTheClientThroughTheDoor) {
  kyrstandin::Options options = fixtureOptions();
  options.listen = "ws://127.0.0.1:0/ws-proxy/backend/";
  kyrstandin::StandIn standIn(options);
  for (const char* kind : {"error", "drop"}) {
    ASSERT_EQ(standIn.control({{"fault", {{"service", "KYRAuthenticationService"}, {"method", "Login"},
                                          {"kind", kind}, {"code", 200}, {"times", 1}}}})["ok"],
              true);
    std::string seen;
    {
      Client client(standIn.uri(), 3000);
      try {
        client.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
        seen = "ok";
      } catch (const DORVI::UserException& e) {
        seen = "error " + std::to_string(e.getErrorCode());
      } catch (const DORVI::Exception&) {
        seen = "lost";
      }
    }
    EXPECT_EQ(seen, std::string(kind) == "error" ? "error 200" : "lost") << kind;
    Client again(standIn.uri(), 3000);
    EXPECT_EQ(again.authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse").user.entity, 42);
  }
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

namespace {

// python3's own http.server on a free port, serving `folder`; the port comes on the first line.
std::string httpServerScript(const std::string& folder) {
  return "import functools, http.server\n"
         "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
         "    def log_message(self, *args): pass\n"
         "handler = functools.partial(Quiet, directory=" +
         nlohmann::json(folder).dump() +
         ")\n"
         "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
         "print(server.server_address[1], flush=True)\n"
         "server.serve_forever()\n";
}

std::string formEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The ticket as a tunnel's URI carries it: the record in the core's "json" encoding, Base64, form-encoded.
std::string tunnelTicket(DORVI::ICore& core, const KYRTicket& ticket) {
  std::vector<unsigned char> bytes;
  core.storeRecord(&ticket, bytes, "json");
  return formEncode(Common::base64Encode(bytes.data(), bytes.size()));
}

std::string programFolder() {
  char path[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string text(path, n > 0 ? static_cast<size_t>(n) : 0);
  return text.substr(0, text.rfind('/'));
}

// The client's side of a tunnel, made as the client's tunnel manager makes it: the network module's
// factory, reactor and tunnel store relaying a local listener to the WebSocket path.
struct ClientTunnels {
  ClientTunnels() : module(Platform::networkModuleFileName(), programFolder()) {
    net::SocketOptions socketOptions;
    factory = Common::SmartPtr<net::IChannelFactory>(module.get()->createChannelFactory(socketOptions));
    reactor = Common::SmartPtr<net::IReactor>(module.get()->createReactor(0, 300000, 20));
    reactor->startProcessing();
    store = Common::SmartPtr<net::ITunnelStore>(module.get()->createTunnelStore(reactor.get(), factory.get(), 1 << 20));
  }
  ~ClientTunnels() {
    store->shutdown();
    store = nullptr;
    reactor->stopProcessing();
    reactor = nullptr;
    factory = nullptr;
  }
  // The local port of a new tunnel to `remote`.
  int start(const std::string& remote, const std::string& options) {
    Common::SmartPtr<net::ITunnelService> tunnel(store->startTunnel("tcp://localhost:0", "", remote.c_str(),
                                                                    options.c_str()));
    const std::string local = tunnel->getLocalURI();
    return std::stoi(local.substr(local.rfind(':') + 1));
  }

  Platform::Module<net::IModule> module;
  Common::SmartPtr<net::IChannelFactory> factory;
  Common::SmartPtr<net::IReactor> reactor;
  Common::SmartPtr<net::ITunnelStore> store;
};

struct TunnelRun {
  TunnelRun() {
    std::ofstream(files.file("hello.txt")) << "hello through the tunnel\n";
    std::string large(3 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : large) c = static_cast<char>(random());
    std::ofstream(files.file("large.bin"), std::ios::binary) << large;
    server.reset(new kyrtest::PythonPeer(httpServerScript(files.path())));
    kyrstandin::Options options = fixtureOptions();
    options.seed["tunnels"] = {
        {{"id", 1}, {"context", "webui/files"}, {"socketAddress", "127.0.0.1:" + std::to_string(server->port())}},
        {{"id", 2}, {"context", "admins/only"}, {"socketAddress", "127.0.0.1:" + std::to_string(server->port())},
         {"userGroups", "77"}},
        {{"id", 3}, {"context", "nobody/listens"}, {"socketAddress", "127.0.0.1:1"}}};
    options.listen = "wss://127.0.0.1:0/ws-proxy/backend/";
    options.listenOptions = certificate.listenOptions();
    standIn.reset(new kyrstandin::StandIn(options));
    const std::string uri = standIn->uri();
    backend = uri.substr(0, uri.find("/ws-proxy"));
    client.reset(new Client(uri, 10000, "CAFile=" + certificate.cert() + ";"));
    ticket = client->authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  }
  std::string tunnelUri(const std::string& context, const std::string& ticketText) const {
    return backend + "/ws-proxy/" + context + "?ticket=" + ticketText;
  }
  std::vector<nlohmann::json> openings() const {
    std::vector<nlohmann::json> out;
    for (const auto& entry : standIn->journal().entries()) {
      if (entry["service"] == "WebSocketTunnel") out.push_back(entry);
    }
    return out;
  }

  RunCertificate certificate;
  kyrtest::TempDir files;
  std::unique_ptr<kyrtest::PythonPeer> server;
  std::unique_ptr<kyrstandin::StandIn> standIn;
  std::unique_ptr<Client> client;
  std::string backend;
  KYRTicket ticket;
};

// A tunnel to python3's http.server through the WebSocket path: a small and a 3 MiB file come back whole,
// over two connections of the same tunnel, and the journal shows the openings with the ticket's fingerprint.
TEST(WebTunnel, RelaysToALocalHttpServer) {
  TunnelRun run;
  ASSERT_TRUE(run.certificate.made);
  ASSERT_GT(run.server->port(), 0);
  ClientTunnels tunnels;
  const int port = tunnels.start(run.tunnelUri("webui/files", tunnelTicket(*run.client->core, run.ticket)),
                                 "CAFile=" + run.certificate.cert() + ";");
  const std::string base = "curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(port);
  std::string body;
  ASSERT_EQ(shell(base + "/hello.txt", &body), 0);
  EXPECT_EQ(body, "hello through the tunnel\n");
  ASSERT_EQ(shell(base + "/large.bin -o '" + run.files.file("copy.bin") + "'"), 0);
  EXPECT_EQ(shell("cmp -s '" + run.files.file("large.bin") + "' '" + run.files.file("copy.bin") + "'"), 0);

  const auto openings = run.openings();
  ASSERT_EQ(openings.size(), 2u);
  for (const auto& opening : openings) {
    EXPECT_EQ(opening["outcome"], "ok");
    EXPECT_EQ(opening["arguments"]["context"], "webui/files");
    EXPECT_EQ(opening["ticket"], kyrstandin::ticketFingerprint(run.ticket.ticketHash));
  }
  // The ticket itself is nowhere in the journal.
  EXPECT_EQ(nlohmann::json(openings).dump().find(kyrstandin::toUtf8(run.ticket.ticketHash)), std::string::npos);
}

// A refused ticket through the client's tunnel: the local connection ends without an answer, nothing
// reaches the http.server, and the journal shows the refusal.
TEST(WebTunnel, RefusedTicketEndsTheLocalConnection) {
  TunnelRun run;
  ASSERT_TRUE(run.certificate.made);
  KYRTicket expired = run.ticket;
  expired.ticketHash = L"seeded-expired";
  ClientTunnels tunnels;
  const int port = tunnels.start(run.tunnelUri("webui/files", tunnelTicket(*run.client->core, expired)),
                                 "CAFile=" + run.certificate.cert() + ";");
  std::string body;
  EXPECT_NE(shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/hello.txt", &body), 0);
  EXPECT_EQ(body, "");
  const auto openings = run.openings();
  ASSERT_EQ(openings.size(), 1u);
  EXPECT_EQ(openings[0]["outcome"], "refused 403");
}

// What each refusal answers to the WebSocket opening, seen by curl as the peer.
TEST(WebTunnel, RefusalsAnswerTheOpening) {
  TunnelRun run;
  ASSERT_TRUE(run.certificate.made);
  KYRTicket expired = run.ticket;
  expired.ticketHash = L"seeded-expired";
  const std::string live = tunnelTicket(*run.client->core, run.ticket);
  struct Case {
    std::string path;
    const char* status;
  };
  const Case cases[] = {
      {"/ws-proxy/webui/files", "401"},
      {"/ws-proxy/webui/files?ticket=", "401"},
      {"/ws-proxy/webui/files?ticket=%ZZ", "401"},
      {"/ws-proxy/webui/files?ticket=bm90IGEgdGlja2V0", "401"},
      {"/ws-proxy/webui/files?ticket=" + tunnelTicket(*run.client->core, expired), "403"},
      {"/ws-proxy/admins/only?ticket=" + live, "403"},
      {"/ws-proxy/unknown/context?ticket=" + live, "404"},
      {"/ws-proxy/nobody/listens?ticket=" + live, "502"},
      {"/ws-proxy/webui/files?ticket=" + live, "101"},
  };
  const std::string port = run.backend.substr(run.backend.rfind(':') + 1);
  for (const Case& c : cases) {
    std::string status;
    // An accepted opening stays open: curl's time limit ends it, having written the status.
    const std::string limit = std::string(c.status) == "101" ? "1" : "5";
    shell("curl -s -o /dev/null -w '%{http_code}' --max-time " + limit + " --cacert '" + run.certificate.cert() +
            "' -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13'"
            " -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' 'https://127.0.0.1:" +
            port + c.path + "'",
        &status);
    EXPECT_EQ(status, c.status) << c.path;
  }
}

}  // namespace
