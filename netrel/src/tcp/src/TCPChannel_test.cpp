#include "TCPChannel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "ChannelFactory.h"
#include "ModuleImpl.h"
#include "testing/PythonPeer.h"
#include "SelectReactor.h"
#include "WaitFor.h"
#include "net/Exception.h"
#include "net/URI.h"
#include "testing/LogCapture.h"

namespace {

using nettest::waitFor;

// Records a channel's events; optional hooks act inside the callbacks.
class RecordingHandler : public net::IChannelHandler {
public:
  bool wantsToWrite() override { return wantWrite.load(); }
  void onRead(net::IReadDataStream* stream) override {
    char buffer[65536];
    const int n = stream->recv(sizeof(buffer), buffer);
    if (n > 0) {
      std::lock_guard<std::mutex> g(m);
      received.append(buffer, static_cast<size_t>(n));
    }
    ++reads;
    if (onReadHook) onReadHook();
  }
  void onWrite(net::IWriteDataStream*) override {
    ++writes;
    wantWrite = false;
  }
  void onClose() override { ++closes; }
  void onError() override { ++errors; }

  std::string text() {
    std::lock_guard<std::mutex> g(m);
    return received;
  }

  std::mutex m;
  std::string received;
  std::atomic<int> reads{0}, writes{0}, closes{0}, errors{0};
  std::atomic<bool> wantWrite{false};
  std::function<void()> onReadHook;
};

class Acceptor : public net::IChannelAcceptor {
public:
  net::IChannelHandler* accept(net::IChannel* channel) override {
    ++accepted;
    std::lock_guard<std::mutex> g(m);
    lastRemote = channel->getRemoteURI();
    if (refuse) return nullptr;
    if (const char* text = throwText) throw std::runtime_error(text);
    channels.emplace_back(channel);
    return handler.get();
  }
  // The test reads channels and lastRemote itself only once the reactor is done with them.
  size_t channelCount() {
    std::lock_guard<std::mutex> g(m);
    return channels.size();
  }
  std::mutex m;
  std::atomic<int> accepted{0};
  std::atomic<bool> refuse{false};
  std::atomic<const char*> throwText{nullptr};
  std::string lastRemote;
  std::vector<Common::SmartPtr<net::IChannel>> channels;
  Common::SmartPtr<RecordingHandler> handler{new RecordingHandler};
};

// A plain listening socket on 127.0.0.1 acting as the peer.
class PlainListener {
public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~PlainListener() { ::close(fd_); }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(const std::string& uri) { return net::URI::FromString(uri).getPort(); }

class TcpTest : public ::testing::Test {
protected:
  void SetUp() override {
    reactor = net::ModuleImpl::instance().createReactor(5000, 300000, 20);
    reactor->startProcessing();
    factory = net::ModuleImpl::instance().createChannelFactory(options);
  }
  void TearDown() override { reactor->stopProcessing(); }
  socketio::SelectReactor* select() { return socketio::SelectReactor::fromReactor(reactor.get()); }

  net::SocketOptions options;
  Common::SmartPtr<net::IReactor> reactor;
  Common::SmartPtr<net::IChannelFactory> factory;
  Common::SmartPtr<RecordingHandler> handler{new RecordingHandler};
};

TEST_F(TcpTest, BytesRoundTripThroughAPythonEchoPeer) {
  kyrtest::PythonPeer peer(kyrtest::kEchoScript);
  ASSERT_GT(peer.port(), 0);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(peer.port());
  kyrtest::LogCapture log;
  Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), uri.c_str(), handler.get(), nullptr));
  EXPECT_TRUE(log.contains("openChannel('" + uri + "', '')"));
  EXPECT_EQ(std::string(channel->getRemoteURI()), uri);
  const std::string local = channel->getLocalURI();
  EXPECT_EQ(local.rfind("tcp://127.0.0.1:", 0), 0u) << local;
  EXPECT_EQ(std::string(channel->getDescription()), local + " <-> " + uri);
  EXPECT_EQ(channel->getChannelHandler(), handler.get());
  factory->unregisterTransportProtocol("tcp");  // channels do not depend on their transport

  std::string payload;
  for (int i = 0; i < 20000; ++i) payload += static_cast<char>('a' + i % 26);
  size_t sent = 0;
  ASSERT_TRUE(waitFor([&] {
    const int n = channel->getWriteDataStream()->send(static_cast<int>(payload.size() - sent), payload.data() + sent);
    if (n > 0) sent += static_cast<size_t>(n);
    return sent == payload.size();
  }));
  EXPECT_TRUE(waitFor([&] { return handler->text().size() == payload.size(); }));
  EXPECT_EQ(handler->text(), payload);

  channel->close();
  EXPECT_FALSE(select()->hasSubscriber(dynamic_cast<socketio::ISelectEventSubscriber*>(channel.get())));
  channel->close();  // a second close only logs
  EXPECT_EQ(handler->closes + handler->errors, 0);
  EXPECT_EQ(log.count("netrel.tcp.TCPChannel", "INFO"), 2u);
}

TEST_F(TcpTest, APeersOrderlyEndGivesOneCloseAndAResetOneError) {
  const struct {
    bool reset;
    int closes;
    int errors;
  } cases[] = {{false, 1, 0}, {true, 0, 1}};
  for (const auto& c : cases) {
    PlainListener listener;
    Common::SmartPtr<RecordingHandler> h(new RecordingHandler);
    Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), listener.uri().c_str(), h.get(), nullptr));
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, "bye", 3, 0), 3);
    if (c.reset) {
      // Let the data arrive and be read first so the reset is what ends the stream.
      ASSERT_TRUE(waitFor([&] { return h->text() == "bye"; }));
      const linger l{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(peer);
    ASSERT_TRUE(waitFor([&] { return h->closes + h->errors > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(h->closes.load(), c.closes) << c.reset;
    EXPECT_EQ(h->errors.load(), c.errors) << c.reset;
    EXPECT_EQ(h->text(), "bye");
    auto* subscriber = dynamic_cast<socketio::ISelectEventSubscriber*>(channel.get());
    EXPECT_FALSE(select()->hasSubscriber(subscriber));
    EXPECT_EQ(subscriber->getSocket().load(), socketio::kInvalidSocket);
    channel->close();  // after the reactor ended it: nothing left to close
  }
}

TEST_F(TcpTest, AFullSendBufferTakesNothingAndOnWriteResumes) {
  options.sendBufferSize = 4096;
  options.receiveBufferSize = 4096;
  factory = net::ModuleImpl::instance().createChannelFactory(options);
  PlainListener listener;
  Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), listener.uri().c_str(), handler.get(), nullptr));
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  kyrtest::LogCapture log;
  const std::string chunk(65536, 'x');
  size_t total = 0;
  int last = -1;
  for (int i = 0; i < 10000 && last != 0; ++i) {
    last = channel->getWriteDataStream()->send(static_cast<int>(chunk.size()), chunk.data());
    ASSERT_GE(last, 0);
    total += static_cast<size_t>(last);
  }
  ASSERT_EQ(last, 0);
  EXPECT_TRUE(log.contains("send: ==> EWOULDBLOCK "));
  EXPECT_EQ(handler->writes.load(), 0);

  handler->wantWrite = true;
  std::thread drain([&] {
    char buffer[65536];
    size_t got = 0;
    while (got < total) {
      const ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  EXPECT_TRUE(waitFor([&] { return handler->writes > 0; }));
  drain.join();
  EXPECT_GT(channel->getWriteDataStream()->send(5, "more!"), 0);
  channel->close();
  ::close(peer);
}

TEST_F(TcpTest, CloseFromInsideAHandlerCallbackReturns) {
  PlainListener listener;
  Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), listener.uri().c_str(), handler.get(), nullptr));
  std::atomic<bool> returned{false};
  net::IChannel* raw = channel.get();
  handler->onReadHook = [&] {
    raw->close();
    returned = true;
  };
  handler->wantWrite = true;  // the same cycle would also call onWrite: a closed channel must not
  const int peer = listener.accept();
  handler->writes = 0;
  ASSERT_EQ(::send(peer, "x", 1, 0), 1);
  EXPECT_TRUE(waitFor([&] { return returned.load(); }));
  EXPECT_FALSE(select()->hasSubscriber(dynamic_cast<socketio::ISelectEventSubscriber*>(raw)));
  const int writesAfterClose = handler->writes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(handler->writes.load(), writesAfterClose);
  EXPECT_EQ(handler->closes + handler->errors, 0);
  ::close(peer);
}

TEST_F(TcpTest, UserCloseRacingTheReactorsOwnEndClosesTheSocketOnce) {
  for (int i = 0; i < 50; ++i) {
    PlainListener listener;
    Common::SmartPtr<RecordingHandler> h(new RecordingHandler);
    Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), listener.uri().c_str(), h.get(), nullptr));
    const int peer = listener.accept();
    const linger l{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(peer);  // the reactor ends the channel while the user closes it
    channel->close();
    // A descriptor made now must survive whatever the two closers do.
    int sentinel[2];
    ASSERT_EQ(pipe(sentinel), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(fcntl(sentinel[0], F_GETFD), -1) << "iteration " << i;
    EXPECT_NE(fcntl(sentinel[1], F_GETFD), -1) << "iteration " << i;
    ::close(sentinel[0]);
    ::close(sentinel[1]);
    EXPECT_LE(h->closes + h->errors, 1);
  }
}

TEST_F(TcpTest, ServerReportsItsBoundPortAndHandsChannelsToTheAcceptor) {
  Common::SmartPtr<Acceptor> acceptor(new Acceptor);
  Common::SmartPtr<net::IChannelServer> server(
      factory->startChannelServer(reactor.get(), "tcp://127.0.0.1:0", acceptor.get(), nullptr));
  const std::string local = server->getLocalURI();
  EXPECT_EQ(local.rfind("tcp://localhost:", 0), 0u) << local;
  const int port = portOf(local);
  ASSERT_GT(port, 0);

  const int client = connectTo(port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::send(client, "ping", 4, 0), 4);
  EXPECT_TRUE(waitFor([&] { return acceptor->handler->text() == "ping"; }));
  ASSERT_EQ(acceptor->channels.size(), 1u);
  EXPECT_EQ(acceptor->lastRemote.rfind("tcp://127.0.0.1:", 0), 0u);
  acceptor->channels[0]->getWriteDataStream()->send(4, "pong");
  char buffer[4] = {};
  EXPECT_EQ(::recv(client, buffer, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buffer, 4), "pong");
  ::close(client);
  EXPECT_TRUE(waitFor([&] { return acceptor->handler->closes > 0; }));

  // A refusing acceptor: the client's connection ends; the server goes on accepting.
  acceptor->refuse = true;
  const int refused = connectTo(port);
  EXPECT_LE(::recv(refused, buffer, 1, 0), 0);
  ::close(refused);
  acceptor->refuse = false;
  acceptor->throwText = "no thanks";
  kyrtest::LogCapture log;
  const int thrown = connectTo(port);
  EXPECT_LE(::recv(thrown, buffer, 1, 0), 0);
  ::close(thrown);
  EXPECT_TRUE(waitFor([&] { return log.contains("accept failed due to exception: 'no thanks'"); }));
  acceptor->throwText = nullptr;
  const int again = connectTo(port);
  ASSERT_EQ(::send(again, "again", 5, 0), 5);
  EXPECT_TRUE(waitFor([&] { return acceptor->channelCount() == 2; }));
  ::close(again);

  server->close();
  EXPECT_LT(connectTo(port), 0);
  for (auto& c : acceptor->channels) c->close();
}

TEST_F(TcpTest, ServerOnEveryInterfaceNamesThisHost) {
  Common::SmartPtr<Acceptor> acceptor(new Acceptor);
  Common::SmartPtr<net::IChannelServer> server(factory->startChannelServer(reactor.get(), "tcp://*:0", acceptor.get(), nullptr));
  const net::URI local = net::URI::FromString(server->getLocalURI());
  EXPECT_GT(local.getPort(), 0);
  EXPECT_FALSE(local.getHost().empty());
  EXPECT_NE(local.getHost(), "*");
  server->close();
}

TEST_F(TcpTest, HttpDefaultsPortAndProxySwitchThenUsesTcp) {
  PlainListener listener;
  const std::string http = "http://127.0.0.1:" + std::to_string(listener.port());
  const struct {
    const char* options;
    const char* handedOn;
  } cases[] = {{"x=1", "EnableProxy=true;x=1;"}, {"EnableProxy=false", "EnableProxy=false;"}, {nullptr, "EnableProxy=true;"}};
  for (const auto& c : cases) {
    kyrtest::LogCapture log;
    Common::SmartPtr<RecordingHandler> h(new RecordingHandler);
    Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), http.c_str(), h.get(), c.options));
    EXPECT_TRUE(log.contains("openChannel('" + http + "', '" + c.handedOn + "')")) << c.handedOn;
    EXPECT_EQ(log.count("netrel.tcp.HTTPTransportProtocol", "INFO"), 1u);
    const int peer = listener.accept();
    channel->close();
    ::close(peer);
  }
  // An "http" server is a tcp server on the same address (its port 0 would mean 80, so a free one is given).
  Common::SmartPtr<Acceptor> acceptor(new Acceptor);
  int freePort = 0;
  {
    PlainListener probe;
    freePort = probe.port();
  }
  const std::string httpServer = "http://127.0.0.1:" + std::to_string(freePort);
  Common::SmartPtr<net::IChannelServer> server(
      factory->startChannelServer(reactor.get(), httpServer.c_str(), acceptor.get(), nullptr));
  EXPECT_EQ(std::string(server->getLocalURI()), "tcp://localhost:" + std::to_string(freePort));
  server->close();
  try {
    factory->openChannel(reactor.get(), "http://127.0.0.1", handler.get(), "EnableProxy=false");
  } catch (const net::RuntimeException& e) {
    // Unless a web server runs here, port 80 refuses.
    EXPECT_STREQ(e.what(), "while connecting to http://127.0.0.1:80");
  }
}

TEST_F(TcpTest, ProxySwitchOnTcpAsksProxyDiscovery) {
  PlainListener listener;
  const struct {
    const char* options;
    bool logged;
  } cases[] = {{"EnableProxy=true", true}, {"EnableProxy=TRUE", false}, {"PrivatePassword=pw;EnableProxy=true", true}};
  for (const auto& c : cases) {
    kyrtest::LogCapture log;
    Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), listener.uri().c_str(), handler.get(), c.options));
    // No proxy is configured in tests: discovery finds none and the channel connects directly.
    EXPECT_EQ(log.contains("Found 0 proxies available for connecting to"), c.logged) << c.options;
    EXPECT_EQ(log.contains("Connecting directly"), c.logged) << c.options;
    EXPECT_FALSE(log.contains("=pw")) << c.options;
    const int peer = listener.accept();
    channel->close();
    ::close(peer);
  }
}

TEST_F(TcpTest, TheIdleSweepEndsASilentChannelWithOneError) {
  reactor->stopProcessing();
  reactor = net::ModuleImpl::instance().createReactor(50, 200, 10);
  reactor->startProcessing();
  PlainListener listener;
  kyrtest::LogCapture log;
  const uint64_t opened = socketio::currentTick();
  Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), listener.uri().c_str(), handler.get(), nullptr));
  const int peer = listener.accept();
  ASSERT_TRUE(waitFor([&] { return handler->errors > 0; }));
  EXPECT_GT(socketio::currentTick() - opened, 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(handler->errors.load(), 1);
  EXPECT_EQ(handler->closes.load(), 0);
  EXPECT_TRUE(log.contains("clearDeadSockets: subscriber to peer '127.0.0.1:" + std::to_string(listener.port()) +
                           "' timed out and is being terminated"));
  char c;
  EXPECT_LE(::recv(peer, &c, 1, 0), 0);  // the peer sees the connection end
  ::close(peer);
}

TEST_F(TcpTest, RefusedRegistrationLeavesNoOpenSocket) {
  PlainListener listener;
  reactor->stopProcessing();
  try {
    factory->openChannel(reactor.get(), listener.uri().c_str(), handler.get(), nullptr);
    FAIL() << "no exception";
  } catch (const net::RuntimeException& e) {
    EXPECT_STREQ(e.what(), "select reactor is no longer operational");
  }
  const int peer = listener.accept();
  char c;
  EXPECT_LE(::recv(peer, &c, 1, 0), 0);  // the client side was closed
  ::close(peer);
  reactor->startProcessing();
}

// A channel to a plain peer socket, driven by a reactor of its own whose waits last 10 s: within a test's
// bounds only a wake-up, or a time the channel asks the reactor to look again by, makes it look again.
struct SlowReactorChannel {
  explicit SlowReactorChannel(net::IChannelFactory* factory)
      : reactor(net::ModuleImpl::instance().createReactor(5000, 300000, 10000)) {
    reactor->startProcessing();
    channel = factory->openChannel(reactor.get(), listener.uri().c_str(), handler.get(), nullptr);
    peer = listener.accept();
  }
  ~SlowReactorChannel() {
    channel->close();  // a second close only logs
    ::close(peer);
    reactor->stopProcessing();
  }
  Common::SmartPtr<net::IReactor> reactor;
  PlainListener listener;
  Common::SmartPtr<RecordingHandler> handler{new RecordingHandler};
  Common::SmartPtr<net::IChannel> channel;
  int peer = -1;
};

// Reads through a held reading until `want` bytes came or the bound passed.
std::string readHeld(net::IOwnedReadStream* stream, size_t want) {
  std::string got;
  waitFor([&] {
    char buffer[256];
    const int n = stream->recv(sizeof(buffer), buffer);
    if (n > 0) got.append(buffer, static_cast<size_t>(n));
    return got.size() >= want;
  });
  return got;
}

// While another thread holds the reading, the handler is offered nothing; once it is given back, the
// reactor reads what the holder left and what comes later. The reactor's wait here lasts 10 s, so only the
// give-back's wake-up brings the bytes within the test's bounds.
TEST_F(TcpTest, AHeldReadingIsTheHoldersAloneAndTheReactorReadsAgainAfterIt) {
  const struct {
    bool leftUnread;  // the bytes come while the reading is held, and the holder leaves them
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SlowReactorChannel slow(factory.get());
    const Common::SmartPtr<net::IChannel>& channel = slow.channel;
    RecordingHandler* h = slow.handler.get();
    const int peer = slow.peer;
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, "a", 1, 0), 1);
    ASSERT_TRUE(waitFor([&] { return h->text() == "a"; }));

    net::IOwnedReadStream* stream = channel->beginOwnRead();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(std::async(std::launch::async, [&] { return channel->beginOwnRead(); }).get(), nullptr);
    // The reactor's next wait leaves the input out.
    socketio::SelectReactor::fromReactor(slow.reactor.get())->interestChanged();
    ASSERT_EQ(::send(peer, "bcd", 3, 0), 3);
    EXPECT_EQ(readHeld(stream, 3), "bcd");
    EXPECT_FALSE(stream->stopped());
    if (c.leftUnread) {
      ASSERT_EQ(::send(peer, "e", 1, 0), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int reads = h->reads.load();
    EXPECT_EQ(h->text(), "a");
    channel->endOwnRead();
    if (!c.leftUnread) {
      ASSERT_EQ(::send(peer, "e", 1, 0), 1);
    }
    EXPECT_TRUE(waitFor([&] { return h->text() == "ae"; }, std::chrono::milliseconds(3000))) << c.leftUnread;
    EXPECT_GT(h->reads.load(), reads);
  }
}

// The holder stops at the end of the stream; the handler hears of it from the reactor, once.
TEST_F(TcpTest, TheEndMetByAHolderReachesTheHandlerAfterTheGiveBack) {
  PlainListener listener;
  Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), listener.uri().c_str(), handler.get(), nullptr));
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  net::IOwnedReadStream* stream = channel->beginOwnRead();
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(::send(peer, "xy", 2, 0), 2);
  ::close(peer);
  EXPECT_EQ(readHeld(stream, 2), "xy");
  EXPECT_TRUE(waitFor([&] {
    char c;
    stream->recv(1, &c);
    return stream->stopped();
  }));
  EXPECT_EQ(handler->closes + handler->errors, 0);
  channel->endOwnRead();
  EXPECT_TRUE(waitFor([&] { return handler->closes > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handler->closes.load(), 1);
  EXPECT_EQ(handler->errors.load(), 0);
  EXPECT_EQ(handler->text(), "");
}

// A close (here the user's) does not take the socket from under a holder, whose number could otherwise
// belong to another connection by its next read; after the close nobody gets the reading.
TEST_F(TcpTest, CloseWaitsForTheHolderToGiveTheReadingBack) {
  PlainListener listener;
  Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), listener.uri().c_str(), handler.get(), nullptr));
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  net::IOwnedReadStream* stream = channel->beginOwnRead();
  ASSERT_NE(stream, nullptr);
  auto closing = std::async(std::launch::async, [&] { channel->close(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(::send(peer, "z", 1, 0), 1);
  EXPECT_EQ(readHeld(stream, 1), "z");  // still this connection's socket
  channel->endOwnRead();
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(channel->beginOwnRead(), nullptr);
  char c;
  EXPECT_LE(::recv(peer, &c, 1, 0), 0);  // the peer sees the connection end
  ::close(peer);
}

// A holder sleeps on the socket itself until something comes: bytes (read on its own thread), a wake-up
// from another thread, or a close, which also stops it and waits for the reading back. Nothing else ends
// the wait before its time-out.
TEST_F(TcpTest, AHolderSleepsOnTheInputUntilBytesAWakeUpOrACloseEndIt) {
  using Wait = net::IOwnedReadStream::InputWait;
  const struct {
    const char* name;
    Wait expected;
  } cases[] = {{"bytes", Wait::Ready}, {"wake", Wait::Woken}, {"close", Wait::Woken}, {"nothing", Wait::TimedOut}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainListener listener;
    Common::SmartPtr<RecordingHandler> h(new RecordingHandler);
    Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), listener.uri().c_str(), h.get(), nullptr));
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    net::IOwnedReadStream* stream = channel->beginOwnRead();
    ASSERT_NE(stream, nullptr);
    const std::string which = c.name;
    // Comes once the holder is asleep, or nearly so: either way the wait must end.
    auto other = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (which == "bytes") {
        ASSERT_EQ(::send(peer, "q", 1, 0), 1);
      }
      if (which == "wake") stream->wake();
      if (which == "close") channel->close();
    });
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::microseconds timeout = which == "nothing" ? std::chrono::milliseconds(200) : std::chrono::seconds(10);
    const Wait got = stream->waitForInput(timeout);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected));
    if (which == "nothing") {
      EXPECT_GE(took, std::chrono::milliseconds(150));
    } else {
      EXPECT_LT(took, std::chrono::seconds(5));
    }
    EXPECT_EQ(stream->stopped(), which == "close");
    if (which == "bytes") {
      char byte = 0;
      EXPECT_EQ(stream->recv(1, &byte), 1);
      EXPECT_EQ(byte, 'q');
    }
    if (which == "close") {
      // The close waits for the reading to come back.
      EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    channel->endOwnRead();
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    other.get();
    EXPECT_EQ(h->text(), "");
    if (which != "close") channel->close();
    ::close(peer);
  }
}

// A parked reading: the holder takes it straight back; input that comes with nobody holding it reaches the
// handler through the reactor once the lease ends (the channel bounds a longer one), although the reactor
// left the input out of a wait that lasts 10 s, or once it is released; a close does not wait for it.
TEST_F(TcpTest, AParkedReadingIsTakenBackOrReachesTheReactorWithinItsLease) {
  const struct {
    const char* name;
  } cases[] = {{"taken back"}, {"lease ends"}, {"released"}, {"closed"}};
  for (const auto& c : cases) {
    const std::string which = c.name;
    SCOPED_TRACE(which);
    SlowReactorChannel slow(factory.get());
    const Common::SmartPtr<net::IChannel>& channel = slow.channel;
    RecordingHandler* h = slow.handler.get();
    const int peer = slow.peer;
    ASSERT_GE(peer, 0);
    ASSERT_NE(channel->beginOwnRead(), nullptr);
    // The reactor's next wait leaves the input out, and lasts until its time-out.
    socketio::SelectReactor::fromReactor(slow.reactor.get())->interestChanged();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::chrono::microseconds lease = which == "lease ends" ? std::chrono::seconds(5) : std::chrono::microseconds(500);
    channel->parkOwnRead(lease);  // bounded by the channel: the 5 s are not kept
    if (which == "taken back") {
      net::IOwnedReadStream* stream = channel->beginOwnRead();
      ASSERT_NE(stream, nullptr);
      ASSERT_EQ(::send(peer, "t", 1, 0), 1);
      EXPECT_EQ(readHeld(stream, 1), "t");
      EXPECT_EQ(h->text(), "");
      channel->endOwnRead();
    } else if (which == "lease ends" || which == "released") {
      if (which == "released") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reactor has taken it by now
        ASSERT_NE(channel->beginOwnRead(), nullptr);
        channel->parkOwnRead(std::chrono::seconds(1));
        channel->releaseParkedRead();
      }
      ASSERT_EQ(::send(peer, "r", 1, 0), 1);
      EXPECT_TRUE(waitFor([&] { return h->text() == "r"; }, std::chrono::milliseconds(3000)));
    } else {
      auto closing = std::async(std::launch::async, [&] { channel->close(); });
      EXPECT_EQ(closing.wait_for(std::chrono::seconds(3)), std::future_status::ready);
      EXPECT_EQ(channel->beginOwnRead(), nullptr);
    }
  }
}

}  // namespace
