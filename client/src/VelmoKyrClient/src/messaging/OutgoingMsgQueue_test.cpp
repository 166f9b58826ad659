// The outgoing message queue over a recording connection: the rate on the steady clock, flag-8 replacement,
// the range texts, retries, and what stopping does to pending messages and waiting submitters.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "messaging/OutgoingMsgQueue.h"
#include "testing/LogCapture.h"

namespace {

using velmokyr::client::IConnection;
using velmokyr::client::OutgoingMsgQueue;
using Clock = std::chrono::steady_clock;

// Stands in for the remote side. Each attempt leaves a time, but a refused one leaves no id, so
// the two lists differ in length by the number of refusals.
class RecordingConnection : public IConnection {
public:
  void terminate(bool) override {}
  std::wstring getConnectionId() override { return L"c1"; }
  void SendAsyncMessage(const velmokyr::authentication::KYRTicket&,
                        velmokyr::messaging::KYRMessageData& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    // With failures at 1, the first call throws and the second succeeds, giving two times and one
    // id.
    if (failures > 0) {
      --failures;
      times.push_back(Clock::now());
      throw std::runtime_error("send refused");
    }
    message.messageId.connectionId = L"c1";
    sent.push_back(message.messageId.msgId);
    times.push_back(Clock::now());
  }
  void NotifyMessageReceipt(const velmokyr::authentication::KYRTicket&, velmokyr::messaging::KYRMessageId&,
                            const int&, const bool&) override {}

  // Guards the lists against the sender thread. Tests that read them without it do so after the
  // queue has reported the messages as sent.
  std::mutex mutex;
  int failures = 0;
  std::vector<std::wstring> sent;
  std::vector<Clock::time_point> times;
};

// Flags of 0 make an ordinary message whose submitter blocks until it goes; 8 makes a replacing
// one.
velmokyr::messaging::KYRMessageData message(const std::wstring& id, int flags = 0) {
  velmokyr::messaging::KYRMessageData m;
  m.messageId.msgId = id;
  m.flags = flags;
  return m;
}

// Fractions are cut off, so a gap of 333.9 ms counts as 333.
long long gapMs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The queue is left unstarted so that a test can set failures and the rate first. Being declared
// last it is destroyed first, which joins its thread before the fixture lets go of the connection.
struct QueueFixture : ::testing::Test {
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>();
  OutgoingMsgQueue queue{[] { return velmokyr::authentication::KYRTicket(); }};
};

TEST_F(QueueFixture, BurstLeavesAtTheRateTheFirstAtOnce) {
  struct Case {
    uint64_t rate;
    long long interval;
  };
  // The intervals are 1000 divided by the rate with the remainder dropped, as the queue computes
  // them: 1000 / 7 gives 142.
  for (const Case c : {Case{3, 333}, Case{20, 50}, Case{7, 142}}) {
    SCOPED_TRACE(c.rate);
    auto connection = std::make_shared<RecordingConnection>();
    OutgoingMsgQueue q([] { return velmokyr::authentication::KYRTicket(); });
    // 3 is the default, so that case runs without the setter and checks the default itself.
    if (c.rate != 3) q.setMaxMessagesPerSecond(c.rate);
    q.start(connection);
    const auto start = Clock::now();
    std::vector<std::future<bool>> submitters;
    // Submitting blocks until the message has gone, so a burst needs a thread for each message.
    // Which of the three enters first is left open and not checked.
    for (const wchar_t* id : {L"1", L"2", L"3"})
      submitters.push_back(std::async(std::launch::async, [&q, id] { return q.submitMessage(message(id)); }));
    for (auto& s : submitters) EXPECT_TRUE(s.get());
    ASSERT_EQ(3u, connection->times.size());
    EXPECT_LT(gapMs(start, connection->times[0]), c.interval);
    // Only a lower bound is tested: a busy machine can stretch the gaps, but the queue must not
    // shorten them.
    for (size_t i = 1; i < 3; ++i) EXPECT_GE(gapMs(connection->times[i - 1], connection->times[i]), c.interval);
    EXPECT_TRUE(q.stop(true));
  }
}

TEST_F(QueueFixture, ReplacingMessageTakesThePlaceOfPendingOnesAndNeverWaits) {
  queue.start(connection);
  auto first = std::async(std::launch::async, [&] { return queue.submitMessage(message(L"ordinary")); });
  // The first message goes at once; the rest wait behind the interval.
  auto second = std::async(std::launch::async, [&] { return queue.submitMessage(message(L"second")); });
  // Long enough for both ordinary messages to be queued and one to leave, yet well inside the
  // default interval of 333 ms, so the other is still pending when the states arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = Clock::now();
  // The first state is appended behind the ordinary message and the second overwrites it before
  // its turn, so "state 1" is not sent at all.
  EXPECT_TRUE(queue.submitMessage(message(L"state 1", 8)));
  EXPECT_TRUE(queue.submitMessage(message(L"state 2", 8)));
  EXPECT_LT(gapMs(before, Clock::now()), 30);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // The states were reported as sent while still pending, so it is the draining stop that
  // guarantees the last one has left before the list is read.
  EXPECT_TRUE(queue.stop(true));
  std::vector<std::wstring> sent;
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    sent = connection->sent;
  }
  // The two ordinary submitters race for first place, so their order is evened out; the state must
  // come third either way.
  std::sort(sent.begin(), sent.begin() + 2);
  EXPECT_EQ((std::vector<std::wstring>{L"ordinary", L"second", L"state 2"}), sent);
}

TEST_F(QueueFixture, FailedSendIsRetriedOneIntervalLaterWithTheSameMessage) {
  connection->failures = 1;
  queue.setMaxMessagesPerSecond(20);
  queue.start(connection);
  kyrtest::LogCapture log;
  // One submission covers both attempts: the submitter sleeps through the refusal and is woken by
  // the successful retry.
  EXPECT_TRUE(queue.submitMessage(message(L"m")));
  EXPECT_TRUE(log.contains("Exception caught while attempting to send a message: send refused"));
  ASSERT_EQ(2u, connection->times.size());
  // 1000 / 20 gives 50 ms, which also separates a failed attempt from its retry.
  EXPECT_GE(gapMs(connection->times[0], connection->times[1]), 50);
  EXPECT_EQ(std::vector<std::wstring>{L"m"}, connection->sent);
  queue.stop(true);
}

TEST_F(QueueFixture, StopWakesWaitingSubmittersWithFailureAndNamesWhatWasNotSent) {
  // Far more refusals than attempts: at 50 ms apart, about three fit into the 120 ms below, so the
  // message cannot get through before the stop.
  connection->failures = 1000;
  queue.setMaxMessagesPerSecond(20);
  queue.start(connection);
  auto waiting = std::async(std::launch::async, [&] { return queue.submitMessage(message(L"stuck")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  kyrtest::LogCapture log;
  EXPECT_FALSE(queue.stop(false));
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(log.contains("they will NOT be transmitted: 1 pending: 'stuck'"));
  // Stopping reports unsent messages but leaves them in the list.
  EXPECT_EQ(1u, queue.pending());
}

// A stop (a lost link, the instance's end) while a message is in the connection's hands: the send ends
// and the message went, so its submitter must hear Sent, not the Closed that would make it report the
// request as not sent.
TEST_F(QueueFixture, MessageInTheConnectionsHandsWhenStoppedIsReportedAsSent) {
  struct GatedConnection : RecordingConnection {
    std::promise<void> entered;
    std::shared_future<void> open;
    void SendAsyncMessage(const velmokyr::authentication::KYRTicket& ticket,
                          velmokyr::messaging::KYRMessageData& message) override {
      // A promise can be fulfilled once, so this connection serves a single send.
      entered.set_value();
      // Bounded, so a failed assertion before the release cannot hang the queue's stop.
      open.wait_for(std::chrono::seconds(10));
      RecordingConnection::SendAsyncMessage(ticket, message);
    }
  };
  auto gated = std::make_shared<GatedConnection>();
  std::promise<void> release;
  gated->open = release.get_future().share();
  auto entered = gated->entered.get_future();
  queue.start(gated);
  auto submitter = std::async(std::launch::async, [&] { return queue.submit(message(L"in flight")); });
  // Stopping before this point could find the message still unsent and rightly give Closed; the
  // test needs the send to have begun.
  ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::seconds(5)));
  // Runs on its own thread because the stop blocks in the join until the gate opens.
  auto stopper = std::async(std::launch::async, [&] { return queue.stop(false); });
  // The stop has closed the queue and waits for the sender to join.
  EXPECT_EQ(std::future_status::timeout, submitter.wait_for(std::chrono::milliseconds(200)));
  // Opening the gate lets the send return; the sender then pops the message and raises
  // sentThrough_, and the submitter wakes to Sent although the queue is closed.
  release.set_value();
  ASSERT_EQ(std::future_status::ready, submitter.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(OutgoingMsgQueue::SubmitResult::Sent, submitter.get());
  ASSERT_EQ(std::future_status::ready, stopper.wait_for(std::chrono::seconds(5)));
  // True because the list is judged after the join, when the message has already left it.
  EXPECT_TRUE(stopper.get());
  EXPECT_EQ(std::vector<std::wstring>{L"in flight"}, gated->sent);
}

TEST_F(QueueFixture, StopHandsOnOnlyTheReplacingMessages) {
  connection->failures = 1000;
  queue.setMaxMessagesPerSecond(20);
  queue.start(connection);
  auto waiting = std::async(std::launch::async, [&] { return queue.submitMessage(message(L"stuck")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // Both states queue up behind "stuck", which keeps failing at the front, so the second replaces
  // the first and one message is left to carry.
  EXPECT_TRUE(queue.submitMessage(message(L"state 1", 8)));
  EXPECT_TRUE(queue.submitMessage(message(L"state 2", 8)));
  kyrtest::LogCapture log;
  std::vector<velmokyr::messaging::KYRMessageData> carried;
  // False on two counts: "stuck" is still pending and a message was carried.
  EXPECT_FALSE(queue.stop(false, &carried));
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(waiting.get());
  ASSERT_EQ(1u, carried.size());
  EXPECT_EQ(L"state 2", carried[0].messageId.msgId);
  EXPECT_TRUE(log.contains("they will NOT be transmitted: 1 pending: 'stuck'"));
  EXPECT_TRUE(log.contains("replacing message 'state 2' is handed on to the next connection"));
  EXPECT_EQ(1u, queue.pending());
}

TEST_F(QueueFixture, SettingALimitKeepsPendingMessagesAndSendsThemAfterTheRestart) {
  queue.start(connection);
  EXPECT_TRUE(queue.submitMessage(message(L"a")));
  // "a" has just gone, so "b" must wait out 333 ms and is still pending when the limit changes
  // after about 50.
  auto waiting = std::async(std::launch::async, [&] { return queue.submitMessage(message(L"b")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kyrtest::LogCapture log;
  queue.setMaxMessagesPerSecond(10);
  EXPECT_TRUE(log.contains("there are still messages in the queue"));
  // The submitter keeps waiting across the restart, as the queue was not closed, and is answered
  // by the new thread.
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(10u, queue.getMaxMessagesPerSecond());
  EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), connection->sent);
  queue.stop(true);
}

TEST_F(QueueFixture, LimitsOutOfRangeAreRefusedWithTheirRangeText) {
  struct Case {
    // Chooses the setter and getter under test: true for the queue size, false for the rate.
    bool size;
    uint64_t value;
    const char* text;  // null: accepted
  };
  const Case cases[] = {
      {true, 0, "the specified MaxQueueSize of 0 is not in the range (0, 100]"},
      {true, 101, "the specified MaxQueueSize of 101 is not in the range (0, 100]"},
      {true, 1, nullptr},
      {true, 100, nullptr},
      {false, 0, "the specified MaxMessagesPerSecond of 0 is not in the range (0, 20]"},
      {false, 21, "the specified MaxMessagesPerSecond of 21 is not in the range (0, 20]"},
      {false, static_cast<uint64_t>(static_cast<int64_t>(-1)),
       "the specified MaxMessagesPerSecond of 18446744073709551615 is not in the range (0, 20]"},
      {false, 1, nullptr},
      {false, 20, nullptr},
  };
  // With a sender running, each accepted value also restarts a live thread; the submission at the
  // end shows that the last one still sends.
  queue.start(connection);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const uint64_t before = c.size ? queue.getMaxQueueSize() : queue.getMaxMessagesPerSecond();
    try {
      c.size ? queue.setMaxQueueSize(c.value) : queue.setMaxMessagesPerSecond(c.value);
      EXPECT_EQ(nullptr, c.text);
      EXPECT_EQ(c.value, c.size ? queue.getMaxQueueSize() : queue.getMaxMessagesPerSecond());
    } catch (const std::runtime_error& e) {
      ASSERT_NE(nullptr, c.text);
      EXPECT_STREQ(c.text, e.what());
      // A refused value must leave the old one in force.
      EXPECT_EQ(before, c.size ? queue.getMaxQueueSize() : queue.getMaxMessagesPerSecond());
    }
  }
  EXPECT_TRUE(queue.submitMessage(message(L"after")));
  queue.stop(true);
}

}  // namespace
