#include "ForwardConnection.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "ConnectionTestSupport.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"

namespace {

using conntest::RecordingConnection;

class ForwardRegistry : public DORVI::IConnectionRegistry {
public:
  void removeConnection(DORVI::BaseConnection*) override { ++removed; }
  std::atomic<int> removed{0};
};

class Acceptor : public net::IChannelAcceptor {
public:
  net::IChannelHandler* accept(net::IChannel* channel) override {
    std::lock_guard<std::mutex> guard(mutex);
    accepted.push_back(new RecordingConnection(channel, true, "", ""));
    return accepted.back().get();
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return accepted.size();
  }
  std::mutex mutex;
  std::vector<Common::SmartPtr<RecordingConnection>> accepted;
};

// Two clients on 127.0.0.1 whose accepted channels are joined by a forwarding pair.
class ForwardConnectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    server = rig.factory->startChannelServer(rig.reactor.get(), "tcp://127.0.0.1:0", acceptor.get(), nullptr);
    const std::string uri = server->getLocalURI();
    const std::string target = "tcp://127.0.0.1:" + uri.substr(uri.rfind(':') + 1);
    requester = new RecordingConnection(nullptr, false, "", "");
    requester->channel = rig.factory->openChannel(rig.reactor.get(), target.c_str(), requester.get(), nullptr);
    ASSERT_TRUE(conntest::eventually([&] { return acceptor->count() == 1; }));
    provider = new RecordingConnection(nullptr, false, "", "");
    provider->channel = rig.factory->openChannel(rig.reactor.get(), target.c_str(), provider.get(), nullptr);
    ASSERT_TRUE(conntest::eventually([&] { return acceptor->count() == 2; }));
  }
  void join(int bufferSize) {
    Common::SmartPtr<DORVI::Config> config(new DORVI::Config());
    config->setForwardBufferSize(bufferSize);
    net::IChannel* first = acceptor->accepted[0]->channel.get();
    net::IChannel* second = acceptor->accepted[1]->channel.get();
    master = new DORVI::ForwardConnection(registry.get(), first, second, "unused", config.get());
    slave = master->getPartner();
    first->setChannelHandler(master.get());
    second->setChannelHandler(slave.get());
  }
  void TearDown() override {
    if (master) master->close(false);
    requester->closeChannel();
    provider->closeChannel();
    server->close();
  }
  // Sends from `sent` on for at most `timeoutMs`; true when everything went out.
  static bool sendFor(RecordingConnection& from, const std::string& bytes, size_t& sent, int timeoutMs) {
    return conntest::eventually(
        [&] {
          const int n = from.channel->getWriteDataStream()->send(static_cast<int>(bytes.size() - sent), bytes.data() + sent);
          if (n > 0) sent += static_cast<size_t>(n);
          return sent == bytes.size();
        },
        timeoutMs);
  }
  static void send(RecordingConnection& from, const std::string& bytes) {
    size_t sent = 0;
    ASSERT_TRUE(sendFor(from, bytes, sent, 10000));
  }

  conntest::NetRig rig;
  Common::SmartPtr<Acceptor> acceptor{new Acceptor()};
  Common::SmartPtr<net::IChannelServer> server;
  Common::SmartPtr<RecordingConnection> requester;
  Common::SmartPtr<RecordingConnection> provider;
  Common::SmartPtr<ForwardRegistry> registry{new ForwardRegistry()};
  Common::SmartPtr<DORVI::ForwardConnection> master;
  Common::SmartPtr<DORVI::ForwardConnection> slave;
};

TEST_F(ForwardConnectionTest, RelaysBothWaysThroughRingsSmallerThanTheData) {
  join(1000);
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  send(*requester, data);
  EXPECT_TRUE(provider->await(data.size()) == data);
  send(*provider, "answer");
  EXPECT_EQ(requester->await(6), "answer");
}

TEST_F(ForwardConnectionTest, AFullBufferStopsReadingUntilThePartnerWrites) {
  join(1024);
  provider->paused = true;
  const std::string data(3 * 1024 * 1024, 'r');
  size_t sent = 0;
  // The sockets on the provider's side fill up first, then the master's ring; the rest waits with the
  // requester.
  EXPECT_FALSE(sendFor(*requester, data, sent, 1000));
  ASSERT_TRUE(conntest::eventually([&] { return master->bufferedBytes() == 1024; }));
  EXPECT_LT(sent, data.size());
  provider->paused = false;
  ASSERT_TRUE(sendFor(*requester, data, sent, 10000));
  EXPECT_EQ(provider->await(3 * 1024 * 1024, 20000).size(), 3u * 1024 * 1024);
}

TEST_F(ForwardConnectionTest, EitherEndClosingClosesTheOtherAndLeavesTheRegistry) {
  const struct {
    const char* name;
    bool requesterCloses;
  } cases[] = {{"requester closes", true}, {"provider closes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (master) {
      TearDown();
      acceptor->accepted.clear();
      master.reset();
      registry = new ForwardRegistry();
      SetUp();
    }
    join(4096);
    RecordingConnection& closing = c.requesterCloses ? *requester : *provider;
    RecordingConnection& other = c.requesterCloses ? *provider : *requester;
    closing.closeChannel();
    ASSERT_TRUE(conntest::eventually([&] { return other.closedNow(); }));
    EXPECT_EQ(registry->removed, 1);
    EXPECT_FALSE(master->isConnected());
    EXPECT_FALSE(slave->isConnected());
    EXPECT_FALSE(master->getPartner());
  }
}

TEST_F(ForwardConnectionTest, CloseOfTheSlaveClosesBothAndDescriptionsNameTheSide) {
  join(4096);
  net::IChannel* first = acceptor->accepted[0]->channel.get();
  net::IChannel* second = acceptor->accepted[1]->channel.get();
  EXPECT_EQ(master->getDescription(), std::string("{ForwardConnection[Master], ") + first->getLocalURI() + " <-> " +
                                          first->getRemoteURI() + "}");
  EXPECT_EQ(slave->getDescription(), std::string("{ForwardConnection[Slave], ") + second->getLocalURI() + " <-> " +
                                         second->getRemoteURI() + "}");
  try {
    master->getCore();
    ADD_FAILURE() << "getCore answered";
  } catch (const DORVI::InternalException& e) {
    EXPECT_STREQ(e.what(), "unexpected getCore call on ForwardConnection");
  }
  slave->close(true);
  ASSERT_TRUE(conntest::eventually([&] { return requester->closedNow() && provider->closedNow(); }));
  EXPECT_EQ(registry->removed, 1);
  slave->close(true);
  EXPECT_EQ(registry->removed, 1);
}

// Accepts with recording connections and notes the CPU clock of the reactor thread it is called on.
class ClockingAcceptor : public Acceptor {
public:
  net::IChannelHandler* accept(net::IChannel* channel) override {
    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) reactorClock = clock;
    return Acceptor::accept(channel);
  }
  // Milliseconds of CPU the reactor thread has used so far.
  double reactorCpuMs() {
    timespec t{};
    clock_gettime(reactorClock.load(), &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
  }
  std::atomic<clockid_t> reactorClock{0};
};

// A blocking socket connected to `port` on 127.0.0.1, every call of it bounded by ten seconds.
int connectPlain(int port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

char patternAt(size_t i) { return static_cast<char>((i * 7 + i / 251) & 0xff); }

// A fast writer on the requester's side and a slow reader on the provider's, both plain sockets off the
// reactors, relayed through a small ring. The requester's channel sits on a reactor whose wait lasts ten
// seconds, so its reading can only resume through the pair's own wake-up, never through a time-out: on
// the same reactor as the provider's channel, or on a reactor of its own (the room then comes back on the
// other reactor's thread).
TEST(ForwardConnectionFlowTest, ASlowReaderGetsEveryByteInOrderWhileTheFullRingLeavesTheReactorIdle) {
  constexpr int kRing = 65536;
  constexpr size_t kTotal = 16u * 1024 * 1024;
  const struct {
    const char* name;
    bool sharedReactor;
  } cases[] = {{"one reactor", true}, {"a reactor for each side", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conntest::NetRig rig;  // its reactor waits 20 ms; it carries the provider's side in the second case
    Common::SmartPtr<net::IReactor> reactor(rig.loader.get()->createReactor(0, 0, 10000));
    reactor->startProcessing();
    Common::SmartPtr<ClockingAcceptor> requesterSide(new ClockingAcceptor());
    Common::SmartPtr<ClockingAcceptor> providerSide(c.sharedReactor ? requesterSide : new ClockingAcceptor());
    auto listen = [&](net::IReactor* on, ClockingAcceptor* acceptor, int& port) {
      Common::SmartPtr<net::IChannelServer> server(
          rig.factory->startChannelServer(on, "tcp://127.0.0.1:0", acceptor, nullptr));
      const std::string uri = server->getLocalURI();
      port = std::stoi(uri.substr(uri.rfind(':') + 1));
      return server;
    };
    int requesterPort = 0;
    int providerPort = 0;
    Common::SmartPtr<net::IChannelServer> requesterServer = listen(reactor.get(), requesterSide.get(), requesterPort);
    Common::SmartPtr<net::IChannelServer> providerServer =
        c.sharedReactor ? requesterServer : listen(rig.reactor.get(), providerSide.get(), providerPort);
    if (c.sharedReactor) providerPort = requesterPort;

    const int writer = connectPlain(requesterPort, 0);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(conntest::eventually([&] { return requesterSide->count() == 1; }));
    const int reader = connectPlain(providerPort, 32 * 1024);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(conntest::eventually([&] { return providerSide->count() == (c.sharedReactor ? 2u : 1u); }));

    Common::SmartPtr<ForwardRegistry> registry(new ForwardRegistry());
    Common::SmartPtr<DORVI::Config> config(new DORVI::Config());
    config->setForwardBufferSize(kRing);
    net::IChannel* first = requesterSide->accepted[0]->channel.get();
    net::IChannel* second = providerSide->accepted.back()->channel.get();
    Common::SmartPtr<DORVI::ForwardConnection> master(
        new DORVI::ForwardConnection(registry.get(), first, second, "unused", config.get()));
    first->setChannelHandler(master.get());
    second->setChannelHandler(master->getPartner().get());

    std::atomic<size_t> written{0};
    std::thread writing([&] {
      std::string chunk(65536, '\0');
      while (written < kTotal) {
        const size_t n = std::min(chunk.size(), kTotal - written);
        for (size_t i = 0; i < n; ++i) chunk[i] = patternAt(written + i);
        const ssize_t sent = ::send(writer, chunk.data(), n, MSG_NOSIGNAL);
        if (sent <= 0) return;
        written += static_cast<size_t>(sent);
      }
    });

    // Nothing read yet: the provider's socket buffers fill, then the master's ring, then the writer stalls.
    const bool full = conntest::eventually([&] { return master->bufferedBytes() == kRing; }, 10000);
    EXPECT_TRUE(full);
    const double cpuBefore = requesterSide->reactorCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpuUsed = requesterSide->reactorCpuMs() - cpuBefore;
    EXPECT_EQ(master->bufferedBytes(), kRing);
    EXPECT_LT(written.load(), kTotal);
    // A reactor offering the full ring's readable channel again and again would use about the whole second.
    EXPECT_LT(cpuUsed, 250.0) << "reactor thread CPU while the ring was full, ms";

    // Now a slow reader: small reads with a pause now and then; every pause lets the ring fill again.
    size_t received = 0;
    size_t firstWrong = kTotal;
    char buffer[16384];
    std::chrono::steady_clock::duration longestWait{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (full && received < kTotal && std::chrono::steady_clock::now() < deadline) {
      const auto asked = std::chrono::steady_clock::now();
      const ssize_t n = ::recv(reader, buffer, sizeof(buffer), 0);
      longestWait = std::max(longestWait, std::chrono::steady_clock::now() - asked);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && firstWrong == kTotal; ++i)
        if (buffer[i] != patternAt(received + static_cast<size_t>(i))) firstWrong = received + static_cast<size_t>(i);
      received += static_cast<size_t>(n);
      if ((received / sizeof(buffer)) % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A resumption that waited for the requester's reactor to time out would stall one read ten seconds.
    EXPECT_LT(longestWait, std::chrono::seconds(5));
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(firstWrong, kTotal) << "first byte out of order";
    ::shutdown(writer, SHUT_RDWR);
    writing.join();
    EXPECT_EQ(written.load(), kTotal);
    EXPECT_EQ(master->bufferedBytes(), 0);

    master->close(false);
    ::close(writer);
    ::close(reader);
    requesterServer->close();
    providerServer->close();
    reactor->stopProcessing();
  }
}

}  // namespace
