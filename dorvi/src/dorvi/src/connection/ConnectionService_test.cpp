#include "ConnectionService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/Exception.h"
#include "StoreTestSupport.h"
#include "testing/Sanitizers.h"
#include "testing/WebSocketFrames.h"

namespace {

using storetest::StoreSide;

const char kServiceLogger[] = "DORVI.Core.ConnectionService";

TEST(ConnectionService, ObjectUriIsTheLocalUriWithTheIdAsQuery) {
  StoreSide side;
  DORVI::ConnectionService* service = side.store->startListenService("tcp://127.0.0.1:0", nullptr);
  const std::string local = service->getLocalURI();
  Common::SmartPtr<calltest::ProbeSkeleton> probe(new calltest::ProbeSkeleton());
  for (int id : {5, -1, 17}) {
    probe->setActivation(id, nullptr);
    EXPECT_EQ(service->object2uri(probe.get()), local + "?" + std::to_string(id));
  }
  try {
    service->object2uri(nullptr);
    FAIL() << "no exception";
  } catch (const DORVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "ConnectionService::object2uri: argument 'skeleton' should not be null");
  }
}

// A bind URI with port 0 is not the name of the service: the local URI with the chosen port is.
TEST(ConnectionService, FoundOnlyByTheExactLocalUri) {
  StoreSide side;
  DORVI::ConnectionService* service = side.store->startListenService("tcp://127.0.0.1:0", nullptr);
  const std::string local = service->getLocalURI();
  EXPECT_EQ(local.compare(0, 16, "tcp://localhost:"), 0) << local;
  EXPECT_NE(local, "tcp://localhost:0");
  EXPECT_EQ(side.store->getListenService(local.c_str()), service);
  EXPECT_EQ(side.store->getListenService("tcp://127.0.0.1:0"), nullptr);
  const std::string numeric = "tcp://127.0.0.1:" + local.substr(local.rfind(':') + 1);
  EXPECT_EQ(side.store->getListenService(numeric.c_str()), nullptr);
  try {
    side.store->storeConnectionService(service);
    FAIL() << "no exception";
  } catch (const DORVI::InvalidUseException& e) {
    EXPECT_EQ(std::string(e.what()), "uri '" + local + "' already exists in map");
  }
  EXPECT_EQ(side.store->getListenService(local.c_str()), service);
}

TEST(ConnectionService, ClosedServiceRefusesChannelsAndClosesOnce) {
  StoreSide side;
  auto probe = side.activateProbe();
  Common::SmartPtr<DORVI::ConnectionService> service(side.store->startListenService("tcp://127.0.0.1:0", nullptr));
  const std::string local = service->getLocalURI();
  const std::string numeric = "tcp://127.0.0.1:" + local.substr(local.rfind(':') + 1);
  StoreSide client;
  DORVI::Connection* connection = client.store->obtainConnection(numeric.c_str(), nullptr);
  ASSERT_NE(connection, nullptr);
  service->close();
  EXPECT_EQ(side.store->getListenService(local.c_str()), nullptr);
  // Channels accepted before the close live on.
  EXPECT_EQ(storetest::echo(connection, probe->objectId(), 9), 9);
  // The port is closed: a new connection is refused by the system.
  StoreSide other;
  EXPECT_ANY_THROW(other.store->obtainConnection(numeric.c_str(), nullptr));
  kyrtest::LogCapture log;
  storetest::StubChannel channel;
  channel.addRef();  // on the stack: never released to 0
  EXPECT_EQ(service->accept(&channel), nullptr);
  bool warned = false;
  for (const auto& e : log.events(kServiceLogger, "WARN")) {
    warned |= e.message == "Connection service in deinitialized state, returning 0";
  }
  EXPECT_TRUE(warned);
  service->close();
  EXPECT_EQ(log.count("DORVI.Core.ConnectionStore", "ERROR"), 0u);
}

TEST(ConnectionService, StopListenServicesTwiceAndWithNone) {
  StoreSide side;
  side.store->stopListenServices(false);
  side.store->startListenService("tcp://127.0.0.1:0", nullptr);
  side.store->startListenService("tcp://127.0.0.1:0", nullptr);
  kyrtest::LogCapture log;
  side.store->stopListenServices(true);
  side.store->stopListenServices(true);
  EXPECT_EQ(log.count("DORVI.Core.ConnectionStore", "ERROR"), 0u);
  // A later service gets a new handshake thread and serves again.
  auto probe = side.activateProbe();
  const std::string uri = side.listenNumeric();
  StoreSide client;
  DORVI::Connection* connection = client.store->obtainConnection(uri.c_str(), nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(storetest::echo(connection, probe->objectId(), 4), 4);
}

TEST(ConnectionService, BindFailuresReachTheCaller) {
  StoreSide side;
  EXPECT_ANY_THROW(side.store->startListenService("nope://127.0.0.1:0", nullptr));
  DORVI::ConnectionService* service = side.store->startListenService("tcp://127.0.0.1:0", nullptr);
  const std::string local = service->getLocalURI();
  const std::string taken = "tcp://127.0.0.1:" + local.substr(local.rfind(':') + 1);
  EXPECT_ANY_THROW(side.store->startListenService(taken.c_str(), nullptr));
  EXPECT_EQ(side.store->getListenService(local.c_str()), service);
}

// A plain TCP client of the test, with no handshake of its own: it sends what it is told.
class RawClient {
public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }
  // Reads what has arrived, waiting at most `ms`; true once the server has closed the connection (the end
  // of the stream, or a reset after an abortive close).
  bool closedByServer(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!closed_) {
      if (!readOnce(deadline)) return false;
    }
    return true;
  }
  // Reads until what came contains `text`, at most `ms`.
  bool receives(const std::string& text, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got_.find(text) == std::string::npos) {
      if (closed_ || !readOnce(deadline)) return false;
    }
    return true;
  }
  const std::string& got() const { return got_; }
  bool sawEndOfStream() const { return eof_; }

private:
  // Waits until something arrives or the deadline passes, and reads it; false when nothing came in time.
  // Returns as soon as anything came, so that a caller looking for a text stops once it is there.
  bool readOnce(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      eof_ = n == 0;
      closed_ = true;
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  bool eof_ = false;
  std::string got_;
};

int portOf(const std::string& uri) { return std::stoi(uri.substr(uri.rfind(':') + 1)); }

// Room for `count` descriptors besides the ones already in use; false when the hard limit forbids it.
bool raiseDescriptorLimit(rlim_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < count) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return true;
}

// More peers than the network module's reactor has room for trickle their handshakes a byte at a time, so
// the reactor's idle sweep never ends them: each is closed when the connect time-out has passed since it
// was accepted, and a new client is served after that.
TEST(ConnectionService, TricklingHandshakesAreClosedAtTheConnectTimeOutAndNewClientsAreServed) {
  constexpr int kTricklers = 1030;
  if (!raiseDescriptorLimit(3 * kTricklers)) GTEST_SKIP() << "the descriptor limit does not allow the test";
  StoreSide server({"binary", "json", "rapidjson"}, 1000, nullptr, [](DORVI::Config& config) {
    config.setSocketBackingLog(2 * kTricklers);
    config.setSocketLinger(false);
  });
  auto probe = server.activateProbe();
  const int port = portOf(server.listen());
  const std::string request = R"({"dorvi":"1.5","request":{"encoding":["binary"],"resource":""}})";
  std::vector<std::unique_ptr<RawClient>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(tricklers.back()->connected()) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  size_t open = tricklers.size();
  while (open > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    // Never the whole request: its last byte would complete it.
    const std::string next(1, request[sent % (request.size() - 1)]);
    ++sent;
    open = 0;
    for (auto& trickler : tricklers) {
      if (trickler->closedByServer(0)) continue;
      trickler->send(next);
      ++open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(open, 0u) << "of " << kTricklers << " trickling peers still open";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  for (auto& trickler : tricklers) EXPECT_EQ(trickler->got(), "");

  StoreSide client;
  DORVI::Connection* connection = client.store->obtainConnection(("tcp://127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(storetest::echo(connection, probe->objectId(), 31), 31);
}

// The core's handshake over a WebSocket: the opening request, then the request as one binary message.
// True once the WebSocket is open.
bool openWebSocket(RawClient& client) {
  client.send(wsframes::openingRequest("/"));
  return client.receives("\r\n\r\n", 3000) && client.got().rfind("HTTP/1.1 101 ", 0) == 0;
}

// A thousand peers that open a WebSocket and then send nothing are closed at the connect time-out, each
// with a Close frame and without waiting for their answer, so the clients after them are served at once,
// on every transport of the core.
TEST(ConnectionService, IdleWebSocketPeersAreClosedWithoutHoldingOffOtherClients) {
  constexpr int kIdle = 1000;
  constexpr int kConnectTimeout = 500;
  if (!raiseDescriptorLimit(3 * kIdle)) GTEST_SKIP() << "the descriptor limit does not allow the test";
  StoreSide server({"binary", "json", "rapidjson"}, kConnectTimeout, nullptr, [](DORVI::Config& config) {
    config.setSocketBackingLog(2 * kIdle);
    config.setSocketLinger(false);
  });
  const int tcpPort = portOf(server.listen());
  const int wsPort = portOf(server.store->startListenService("ws://127.0.0.1:0", nullptr)->getLocalURI());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(wsPort));
    ASSERT_TRUE(openWebSocket(*idle.back())) << i << ": " << idle.back()->got();
  }
  // Their time is up; the bystanders come while they are being closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(kConnectTimeout + 100));
  const std::string request = R"({"dorvi":"1.5","request":{"encoding":["json"],"resource":""}})";
  const std::string answer = R"({"dorvi":"1.5","result":{"encoding":"json"}})";
  for (const char* transport : {"tcp", "ws"}) {
    SCOPED_TRACE(transport);
    const auto start = std::chrono::steady_clock::now();
    RawClient bystander(std::string(transport) == "tcp" ? tcpPort : wsPort);
    ASSERT_TRUE(bystander.connected());
    if (std::string(transport) == "tcp") {
      bystander.send(request);
    } else {
      ASSERT_TRUE(openWebSocket(bystander));
      bystander.send(wsframes::clientFrame(2, request));
    }
    EXPECT_TRUE(bystander.receives(answer, 3000)) << bystander.got();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kConnectTimeout * kyrtest::kTimeScale));
  }
  for (auto& peer : idle) {
    ASSERT_TRUE(peer->receives(std::string("\x88\x07\x03\xe8", 4), 2000 * kyrtest::kTimeScale)) << "no Close frame: " << peer->got().size();
  }
}

// A store that shuts down with WebSocket peers that never answer a Close frame (one past the core's
// handshake, one still in it) ends their connections when its reactor stops, without waiting out the
// closing bound: nothing of theirs stays open, or held, after the store has gone.
TEST(ConnectionService, ShutdownEndsWebSocketsWhosePeersNeverAnswerTheClose) {
  std::unique_ptr<StoreSide> server(new StoreSide());
  const int wsPort = portOf(server->store->startListenService("ws://127.0.0.1:0", nullptr)->getLocalURI());
  RawClient served(wsPort);
  ASSERT_TRUE(openWebSocket(served));
  served.send(wsframes::clientFrame(2, R"({"dorvi":"1.5","request":{"encoding":["json"],"resource":""}})"));
  ASSERT_TRUE(served.receives(R"("result":{"encoding":"json"})", 3000)) << served.got();
  RawClient opening(wsPort);
  ASSERT_TRUE(openWebSocket(opening));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000 * kyrtest::kTimeScale));
  for (RawClient* peer : {&served, &opening}) {
    SCOPED_TRACE(peer == &served ? "past the handshake" : "in the handshake");
    EXPECT_TRUE(peer->closedByServer(2000 * kyrtest::kTimeScale)) << "the connection outlived the store";
  }
  // The connection's close began the closing handshake that the reactor's stop cut short.
  EXPECT_NE(served.got().find(std::string("\x88\x07\x03\xe8", 4)), std::string::npos) << "no Close frame";
}

// A listen service on "ws" or "wss" publishes addresses of its own scheme (its server names itself by
// the web scheme under which its socket listens), and a call through such an address is served.
TEST(ConnectionService, WebSocketServicesPublishAddressesOfTheirOwnScheme) {
  StoreSide server;
  auto probe = server.activateProbe();
  DORVI::ConnectionService* service = server.store->startListenService("ws://127.0.0.1:0", nullptr);
  const std::string local = service->getLocalURI();
  EXPECT_EQ(local.rfind("ws://", 0), 0u) << local;
  EXPECT_EQ(server.store->getListenService(local.c_str()), service);
  EXPECT_EQ(service->object2uri(probe.get()), local + "?" + std::to_string(probe->objectId()));
  StoreSide client;
  DORVI::Connection* connection = client.store->obtainConnection(local.c_str(), nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(storetest::echo(connection, probe->objectId(), 12), 12);
}

// A channel whose handshake can come to nothing more is closed: after a malformed or unexpected message
// at once, after a refusal once the refusal has been written.
TEST(ConnectionService, MalformedAndRefusedHandshakesCloseTheChannel) {
  StoreSide server({"binary", "json", "rapidjson"}, 20000, nullptr,
                   [](DORVI::Config& config) { config.setSocketLinger(false); });
  const int port = portOf(server.listen());
  const struct {
    const char* name;
    std::string message;
    std::string answer;
  } cases[] = {
      {"no JSON", R"({"dorvi":"1.5","request":})", ""},
      {"no version", R"({"request":{"encoding":["json"],"resource":""}})", ""},
      {"other version", R"({"dorvi":"1.4","request":{"encoding":["json"],"resource":""}})", ""},
      {"no verb", R"({"dorvi":"1.5"})", ""},
      {"an answer", R"({"dorvi":"1.5","result":{"encoding":"json"}})", ""},
      {"unknown resource", R"({"dorvi":"1.5","request":{"encoding":["json"],"resource":"nope"}})",
       R"({"dorvi":"1.5","error":{"code":404,"message":"resource 'nope' not found or accessible"}})"},
      {"no common encoding", R"({"dorvi":"1.5","request":{"encoding":["other"],"resource":""}})",
       R"({"dorvi":"1.5","error":{"code":-9,"message":"none of the encodings are allowed/available"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient peer(port);
    ASSERT_TRUE(peer.connected());
    peer.send(c.message);
    EXPECT_TRUE(peer.closedByServer(3000));
    EXPECT_TRUE(peer.sawEndOfStream());
    EXPECT_EQ(peer.got(), c.answer);
  }
  // An accepted handshake keeps its channel: it now belongs to the connection.
  RawClient accepted(port);
  accepted.send(R"({"dorvi":"1.5","request":{"encoding":["json"],"resource":""}})");
  EXPECT_FALSE(accepted.closedByServer(300));
  EXPECT_EQ(accepted.got(), R"({"dorvi":"1.5","result":{"encoding":"json"}})");
}

}  // namespace
