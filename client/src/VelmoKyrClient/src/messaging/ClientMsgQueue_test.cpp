// The incoming message queue: filters, time-outs, the priority count and the wake-up of filtered waiters.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "messaging/ClientMsgQueue.h"
#include "testing/LogCapture.h"

namespace {

using velmokyr::client::ClientMsgInfo;
using velmokyr::client::ClientMsgQueue;
using Clock = std::chrono::steady_clock;

// Builds a received message from just the three fields the queue's filters and log entries use.
std::unique_ptr<ClientMsgInfo> message(const std::wstring& id, const std::wstring& queue, int flags) {
  velmokyr::messaging::KYRMessageData data;
  data.messageId.msgId = id;
  data.messageId.queueId = queue;
  data.flags = flags;
  return std::make_unique<ClientMsgInfo>(data);
}

long long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST(ClientMsgQueueTest, ReceivedMessageCarriesItsReceiveTimeAndDefaults) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto m = message(L"m", L"A", 0);
  EXPECT_GE(m->receiveTime, before);
  // The clock may pass into the next second between the two readings, so one second more is
  // accepted.
  EXPECT_LE(m->receiveTime, before + 1);
  EXPECT_EQ(-1, m->cause);
  EXPECT_EQ(0, m->result);
}

// Each case runs one filter over the same five messages. For "priority of A", a1 lacks bit 2, b1
// is in the other queue, and a2 with flags 6 is the first to pass both tests.
TEST(ClientMsgQueueTest, TakesTheOldestMatchOfQueueAndFlags) {
  struct Case {
    const char* name;
    int include;
    int exclude;
    const wchar_t* queue;
    const wchar_t* expected;  // null: nothing matches
  };
  // Pending, oldest first: a1 (A, 0), b1 (B, 2), a2 (A, 4|2), b2 (B, 4), e (empty queue id, 0).
  const Case cases[] = {
      {"any", 0, 0, nullptr, L"a1"},
      {"queue B", 0, 0, L"B", L"b1"},
      {"priority only", 2, 0, nullptr, L"b1"},
      {"priority of A", 2, 0, L"A", L"a2"},
      {"not flag 4, queue B", 0, 4, L"B", L"b1"},
      {"flag 4 without 2", 4, 2, nullptr, L"b2"},
      {"empty id matches only the empty queue", 0, 0, L"", L"e"},
      {"queue ids are case-sensitive", 0, 0, L"a", nullptr},
      {"flag 8 nowhere", 8, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh queue for each case, since a successful dequeue removes a message and would change
    // what the next case sees.
    ClientMsgQueue queue;
    queue.enqueue(message(L"a1", L"A", 0));
    queue.enqueue(message(L"b1", L"B", 2));
    queue.enqueue(message(L"a2", L"A", 6));
    queue.enqueue(message(L"b2", L"B", 4));
    queue.enqueue(message(L"e", L"", 0));
    const auto taken = queue.dequeue(c.include, c.exclude, c.queue, 0);
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, taken);
      // A look that finds nothing must leave all five messages in place.
      EXPECT_EQ(5u, queue.size());
    } else {
      ASSERT_NE(nullptr, taken);
      EXPECT_EQ(c.expected, taken->message.messageId.msgId);
      EXPECT_EQ(4u, queue.size());
    }
  }
}

TEST(ClientMsgQueueTest, RestKeepsItsOrderAfterATake) {
  ClientMsgQueue queue;
  // Only message 3 goes to queue B, so the filtered take below removes from the middle of the
  // list.
  for (const wchar_t* id : {L"1", L"2", L"3", L"4"}) queue.enqueue(message(id, id[0] == L'3' ? L"B" : L"A", 0));
  EXPECT_EQ(L"3", queue.dequeue(0, 0, L"B", 0)->message.messageId.msgId);
  // Without a filter the oldest comes first, so this loop reads out the order that the removal
  // left: 1, 2, 4.
  for (const wchar_t* id : {L"1", L"2", L"4"}) EXPECT_EQ(id, queue.dequeue(0, 0, nullptr, 0)->message.messageId.msgId);
  EXPECT_TRUE(queue.empty());
}

TEST(ClientMsgQueueTest, ZeroAndNegativeTimeOutsLookOnceAndPositiveOnesWaitTheirTime) {
  ClientMsgQueue queue;
  // The one pending message carries the flag that the calls below exclude. The queue is therefore
  // not empty, and the search has to reject an entry, not just return early.
  queue.enqueue(message(L"x", L"A", 4));
  for (int timeout : {0, -2, -1000}) {
    const auto start = Clock::now();
    EXPECT_EQ(nullptr, queue.dequeue(0, 4, nullptr, timeout)) << timeout;
    // The upper bound shows that -2 and -1000 are not taken for the unlimited wait, which only -1
    // selects.
    EXPECT_LT(elapsedMs(start), 50) << timeout;
  }
  const auto start = Clock::now();
  EXPECT_EQ(nullptr, queue.dequeue(0, 4, nullptr, 120));
  EXPECT_GE(elapsedMs(start), 120);
  EXPECT_EQ(1u, queue.size());
}

// Two near misses, one with the wrong queue and one with the wrong flags, must not end the wait.
// The outcome is the same whether they arrive before or after the waiter starts, because it
// searches the whole list each time.
TEST(ClientMsgQueueTest, UnlimitedWaitIgnoresArrivalsThatDoNotMatch) {
  ClientMsgQueue queue;
  auto waiter = std::async(std::launch::async, [&] { return queue.dequeue(2, 0, L"A", -1); });
  queue.enqueue(message(L"other queue", L"B", 2));
  queue.enqueue(message(L"not priority", L"A", 0));
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(std::chrono::milliseconds(100)));
  queue.enqueue(message(L"match", L"A", 2));
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(L"match", waiter.get()->message.messageId.msgId);
  // The two messages that did not match are still there for other takers.
  EXPECT_EQ(2u, queue.size());
}

TEST(ClientMsgQueueTest, EachFilteredWaiterGetsItsOwnMessage) {
  ClientMsgQueue queue;
  std::vector<std::future<std::unique_ptr<ClientMsgInfo>>> waiters;
  // q is captured by value because the loop variable changes while the threads are running.
  for (const wchar_t* q : {L"1", L"2", L"3", L"4"})
    waiters.push_back(std::async(std::launch::async, [&queue, q] { return queue.dequeue(0, 0, q, 5000); }));
  // Gives the four threads time to be waiting, so that the messages arrive at sleeping waiters and
  // not before their first look.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Arrival runs opposite to the order the waiters were started in, so a queue that served waiters
  // in turn and ignored their filters would hand out the wrong messages.
  for (const wchar_t* q : {L"4", L"3", L"2", L"1"}) queue.enqueue(message(std::wstring(L"m") + q, q, 0));
  const wchar_t* expected[] = {L"m1", L"m2", L"m3", L"m4"};
  for (size_t i = 0; i < waiters.size(); ++i) {
    ASSERT_EQ(std::future_status::ready, waiters[i].wait_for(std::chrono::seconds(5)));
    auto got = waiters[i].get();
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(expected[i], got->message.messageId.msgId);
  }
}

TEST(ClientMsgQueueTest, PriorityCountFollowsPendingPriorityMessages) {
  ClientMsgQueue queue;
  EXPECT_FALSE(queue.hasPriorityMessages());
  queue.enqueue(message(L"p1", L"A", 2));
  queue.enqueue(message(L"n", L"A", 0));
  // Flags 3 contain bit 2 along with another bit, so the count must test the bit and not compare
  // the whole value.
  queue.enqueue(message(L"p2", L"A", 3));
  // Takes p1, the older of the two, which brings the count from 2 to 1.
  queue.dequeue(2, 0, nullptr, 0);
  EXPECT_TRUE(queue.hasPriorityMessages());
  // Excluding bit 2 skips p2 and takes n; removing an ordinary message must leave the count at 1.
  queue.dequeue(0, 2, nullptr, 0);
  EXPECT_TRUE(queue.hasPriorityMessages());
  queue.dequeue(2, 0, nullptr, 0);
  EXPECT_FALSE(queue.hasPriorityMessages());
}

// A message with flag 4 alone lets the wait run its full time and return false, while one without
// the flag ends it with true.
TEST(ClientMsgQueueTest, WaitForMessageSeesOnlyMessagesForTheDispatchThread) {
  ClientMsgQueue queue;
  queue.enqueue(message(L"w", L"A", 4));
  auto start = Clock::now();
  EXPECT_FALSE(queue.waitForMessage());
  EXPECT_GE(elapsedMs(start), ClientMsgQueue::kWaitForMessageMs);
  EXPECT_LT(elapsedMs(start), 2000);
  EXPECT_EQ(1u, queue.size());

  auto waiter = std::async(std::launch::async, [&] { return queue.waitForMessage(); });
  queue.enqueue(message(L"d", L"B", 0));
  ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(2)));
  EXPECT_TRUE(waiter.get());
  // Both messages remain, as waitForMessage only reports and leaves the taking to dequeue.
  EXPECT_EQ(2u, queue.size());
}

}  // namespace

namespace {

// Closing lets every kind of waiter go at once, the unlimited one included, and leaves what is pending.
TEST(ClientMsgQueueTest, CloseWakesEveryWaiterAndKeepsPendingMessagesTakeable) {
  ClientMsgQueue queue;
  // Both waiters exclude flag 4, so this message can't satisfy them and only the close can end
  // their waits.
  queue.enqueue(message(L"only for waits", L"A", 4));
  auto unlimited = std::async(std::launch::async, [&] { return queue.dequeue(0, 4, L"A", -1); });
  // The limit of 60 seconds is far above the one-second bound checked below, so an early return
  // can come only from the close and not from the time-out.
  auto bounded = std::async(std::launch::async, [&] { return queue.dequeue(0, 4, nullptr, 60000); });
  EXPECT_EQ(std::future_status::timeout, unlimited.wait_for(std::chrono::milliseconds(50)));
  const auto start = Clock::now();
  queue.close();
  ASSERT_EQ(std::future_status::ready, unlimited.wait_for(std::chrono::seconds(5)));
  ASSERT_EQ(std::future_status::ready, bounded.wait_for(std::chrono::seconds(5)));
  EXPECT_LT(elapsedMs(start), 1000);
  EXPECT_EQ(nullptr, unlimited.get());
  EXPECT_EQ(nullptr, bounded.get());
  EXPECT_EQ(nullptr, queue.dequeue(0, 4, nullptr, -1));  // closed: an unlimited look no longer waits
  EXPECT_FALSE(queue.waitForMessage());
  EXPECT_EQ(1u, queue.size());
  // The close ends waiting, not taking: a filter that fits still gets the message.
  EXPECT_EQ(L"only for waits", queue.dequeue(4, 0, L"A", 0)->message.messageId.msgId);
}

}  // namespace

namespace {

// A limit of 3 makes the fourth message the first one refused, without having to queue the default
// maximum.
TEST(ClientMsgQueueTest, FullQueueRefusesFurtherMessagesAndSaysWhich) {
  ClientMsgQueue queue(3);
  kyrtest::LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.enqueue(message(L"m" + std::to_wstring(i), L"A", 0)));
  // The refused message carries the priority flag, so the check on hasPriorityMessages below shows
  // that it was never counted.
  EXPECT_FALSE(queue.enqueue(message(L"flood", L"A", 2)));
  EXPECT_EQ(3u, queue.size());
  EXPECT_FALSE(queue.hasPriorityMessages());
  EXPECT_TRUE(log.contains("incoming message 'flood' not taken: 3 messages are pending"));
  // One removal brings the size from 3 to 2, below the limit, and the next message is accepted
  // again: being full is not a lasting state as being closed is.
  ASSERT_NE(nullptr, queue.dequeue(0, 0, nullptr, 0));
  EXPECT_TRUE(queue.enqueue(message(L"later", L"A", 0)));
}

}  // namespace
