// The tunnel relay: bytes both ways through tunnels to tcp, ws and wss remotes, the ends of streams, flow
// control, and remotes that fail, end early or are slow to open.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "InternalException.h"
#include "TunnelTestSupport.h"
#include "WebSocketConnect.h"
#include "common/Descriptor.h"
#include "WebSocketTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/PythonPeer.h"
#include "testing/Sanitizers.h"

extern char** environ;

namespace {

using namespace tunneltest;

// The full volumes run in the normal build; the instrumented builds, many times slower per byte, move
// a fraction of them through the same paths.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kVolumeDivisor = 32;
#elif defined(__SANITIZE_ADDRESS__)
constexpr size_t kVolumeDivisor = 8;
#else
constexpr size_t kVolumeDivisor = 1;
#endif

std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program to its end, killing it after `limitMs`; its exit status, or -1.
int runProgram(const std::vector<std::string>& argv, int limitMs) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  const bool ended = kyrtest::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limitMs);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// curl fetches a 100 MiB file from python3's http.server through a tunnel: every byte arrives, the last
// ones included (the server ends the connection right after them).
TEST(TunnelRelay, CurlFetchesALargeFileByteIdentical) {
  kyrtest::TempDir dir;
  const std::string content = pattern((100u << 20) / kVolumeDivisor, 7);
  {
    std::ofstream out(dir.file("big.bin"), std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  tlstest::Peer http({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path(), "0"});
  ASSERT_TRUE(http.waitFor(" port ", std::chrono::seconds(20)) && http.waitFor(") ...", std::chrono::seconds(5)))
      << http.output();
  const std::string& banner = http.output();
  const int httpPort = std::atoi(banner.c_str() + banner.find(" port ") + 6);
  Running run;
  const int port = run.tunnel("tcp://127.0.0.1:" + std::to_string(httpPort));
  const std::string fetched = dir.file("fetched.bin");
  EXPECT_EQ(runProgram({"/usr/bin/curl", "-s", "-f", "-o", fetched, "http://127.0.0.1:" + std::to_string(port) + "/big.bin"},
                       60000),
            0);
  const std::string got = fileContent(fetched);
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(sha256(got) == sha256(content));
}

// A remote that sends a stream and ends at once: the client gets all of it and then the end of the
// stream (not a reset), even when it reads late.
TEST(TunnelRelay, TheTailOfAStreamReachesTheClientBeforeTheEnd) {
  const std::string data = pattern(6u << 20, 3);
  Server server([&](int fd) { sendAll(fd, data); });
  Running run;
  const int c = connectTo(run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port())));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int how = -1;
  const std::string got = recvToEnd(c, &how);
  EXPECT_EQ(how, 0) << "the stream did not end cleanly";
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  ::close(c);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));
}

// Sends without reading for `ms`, as much as the connection takes.
void flood(int fd, int ms) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk = pattern(65536, 5);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until)
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Both sides end while bytes wait for each other: neither can carry them any more, and the pair leaves the
// store at once rather than at shutdown.
TEST(TunnelRelay, BothSidesEndingWithBytesWaitingLeaveNothing) {
  // Each end sends more than the sockets and the relay buffers hold and reads nothing; the remote ends
  // first, the client after.
  Server server([](int fd) { flood(fd, 400); });
  Running run(262144);
  const int c = connectTo(run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port())));
  flood(c, 800);
  ::close(c);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));
}

TEST(TunnelRelay, BytesSentBeforeTheRemoteOpensArriveInOrder) {
  Common::SmartPtr<HeldTransport> held;
  Common::SmartPtr<net::IChannelFactory> factory = factoryWith(held);
  Server server(echo);
  Running run(1048576, factory.get());
  const int c = connectTo(run.tunnel("held://127.0.0.1:" + std::to_string(server.port())));
  std::string sent;
  for (int i = 0; i < 5; ++i) {
    const std::string part = pattern(10000, 100 + i);
    ASSERT_TRUE(sendAll(c, part));
    sent += part;
  }
  ASSERT_TRUE(held->waitForWaiters(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held->letOpen();
  EXPECT_TRUE(recvExactly(c, sent.size()) == sent);
  ::close(c);
}

TEST(TunnelRelay, AnUnreachableRemoteClosesTheClientWithAWarning) {
  kyrtest::LogCapture log;
  Server refusing([](int) {});
  const int deadPort = refusing.port();
  Running run;
  const int port = run.tunnel("tcp://127.0.0.1:1");
  const int c = connectTo(port);
  int how = -1;
  EXPECT_EQ(recvToEnd(c, &how), "");
  EXPECT_NE(how, EAGAIN) << "the client was not closed";
  ::close(c);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));
  const auto warnings = log.events("netrel.net.TunnelCreatorThread", "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.rfind("while creating a connection on behalf of '{TunnelEndPoint, tcp://127.0.0.1:" +
                                          std::to_string(port) + " <-> tcp://127.0.0.1:",
                                      0),
            0u)
      << warnings[0].message;
  EXPECT_NE(warnings[0].message.find("' exception caught:while connecting to tcp://127.0.0.1:1"), std::string::npos)
      << warnings[0].message;
  (void)deadPort;
}

TEST(TunnelRelay, AClientLeavingBeforeTheRemoteOpensLeavesNothing) {
  Common::SmartPtr<HeldTransport> held;
  Common::SmartPtr<net::IChannelFactory> factory = factoryWith(held);
  Server server(echo);
  Running run(1048576, factory.get());
  const int c = connectTo(run.tunnel("held://127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(held->waitForWaiters(1));
  ::close(c);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));
  held->letOpen();
  EXPECT_TRUE(kyrtest::eventually([&] { return server.accepted() == 1; }));
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }, 300));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run.store()->tunnelCount(), 0u);
}

// Forwards every handler call to the end point, and tells when its channel has ended.
class Watching : public net::IChannelHandler {
public:
  explicit Watching(net::IChannelHandler* target) : target_(target) {}
  bool wantsToWrite() override { return target_->wantsToWrite(); }
  bool wantsToRead() override { return target_->wantsToRead(); }
  void onRead(net::IReadDataStream* s) override { target_->onRead(s); }
  void onWrite(net::IWriteDataStream* s) override { target_->onWrite(s); }
  void onClose() override {
    target_->onClose();
    ended = true;
  }
  void onError() override {
    target_->onError();
    ended = true;
  }
  std::atomic<bool> ended{false};

private:
  Common::SmartPtr<net::IChannelHandler> target_;
};

// "ending": a tcp channel whose open returns only after the remote has ended it and the end point heard
// of it, so the end comes before the relay stores and links the remote side.
class EndingTransport : public net::ITransportProtocol {
public:
  explicit EndingTransport(net::IChannelFactory* factory) : factory_(factory) {}
  const char* getScheme() override { return "ending"; }
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                              const char* options) override {
    Common::SmartPtr<Watching> watching(new Watching(handler));
    const std::string target = "tcp" + std::string(uri).substr(6);
    Common::SmartPtr<net::IChannel> channel =
        factory_->getTransportProtocol("tcp")->openChannel(reactor, target.c_str(), watching.get(), options);
    kyrtest::eventually([&] { return watching->ended.load(); });
    return channel;
  }
  net::IChannelServer* startChannelServer(net::IReactor*, const char*, net::IChannelAcceptor*, const char*) override {
    throw std::runtime_error("no server");
  }

private:
  net::IChannelFactory* factory_;
};

TEST(TunnelRelay, ARemoteEndingBeforeTheLinkLeavesNothingAndEndsTheClient) {
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  factory->registerTransportProtocol(new EndingTransport(factory.get()));
  Server closing([](int) {});
  Running run(1048576, factory.get());
  const int c = connectTo(run.tunnel("ending://127.0.0.1:" + std::to_string(closing.port())));
  int how = -1;
  recvToEnd(c, &how);
  EXPECT_NE(how, EAGAIN) << "the client was not closed";
  ::close(c);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));
  const auto start = std::chrono::steady_clock::now();
  run.store()->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// "unwatched+ws": the "ws" transport of `factory`, whose channels the relay takes before the reactor watches
// them; `beforeWatch` runs on the creator thread once the pair is linked and its first bytes sent.
class UnwatchedTransport : public net::ITransportProtocol, public websocket::OpensUnwatched {
public:
  UnwatchedTransport(net::IChannelFactory* factory, std::function<void()> beforeWatch)
      : inner_(dynamic_cast<websocket::OpensUnwatched*>(factory->getTransportProtocol("ws"))),
        beforeWatch_(std::move(beforeWatch)) {}
  const char* getScheme() override { return "unwatched+ws"; }
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                              const char* options) override {
    return websocket::openWatched(*this, reactor, uri, handler, options);
  }
  Common::SmartPtr<net::IChannel> openUnwatched(const char* uri, net::IChannelHandler* handler,
                                                const char* options) override {
    return inner_->openUnwatched(std::string(uri).substr(10).c_str(), handler, options);
  }
  void watch(net::IReactor* reactor, net::IChannel* channel) override {
    beforeWatch_();
    inner_->watch(reactor, channel);
  }
  net::IChannelServer* startChannelServer(net::IReactor*, const char*, net::IChannelAcceptor*, const char*) override {
    throw std::runtime_error("no server");
  }

private:
  websocket::OpensUnwatched* inner_;
  std::function<void()> beforeWatch_;
};

std::string unwatchedEcho(const wstest::PythonPeer& peer) {
  return "unwatched+ws://localhost:" + std::to_string(peer.libPort()) + "/echo";
}

// The client resets its connection once the pair is linked and before the remote is registered: its end
// closes the pair, the remote's channel while no reactor holds it. The registration that follows must not
// leave that channel listed with the reactor (with its socket closed, nothing would ever drop it).
TEST(TunnelRelay, APairClosedBeforeTheRemoteIsRegisteredLeavesNothingWithTheReactor) {
  wstest::PythonPeer peer;
  std::atomic<int> client{-1};
  Running* running = nullptr;
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  factory->registerTransportProtocol(new UnwatchedTransport(factory.get(), [&] {
    const ::linger reset{1, 0};
    setsockopt(client.load(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(client.exchange(-1));
    kyrtest::eventually([&] { return running->store()->tunnelCount() == 0; });
  }));
  Running run(1048576, factory.get());
  running = &run;
  // The store's own reactor relays, so its subscribers are the listener and the pairs' channels.
  run.store()->setRelayReactorLimit(1);
  const int port = run.tunnel(unwatchedEcho(peer), "EnableProxy=false");
  socketio::SelectReactor* reactor = socketio::SelectReactor::fromReactor(run.reactor());
  const size_t listener = reactor->subscriberCount();
  client = connectTo(port);
  EXPECT_TRUE(kyrtest::eventually([&] { return client.load() < 0; }));
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));
  EXPECT_TRUE(kyrtest::eventually([&] { return reactor->subscriberCount() == listener; }))
      << reactor->subscriberCount() - listener << " channel(s) left with the reactor";
}

// A registration that fails once the first bytes are out ends the client's connection as a failed open does.
TEST(TunnelRelay, AFailedRegistrationOfTheRemoteEndsTheClient) {
  wstest::PythonPeer peer;
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  factory->registerTransportProtocol(
      new UnwatchedTransport(factory.get(), [] { throw net::InternalException("too many open sockets", false); }));
  kyrtest::LogCapture log;
  Running run(1048576, factory.get());
  const int c = connectTo(run.tunnel(unwatchedEcho(peer), "EnableProxy=false"));
  ASSERT_TRUE(sendAll(c, "first"));
  int how = -1;
  EXPECT_EQ(recvToEnd(c, &how), "");
  EXPECT_NE(how, EAGAIN) << "the client was not closed";
  ::close(c);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));
  EXPECT_EQ(log.count("netrel.net.TunnelCreatorThread", "WARN"), 1u);
}

size_t countContaining(const kyrtest::LogCapture& log, const std::string& text, const std::string& level = "TRACE") {
  size_t n = 0;
  for (const auto& e : log.events("netrel.net.TunnelEndPoint", level))
    if (e.message.find(text) != std::string::npos) ++n;
  return n;
}

// "copying": tcp channels whose write stream is one of their own rather than the socket's, so that the
// relay finds no plain socket behind them and keeps its ring.
class CopyingChannel : public net::IChannel, public net::IWriteDataStream {
public:
  explicit CopyingChannel(net::IChannel* inner) : inner_(inner) {}
  const char* getLocalURI() override { return inner_->getLocalURI(); }
  const char* getRemoteURI() override { return inner_->getRemoteURI(); }
  const char* getDescription() override { return inner_->getDescription(); }
  void close() override { inner_->close(); }
  net::IWriteDataStream* getWriteDataStream() override { return this; }
  bool shutdownOutput() override { return inner_->shutdownOutput(); }
  net::IChannelHandler* getChannelHandler() override { return inner_->getChannelHandler(); }
  void setChannelHandler(net::IChannelHandler* handler) override { inner_->setChannelHandler(handler); }
  int send(int size, const void* data) override { return inner_->getWriteDataStream()->send(size, data); }

private:
  Common::SmartPtr<net::IChannel> inner_;
};

class CopyingTransport : public net::ITransportProtocol {
public:
  explicit CopyingTransport(net::IChannelFactory* factory) : factory_(factory) {}
  const char* getScheme() override { return "copying"; }
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                              const char* options) override {
    const std::string target = "tcp" + std::string(uri).substr(7);
    return new CopyingChannel(
        factory_->getTransportProtocol("tcp")->openChannel(reactor, target.c_str(), handler, options).get());
  }
  net::IChannelServer* startChannelServer(net::IReactor*, const char*, net::IChannelAcceptor*, const char*) override {
    throw std::runtime_error("no server");
  }

private:
  net::IChannelFactory* factory_;
};

// While a relay buffer is full the accepted side is not offered input at all: no read spins, and the
// flow resumes, intact, once the remote reads. Towards a plain socket the buffer is the pipe (the ring
// fills and empties into the remote's socket first), otherwise the ring.
struct FullBufferCase {
  const char* scheme;
  bool piped;
};

class FullRelayBuffer : public ::testing::TestWithParam<FullBufferCase> {};

TEST_P(FullRelayBuffer, StopsReading) {
  std::atomic<bool> go{false};
  const std::string data = pattern(4u << 20, 9);
  std::string received;
  std::atomic<bool> finished{false};
  Server slow([&](int fd) {
    kyrtest::eventually([&] { return go.load(); }, 10000);
    received = recvExactly(fd, data.size());
    finished = true;
  });
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  factory->registerTransportProtocol(new CopyingTransport(factory.get()));
  kyrtest::LogCapture pipes;
  Running run(65536, factory.get());
  const int c = connectTo(run.tunnel(std::string(GetParam().scheme) + "://127.0.0.1:" + std::to_string(slow.port())));
  std::thread writer([&] { sendAll(c, data); });
  // Everything that fits into the sockets and the buffer has moved by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    kyrtest::LogCapture log;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countContaining(log, "onRead["), 0u);
  }
  // What held the bytes while the remote stalled.
  EXPECT_EQ(countContaining(pipes, "relaying through a pipe", "DEBUG"), GetParam().piped ? 1u : 0u);
  go = true;
  writer.join();
  ASSERT_TRUE(kyrtest::eventually([&] { return finished.load(); }, 10000));
  ::close(c);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

INSTANTIATE_TEST_SUITE_P(Buffers, FullRelayBuffer,
                         ::testing::Values(FullBufferCase{"tcp", true}, FullBufferCase{"copying", false}),
                         [](const ::testing::TestParamInfo<FullBufferCase>& i) {
                           return i.param.piped ? "Pipe" : "Ring";
                         });

TEST(TunnelRelay, ARelayBufferOfZeroRelaysNothing) {
  kyrtest::LogCapture log;
  std::atomic<size_t> got{0};
  Server server([&](int fd) {
    sendAll(fd, "hello");
    got = recvToEnd(fd).size();
  });
  Running run(0);
  const int c = connectTo(run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port())), 500);
  ASSERT_TRUE(sendAll(c, "abc"));
  EXPECT_EQ(recvToEnd(c), "");
  EXPECT_EQ(countContaining(log, "onRead["), 0u);
  ::close(c);
  run.store()->shutdown();
  EXPECT_EQ(got.load(), 0u);
}

// One remote whose open hangs holds up one opener, not the connections of other tunnels.
TEST(TunnelRelay, ASlowRemoteDoesNotStallOtherTunnels) {
  Common::SmartPtr<HeldTransport> held;
  Common::SmartPtr<net::IChannelFactory> factory = factoryWith(held);
  Server server(echo);
  Running run(1048576, factory.get());
  const int stuck = connectTo(run.tunnel("held://127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(held->waitForWaiters(1));
  const int c = connectTo(run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port())), 3000);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sendAll(c, "quick"));
  EXPECT_EQ(recvExactly(c, 5), "quick");
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(tookMs.count(), 2000);
  held->letOpen();
  ASSERT_TRUE(sendAll(stuck, "late"));
  EXPECT_EQ(recvExactly(stuck, 4), "late");
  ::close(c);
  ::close(stuck);
}

// More connections to a dead remote than a tunnel has openers stall no other tunnel: a bystander's bytes
// come back at once, and every client of the dead remote is ended once the connect time-out has passed
// for it (the last ones after waiting for an opener of their own tunnel).
TEST(TunnelRelay, ConnectionsToADeadRemoteStallNoOtherTunnel) {
  constexpr auto kConnectLimit = std::chrono::milliseconds(2000);
  BlackHole hole;
  Server server(echo);
  Common::SmartPtr<net::IChannelFactory> factory = factoryWithConnectLimit(kConnectLimit);
  Running run(1048576, factory.get());
  const int deadPort = run.tunnel("tcp://127.0.0.1:" + std::to_string(hole.port()));
  const auto attack = std::chrono::steady_clock::now();
  std::vector<int> stuck;
  for (size_t i = 0; i < net::TunnelCreatorThread::kMaxOpeners + 2; ++i) stuck.push_back(connectTo(deadPort, 10000));
  ASSERT_TRUE(kyrtest::eventually(
      [&] { return run.store()->getTunnelCreatorThread()->threadCount() >= net::TunnelCreatorThread::kMaxOpeners; },
      5000));

  // Served while every opener of the dead remote's tunnel still waits for its connect.
  const int c = connectTo(run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port())), 3000);
  ASSERT_TRUE(sendAll(c, "quick"));
  EXPECT_EQ(recvExactly(c, 5), "quick");
  EXPECT_LT(std::chrono::steady_clock::now() - attack, kConnectLimit / 2);
  ::close(c);

  for (int fd : stuck) {
    int how = -1;
    EXPECT_EQ(recvToEnd(fd, &how), "");
    EXPECT_NE(how, EAGAIN) << "a client of the dead remote was not ended";
    ::close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - attack, 3 * kConnectLimit + std::chrono::seconds(2));
}

// ws and wss remotes (python3-websockets) relay both ways; the ticket in the remote URI's query shows in
// no log line and no description.
struct WsCase {
  const char* scheme;
  const char* certificate;
};

void PrintTo(const WsCase& c, std::ostream* out) { *out << c.scheme; }

class TunnelToWebSocket : public ::testing::TestWithParam<WsCase> {};

TEST_P(TunnelToWebSocket, RelaysBothWaysAndMasksTheTicket) {
  kyrtest::LogCapture log;
  wstest::PythonPeer peer(GetParam().certificate);
  Running run;
  // A WebSocket remote cannot hear that the client ended: the pair waits out the idle limit.
  run.store()->setHalfCloseIdleLimit(std::chrono::milliseconds(500));
  const std::string remote = std::string(GetParam().scheme) + "://localhost:" + std::to_string(peer.libPort()) +
                             "/echo?ticket=SECRET-TICKET-42";
  const std::string options = "EnableProxy=false;LoadCryptoCertStore=false;CAFile=" + tlstest::Pki::get().file("ca.pem");
  const int port = run.tunnel(remote, options.c_str());
  const int c = connectTo(port);
  const std::string data = pattern(1u << 20, 11);
  std::thread writer([&] { sendAll(c, data); });
  const std::string back = recvExactly(c, data.size());
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  ::close(c);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));

  // A remote that refuses: the failure's texts carry the URI, masked as well.
  const std::string refused = std::string(GetParam().scheme) + "://localhost:" + std::to_string(peer.libPort()) +
                              "/forbidden?ticket=SECRET-TICKET-42";
  const int d = connectTo(run.tunnel(refused, options.c_str()));
  int how = -1;
  EXPECT_EQ(recvToEnd(d, &how), "");
  EXPECT_NE(how, EAGAIN) << "the client was not closed";
  ::close(d);
  EXPECT_EQ(log.count("netrel.net.TunnelCreatorThread", "WARN"), 1u);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));
  EXPECT_FALSE(log.contains("SECRET-TICKET-42"));
  bool maskedDescription = false;
  for (const auto& e : log.events("netrel.net.TunnelEndPoint"))
    if (e.message.find("{TunnelEndPoint, ") != std::string::npos && e.message.find("/echo?****}") != std::string::npos)
      maskedDescription = true;
  EXPECT_TRUE(maskedDescription);
}

INSTANTIATE_TEST_SUITE_P(Schemes, TunnelToWebSocket,
                         ::testing::Values(WsCase{"ws", ""}, WsCase{"wss", "server"}),
                         [](const ::testing::TestParamInfo<WsCase>& i) { return std::string(i.param.scheme); });

// A client that sends, ends its sending side and then waits for the answer gets all of it. A tcp remote
// hears the half-close (the echo server ends after its last byte) and its end ends the pair, long before
// the idle limit; a ws or wss remote cannot hear it, so the pair ends once nothing has moved towards the
// client for the store's (short) idle limit. Between two plain sockets the stream moves through pipes.
struct HalfCloseCase {
  const char* scheme;
  const char* certificate;
  std::chrono::milliseconds idleLimit;
  bool piped;
};

void PrintTo(const HalfCloseCase& c, std::ostream* out) { *out << c.scheme; }

class TunnelHalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

TEST_P(TunnelHalfClose, AClientThatEndsItsSendingSideGetsTheWholeAnswer) {
  const HalfCloseCase& param = GetParam();
  std::unique_ptr<Server> server;
  std::unique_ptr<wstest::PythonPeer> peer;
  std::string remote;
  std::string options;
  if (std::string(param.scheme) == "tcp") {
    server.reset(new Server(echo));
    remote = "tcp://127.0.0.1:" + std::to_string(server->port());
  } else {
    peer.reset(new wstest::PythonPeer(param.certificate));
    remote = std::string(param.scheme) + "://localhost:" + std::to_string(peer->libPort()) + "/echo";
    options = "EnableProxy=false;LoadCryptoCertStore=false;CAFile=" + tlstest::Pki::get().file("ca.pem");
  }
  Running run;
  run.store()->setHalfCloseIdleLimit(param.idleLimit);
  kyrtest::LogCapture log;
  const int c = connectTo(run.tunnel(remote, options.c_str()), 10000);
  ASSERT_GE(c, 0);
  const std::string data = pattern((16u << 20) / kVolumeDivisor, 21);
  std::string back;
  int how = -1;
  std::thread reader([&] { back = recvToEnd(c, &how); });
  EXPECT_TRUE(sendAll(c, data));
  ::shutdown(c, SHUT_WR);
  reader.join();
  ::close(c);
  EXPECT_EQ(how, 0) << "the answer did not end";
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }, 5000));
  // Both ways (the request and its echo).
  EXPECT_EQ(countContaining(log, "relaying through a pipe", "DEBUG"), param.piped ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, TunnelHalfClose,
                         ::testing::Values(HalfCloseCase{"tcp", "", std::chrono::seconds(60), true},
                                           HalfCloseCase{"ws", "", std::chrono::milliseconds(500), false},
                                           HalfCloseCase{"wss", "server", std::chrono::milliseconds(500), false}),
                         [](const ::testing::TestParamInfo<HalfCloseCase>& i) { return std::string(i.param.scheme); });

// A peer that resets the connection in the middle of a bulk stream (the stream moving through pipes by
// then) ends that pair and nothing else: the other end's transfer fails or ends within its bounds, the pair
// leaves the store, and the process lives on with SIGPIPE at its default (a splice into a socket that has
// gone raises it; the relay ignores it beforehand).
enum class Resetting { Remote, Client };

class TunnelReset : public ::testing::TestWithParam<Resetting> {};

void resetOnClose(int fd) {
  const ::linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

// Sends `stretch`, then repeats its first 64 KiB up to 64 MiB in all (far beyond what the sockets and the
// relay hold); false once a send fails.
bool sendStretchThenMore(int fd, const std::string& stretch) {
  if (!sendAll(fd, stretch)) return false;
  const std::string more = stretch.substr(0, 65536);
  for (size_t sent = stretch.size(); sent < (64u << 20); sent += more.size())
    if (!sendAll(fd, more)) return false;
  return true;
}

TEST_P(TunnelReset, EndsThatPairOnly) {
  struct sigaction before {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &byDefault, &before);
  const bool remoteResets = GetParam() == Resetting::Remote;
  // Long enough for the pipe to be in use by the reset in the instrumented builds as well.
  const size_t firstStretch = 4u << 20;
  const std::string stretch = pattern(firstStretch, 17);
  // The remote's sends: -1 while they go on, then 1 when one failed, 0 when all went out.
  std::atomic<int> remoteSendFailed{-1};
  kyrtest::LogCapture log;
  // The relay takes to the pipe once the ring has filled and its partner has emptied it again. A reader
  // that keeps up with the sender leaves the ring never full, so the receiving end first reads nothing for
  // a while (the sender's bytes fill every buffer on the way, the ring among them), then reads, and resets
  // only once the pipe is in use.
  const auto fillTheRing = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  const auto pipeInUse = [&] {
    return kyrtest::eventually([&] { return countContaining(log, "relaying through a pipe", "DEBUG") >= 1; }, 10000);
  };
  Server server([&](int fd) {
    if (remoteResets) {
      fillTheRing();
      recvExactly(fd, firstStretch);
      pipeInUse();
      resetOnClose(fd);
    } else {
      remoteSendFailed = sendStretchThenMore(fd, stretch) ? 0 : 1;
    }
  });
  Server bystanderRemote(echo);
  Running run;
  const int c = connectTo(run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port())));
  const int bystander = connectTo(run.tunnel("tcp://127.0.0.1:" + std::to_string(bystanderRemote.port())));
  ASSERT_GE(c, 0);
  ASSERT_GE(bystander, 0);
  ASSERT_TRUE(sendAll(bystander, "before"));
  EXPECT_EQ(recvExactly(bystander, 6), "before");
  if (remoteResets) {
    EXPECT_FALSE(sendStretchThenMore(c, stretch)) << "the client could send everything to a remote that had gone";
  } else {
    fillTheRing();
    EXPECT_TRUE(recvExactly(c, firstStretch) == stretch);
    EXPECT_TRUE(pipeInUse());
    resetOnClose(c);
  }
  ::close(c);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 2; }, 10000));
  EXPECT_EQ(countContaining(log, "relaying through a pipe", "DEBUG"), 1u);
  ASSERT_TRUE(sendAll(bystander, "after"));
  EXPECT_EQ(recvExactly(bystander, 5), "after");
  ::close(bystander);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }, 10000));
  run.store()->shutdown();
  if (!remoteResets) {
    EXPECT_TRUE(kyrtest::eventually([&] { return remoteSendFailed.load() >= 0; }, 15000));
    EXPECT_EQ(remoteSendFailed.load(), 1) << "the remote could send everything to a client that had gone";
  }
  ::sigaction(SIGPIPE, &before, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Peers, TunnelReset, ::testing::Values(Resetting::Remote, Resetting::Client),
                         [](const ::testing::TestParamInfo<Resetting>& i) {
                           return i.param == Resetting::Remote ? "Remote" : "Client";
                         });

// With descriptors scarce (the next free one in the upper half of the process's limit) a bulk stream stays
// in the ring rather than taking two more for a pipe, and arrives intact.
TEST(TunnelRelay, ScarceDescriptorsKeepTheRing) {
  ::rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  // Every descriptor below the half of a lowered limit taken, the upper half left for the sockets of this
  // test, the relay's among them.
  ::rlimit scarce = before;
  scarce.rlim_cur = static_cast<rlim_t>(probe) + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
  std::vector<Common::Descriptor> taken;
  while (taken.empty() || static_cast<rlim_t>(taken.back().get()) < scarce.rlim_cur / 2)
    taken.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  {
    Server server(echo);
    kyrtest::LogCapture log;
    Running run;
    const int c = connectTo(run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port())));
    ASSERT_GE(c, 0);
    const std::string data = pattern((4u << 20) / kVolumeDivisor, 29);
    std::string back;
    std::thread reader([&] { back = recvExactly(c, data.size()); });
    EXPECT_TRUE(sendAll(c, data));
    reader.join();
    ::close(c);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(countContaining(log, "relaying through a pipe", "DEBUG"), 0u);
    EXPECT_GE(countContaining(log, "descriptors scarce", "DEBUG"), 1u);
  }
  taken.clear();
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// 400 connections opened at once through one tunnel, each moving 1 MiB each way, driven by one polling
// thread. The listener's queue takes the whole burst: every connect completes without the kernel dropping
// its SYN (a dropped one is retried only after a second), and every stream arrives intact. A bystander
// that connects in the middle of the burst has its bytes back within the connect time-out, which the
// test makes short. (400 relayed pairs and the bystander's are 802 of the reactor's 1023 sockets.)
TEST(TunnelRelay, FourHundredConcurrentConnectionsStayIntact) {
  constexpr int kConnections = 400;
  constexpr size_t kBytes = (1u << 20) / kVolumeDivisor;
  // Short beside the 30 s default, yet room for the bystander's open to wait behind the burst's on a busy
  // machine (its tunnel opens oldest first, and every open joins the reactor between two of its cycles:
  // 1 to 3 s seen here).
  constexpr auto kConnectLimit = std::chrono::milliseconds(8000);
  Server server(echo);
  Common::SmartPtr<net::IChannelFactory> factory = factoryWithConnectLimit(kConnectLimit);
  Running run(65536, factory.get());
  // Spread over reactors whatever the machine: one reactor's read of a socket then races another's bytes
  // arriving on it.
  run.store()->setRelayReactorLimit(3);
  const int port = run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port()));
  // Each connection sends its own stretch of one shared pattern (offsets of a prime apart).
  const std::string shared = pattern(kBytes + kConnections * 4099, 5);
  struct Conn {
    int fd;
    const char* out;
    size_t sent;
    std::string in;
    bool connected;
  };
  std::vector<Conn> conns;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    conns.push_back(Conn{fd, shared.data() + i * 4099, 0, std::string(), false});
    conns.back().in.reserve(kBytes);
  }
  std::atomic<int64_t> bystanderMs{-1};
  std::thread bystander([&] {
    const auto start = std::chrono::steady_clock::now();
    // Its own waits outlast the bound, so that a late answer shows as late rather than as none.
    const int fd = connectTo(port, static_cast<int>(kConnectLimit.count()) * kyrtest::kTimeScale + 5000);
    if (fd < 0) return;
    if (sendAll(fd, "bystander") && recvExactly(fd, 9) == "bystander")
      bystanderMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count();
    ::close(fd);
  });
  // Every connect completes, and none needed a second SYN: a SYN that the listener's queue drops is sent
  // again only after a second, and the socket counts the retry.
  const auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t connected = 0;
  while (connected < conns.size() && std::chrono::steady_clock::now() < connectDeadline) {
    std::vector<pollfd> fds;
    for (const Conn& k : conns) fds.push_back(pollfd{k.fd, static_cast<short>(k.connected ? 0 : POLLOUT), 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < conns.size(); ++i)
      if (!conns[i].connected && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        conns[i].connected = true;
        ++connected;
      }
  }
  EXPECT_EQ(connected, conns.size());
  int retried = 0;
  for (const Conn& k : conns) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(k.fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_total_retrans > 0) ++retried;
  }
  EXPECT_EQ(retried, 0) << "connects were held back by the listener's queue";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t done = 0;
  std::vector<char> buffer(65536);
  while (done < conns.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (const Conn& k : conns) {
      short events = 0;
      if (k.in.size() < kBytes) events |= POLLIN;
      if (k.sent < kBytes) events |= POLLOUT;
      fds.push_back(pollfd{k.fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& k = conns[i];
      if ((fds[i].revents & POLLOUT) && k.sent < kBytes) {
        const ssize_t n = ::send(k.fd, k.out + k.sent, kBytes - k.sent, MSG_NOSIGNAL);
        if (n > 0) k.sent += static_cast<size_t>(n);
      }
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && k.in.size() < kBytes) {
        const ssize_t n = ::recv(k.fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          k.in.append(buffer.data(), static_cast<size_t>(n));
          if (k.in.size() == kBytes) ++done;
        } else if (n == 0) {
          ADD_FAILURE() << "connection " << i << " ended after " << k.in.size() << " bytes";
          k.in.resize(kBytes, '\0');
          ++done;
        }
      }
    }
  }
  bystander.join();
  RecordProperty("bystanderMs", static_cast<int>(bystanderMs.load()));
  EXPECT_GE(bystanderMs.load(), 0) << "the bystander got no answer";
  EXPECT_LT(bystanderMs.load(), kConnectLimit.count() * kyrtest::kTimeScale);
  EXPECT_EQ(done, conns.size()) << "not every connection finished in time";
  int intact = 0;
  for (Conn& k : conns) {
    if (k.in.size() == kBytes && std::memcmp(k.in.data(), k.out, kBytes) == 0) ++intact;
    ::close(k.fd);
  }
  EXPECT_EQ(intact, kConnections);
}

}  // namespace
