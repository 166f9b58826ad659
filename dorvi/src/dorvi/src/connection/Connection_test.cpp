#include "Connection.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ActiveConnectionHandshake.h"
#include "CallTestSupport.h"
#include "DispatcherSink.h"
#include "ConnectionTestSupport.h"
#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/Config.h"
#include "common/SpinWait.h"

namespace {

using conntest::RecordingConnection;

std::atomic<int> releasedPackets{0};

// A packet of fixed bytes, written as far as the stream takes them.
class FakePacket : public DORVI::IPacket {
public:
  explicit FakePacket(std::string bytes) : bytes_(std::move(bytes)) {}
  DORVI::IConnection* getConnection() override { return nullptr; }
  DORVI::ICore* getCore() override { return nullptr; }
  DORVI::IPacketExtractor& getPacketExtractor() override { throw std::logic_error("no extractor"); }
  DORVI::IPacketInserter& getPacketInserter() override { throw std::logic_error("no inserter"); }
  bool commit(net::IWriteDataStream* stream) override {
    if (committedOn == std::thread::id()) committedOn = std::this_thread::get_id();
    const int sent = stream->send(static_cast<int>(bytes_.size() - position_), bytes_.data() + position_);
    if (sent > 0) position_ += static_cast<size_t>(sent);
    return position_ == bytes_.size();
  }
  bool carriesMethodIds() override { return true; }
  void release() override {
    ++releasedPackets;
    delete this;
  }
  std::thread::id committedOn;

private:
  std::string bytes_;
  size_t position_ = 0;
};

class TestSink : public DORVI::IPacketSink {
public:
  void dispatch(DORVI::IPacket* packet, Common::IRefCnt* hold) override {
    ++dispatched;
    {
      std::lock_guard<std::mutex> guard(mutex);
      threads.push_back(std::this_thread::get_id());
      if (keepHolds) holds.emplace_back(hold);
    }
    packet->release();
    if (onDispatch) onDispatch();
  }
  // Run on the reactor thread after each packet, as a sink's completed caller would run on its own.
  std::function<void()> onDispatch;
  void abandonPendingCalls(bool) override { ++abandoned; }
  Common::SmartPtr<DORVI::PacketFactory> getPacketFactory() override { return nullptr; }
  std::atomic<int> dispatched{0};
  std::atomic<int> abandoned{0};
  // The threads that dispatched, in order; with keepHolds the packets' bytes stay in dispatch.
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  bool keepHolds = false;
  std::vector<Common::SmartPtr<Common::IRefCnt>> holds;
};

class TestSinks : public DORVI::IPacketSinkFactory {
public:
  DORVI::IPacketSink* createSink(DORVI::Connection*, DORVI::IPacketProtocol*) override { return sink.get(); }
  Common::SmartPtr<TestSink> sink{new TestSink()};
};

class TestRegistry : public DORVI::IConnectionRegistry {
public:
  void removeConnection(DORVI::BaseConnection*) override { ++removed; }
  std::atomic<int> removed{0};
};

class PeerAcceptor : public net::IChannelAcceptor {
public:
  net::IChannelHandler* accept(net::IChannel* channel) override {
    std::lock_guard<std::mutex> guard(mutex);
    peer = new RecordingConnection(channel, true, "", "");
    return peer.get();
  }
  Common::SmartPtr<RecordingConnection> get() {
    std::lock_guard<std::mutex> guard(mutex);
    return peer;
  }
  std::mutex mutex;
  Common::SmartPtr<RecordingConnection> peer;
};

// A Connection over a real tcp channel to a recording peer on 127.0.0.1.
class ConnectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    server = rig.factory->startChannelServer(rig.reactor.get(), "tcp://127.0.0.1:0", acceptor.get(), nullptr);
    const std::string uri = server->getLocalURI();
    const std::string target = "tcp://127.0.0.1:" + uri.substr(uri.rfind(':') + 1);
    Common::SmartPtr<RecordingConnection> placeholder(new RecordingConnection(nullptr, false, "", ""));
    channel = rig.factory->openChannel(rig.reactor.get(), target.c_str(), placeholder.get(), nullptr);
    protocol = new BinaryEncoding::PacketProtocol(nullptr, 16384, "");
    ASSERT_TRUE(conntest::eventually([&] { return static_cast<bool>(acceptor->get()); }));
    peer = acceptor->get();
  }
  void TearDown() override {
    if (connection) connection->close(false);
    if (peer) peer->closeChannel();
    server->close();
  }
  void connect(const char* resource = nullptr, const DORVI::CoreLimits& limits = DORVI::CoreLimits()) {
    connection = new DORVI::Connection(nullptr, registry.get(), false, channel.get(), protocol.get(), sinks.get(),
                                       resource, limits);
    channel->setChannelHandler(connection.get());
  }
  void peerSends(const std::string& bytes) {
    ASSERT_EQ(peer->channel->getWriteDataStream()->send(static_cast<int>(bytes.size()), bytes.data()),
              static_cast<int>(bytes.size()));
  }

  conntest::NetRig rig;
  Common::SmartPtr<PeerAcceptor> acceptor{new PeerAcceptor()};
  Common::SmartPtr<net::IChannelServer> server;
  Common::SmartPtr<net::IChannel> channel;
  Common::SmartPtr<RecordingConnection> peer;
  Common::SmartPtr<DORVI::IPacketProtocol> protocol;
  Common::SmartPtr<TestSinks> sinks{new TestSinks()};
  Common::SmartPtr<TestRegistry> registry{new TestRegistry()};
  Common::SmartPtr<DORVI::Connection> connection;
};

const std::string kFrame13("\x0d\x00\x00\x00\x00\x01\xc0\xdd" "ABCDE", 13);
const std::string kFrame12("\x0c\x00\x00\x00\x00\x01\xc1\x0c" "\x01\x00\x00\x00", 12);

TEST_F(ConnectionTest, TextsNameTheSideTheEncodingAndBothEnds) {
  connect("/res");
  const std::string local = channel->getLocalURI();
  const std::string remote = channel->getRemoteURI();
  EXPECT_EQ(connection->getLocalURI(), local + "/res");
  EXPECT_EQ(connection->getRemoteURI(), remote + "/res");
  EXPECT_EQ(connection->getDescription(), "{Active, binary, " + local + "/res <-> " + remote + "/res}");
  Common::SmartPtr<DORVI::Connection> plain(
      new DORVI::Connection(nullptr, nullptr, true, channel.get(), protocol.get(), nullptr, nullptr));
  EXPECT_EQ(plain->getRemoteURI(), remote);
  EXPECT_EQ(plain->getDescription(), "{Passive, binary, " + local + " <-> " + remote + "}");
  // The receiver holds its connection until the connection ends.
  plain->close(false);
}

TEST_F(ConnectionTest, ReceivedBytesBecomePacketsForTheSink) {
  connect();
  peerSends(kFrame13 + kFrame12 + kFrame13.substr(0, 5));
  ASSERT_TRUE(conntest::eventually([&] { return sinks->sink->dispatched == 2; }));
  peerSends(kFrame13.substr(5));
  ASSERT_TRUE(conntest::eventually([&] { return sinks->sink->dispatched == 3; }));
  EXPECT_TRUE(connection->isConnected());
}

TEST_F(ConnectionTest, NoPacketBytesReachTheLog) {
  kyrtest::LogCapture log;  // every level is on in tests
  connect();
  connection->sendPacket(new FakePacket("OUTGOING-S3CR7"));
  peerSends(std::string("\x0d\x00\x00\x00\x00\x01\xc0\xdd" "S3CR7", 13));
  ASSERT_TRUE(conntest::eventually([&] { return sinks->sink->dispatched == 1; }));
  EXPECT_EQ(peer->await(14), "OUTGOING-S3CR7");
  connection->close(true);
  EXPECT_FALSE(log.events().empty());
  EXPECT_FALSE(log.contains("S3CR7"));
}

TEST_F(ConnectionTest, WritesOnTheCallersThreadWhenIdleAndKeepsTheOrderWhenQueued) {
  connect();
  auto* first = new FakePacket("hello");
  const int releasedBefore = releasedPackets;
  connection->sendPacket(first);
  EXPECT_EQ(releasedPackets, releasedBefore + 1);  // written whole at once, on this thread
  std::string big(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  connection->sendPacket(new FakePacket(big));
  connection->sendPacket(new FakePacket("TAIL"));
  const std::string expected = "hello" + big + "TAIL";
  EXPECT_TRUE(peer->await(expected.size(), 20000) == expected);
  ASSERT_TRUE(conntest::eventually([&] { return releasedPackets == releasedBefore + 3; }));
}

// The rest of a packet that the socket did not take at once leaves as soon as the socket takes more: the
// sender's reactor, which waits for a minute between looks, is woken to watch for writability.
TEST(ConnectionQueuedRest, LeavesWithoutWaitingForTheReactorsPollTimeOut) {
  conntest::NetRig peerRig;
  conntest::NetRig senderRig(60000);
  Common::SmartPtr<PeerAcceptor> acceptor(new PeerAcceptor());
  Common::SmartPtr<net::IChannelServer> server(
      peerRig.factory->startChannelServer(peerRig.reactor.get(), "tcp://127.0.0.1:0", acceptor.get(), nullptr));
  const std::string uri = server->getLocalURI();
  const std::string target = "tcp://127.0.0.1:" + uri.substr(uri.rfind(':') + 1);
  Common::SmartPtr<RecordingConnection> placeholder(new RecordingConnection(nullptr, false, "", ""));
  Common::SmartPtr<net::IChannel> channel(
      senderRig.factory->openChannel(senderRig.reactor.get(), target.c_str(), placeholder.get(), nullptr));
  ASSERT_TRUE(conntest::eventually([&] { return static_cast<bool>(acceptor->get()); }));
  Common::SmartPtr<RecordingConnection> peer = acceptor->get();
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(new BinaryEncoding::PacketProtocol(nullptr, 16384, ""));
  Common::SmartPtr<DORVI::Connection> connection(
      new DORVI::Connection(nullptr, nullptr, false, channel.get(), protocol.get(), nullptr, nullptr));
  channel->setChannelHandler(connection.get());
  // More than the loopback socket buffers hold: the first send leaves a rest behind.
  std::string big(16 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  connection->sendPacket(new FakePacket(big));
  EXPECT_GT(connection->queuedSendBytes(), 0u);
  EXPECT_TRUE(peer->await(big.size(), 10000) == big);
  connection->close(false);
  peer->closeChannel();
  server->close();
}

TEST_F(ConnectionTest, CloseDrainsForAtMostOneSecondThenDiscardsAndAbandons) {
  const struct {
    const char* name;
    bool wait;
    bool peerReads;
    bool discards;
    int minMs;
    int maxMs;
    size_t bigPacket;  // more than the sockets between the two ends hold
  } cases[] = {
      {"wait, peer reads", true, true, false, 0, 5000, 2 * 1024 * 1024},
      {"wait, peer stalls", true, false, true, 900, 3000, 8 * 1024 * 1024},
      {"no wait", false, true, true, 0, 900, 8 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    connection.reset();
    acceptor->peer.reset();
    SetUp();
    connect();
    kyrtest::LogCapture log;
    // The peer holds off until everything is queued, so the queue is known not to be empty at close.
    peer->paused = true;
    const int releasedBefore = releasedPackets;
    connection->sendPacket(new FakePacket(std::string(c.bigPacket, 'x')));
    connection->sendPacket(new FakePacket("one"));
    connection->sendPacket(new FakePacket("two"));
    ASSERT_TRUE(connection->wantsToWrite());
    peer->paused = !c.peerReads;
    const auto start = std::chrono::steady_clock::now();
    connection->close(c.wait);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    EXPECT_EQ(releasedPackets, releasedBefore + 3);
    EXPECT_EQ(log.contains("packets that are still left in queue"), c.discards);
    EXPECT_EQ(sinks->sink->abandoned, 1);
    EXPECT_EQ(registry->removed, 1);
    EXPECT_FALSE(connection->isConnected());
    connection->close(true);
    EXPECT_EQ(sinks->sink->abandoned, 1);
    EXPECT_EQ(registry->removed, 1);
    peer->paused = false;
    sinks = new TestSinks();
    registry = new TestRegistry();
  }
}

TEST_F(ConnectionTest, PeerCloseAbandonsWaitingCallsAtOnceAndLaterPacketsAreDropped) {
  connect();
  peer->closeChannel();
  ASSERT_TRUE(conntest::eventually([&] { return sinks->sink->abandoned == 1; }, 3000));
  EXPECT_EQ(registry->removed, 1);
  EXPECT_FALSE(connection->isConnected());
  EXPECT_EQ(connection->getCore(), nullptr);
  const int releasedBefore = releasedPackets;
  connection->sendPacket(new FakePacket("late"));
  EXPECT_EQ(releasedPackets, releasedBefore + 1);
}

TEST_F(ConnectionTest, MalformedBytesEndTheConnectionWithoutReachingTheReactor) {
  connect();
  kyrtest::LogCapture log;
  peerSends(std::string("\x0d\x00\x00\x00\x00\x01\x00\x00" "ABCDE", 13));
  ASSERT_TRUE(conntest::eventually([&] { return sinks->sink->abandoned == 1; }, 3000));
  EXPECT_EQ(registry->removed, 1);
  EXPECT_TRUE(log.contains("packet-header CRC invalid"));
  EXPECT_EQ(sinks->sink->dispatched, 0);
  // The channel is closed too, so its unread bytes cannot keep the reactor busy.
  EXPECT_TRUE(conntest::eventually([&] { return peer->closedNow(); }, 3000));
}

// A caller that the sink completes sends its next call at once, on its own thread: it must not wait until
// the reactor has finished reading.
TEST_F(ConnectionTest, AnotherThreadSendsWhileTheSinkHandlesAPacket) {
  connect();
  std::vector<std::thread> callers;
  std::atomic<int> sentInTime{0};
  sinks->sink->onDispatch = [&] {
    auto sent = std::make_shared<std::promise<void>>();
    std::future<void> done = sent->get_future();
    callers.emplace_back([this, sent] {
      connection->sendPacket(new FakePacket("NEXT"));
      sent->set_value();
    });
    if (done.wait_for(std::chrono::seconds(2)) == std::future_status::ready) ++sentInTime;
  };
  peerSends(kFrame13 + kFrame12);
  ASSERT_TRUE(conntest::eventually([&] { return sinks->sink->dispatched == 2; }, 6000));
  EXPECT_EQ(peer->await(8), "NEXTNEXT");
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(sentInTime, 2);
}

// A packet whose commit can be made to wait at a gate (to hold the connection's lock as a send in
// progress does) and to throw, as an encoding's commit may.
class GatedPacket : public DORVI::IPacket {
public:
  struct Gate {
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> opened{open.get_future().share()};
  };
  GatedPacket(std::string bytes, std::shared_ptr<Gate> gate, bool throws)
      : bytes_(std::move(bytes)), gate_(std::move(gate)), throws_(throws) {}
  DORVI::IConnection* getConnection() override { return nullptr; }
  DORVI::ICore* getCore() override { return nullptr; }
  DORVI::IPacketExtractor& getPacketExtractor() override { throw std::logic_error("no extractor"); }
  DORVI::IPacketInserter& getPacketInserter() override { throw std::logic_error("no inserter"); }
  bool commit(net::IWriteDataStream* stream) override {
    committedOn = std::this_thread::get_id();
    if (gate_) {
      gate_->entered.set_value();
      if (gate_->opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
      gate_.reset();
    }
    if (throws_) throw std::runtime_error("encoding failed");
    const int sent = stream->send(static_cast<int>(bytes_.size()), bytes_.data());
    return sent == static_cast<int>(bytes_.size());
  }
  bool carriesMethodIds() override { return true; }
  void release() override {
    ++releasedPackets;
    if (releasedOn) *releasedOn = std::this_thread::get_id();
    delete this;
  }
  std::thread::id committedOn;
  std::thread::id* releasedOn = nullptr;

private:
  std::string bytes_;
  std::shared_ptr<Gate> gate_;
  const bool throws_;
};

// A thread that sends while another thread's send is in progress hands its packet over and goes on at
// once; the sending thread writes it after its own, in the order handed over. Where one of the commits
// throws, the connection ends, every packet is released, and only the thread whose own packet failed sees
// the exception.
TEST_F(ConnectionTest, ASendBehindAnotherIsHandedToTheSendingThread) {
  const struct {
    const char* name;
    bool holderThrows;
    bool firstHandedThrows;
    const char* peerGets;
  } cases[] = {
      {"all written", false, false, "HOLDERfirstsecond"},
      {"a handed-over packet throws", false, true, "HOLDER"},
      {"the holder's own packet throws", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    connection.reset();
    acceptor->peer.reset();
    sinks = new TestSinks();
    registry = new TestRegistry();
    SetUp();
    connect();
    const int releasedBefore = releasedPackets;
    auto gate = std::make_shared<GatedPacket::Gate>();
    std::future<void> entered = gate->entered.get_future();
    std::thread::id holderThread;
    std::promise<bool> holderRaised;
    std::thread holder([&] {
      holderThread = std::this_thread::get_id();
      try {
        connection->sendPacket(new GatedPacket("HOLDER", gate, c.holderThrows));
        holderRaised.set_value(false);
      } catch (const std::runtime_error&) {
        holderRaised.set_value(true);
      }
    });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // With the holder inside its commit, these return without waiting for it.
    std::thread::id firstReleasedOn;
    auto* first = new GatedPacket("first", nullptr, c.firstHandedThrows);
    first->releasedOn = &firstReleasedOn;
    auto handOver = std::async(std::launch::async, [&] {
      connection->sendPacket(first);
      connection->sendPacket(new GatedPacket("second", nullptr, false));
    });
    EXPECT_EQ(handOver.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(releasedPackets, releasedBefore);
    gate->open.set_value();
    holder.join();
    handOver.get();
    EXPECT_EQ(holderRaised.get_future().get(), c.holderThrows);
    EXPECT_EQ(firstReleasedOn, holderThread);
    EXPECT_EQ(releasedPackets, releasedBefore + 3);
    const std::string expected = c.peerGets;
    if (!expected.empty()) {
      EXPECT_EQ(peer->await(expected.size()), expected);
    }
    const bool fails = c.holderThrows || c.firstHandedThrows;
    EXPECT_EQ(connection->isConnected(), !fails);
    EXPECT_EQ(sinks->sink->abandoned, fails ? 1 : 0);
    if (fails) {
      // Nothing after the failure reached the peer: it sees the end of the stream.
      EXPECT_TRUE(conntest::eventually([&] { return peer->closedNow(); }, 3000));
      EXPECT_EQ(peer->await(expected.size() + 1, 200), expected);
    }
  }
}

// A thread that keeps sending while another's send is held hands over a bounded number of packets and then
// waits its turn; the held thread, once free, comes back while the other still sends, and nothing is lost.
TEST_F(ConnectionTest, ASenderThatKeepsHandingOverDoesNotKeepTheSendingThread) {
  connect();
  auto gate = std::make_shared<GatedPacket::Gate>();
  std::future<void> entered = gate->entered.get_future();
  std::atomic<bool> holderBack{false};
  std::thread holder([&] {
    connection->sendPacket(new GatedPacket("H", gate, false));
    holderBack = true;
  });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread flood([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop && std::chrono::steady_clock::now() < until) {
      connection->sendPacket(new GatedPacket("f", nullptr, false));
      ++sent;
    }
  });
  // The hand-overs stop at their bound: the flooding thread then waits for the lock.
  size_t seen = 0;
  ASSERT_TRUE(conntest::eventually([&] {
    const size_t now = sent.load();
    const bool still = now > 0 && now == seen;
    seen = now;
    return still;
  }, 5000));
  EXPECT_LT(sent.load(), 1000u);
  const auto opened = std::chrono::steady_clock::now();
  gate->open.set_value();
  const bool back = conntest::eventually([&] { return holderBack.load(); }, 3000);
  const auto took = std::chrono::steady_clock::now() - opened;
  stop = true;
  flood.join();
  holder.join();
  EXPECT_TRUE(back);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(peer->await(1 + sent.load(), 10000), "H" + std::string(sent.load(), 'f'));
  EXPECT_TRUE(connection->isConnected());
}

// Eight threads sending at once, as eight callers answered in one read do: every packet arrives whole and
// each thread's packets in the order it sent them.
TEST_F(ConnectionTest, ConcurrentSendersKeepEachThreadsOrder) {
  connect();
  const int kThreads = 8;
  const int kPackets = 400;
  const int releasedBefore = releasedPackets;
  std::vector<std::thread> senders;
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPackets; ++i) total += ("<" + std::to_string(t) + ":" + std::to_string(i) + ">").size();
    senders.emplace_back([this, t] {
      for (int i = 0; i < kPackets; ++i)
        connection->sendPacket(new FakePacket("<" + std::to_string(t) + ":" + std::to_string(i) + ">"));
    });
  }
  for (std::thread& sender : senders) sender.join();
  const std::string got = peer->await(total, 20000);
  ASSERT_EQ(got.size(), total);
  std::vector<int> next(kThreads, 0);
  for (size_t at = 0; at < got.size();) {
    ASSERT_EQ(got[at], '<');
    const size_t colon = got.find(':', at);
    const size_t close = got.find('>', at);
    ASSERT_TRUE(colon != std::string::npos && close != std::string::npos && colon < close);
    const int t = std::stoi(got.substr(at + 1, colon - at - 1));
    const int i = std::stoi(got.substr(colon + 1, close - colon - 1));
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    at = close + 1;
  }
  EXPECT_TRUE(conntest::eventually([&] { return releasedPackets == releasedBefore + kThreads * kPackets; }));
}

// Packets read before the malformed bytes are the sink's; the connection ends after them.
TEST_F(ConnectionTest, PacketsBeforeMalformedBytesStillReachTheSink) {
  connect();
  peerSends(kFrame13 + kFrame12 + std::string("\x0d\x00\x00\x00\x00\x01\x00\x00" "ABCDE", 13));
  ASSERT_TRUE(conntest::eventually([&] { return sinks->sink->abandoned == 1; }, 3000));
  EXPECT_EQ(sinks->sink->dispatched, 2);
  EXPECT_FALSE(connection->isConnected());
}

// Waits as a lone caller does until `answered`; `firstLook` runs at the first look, once this thread holds
// the reading. A spin that ran out elsewhere in this process makes the next few waits skip the reading
// (each skip counts), so it waits again until it has looked.
bool waitReading(DORVI::Connection& connection, const std::function<void()>& firstLook,
                 const std::function<bool()>& answered) {
  bool looked = false;
  bool offered = true;
  for (int i = 0; offered && !looked && i <= Common::SpinWait::maxSkipsAfterMiss(); ++i) {
    offered = connection.readWhileWaiting(
        [&] {
          if (!looked) firstLook();
          looked = true;
          return answered();
        },
        std::chrono::seconds(3), std::chrono::microseconds(0));
  }
  return looked;
}

// A waiting caller reads the packets itself, hands them on in order, and stops at its answer; the bytes
// after it are the reactor's. The peer sends only once the caller holds the reading (its first look).
TEST_F(ConnectionTest, AWaitingCallerReadsUntilItsAnswerOnItsOwnThread) {
  connect();
  EXPECT_TRUE(waitReading(
      *connection, [&] { peerSends(kFrame13 + kFrame12); }, [&] { return sinks->sink->dispatched >= 2; }));
  ASSERT_EQ(sinks->sink->dispatched, 2);
  peerSends(kFrame13);
  ASSERT_TRUE(conntest::eventually([&] { return sinks->sink->dispatched == 3; }));
  std::lock_guard<std::mutex> guard(sinks->sink->mutex);
  ASSERT_EQ(sinks->sink->threads.size(), 3u);
  EXPECT_EQ(sinks->sink->threads[0], std::this_thread::get_id());
  EXPECT_EQ(sinks->sink->threads[1], std::this_thread::get_id());
  EXPECT_NE(sinks->sink->threads[2], std::this_thread::get_id());
}

// After its spin a waiting caller sleeps on the channel's input: its answer wakes it (and it reads the
// answer on its own thread), as do another thread's wakeReader and a close; none of them waits out the
// sleep. Input after the answer still reaches the sink, with nobody reading it on purpose.
class SleepingCallerTest : public ConnectionTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SleepingCallerTest, IsWokenInTime) {
  const std::string which = GetParam();
  connect();
  std::atomic<bool> woken{false};
  auto other = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (which == "answer") peerSends(kFrame13);
    if (which == "wakeReader") {
      woken = true;
      connection->wakeReader();
    }
    if (which == "close") connection->close(false);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection->readWhileWaiting([&] { return woken || sinks->sink->dispatched >= 1; },
                                           std::chrono::microseconds(0), std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  if (which == "answer") {
    {
      std::lock_guard<std::mutex> guard(sinks->sink->mutex);
      ASSERT_EQ(sinks->sink->threads.size(), 1u);
      EXPECT_EQ(sinks->sink->threads[0], std::this_thread::get_id());
    }
    peerSends(kFrame12);
    EXPECT_TRUE(conntest::eventually([&] { return sinks->sink->dispatched == 2; }, 3000));
  }
  EXPECT_EQ(connection->isConnected(), which != "close");
}

INSTANTIATE_TEST_SUITE_P(ByWhatEndsTheSleep, SleepingCallerTest, ::testing::Values("answer", "wakeReader", "close"));

// Malformed bytes read by the caller end the connection once the reading is given back (ending closes
// the channel, which waits for that): the wait returns, and the waiting calls are abandoned.
TEST_F(ConnectionTest, MalformedBytesReadByACallerEndTheConnection) {
  connect();
  kyrtest::LogCapture log;
  auto reading = std::async(std::launch::async, [&] {
    return waitReading(
        *connection, [&] { peerSends(std::string("\x0d\x00\x00\x00\x00\x01\x00\x00" "ABCDE", 13)); },
        [] { return false; });
  });
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(6)), std::future_status::ready);
  EXPECT_TRUE(reading.get());
  EXPECT_TRUE(log.contains("packet-header CRC invalid"));
  EXPECT_EQ(sinks->sink->abandoned, 1);
  EXPECT_FALSE(connection->isConnected());
  EXPECT_TRUE(conntest::eventually([&] { return peer->closedNow(); }, 3000));
  EXPECT_FALSE(connection->readWhileWaiting([] { return false; }, std::chrono::milliseconds(10), std::chrono::microseconds(0)));
}

// Past the bound on bytes in dispatch a caller reads nothing, as the reactor does not; once the bytes
// leave dispatch the reactor reads on.
TEST_F(ConnectionTest, ACallerReadsNothingPastTheDispatchBound) {
  DORVI::CoreLimits limits;
  limits.maxDispatchBytes = 1;
  sinks->sink->keepHolds = true;
  connect(nullptr, limits);
  peerSends(kFrame13);
  ASSERT_TRUE(conntest::eventually([&] { return sinks->sink->dispatched == 1; }));
  peerSends(kFrame12);
  int looks = 0;
  EXPECT_FALSE(connection->readWhileWaiting([&] { return ++looks > 0; }, std::chrono::milliseconds(100), std::chrono::microseconds(0)));
  EXPECT_EQ(looks, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sinks->sink->dispatched, 1);
  {
    std::lock_guard<std::mutex> guard(sinks->sink->mutex);
    sinks->sink->keepHolds = false;
    sinks->sink->holds.clear();
  }
  EXPECT_TRUE(conntest::eventually([&] { return sinks->sink->dispatched == 2; }));
}

// A channel whose every write fails, each failure logged as the tcp channel logs it.
class BrokenChannel : public net::IChannel, public net::IWriteDataStream {
public:
  const char* getLocalURI() override { return "tcp://127.0.0.1:1"; }
  const char* getRemoteURI() override { return "tcp://127.0.0.1:2"; }
  const char* getDescription() override { return "tcp://127.0.0.1:1 <-> tcp://127.0.0.1:2"; }
  void close() override { ++closes; }
  net::IWriteDataStream* getWriteDataStream() override { return this; }
  net::IChannelHandler* getChannelHandler() override { return nullptr; }
  void setChannelHandler(net::IChannelHandler*) override {}
  int send(int, const void*) override {
    ++sends;
    LOG4CXX_ERROR(log4cxx::Logger::getLogger("test.BrokenChannel"), "send: failed with error code '32'");
    return -1;
  }
  std::atomic<int> sends{0};
  std::atomic<int> closes{0};
};

// A broken socket stays writable: a connection that kept its packets after a failed write would be asked
// to write them on every reactor cycle, and every attempt would fail and be logged again.
TEST(ConnectionWriteFailure, EndsTheConnectionWithOneLineAndNoFurtherWrite) {
  kyrtest::LogCapture log;
  Common::SmartPtr<BrokenChannel> channel(new BrokenChannel());
  Common::SmartPtr<DORVI::IPacketProtocol> protocol(new BinaryEncoding::PacketProtocol(nullptr, 16384, ""));
  Common::SmartPtr<TestSinks> sinks(new TestSinks());
  Common::SmartPtr<TestRegistry> registry(new TestRegistry());
  Common::SmartPtr<DORVI::Connection> connection(
      new DORVI::Connection(nullptr, registry.get(), false, channel.get(), protocol.get(), sinks.get(), nullptr));
  const int releasedBefore = releasedPackets;
  for (int i = 0; i < 1000; ++i) connection->sendPacket(new FakePacket("answer"));
  // What the reactor does while the socket reports it writable.
  for (int cycle = 0; cycle < 1000 && connection->wantsToWrite(); ++cycle) connection->onWrite(channel.get());
  EXPECT_EQ(1, channel->sends);
  EXPECT_EQ(1u, log.count("test.BrokenChannel", "ERROR"));
  const auto warnings = log.events("DORVI.Core.Connection", "WARN");
  ASSERT_EQ(1u, std::count_if(warnings.begin(), warnings.end(), [](const kyrtest::LogEvent& e) {
              return e.message.find("write failed") != std::string::npos;
            }));
  EXPECT_TRUE(log.contains("ending the connection with 1 packets not sent"));
  EXPECT_EQ(releasedPackets, releasedBefore + 1000);
  EXPECT_FALSE(connection->isConnected());
  EXPECT_EQ(1, sinks->sink->abandoned);
  EXPECT_EQ(1, registry->removed);
  EXPECT_EQ(1, channel->closes);
  connection.reset();
  EXPECT_TRUE(log.contains("999 packets handed over after the failed write were not sent"));
}

// The handshake hands the channel to a real connection; a packet sent right behind the answer is kept.
class ConnectionMaker : public DORVI::IConnectionFactory {
public:
  DORVI::BaseConnection* createConnection(net::IChannel* channel, bool passive, const char*, const char* resource) override {
    made = new DORVI::Connection(nullptr, nullptr, passive, channel, protocol.get(), sinks.get(), resource);
    return made.get();
  }
  Common::SmartPtr<DORVI::IPacketProtocol> protocol{new BinaryEncoding::PacketProtocol(nullptr, 16384, "")};
  Common::SmartPtr<TestSinks> sinks{new TestSinks()};
  Common::SmartPtr<DORVI::Connection> made;
};

TEST(ConnectionAfterHandshake, ThePacketBehindTheAnswerIsDispatched) {
  const std::string answer = R"({"dorvi":"1.5","result":{"encoding":"binary"}})";
  conntest::PythonPeer peer({"server", conntest::toHex(answer + kFrame13 + kFrame12)});
  const int port = peer.port();
  ASSERT_NE(port, 0);
  conntest::NetRig rig;
  Common::SmartPtr<DORVI::Config> config(new DORVI::Config());
  Common::SmartPtr<DORVI::ActiveConnectionHandshake> handshake(new DORVI::ActiveConnectionHandshake(config.get()));
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  Common::SmartPtr<net::IChannel> channel(rig.factory->openChannel(rig.reactor.get(), uri.c_str(), handshake.get(), nullptr));
  Common::SmartPtr<ConnectionMaker> maker(new ConnectionMaker());
  const DORVI::ResourceResult result = handshake->negotiateConnection(channel.get(), maker.get(), "", {"binary"}, 0);
  EXPECT_EQ(result.status, 0);
  ASSERT_TRUE(maker->made);
  EXPECT_TRUE(conntest::eventually([&] { return maker->sinks->sink->dispatched == 2; }));
  maker->made->close(false);
}

// Calls through real connections on both ends of a tcp channel, each core with its own dispatcher.
class RemoteCallOverTcp : public ConnectionTest {
protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    Common::SmartPtr<DORVI::IPacketSinkFactory> callerSinks(
        new DORVI::DispatcherSinkFactory(caller.core.get(), caller.dispatcher.get()));
    Common::SmartPtr<DORVI::IPacketSinkFactory> calleeSinks(
        new DORVI::DispatcherSinkFactory(callee.core.get(), callee.dispatcher.get()));
    client = new DORVI::Connection(nullptr, nullptr, false, channel.get(), protocol.get(), callerSinks.get(), nullptr);
    channel->setChannelHandler(client.get());
    net::IChannel* accepted = peer->channel.get();
    server = new DORVI::Connection(nullptr, nullptr, true, accepted, protocol.get(), calleeSinks.get(), nullptr);
    accepted->setChannelHandler(server.get());
    peer->channel.reset();  // the server connection holds it now
    probe = new calltest::ProbeSkeleton();
    callee.registry->Register(probe.get(), callee.dispatcher->defaultPool(), "Connection_test.cpp", __LINE__);
    remote = new DORVI::RemoteObject(probe->objectId(), client.get());
  }
  void TearDown() override {
    callee.registry->Unregister(probe.get());
    client->close(false);
    server->close(false);
    ConnectionTest::TearDown();
  }

  calltest::Side caller;
  calltest::Side callee;
  Common::SmartPtr<DORVI::Connection> client;
  Common::SmartPtr<DORVI::Connection> server;
  Common::SmartPtr<calltest::ProbeSkeleton> probe;
  Common::SmartPtr<DORVI::IRemoteObject> remote;
};

TEST_F(RemoteCallOverTcp, ResultsAndUserExceptionsTravelBothWays) {
  calltest::IntHandler handler;
  calltest::callProbe(remote.get(), calltest::ProbeMethods::echo, 41, &handler);
  EXPECT_EQ(handler.value, 41);
  try {
    calltest::callProbe(remote.get(), calltest::ProbeMethods::fail, 5, &handler);
    ADD_FAILURE() << "no exception";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 5);
  }
}

TEST_F(RemoteCallOverTcp, ThePeersCloseEndsAWaitingCallAtOnce) {
  auto call = std::async(std::launch::async, [this] {
    calltest::IntHandler handler;
    calltest::callProbe(remote.get(), calltest::ProbeMethods::wait, 3000, &handler, 10000);
  });
  ASSERT_TRUE(probe->waitServed(1));
  const auto start = std::chrono::steady_clock::now();
  server->close(false);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_THROW(call.get(), DORVI::ConnectionLostException);
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(client->getPacketFactory(), nullptr);
  EXPECT_THROW(calltest::callProbe(remote.get(), calltest::ProbeMethods::echo, 1, nullptr), DORVI::ConnectionLostException);
}

// Several callers on one connection, served by a pool as large as their number.
class ManyCallersOverTcp : public RemoteCallOverTcp {
protected:
  static constexpr int kCallers = 8;
  void SetUp() override {
    RemoteCallOverTcp::SetUp();
    slow = new calltest::ProbeSkeleton();
    callee.registry->Register(slow.get(), callee.dispatcher->createPool("ManyCallers", kCallers), "Connection_test.cpp",
                              __LINE__);
    slowRemote = new DORVI::RemoteObject(slow->objectId(), client.get());
  }
  void TearDown() override {
    callee.registry->Unregister(slow.get());
    RemoteCallOverTcp::TearDown();
  }
  // Runs `body(i)` on kCallers threads at once; each result is the body's.
  template <class Body>
  std::vector<std::future<int>> onEveryCaller(Body body) {
    std::vector<std::future<int>> calls;
    for (int i = 0; i < kCallers; ++i) calls.push_back(std::async(std::launch::async, body, i));
    return calls;
  }
  Common::SmartPtr<calltest::ProbeSkeleton> slow;
  Common::SmartPtr<DORVI::IRemoteObject> slowRemote;
};

TEST_F(ManyCallersOverTcp, EveryCallerGetsItsOwnAnswerInWhateverOrderTheyCome) {
  struct Case {
    const char* name;
    int calls;  // per caller
    // The value a caller sends (and gets back) on its k-th call; a "wait" call's value is also its delay.
    int (*value)(int caller, int k);
    bool wait;
  };
  const Case cases[] = {
      {"answers in the reverse order of the calls", 1, [](int caller, int) { return (kCallers - caller) * 40; }, true},
      {"answers in the order of the calls, in a loop", 300, [](int caller, int k) { return caller * 1000 + k; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = onEveryCaller([&](int caller) {
      int wrong = 0;
      for (int k = 0; k < c.calls; ++k) {
        calltest::IntHandler handler;
        calltest::callProbe(slowRemote.get(), c.wait ? calltest::ProbeMethods::wait : calltest::ProbeMethods::echo,
                            c.value(caller, k), &handler, 10000);
        if (handler.value != c.value(caller, k)) ++wrong;
      }
      return wrong;
    });
    for (auto& call : calls) {
      ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(call.get(), 0);
    }
  }
  EXPECT_TRUE(client->isConnected());
}

// A close while several callers wait on one connection ends every call at once with what a lone caller
// gets: the loss of the connection when the peer closes, "abandoned" when this side closes.
class ACloseWhileSeveralWait : public ManyCallersOverTcp, public ::testing::WithParamInterface<bool> {};

TEST_P(ACloseWhileSeveralWait, EndsEveryCallAtOnce) {
  const bool peerCloses = GetParam();
  auto calls = onEveryCaller([&](int) {
    calltest::IntHandler handler;
    try {
      calltest::callProbe(slowRemote.get(), calltest::ProbeMethods::wait, 3000, &handler, 10000);
    } catch (const DORVI::ConnectionLostException&) {
      return 1;
    } catch (const DORVI::RemoteException& e) {
      return std::string(e.what()).find("abandoned") != std::string::npos ? 2 : 3;
    }
    return 0;
  });
  ASSERT_TRUE(slow->waitServed(kCallers));
  const auto start = std::chrono::steady_clock::now();
  if (peerCloses) {
    server->close(false);
  } else {
    client->close(false);
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(call.get(), peerCloses ? 1 : 2);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_FALSE(client->isConnected());
}

INSTANTIATE_TEST_SUITE_P(ManyCallersOverTcp, ACloseWhileSeveralWait, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThePeerCloses" : "ThisSideCloses";
                         });

// A caller that times out beside another (the first, alone at first, reads the connection itself) leaves
// the reading to the other: that one still gets its answer, and the connection goes on serving calls.
TEST_F(ManyCallersOverTcp, ACallerTimingOutBesideAnotherLeavesTheOthersAnswerToIt) {
  struct Side {
    int delayMs;
    int timeoutMs;
  };
  struct Case {
    const char* name;
    Side first;  // called first: it finds the reading free
    Side second;
  };
  const Case cases[] = {
      {"the first caller times out", {1500, 200}, {600, 10000}},
      {"the second caller times out", {600, 10000}, {1500, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = slow->served().size();
    // The time-out (-1) or the answer, and how long the call took.
    const auto call = [this](Side side) {
      calltest::IntHandler handler;
      const auto start = std::chrono::steady_clock::now();
      try {
        calltest::callProbe(slowRemote.get(), calltest::ProbeMethods::wait, side.delayMs, &handler, side.timeoutMs);
      } catch (const DORVI::TimeOutException&) {
        handler.value = -1;
      }
      const auto took = std::chrono::steady_clock::now() - start;
      return std::make_pair(handler.value, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    };
    auto first = std::async(std::launch::async, call, c.first);
    ASSERT_TRUE(slow->waitServed(before + 1));
    auto second = std::async(std::launch::async, call, c.second);
    for (auto* outcome : {&first, &second}) ASSERT_EQ(outcome->wait_for(std::chrono::seconds(5)), std::future_status::ready);
    for (const auto& [side, outcome] : {std::make_pair(c.first, first.get()), std::make_pair(c.second, second.get())}) {
      if (side.timeoutMs < side.delayMs) {
        EXPECT_EQ(outcome.first, -1);
        EXPECT_LT(outcome.second, side.timeoutMs + 500);
      } else {
        EXPECT_EQ(outcome.first, side.delayMs);
        EXPECT_LT(outcome.second, side.delayMs + 500);
      }
    }
    calltest::IntHandler handler;
    const auto start = std::chrono::steady_clock::now();
    calltest::callProbe(remote.get(), calltest::ProbeMethods::echo, 5, &handler, 10000);
    EXPECT_EQ(handler.value, 5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
}

}  // namespace
