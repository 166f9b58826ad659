// WebSocket channel servers started by the "ws" and "wss" transports, against python3-websockets and node ws
// clients, curl, and raw sockets that shape the wire as a hostile client would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChannelFactory.h"
#include "InternalException.h"
#include "WSChannel.h"
#include "testing/WebSocketFrames.h"
#include "WebSocketSecureTransportProtocol.h"
#include "WebSocketTestSupport.h"
#include "WebSocketTransportProtocol.h"
#include "net/SocketOptions.h"
#include "net/URI.h"
#include "testing/LogCapture.h"
#include "testing/ResidentMemory.h"
#include "testing/Sanitizers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class F>
bool waitUntil(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The user's side of an accepted channel: everything one onRead brings goes back out with one send (the
// rest from onWrite); optionally sends without end from onWrite. Counts what it hears.
class ServerHandler : public net::IChannelHandler {
public:
  explicit ServerHandler(bool flood = false) : flood_(flood) {}
  void attach(net::IChannel* channel) { channel_ = channel; }

  bool wantsToWrite() override { return flood_ || !outbox_.empty(); }
  void onRead(net::IReadDataStream* stream) override {
    char buf[65536];
    int n;
    while ((n = stream->recv(sizeof buf, buf)) > 0) {
      outbox_.append(buf, static_cast<size_t>(n));
      received_ += static_cast<size_t>(n);
    }
    flush();
  }
  void onWrite(net::IWriteDataStream*) override {
    ++writes_;
    if (flood_) {
      static const std::string chunk(65536, 'f');
      while (channel_->getWriteDataStream()->send(static_cast<int>(chunk.size()), chunk.data()) > 0) {
      }
      return;
    }
    flush();
  }
  void onClose() override { ++closes_; }
  void onError() override { ++errors_; }

  std::atomic<size_t> received_{0};
  std::atomic<int> writes_{0};
  std::atomic<int> closes_{0};
  std::atomic<int> errors_{0};

private:
  void flush() {
    while (!outbox_.empty()) {
      const int n = channel_->getWriteDataStream()->send(static_cast<int>(outbox_.size()), outbox_.data());
      if (n <= 0) return;
      outbox_.erase(0, static_cast<size_t>(n));
    }
  }
  const bool flood_;
  net::IChannel* channel_ = nullptr;  // the channel holds this handler
  std::string outbox_;
};

// Hands each accepted channel a new ServerHandler (or refuses it), keeping both; records what the channel
// showed during accept.
class Acceptor : public net::IChannelAcceptor {
public:
  enum Mode { kAccept, kRefuse, kRefuseButKeep };
  explicit Acceptor(Mode mode = kAccept, bool flood = false) : mode_(mode), flood_(flood) {}
  net::IChannelHandler* accept(net::IChannel* channel) override {
    std::lock_guard<std::mutex> guard(lock_);
    seenDescriptions_.push_back(channel->getDescription());
    if (mode_ == kRefuse) return nullptr;
    channels_.emplace_back(channel);
    if (mode_ == kRefuseButKeep) return nullptr;
    Common::SmartPtr<ServerHandler> handler(new ServerHandler(flood_));
    handler->attach(channel);
    handlers_.push_back(handler);
    return handler.get();
  }
  net::IByteBudget* receiveBudget() override { return budget.get(); }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock_);
    return seenDescriptions_.size();
  }
  Common::SmartPtr<net::IChannel> channel(size_t i) {
    std::lock_guard<std::mutex> guard(lock_);
    return i < channels_.size() ? channels_[i] : Common::SmartPtr<net::IChannel>();
  }
  Common::SmartPtr<ServerHandler> handler(size_t i) {
    std::lock_guard<std::mutex> guard(lock_);
    return i < handlers_.size() ? handlers_[i] : Common::SmartPtr<ServerHandler>();
  }
  std::string seenDescription(size_t i) {
    std::lock_guard<std::mutex> guard(lock_);
    return i < seenDescriptions_.size() ? seenDescriptions_[i] : "?";
  }
  void closeAll() {
    std::vector<Common::SmartPtr<net::IChannel>> list;
    {
      std::lock_guard<std::mutex> guard(lock_);
      list.swap(channels_);
    }
    for (auto& c : list) c->close();
  }

  // What the accepted channels' held bytes count against; set before the first client.
  Common::SmartPtr<net::IByteBudget> budget;

private:
  const Mode mode_;
  const bool flood_;
  std::mutex lock_;
  std::vector<std::string> seenDescriptions_;
  std::vector<Common::SmartPtr<net::IChannel>> channels_;
  std::vector<Common::SmartPtr<ServerHandler>> handlers_;
};

std::string serverOptions() {
  return "LoadCryptoCertStore=false;PKCS12File=" + tlstest::Pki::get().file("server.p12") +
         ";PrivatePassword=" + tlstest::kPassword;
}

// A listening server of one transport with its acceptor; closed at the end.
struct Server {
  Server(const std::string& scheme, Acceptor::Mode mode = Acceptor::kAccept, bool flood = false,
         std::chrono::milliseconds handshakeLimit = 10s)
      : acceptor(new Acceptor(mode, flood)) {
    if (scheme == "wss")
      transport = new websocket::WebSocketSecureTransportProtocol(socketio::socket_options(), handshakeLimit);
    else
      transport = new websocket::WebSocketTransportProtocol(socketio::socket_options(), handshakeLimit);
    const std::string options = scheme == "wss" ? serverOptions() : "";
    server = transport->startChannelServer(reactor.get(), (scheme + "://127.0.0.1:0").c_str(), acceptor.get(),
                                           options.c_str());
    port = net::URI::FromString(server->getLocalURI()).getPort();
    uri = scheme + "://localhost:" + std::to_string(port) + "/";
  }
  ~Server() {
    acceptor->closeAll();
    server->close();
  }
  wstest::RunningReactor reactor;
  Common::SmartPtr<net::ITransportProtocol> transport;
  Common::SmartPtr<Acceptor> acceptor;
  Common::SmartPtr<net::IChannelServer> server;
  int port = 0;
  std::string uri;
};

// python3-websockets as the client: ws_client.py with its arguments.
tlstest::Peer pythonClient(const std::string& uri, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/python3", kyrtest::sourceDir() + "/netrel/testing/ws_client.py",
                                uri};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--ca");
  argv.push_back(tlstest::Pki::get().file("ca.pem"));
  return tlstest::Peer(argv);
}

// A raw client on 127.0.0.1, over plain TCP or (for "wss") TLS trusting the test CA, with bounded reads.
class RawClient {
public:
  explicit RawClient(int port, bool tls = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
    if (tls) startTls();
  }
  RawClient(int port, const std::string& scheme) : RawClient(port, scheme == "wss") {}
  ~RawClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void setReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  bool sendAll(const std::string& data) { return sendSome(data, 10000) == data.size(); }
  // Sends without waiting longer than `stallMs` for the server to take more; the bytes taken.
  size_t sendSome(const std::string& data, int stallMs) {
    size_t at = 0;
    while (at < data.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, stallMs) <= 0) break;
      const int n = write(data.data() + at, std::min<size_t>(data.size() - at, 65536));
      if (n < 0) break;
      at += static_cast<size_t>(n);
    }
    return at;
  }
  // Reads until `done` holds for what came, the peer ends (ended() then true) or the limit passes.
  template <class F>
  bool readUntil(F done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!done(in_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || ended_) return false;
      if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      }
      char buf[65536];
      const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // A TLS record that has not fully arrived is no end.
        if (ssl_ != nullptr && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ) continue;
        ended_ = true;
        continue;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  bool handshake() {
    if (!sendAll(wsframes::openingRequest("/")) ||
        !readUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }))
      return false;
    const bool ok = in_.rfind("HTTP/1.1 101", 0) == 0;
    in_.erase(0, in_.find("\r\n\r\n") + 4);
    return ok;
  }
  // Waits for the server's end of the connection.
  bool waitForEnd(std::chrono::milliseconds limit) {
    readUntil([](const std::string&) { return false; }, limit);
    return ended_;
  }
  std::string& in() { return in_; }
  bool ended() const { return ended_; }

private:
  // The count taken, 0 when the socket takes nothing now, -1 on failure.
  int write(const char* data, size_t size) {
    if (ssl_ == nullptr) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<int>(n);
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    const int n = SSL_write(ssl_, data, static_cast<int>(size));
    if (n > 0) return n;
    return SSL_get_error(ssl_, n) == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  void startTls() {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr ||
        SSL_CTX_load_verify_locations(context_, tlstest::Pki::get().file("ca.pem").c_str(), nullptr) != 1)
      throw std::runtime_error("TLS context");
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    // Blocking, but never for good: a server that does not answer ends the handshake at the time-out.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
    // From here on every wait is the caller's poll; a record the socket takes in part is offered again.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
  bool ended_ = false;
};

// A bystander's opening handshake and a message of its own, echoed by the server's handler: how long the
// answer took, or a failure.
::testing::AssertionResult bystanderServedWithin(int port, const std::string& scheme, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  RawClient bystander(port, scheme);
  if (!bystander.handshake()) return ::testing::AssertionFailure() << "the bystander's handshake failed";
  if (!bystander.sendAll(wsframes::clientFrame(2, "still served")))
    return ::testing::AssertionFailure() << "the bystander could not send";
  const bool echoed = bystander.readUntil(
      [](const std::string& in) {
        for (const auto& f : wsframes::parseServerFrames(in))
          if (f.payload == "still served") return true;
        return false;
      },
      limit + 3s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!echoed) return ::testing::AssertionFailure() << "no echo for the bystander";
  if (took >= limit) return ::testing::AssertionFailure() << "the bystander waited " << took.count() << " ms";
  return ::testing::AssertionSuccess();
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class WebSocketServerBothSchemes : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketServerBothSchemes, testing::Values("ws", "wss"));

TEST_P(WebSocketServerBothSchemes, PythonClientIsEchoedAsOneStreamAndLargeSendsComeInBoundedMessages) {
  kyrtest::LogCapture log;
  Server s(GetParam());
  const std::string logger = GetParam() == "wss" ? "netrel.websocket.WebSocketSecureTransportProtocol"
                                                 : "netrel.websocket.WebSocketTransportProtocol";
  ASSERT_EQ(log.count(logger, "WARN"), 1u);
  // ":0" asks for a free port, not the scheme's default.
  EXPECT_NE(s.port, GetParam() == "wss" ? 443 : 80);
  EXPECT_TRUE(log.contains("EXMPERIMENTAL SUPPORT for WebSocket SERVER"));
  EXPECT_EQ(std::string(s.server->getLocalURI()),
            (GetParam() == "wss" ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(s.port));

  // One message of 100000 bytes comes back with one send: 65536 + 34464; the text message is dropped.
  tlstest::Peer client = pythonClient(s.uri, {"echo", "100000"});
  ASSERT_TRUE(client.waitFor("CLOSED", 20s)) << client.output();
  EXPECT_NE(client.output().find("MSG 65536\nMSG 34464\nSAME True"), std::string::npos) << client.output();
  ASSERT_EQ(s.acceptor->count(), 1u);
  // The user saw the channel before its handshake: no URIs yet.
  EXPECT_EQ(s.acceptor->seenDescription(0), "");
  Common::SmartPtr<net::IChannel> channel = s.acceptor->channel(0);
  EXPECT_EQ(std::string(channel->getLocalURI()).rfind(GetParam() + "://", 0), 0u) << channel->getLocalURI();
  EXPECT_EQ(std::string(channel->getRemoteURI()).rfind(GetParam() == "wss" ? "ssl://" : "tcp://", 0), 0u);
  EXPECT_EQ(std::string(channel->getDescription()),
            std::string(channel->getLocalURI()) + " <-> " + channel->getRemoteURI());
  Common::SmartPtr<ServerHandler> handler = s.acceptor->handler(0);
  EXPECT_EQ(handler->received_.load(), 100000u);
  // The client's close with 1000 is the peer's normal end.
  EXPECT_TRUE(waitUntil([&] { return handler->closes_ + handler->errors_ > 0; }));
  EXPECT_EQ(handler->closes_.load(), 1);
  EXPECT_EQ(handler->errors_.load(), 0);
}

TEST_P(WebSocketServerBothSchemes, NodeClientIsEchoedAsOneStream) {
  Server s(GetParam());
  tlstest::Peer client({"/usr/bin/node", kyrtest::sourceDir() + "/netrel/testing/ws_client.js", s.uri,
                        tlstest::Pki::get().file("ca.pem"), "5", "100000"});
  ASSERT_TRUE(client.waitFor("CLOSED", 20s)) << client.output();
  EXPECT_NE(client.output().find("SAME True"), std::string::npos) << client.output();
  EXPECT_EQ(client.output().find("ERROR"), std::string::npos) << client.output();
  Common::SmartPtr<ServerHandler> handler = s.acceptor->handler(0);
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->received_.load(), 100005u);
  EXPECT_TRUE(waitUntil([&] { return handler->closes_ > 0; }));
}

struct CloseCase {
  const char* name;
  std::vector<std::string> args;
  int closes;
  int errors;
};

TEST(WebSocketServer, PeerCloseCodesReachTheHandlerByKind) {
  for (const CloseCase& c : {CloseCase{"1000", {"close", "1000"}, 1, 0}, CloseCase{"1001", {"close", "1001"}, 0, 1},
                             CloseCase{"dropped", {"drop"}, 0, 1}}) {
    SCOPED_TRACE(c.name);
    Server s("ws");
    tlstest::Peer client = pythonClient(s.uri, c.args);
    ASSERT_TRUE(client.waitFor(c.args[0] == "drop" ? "DROPPED" : "CLOSED", 20s)) << client.output();
    ASSERT_TRUE(waitUntil([&] { return s.acceptor->count() == 1 && s.acceptor->handler(0); }));
    Common::SmartPtr<ServerHandler> handler = s.acceptor->handler(0);
    EXPECT_TRUE(waitUntil([&] { return handler->closes_ + handler->errors_ > 0; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handler->closes_.load(), c.closes);
    EXPECT_EQ(handler->errors_.load(), c.errors);
  }
}

TEST_P(WebSocketServerBothSchemes, UserCloseReturnsOnThePeersAnswer) {
  Server s(GetParam());
  tlstest::Peer client = pythonClient(s.uri, {"wait-close"});
  ASSERT_TRUE(client.waitFor("OPEN", 20s)) << client.output();
  ASSERT_TRUE(waitUntil([&] { return s.acceptor->count() == 1; }));
  Common::SmartPtr<net::IChannel> channel = s.acceptor->channel(0);
  const auto start = Clock::now();
  channel->close();
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(client.waitFor("CLOSED 1000 close", 10s)) << client.output();
  // The user closed it: its handler hears nothing.
  Common::SmartPtr<ServerHandler> handler = s.acceptor->handler(0);
  EXPECT_EQ(handler->closes_ + handler->errors_, 0);
}

// The user's close does not wait for a peer that never answers (a thread that closes one channel after
// another would be held for each); the reactor ends the connection at the bound.
TEST(WebSocketServer, UserCloseReturnsAtOnceAndTheConnectionEndsAtItsBoundWhenThePeerDoesNotAnswer) {
  Server s("ws");
  RawClient raw(s.port);
  ASSERT_TRUE(raw.handshake());
  ASSERT_TRUE(waitUntil([&] { return s.acceptor->count() == 1; }));
  kyrtest::LogCapture log;
  const auto start = Clock::now();
  s.acceptor->channel(0)->close();
  EXPECT_LT(Clock::now() - start, 1s);
  // The Close frame went out, and the connection ended after it, at the bound.
  EXPECT_TRUE(raw.waitForEnd(7s));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_TRUE(log.contains("the closing handshake did not complete within 5000 ms"));
  const std::vector<wsframes::Frame> frames = wsframes::parseServerFrames(raw.in());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 8);
  EXPECT_EQ(frames[0].closeCode(), 1000);
}

// A channel closed by its user waits for the peer's answer with the channel below it, which holds it as
// its handler. A reactor that stops meanwhile ends that wait: the peer's connection ends at once, and
// nothing but the user's own reference holds the channel any more.
TEST_P(WebSocketServerBothSchemes, AClosingHandshakeCutShortByTheReactorsStopLeavesNothingHeld) {
  Server s(GetParam());
  RawClient raw(s.port, GetParam());
  ASSERT_TRUE(raw.handshake());
  ASSERT_TRUE(waitUntil([&] { return s.acceptor->count() == 1; }));
  Common::SmartPtr<net::IChannel> channel = s.acceptor->channel(0);
  s.acceptor->closeAll();
  // The Close frame came; the peer never answers it.
  ASSERT_TRUE(raw.readUntil([](const std::string& in) { return !wsframes::parseServerFrames(in).empty(); }, 5s));
  s.reactor.get()->stopProcessing();
  EXPECT_TRUE(raw.waitForEnd(2s)) << "the connection outlived the reactor";
  EXPECT_EQ(channel->getRefCount(), 1);
}

TEST(WebSocketServer, PlainHttpGetFromCurlIsAnsweredWith426AndAnEmptyBody) {
  Server s("ws");
  tlstest::Peer curl({"/usr/bin/curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "STATUS %{http_code} SIZE %{size_download}\n",
                      "http://127.0.0.1:" + std::to_string(s.port) + "/some/path"});
  ASSERT_TRUE(curl.waitFor("\n", 15s)) << curl.output();
  EXPECT_EQ(curl.output(), "STATUS 426 SIZE 0\n");
}

TEST(WebSocketServer, RefusingAcceptorClosesTheSocketWithTheInfoLine) {
  for (Acceptor::Mode mode : {Acceptor::kRefuse, Acceptor::kRefuseButKeep}) {
    kyrtest::LogCapture log;
    Server s("ws", mode);
    RawClient raw(s.port);
    EXPECT_TRUE(raw.waitForEnd(5s));
    ASSERT_EQ(s.acceptor->count(), 1u);
    bool found = false;
    for (const auto& e : log.events("netrel.websocket.WebSocketChannelServer", "INFO"))
      found = found || e.message.rfind("not accepting connection 'tcp://", 0) == 0;
    EXPECT_TRUE(found);
    // A channel the user kept is still whole, though never started.
    if (mode == Acceptor::kRefuseButKeep) {
      EXPECT_STREQ(s.acceptor->channel(0)->getDescription(), "");
    }
  }
}

TEST(WebSocketServer, CloseTwiceOnlyLogsAndTheLocalURIStays) {
  kyrtest::LogCapture log;
  Server s("ws");
  const std::string local = s.server->getLocalURI();
  s.server->close();
  s.server->close();
  EXPECT_EQ(std::string(s.server->getLocalURI()), local);
  EXPECT_EQ(log.count("netrel.websocket.WebSocketChannelServer", "INFO"), 2u);
  // Nothing listens any more.
  EXPECT_THROW(RawClient{s.port}, std::runtime_error);
}

// Hostile clients, over ws and wss. Each must end without hurting the server, whose other connections go
// on.

class WebSocketServerHostile : public testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketServerHostile, testing::Values("ws", "wss"));

struct OpeningCase {
  const char* name;
  std::string request;
  const char* status;
  bool namesVersion;  // the answer names the one version served
};

// Only RFC 6455's opening handshake is answered with 101. The older drafts are refused: hixie-76 frames
// carry no length, so a message of theirs would grow until the connection ends.
TEST_P(WebSocketServerHostile, OpeningRequestsOtherThanRfc6455sAreRefusedWith400) {
  const auto request = [](const std::string& headers) {
    return "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + headers + "\r\n";
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::vector<OpeningCase> cases{
      {"RFC 6455", wsframes::openingRequest("/"), "HTTP/1.1 101 ", false},
      {"no version", request(key), "HTTP/1.1 400 ", true},
      {"version 8", request(key + "Sec-WebSocket-Version: 8\r\n"), "HTTP/1.1 400 ", true},
      {"hixie-76",
       request("Origin: http://localhost\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
               "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n") +
           "^n:ds[4U" + std::string("\x00", 1) + std::string(100000, 'x'),
       "HTTP/1.1 400 ", true},
      {"key of 15 bytes", request("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\nSec-WebSocket-Version: 13\r\n"),
       "HTTP/1.1 400 ", false},
      {"key not base64", request("Sec-WebSocket-Key: not a key at all!!!!!==\r\nSec-WebSocket-Version: 13\r\n"),
       "HTTP/1.1 400 ", false},
  };
  Server s(GetParam());
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(s.port, GetParam());
    raw.sendAll(c.request);
    ASSERT_TRUE(raw.readUntil([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; }))
        << raw.in();
    EXPECT_EQ(raw.in().rfind(c.status, 0), 0u) << raw.in();
    const std::string head = raw.in().substr(0, raw.in().find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("\r\nSec-WebSocket-Version: 13\r\n") != std::string::npos, c.namesVersion) << head;
    // A refused client's connection ends.
    if (std::string(c.status) != "HTTP/1.1 101 ") {
      EXPECT_TRUE(raw.waitForEnd(5s));
    }
  }
}

TEST_P(WebSocketServerHostile, HandshakeThatNeverCompletesIsClosedAtItsBound) {
  Server s(GetParam(), Acceptor::kAccept, false, 300ms);
  RawClient raw(s.port, GetParam());
  ASSERT_TRUE(raw.sendAll("GET / HTTP/1.1\r\nHost: x\r\n"));
  const auto start = Clock::now();
  EXPECT_TRUE(raw.waitForEnd(5s));
  // The reactor of the test waits at most 1000 ms between checks.
  EXPECT_LT(Clock::now() - start, 2500ms);
  ASSERT_TRUE(waitUntil([&] { return s.acceptor->count() == 1; }));
  // A handshake that failed is not the user's affair.
  Common::SmartPtr<ServerHandler> handler = s.acceptor->handler(0);
  EXPECT_EQ(handler->closes_ + handler->errors_, 0);
}

struct HostileCase {
  const char* name;
  std::string frames;
  int closeCode;
};

TEST_P(WebSocketServerHostile, RefusedFramesEndWithTheirCloseCodes) {
  const size_t limit = websocket::WSChannel::kMaxReceivedMessage;
  const std::string half(limit / 2 + 1, 'a');
  // "hello" with its length in two bytes, where the one-byte form would do.
  const std::string nonMinimal = std::string("\x82\xfe\x00\x05", 4) + wsframes::clientFrame(2, "hello").substr(2);
  const std::vector<HostileCase> cases{
      {"length not in its shortest form", nonMinimal, 1002},
      // The header alone announces too much: refused before any payload arrives.
      {"frame", wsframes::headerOnly(2, limit + 1), 1009},
      {"fragments", wsframes::clientFrame(2, half, false) + wsframes::clientFrame(0, half, true), 1009},
      {"utf8", wsframes::clientFrame(1, std::string("ok \xC3\x28", 5)), 1007},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(GetParam(), Acceptor::kAccept, false, 2s);
    RawClient raw(s.port, GetParam());
    ASSERT_TRUE(raw.handshake());
    raw.sendAll(c.frames);
    ASSERT_TRUE(raw.readUntil([](const std::string& in) { return !wsframes::parseServerFrames(in).empty(); }));
    const std::vector<wsframes::Frame> frames = wsframes::parseServerFrames(raw.in());
    EXPECT_EQ(frames[0].opcode, 8);
    EXPECT_EQ(frames[0].closeCode(), c.closeCode);
    // Others are served within the handshake limit while the refused client has yet to answer.
    EXPECT_TRUE(bystanderServedWithin(s.port, GetParam(), 2s * kyrtest::kTimeScale));
    // The client answers the Close; the server ends the connection, and the user hears of a failure.
    raw.sendAll(wsframes::clientFrame(8, std::string("\x03\xe8", 2)));
    EXPECT_TRUE(raw.waitForEnd(5s));
    Common::SmartPtr<ServerHandler> handler = s.acceptor->handler(0);
    EXPECT_TRUE(waitUntil([&] { return handler->errors_ > 0; }));
    EXPECT_EQ(handler->received_.load(), 0u);
  }
}

// Clients open WebSockets and send most of a message announced near the largest size the engine takes.
// What the WebSocket layer holds of them counts against the acceptor's receive budget, never beyond it, and
// once that is spent their channels stop reading, so the clients are held back. Bound checked: the process
// grows by less than the budget plus 24 MiB (each channel's uncounted 64 KiB, its receive buffer and the
// engine's, TLS records, the clients' own side in this process, and what the address sanitizer keeps of
// freed blocks). A bystander's opening handshake and a
// message of its own are answered within the server's handshake limit meanwhile.
TEST_P(WebSocketServerHostile, MessagesWithoutEndStayWithinTheReceiveBudgetAndABystanderIsServed) {
  constexpr size_t kMiB = 1024 * 1024;
  constexpr size_t kBudget = 8 * kMiB;
  constexpr int kClients = 8;
  constexpr size_t kPerClient = 30 * kMiB;
  constexpr auto kHandshakeLimit = 2s;
  Server s(GetParam(), Acceptor::kAccept, false, kHandshakeLimit);
  Common::SmartPtr<wstest::CountingBudget> budget(new wstest::CountingBudget(kBudget));
  s.acceptor->budget = budget;
  const std::string payload(kPerClient, 'm');
  const size_t before = kyrtest::residentBytes();
  std::vector<std::unique_ptr<RawClient>> clients;
  size_t sent = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(new RawClient(s.port, GetParam()));
    ASSERT_TRUE(clients.back()->handshake()) << i;
    ASSERT_TRUE(clients.back()->sendAll(wsframes::headerOnly(2, 31999000)));
    sent += clients.back()->sendSome(payload, 300);
  }
  const size_t grown = kyrtest::residentGrowthSince(before);
  RecordProperty("residentGrowthKiB", static_cast<int>(grown / 1024));
  EXPECT_LT(grown, (kBudget + 24 * kMiB) * kyrtest::kResidentScale) << grown / kMiB << " MiB";
  EXPECT_LE(budget->peak(), kBudget);
  EXPECT_GT(budget->peak(), kBudget / 2) << "the budget was not taken from";
  EXPECT_LT(sent, kClients * kPerClient) << "nothing held the clients back";

  EXPECT_TRUE(bystanderServedWithin(s.port, GetParam(), kHandshakeLimit * kyrtest::kTimeScale));
  for (auto& client : clients) EXPECT_FALSE(client->ended());
}

TEST(WebSocketServerHostileWs, AClientThatStopsReadingLeavesTheReactorWaitingAndTheQueueBounded) {
  Server s("ws", Acceptor::kAccept, true);
  RawClient raw(s.port);
  raw.setReceiveBuffer(4096);
  ASSERT_TRUE(raw.handshake());
  ASSERT_TRUE(waitUntil([&] {
    Common::SmartPtr<ServerHandler> h = s.acceptor->handler(0);
    return h.get() != nullptr && h->writes_.load() > 0;
  }));
  // Let the socket buffers fill.
  std::this_thread::sleep_for(300ms);
  Common::SmartPtr<ServerHandler> handler = s.acceptor->handler(0);
  auto* channel = dynamic_cast<websocket::WSChannel*>(s.acceptor->channel(0).get());
  ASSERT_NE(channel, nullptr);
  const int writesBefore = handler->writes_;
  const double cpuBefore = processCpuSeconds();
  std::this_thread::sleep_for(1s);
  const double cpu = processCpuSeconds() - cpuBefore;
  EXPECT_LT(cpu, 0.3) << "the reactor spins";
  EXPECT_LT(handler->writes_ - writesBefore, 5);
  EXPECT_GT(channel->pendingBytes(), 0u);
  EXPECT_LE(channel->pendingBytes(), 262144u + 65536u + 14u);
}

TEST(WebSocketTransports, ExplicitPortListensThereUnderTheWebSchemeAndAFreePortIsNamed) {
  // A port that was free a moment ago.
  int port = 0;
  {
    Server probe("ws");
    port = probe.port;
  }
  kyrtest::LogCapture log;
  wstest::RunningReactor reactor;
  Common::SmartPtr<Acceptor> acceptor(new Acceptor);
  Common::SmartPtr<net::ITransportProtocol> transport(
      new websocket::WebSocketTransportProtocol(socketio::socket_options()));
  const std::string text = "ws://127.0.0.1:" + std::to_string(port) + "/";
  Common::SmartPtr<net::IChannelServer> server(
      transport->startChannelServer(reactor.get(), text.c_str(), acceptor.get(), nullptr));
  EXPECT_EQ(std::string(server->getLocalURI()), "http://127.0.0.1:" + std::to_string(port) + "/");
  bool underlying = false;
  for (const auto& e : log.events("netrel.tcp.TCPTransportProtocol", "INFO"))
    underlying = underlying || e.message.rfind("startChannelServer('http://127.0.0.1:" + std::to_string(port), 0) == 0;
  EXPECT_TRUE(underlying);
  bool request = false;
  for (const auto& e : log.events("netrel.websocket.WebSocketTransportProtocol", "INFO"))
    request = request || e.message.rfind("startChannelServer('" + text + ", 0x", 0) == 0;
  EXPECT_TRUE(request);
  {
    RawClient raw(port);
    EXPECT_TRUE(raw.handshake());
  }
  // The client has gone: the close does not wait for an answer.
  acceptor->closeAll();
  server->close();
}

TEST(WebSocketTransports, NullAcceptorIsRefused) {
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  wstest::RunningReactor reactor;
  for (const char* scheme : {"ws", "wss"}) {
    const std::string uri = std::string(scheme) + "://127.0.0.1:0";
    EXPECT_THROW(factory->getTransportProtocol(scheme)->startChannelServer(reactor.get(), uri.c_str(), nullptr, nullptr),
                 websocket::InternalException);
  }
}

}  // namespace
