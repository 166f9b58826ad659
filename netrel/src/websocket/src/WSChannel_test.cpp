// The layered server channel driven by hand: a scripted underlying channel takes (or refuses) what the
// channel writes, and the test feeds it the client's bytes as the reactor thread would.

#include "WSChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WebSocketTestSupport.h"
#include "testing/WebSocketFrames.h"
#include "testing/LogCapture.h"

namespace {

// An accepted channel whose write side takes at most `budget` bytes in all (-1 for a failed channel).
class ScriptedChannel : public net::IChannel, public net::IWriteDataStream {
public:
  const char* getLocalURI() override { return "tcp://127.0.0.1:8080"; }
  const char* getRemoteURI() override { return "tcp://127.0.0.1:5555"; }
  const char* getDescription() override { return "tcp://127.0.0.1:8080 <-> tcp://127.0.0.1:5555"; }
  void close() override { ++closes; }
  net::IWriteDataStream* getWriteDataStream() override { return this; }
  net::IChannelHandler* getChannelHandler() override { return nullptr; }
  // Not held: the channel holds this one.
  void setChannelHandler(net::IChannelHandler*) override { ++handlerSets; }
  int send(int size, const void* data) override {
    if (failed) return -1;
    const int n = std::min(size, budget);
    budget -= n;
    written.append(static_cast<const char*>(data), static_cast<size_t>(n));
    return n;
  }

  std::string written;
  int budget = INT_MAX;
  bool failed = false;
  int closes = 0;
  int handlerSets = 0;
};

// The client's bytes, read once.
class Bytes : public net::IReadDataStream {
public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  int recv(int size, void* buffer) override {
    const size_t n = std::min(static_cast<size_t>(size), data_.size() - at_);
    std::memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }

private:
  std::string data_;
  size_t at_ = 0;
};

class Handler : public net::IChannelHandler {
public:
  bool wantsToWrite() override { return wantsWrite; }
  void onRead(net::IReadDataStream* stream) override {
    ++reads;
    // A channel that offers the same bytes in a loop would never end the test: after 100 offers the
    // handler reads, and the count shows the loop.
    if (readNothing && reads < 100) return;
    char buf[256];
    int n;
    while ((n = stream->recv(sizeof buf, buf)) > 0) data.append(buf, static_cast<size_t>(n));
  }
  void onWrite(net::IWriteDataStream*) override { ++writes; }
  void onClose() override { ++closes; }
  void onError() override { ++errors; }

  bool readNothing = false;
  bool wantsWrite = false;
  int reads = 0;
  int writes = 0;
  int closes = 0;
  int errors = 0;
  std::string data;
};

class WSChannelTest : public testing::Test {
protected:
  void SetUp() override {
    channel_ = new websocket::WSChannel(262144, 65536, false, 65536);
    handler_ = new Handler;
    underlying_ = new ScriptedChannel;
    channel_->accept(underlying_.get());
    channel_->setChannelHandler(handler_.get());
    feed(wsframes::openingRequest("/any/path?x=1"));
    ASSERT_EQ(underlying_->written.rfind("HTTP/1.1 101", 0), 0u) << underlying_->written;
    underlying_->written.clear();
  }
  void TearDown() override {
    // The peer's end releases the engine connection and the underlying channel.
    channel_->onClose();
  }
  void feed(const std::string& bytes) {
    Bytes stream(bytes);
    channel_->onRead(&stream);
  }
  // Payload sizes of the binary messages written so far.
  std::vector<size_t> sentMessages() {
    std::vector<size_t> sizes;
    for (const auto& f : wsframes::parseServerFrames(underlying_->written))
      if (f.opcode == 2) sizes.push_back(f.payload.size());
    return sizes;
  }

  Common::SmartPtr<websocket::WSChannel> channel_;
  Common::SmartPtr<Handler> handler_;
  Common::SmartPtr<ScriptedChannel> underlying_;
};

TEST_F(WSChannelTest, UrisNameTheWebSocketSchemeLocallyAndTheUnderlyingOneRemotely) {
  EXPECT_STREQ(channel_->getLocalURI(), "ws://127.0.0.1:8080");
  EXPECT_STREQ(channel_->getRemoteURI(), "tcp://127.0.0.1:5555");
  EXPECT_STREQ(channel_->getDescription(), "ws://127.0.0.1:8080 <-> tcp://127.0.0.1:5555");
}

TEST_F(WSChannelTest, MessagesAreReadAsOneStreamAndTextIsDropped) {
  feed(wsframes::clientFrame(2, "\xA1\xA2\xA3") + wsframes::clientFrame(1, "text") + wsframes::clientFrame(2, "\xB1\xB2\xB3"));
  EXPECT_EQ(handler_->data, "\xA1\xA2\xA3\xB1\xB2\xB3");
  EXPECT_EQ(handler_->reads, 1);

  // recv across message boundaries, with a handler that leaves the reading to the test.
  handler_->readNothing = true;
  feed(wsframes::clientFrame(2, "\xA1\xA2\xA3") + wsframes::clientFrame(2, "\xB1\xB2\xB3"));
  char buf[16];
  EXPECT_EQ(channel_->recv(4, buf), 4);
  EXPECT_EQ(std::string(buf, 4), "\xA1\xA2\xA3\xB1");
  EXPECT_EQ(channel_->recv(10, buf), 2);
  EXPECT_EQ(std::string(buf, 2), "\xB2\xB3");
  // Nothing now: not the end of the stream.
  EXPECT_EQ(channel_->recv(10, buf), -1);
  EXPECT_EQ(channel_->recv(0, buf), 0);
}

TEST_F(WSChannelTest, LargeSendGoesOutInMessagesOfTheMaximumSize) {
  const std::string data(100000, 'd');
  EXPECT_EQ(channel_->send(static_cast<int>(data.size()), data.data()), 100000);
  EXPECT_EQ(sentMessages(), (std::vector<size_t>{65536, 34464}));
  EXPECT_EQ(channel_->send(0, data.data()), 0);
  EXPECT_EQ(sentMessages().size(), 2u);
}

TEST_F(WSChannelTest, OutputTheUnderlyingChannelDoesNotTakeWaitsAndGoesFirst) {
  underlying_->budget = 1000;
  const std::string data(5000 - 4, 'p');  // one frame of 5000 bytes with its 4-byte header
  const int handlerSets = underlying_->handlerSets;
  EXPECT_EQ(channel_->send(static_cast<int>(data.size()), data.data()), 4996);
  EXPECT_EQ(channel_->pendingBytes(), 4000u);
  EXPECT_TRUE(channel_->wantsToWrite());
  // Sent from outside the reactor: the underlying channel is asked again, which ends its reactor's wait.
  EXPECT_EQ(underlying_->handlerSets, handlerSets + 1);

  handler_->wantsWrite = true;
  underlying_->budget = INT_MAX;
  channel_->onWrite(underlying_->getWriteDataStream());
  EXPECT_EQ(channel_->pendingBytes(), 0u);
  EXPECT_EQ(sentMessages(), (std::vector<size_t>{4996}));
  // The handler is asked only once the queue is empty.
  EXPECT_EQ(handler_->writes, 1);
}

TEST_F(WSChannelTest, SendTakesNothingWhileTheLimitIsReached) {
  underlying_->budget = 0;
  const std::string data(300000, 's');
  // The limit is tested before each message: with their headers, four messages pass it.
  EXPECT_EQ(channel_->send(static_cast<int>(data.size()), data.data()), 262144);
  EXPECT_GE(channel_->pendingBytes(), 262144u);
  EXPECT_EQ(channel_->send(10, data.data()), 0);
}

TEST_F(WSChannelTest, FailedUnderlyingChannelLeavesThePendingCountWhole) {
  underlying_->budget = 100;
  const std::string data(1000, 'n');
  ASSERT_EQ(channel_->send(static_cast<int>(data.size()), data.data()), 1000);
  const uint64_t pending = channel_->pendingBytes();
  ASSERT_GT(pending, 0u);
  // A negative result must neither be subtracted from the count nor cut from the queue.
  underlying_->failed = true;
  channel_->onWrite(underlying_->getWriteDataStream());
  channel_->onWrite(underlying_->getWriteDataStream());
  EXPECT_EQ(channel_->pendingBytes(), pending);
  EXPECT_EQ(handler_->writes, 0);
  // Once the channel takes bytes again, exactly the waiting rest goes out: the frame is whole.
  underlying_->failed = false;
  underlying_->budget = INT_MAX;
  channel_->onWrite(underlying_->getWriteDataStream());
  EXPECT_EQ(channel_->pendingBytes(), 0u);
  EXPECT_EQ(sentMessages(), (std::vector<size_t>{1000}));
}

TEST_F(WSChannelTest, HandlerThatReadsNothingIsOfferedOnceNotInALoop) {
  handler_->readNothing = true;
  feed(wsframes::clientFrame(2, "waiting"));
  EXPECT_EQ(handler_->reads, 1);
  EXPECT_EQ(channel_->queuedBytes(), 7u);
  // Held back for one reactor cycle (the reactor waits), then offered again from onWrite, and so on.
  EXPECT_FALSE(channel_->wantsToWrite());
  EXPECT_TRUE(channel_->wantsToWrite());
  channel_->onWrite(underlying_->getWriteDataStream());
  EXPECT_EQ(handler_->reads, 2);
  EXPECT_FALSE(channel_->wantsToWrite());
  // The handler that now reads gets the bytes on the next offer.
  handler_->readNothing = false;
  EXPECT_TRUE(channel_->wantsToWrite());
  channel_->onWrite(underlying_->getWriteDataStream());
  EXPECT_EQ(handler_->data, "waiting");
  EXPECT_EQ(channel_->queuedBytes(), 0u);
}

TEST_F(WSChannelTest, EmptyReadLogsAndDeliversOnlyWhatWasQueued) {
  kyrtest::LogCapture log;
  feed("");
  EXPECT_TRUE(log.contains("]: nRecv =  0"));
  EXPECT_EQ(handler_->reads, 0);
}

TEST_F(WSChannelTest, PeerCloseCodesMapToCloseAndError) {
  feed(wsframes::clientFrame(8, std::string("\x03\xe8", 2) + "done"));
  EXPECT_EQ(handler_->closes, 1);
  EXPECT_EQ(handler_->errors, 0);
  // The engine answered and dropped the connection: the underlying channel is closed.
  EXPECT_EQ(underlying_->closes, 1);
  EXPECT_EQ(channel_->send(1, "x"), -1);
}

TEST_F(WSChannelTest, CloseFromTheHandlersOwnCallDoesNotWaitAndItsDeadlineEndsTheConnection) {
  // Inside onRead, as a handler would: the Close frame goes out, and the call returns at once.
  class Closer : public Handler {
  public:
    void onRead(net::IReadDataStream*) override { channel->close(); }
    net::IChannel* channel = nullptr;
  };
  Common::SmartPtr<Closer> closer(new Closer);
  closer->channel = channel_.get();
  channel_->setChannelHandler(closer.get());
  const auto start = std::chrono::steady_clock::now();
  feed(wsframes::clientFrame(2, "x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  const std::vector<wsframes::Frame> frames = wsframes::parseServerFrames(underlying_->written);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].closeCode(), 1000);
  EXPECT_EQ(underlying_->closes, 0);
}

TEST_F(WSChannelTest, HandlerMayHoldItsOwnLockWhileAnotherThreadHoldingItSends) {
  // A handler that takes a lock of its own in onRead, while another thread of its user holds that lock
  // and sends: the send must not wait for the handler.
  struct Shared {
    std::mutex own;
    std::atomic<bool> inside{false};
    std::atomic<bool> gotLock{false};
  } shared;
  class Locking : public Handler {
  public:
    explicit Locking(Shared& s) : s_(s) {}
    void onRead(net::IReadDataStream* stream) override {
      s_.inside = true;
      // Polled with try_lock, which every sanitizer follows, for at most 3 s.
      for (int i = 0; i < 600 && !s_.gotLock; ++i) {
        s_.gotLock = s_.own.try_lock();
        if (!s_.gotLock) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (s_.gotLock) s_.own.unlock();
      Handler::onRead(stream);
    }

  private:
    Shared& s_;
  };
  Common::SmartPtr<Locking> locking(new Locking(shared));
  channel_->setChannelHandler(locking.get());
  shared.own.lock();
  std::thread reactor([&] { feed(wsframes::clientFrame(2, "in")); });
  for (int i = 0; i < 400 && !shared.inside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  const int n = channel_->send(3, "out");
  const auto took = std::chrono::steady_clock::now() - start;
  shared.own.unlock();
  reactor.join();
  EXPECT_EQ(n, 3);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_TRUE(shared.gotLock);
  EXPECT_EQ(locking->data, "in");
}

// The bytes of a message being received, and of messages the user has not read, take from the receive
// budget beyond the channel's uncounted share; received bytes the budget has no room for wait, unread by
// the engine and with reading paused, until another taker gives room back.
TEST(WSChannel, HeldBytesTakeFromTheReceiveBudgetAndReadingWaitsForRoom) {
  const size_t kFree = websocket::WSChannel::kUncountedBytes;
  const size_t kLimit = 200000;
  Common::SmartPtr<wstest::CountingBudget> budget(new wstest::CountingBudget(kLimit));
  Common::SmartPtr<websocket::WSChannel> channel(new websocket::WSChannel(262144, 65536, false, 65536));
  Common::SmartPtr<Handler> handler(new Handler);
  handler->readNothing = true;
  Common::SmartPtr<ScriptedChannel> underlying(new ScriptedChannel);
  channel->setReceiveBudget(budget.get());
  channel->accept(underlying.get());
  channel->setChannelHandler(handler.get());
  const auto feed = [&](const std::string& bytes) {
    Bytes stream(bytes);
    channel->onRead(&stream);
  };
  feed(wsframes::openingRequest("/"));
  ASSERT_EQ(underlying->written.rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_EQ(budget->held(), 0u);

  const size_t message = 4 * 65536;
  feed(wsframes::headerOnly(2, message));
  const std::string piece(65536, 'p');
  feed(piece);
  EXPECT_EQ(budget->held(), 0u);  // within the uncounted share
  feed(piece);
  EXPECT_EQ(budget->held(), 65536u);
  EXPECT_TRUE(channel->wantsToRead());
  // Another taker leaves too little room for the next piece: it waits, and reading pauses.
  const size_t other = kLimit - 65536 - 1000;
  ASSERT_TRUE(budget->tryTake(other));
  feed(piece);
  EXPECT_FALSE(channel->wantsToRead());
  EXPECT_FALSE(channel->wantsToWrite());
  EXPECT_EQ(budget->held(), kLimit - 1000);
  // Room again: the waiting bytes go to the engine from the next write turn, and reading resumes.
  budget->giveBack(other);
  EXPECT_TRUE(channel->wantsToWrite());
  channel->onWrite(underlying.get());
  EXPECT_TRUE(channel->wantsToRead());
  EXPECT_EQ(budget->held(), 2u * 65536u);
  // The whole message waits for the user, still counted; what the user reads is given back.
  feed(piece);
  EXPECT_EQ(budget->held(), message - kFree);
  EXPECT_EQ(channel->budgetHeld(), message - kFree);
  handler->readNothing = false;
  handler->reads = 100;
  channel->onWrite(underlying.get());
  EXPECT_EQ(handler->data.size(), message);
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_LE(budget->peak(), kLimit);
  channel->onClose();
}

TEST(WSChannel, UnstartedChannelRefusesSendsAndCloseReturnsAtOnce) {
  Common::SmartPtr<websocket::WSChannel> channel(new websocket::WSChannel(0, 0, true, 65536));
  EXPECT_EQ(channel->send(3, "abc"), -1);
  EXPECT_FALSE(channel->wantsToWrite());
  const auto start = std::chrono::steady_clock::now();
  channel->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
