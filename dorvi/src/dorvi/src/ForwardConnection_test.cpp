/*
 * Tests a forwarding pair that joins two accepted channels, so that bytes from one client come out
 * at the other. The fixture opens a requester and a provider to the same loopback server; join
 * then puts a master and its slave in place of the handlers on the accepted side. The tests cover
 * relaying through small buffers, back-pressure when the receiver stops reading, and closing from
 * either end. Events arrive on network threads, so most expectations are polled with a time limit.
 */
#include "ForwardConnection.h"

#include <gtest/gtest.h>

#include <string>

#include "ConnectionTestSupport.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"

namespace {

using conntest::RecordingConnection;

// Counts removals; the counter is atomic because a close may be reported on another thread than
// the one reading it.
class TestRegistry : public DORVI::IConnectionRegistry {
public:
  void removeConnection(DORVI::BaseConnection*) override { ++removed; }
  std::atomic<int> removed{0};
};

// Keeps accepted connections in order of arrival. The mutex is needed because accept runs for the
// network side while the test polls count.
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
    // The server was bound to port 0, so the real port is taken from its URI.
    const std::string target = "tcp://127.0.0.1:" + uri.substr(uri.rfind(':') + 1);
    requester = new RecordingConnection(nullptr, false, "", "");
    requester->channel = rig.factory->openChannel(rig.reactor.get(), target.c_str(), requester.get(), nullptr);
    // Waiting here before the second client connects fixes the order: accepted[0] belongs to the
    // requester and accepted[1] to the provider, as join assumes.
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
    // From here on incoming bytes go to the pair and no longer to the recording connections that
    // accepted the channels.
    first->setChannelHandler(master.get());
    second->setChannelHandler(slave.get());
  }
  void TearDown() override {
    // Empty when the test never called join.
    if (master) master->close(false);
    requester->closeChannel();
    provider->closeChannel();
    server->close();
  }
  // Sends from `sent` on for at most `timeoutMs`; true when everything went out.
  static bool sendFor(RecordingConnection& from, const std::string& bytes, size_t& sent, int timeoutMs) {
    return conntest::eventually(
        [&] {
          // A send may take only part of the bytes, or none. sent belongs to the caller, so after
          // a time-out a second call continues where this one stopped.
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
  Common::SmartPtr<TestRegistry> registry{new TestRegistry()};
  Common::SmartPtr<DORVI::ForwardConnection> master;
  Common::SmartPtr<DORVI::ForwardConnection> slave;
};

TEST_F(ForwardConnectionTest, RelaysBothWaysThroughRingsSmallerThanTheData) {
  join(1000);
  std::string data(100000, '\0');
  // The pattern repeats every 256 bytes, which does not divide the ring size of 1000, so a block
  // that is repeated or lost at the ring's edge changes the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  send(*requester, data);
  EXPECT_TRUE(provider->await(data.size()) == data);
  send(*provider, "answer");
  EXPECT_EQ(requester->await(6), "answer");
}

TEST_F(ForwardConnectionTest, AFullBufferStopsReadingUntilThePartnerWrites) {
  join(1024);
  // The provider stops taking bytes, so the data backs up towards the requester.
  provider->paused = true;
  const std::string data(3 * 1024 * 1024, 'r');
  size_t sent = 0;
  // The sockets on the provider's side fill up first, then the master's ring; the rest waits with the
  // requester.
  EXPECT_FALSE(sendFor(*requester, data, sent, 1000));
  // Exactly full: the master may neither exceed its 1024 bytes nor stop short of them.
  ASSERT_TRUE(conntest::eventually([&] { return master->bufferedBytes() == 1024; }));
  EXPECT_LT(sent, data.size());
  provider->paused = false;
  // Continues from sent; the provider must end up with the full 3 MiB, so nothing was dropped
  // while the ring was full.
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
    // From the second case on, the fixture is rebuilt by hand. The accepted list must be emptied,
    // since SetUp waits for counts of 1 and 2 and join uses indexes 0 and 1; the new registry
    // starts again at 0.
    if (master) {
      TearDown();
      acceptor->accepted.clear();
      master.reset();
      registry = new TestRegistry();
      SetUp();
    }
    join(4096);
    RecordingConnection& closing = c.requesterCloses ? *requester : *provider;
    RecordingConnection& other = c.requesterCloses ? *provider : *requester;
    closing.closeChannel();
    ASSERT_TRUE(conntest::eventually([&] { return other.closed; }));
    // The pair counts as one entry: two connections close, but only one removal is reported.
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
  // Each side describes its own channel: the master the first, the slave the second.
  EXPECT_EQ(master->getDescription(), std::string("{ForwardConnection[Master], ") + first->getLocalURI() + " <-> " +
                                          first->getRemoteURI() + "}");
  EXPECT_EQ(slave->getDescription(), std::string("{ForwardConnection[Slave], ") + second->getLocalURI() + " <-> " +
                                         second->getRemoteURI() + "}");
  try {
    // A forwarding connection has no core to offer, so asking for one must throw.
    master->getCore();
    ADD_FAILURE() << "getCore answered";
  } catch (const DORVI::InternalException& e) {
    EXPECT_STREQ(e.what(), "unexpected getCore call on ForwardConnection");
  }
  slave->close(true);
  ASSERT_TRUE(conntest::eventually([&] { return requester->closed && provider->closed; }));
  EXPECT_EQ(registry->removed, 1);
  // A repeated close must not report a second removal.
  slave->close(true);
  EXPECT_EQ(registry->removed, 1);
}

}  // namespace
