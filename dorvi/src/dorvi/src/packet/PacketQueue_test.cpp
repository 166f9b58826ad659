#include "DORVI/PacketQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "DORVI/IPacket.h"

namespace {

// Waits (at most five seconds) until `waiting` consumers wait on the queue.
bool waitsUntil(DORVI::PacketQueue& queue, size_t waiting) {
  for (int i = 0; i < 500 && queue.waitingConsumers() != waiting; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return queue.waitingConsumers() == waiting;
}

// A received packet that only counts its release.
class CountedPacket : public DORVI::IPacket {
public:
  explicit CountedPacket(std::atomic<int>* released) : released_(released) {}
  DORVI::IConnection* getConnection() override { return nullptr; }
  DORVI::ICore* getCore() override { return nullptr; }
  DORVI::IPacketExtractor& getPacketExtractor() override { throw std::logic_error("no body"); }
  DORVI::IPacketInserter& getPacketInserter() override { throw std::logic_error("no body"); }
  bool commit(net::IWriteDataStream*) override { return true; }
  bool carriesMethodIds() override { return true; }
  void release() override {
    ++*released_;
    delete this;
  }

private:
  std::atomic<int>* released_;
};

DORVI::Packet packet(std::atomic<int>* released, int tag) {
  DORVI::Packet p;
  p.packet = new CountedPacket(released);
  p.info.type = static_cast<unsigned char>(tag);
  return p;
}

TEST(PacketQueue, HandsOutInOrderAndWakesAWaitingConsumer) {
  std::atomic<int> released{0};
  DORVI::PacketQueue queue;
  auto consumer = std::async(std::launch::async, [&] {
    DORVI::Packet p;
    std::vector<int> tags;
    while (tags.size() < 3 && queue.pop(p)) {
      tags.push_back(p.info.type);
      p.packet->release();
    }
    return tags;
  });
  for (int tag = 1; tag <= 3; ++tag) queue.push(packet(&released, tag));
  ASSERT_EQ(consumer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(consumer.get(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(released.load(), 3);
}

// Of several waiting consumers the one that went idle last takes the next item: a run of calls stays on
// one warm thread. Terminating wakes every one of them.
TEST(PacketQueue, TheConsumerIdleLastTakesTheNextItem) {
  std::atomic<int> released{0};
  DORVI::PacketQueue queue;
  std::atomic<int> takenBy[2] = {{0}, {0}};
  auto consumer = [&](int index) {
    DORVI::Packet p;
    while (queue.pop(p)) {
      takenBy[index] = p.info.type;
      p.packet->release();
      p = DORVI::Packet();
    }
  };
  std::thread first(consumer, 0);
  ASSERT_TRUE(waitsUntil(queue, 1));
  std::thread second(consumer, 1);
  ASSERT_TRUE(waitsUntil(queue, 2));
  queue.push(packet(&released, 7));
  ASSERT_TRUE(waitsUntil(queue, 2));
  EXPECT_EQ(takenBy[1].load(), 7);
  EXPECT_EQ(takenBy[0].load(), 0);
  queue.terminate();
  first.join();
  second.join();
  EXPECT_EQ(released.load(), 1);
}

TEST(PacketQueue, TerminatedQueueHandsOutNothingAndReleasesWhatItHeld) {
  std::atomic<int> released{0};
  {
    DORVI::PacketQueue queue;
    auto waiting = std::async(std::launch::async, [&] {
      DORVI::Packet p;
      return queue.pop(p);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.terminate();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    queue.push(packet(&released, 1));
    queue.push(packet(&released, 2));
    DORVI::Packet p;
    EXPECT_FALSE(queue.pop(p));
    EXPECT_EQ(released.load(), 0);
  }
  EXPECT_EQ(released.load(), 2);
}

// A producer may stand in for the one consumer only when nothing is queued, the consumer is between items
// and the queue is live; while it does, nobody else may, and the consumer takes nothing.
TEST(PacketQueue, StandingInIsAllowedOnlyWhenTheConsumerIsIdleAndNothingWaits) {
  std::atomic<int> released{0};
  struct Case {
    const char* name;
    bool queued;
    bool consumerBusy;
    bool terminated;
    bool allowed;
  };
  for (const Case& c : {Case{"idle and empty", false, false, false, true}, Case{"a packet waits", true, false, false, false},
                        Case{"the consumer is busy", false, true, false, false},
                        Case{"terminated", false, false, true, false}}) {
    SCOPED_TRACE(c.name);
    DORVI::PacketQueue queue;
    if (c.consumerBusy) {
      queue.push(packet(&released, 1));
      DORVI::Packet p;
      ASSERT_TRUE(queue.pop(p));  // not finished(): the consumer is still handling it
      p.packet->release();
    }
    if (c.queued) queue.push(packet(&released, 2));
    if (c.terminated) queue.terminate();
    EXPECT_EQ(queue.tryHandleInline(), c.allowed);
    if (!c.allowed) continue;
    EXPECT_FALSE(queue.tryHandleInline());  // one stand-in at a time
    queue.endInline();
    EXPECT_TRUE(queue.tryHandleInline());
    queue.endInline();
  }
}

// Packets offered while a producer stands in wait for it: the consumer takes them afterwards, in order,
// and terminating waits for the stand-in to end.
TEST(PacketQueue, TheConsumerWaitsForAStandInAndThenTakesTheRestInOrder) {
  std::atomic<int> released{0};
  DORVI::PacketQueue queue;
  std::atomic<bool> standInDone{false};
  auto consumer = std::async(std::launch::async, [&] {
    DORVI::Packet p;
    std::vector<int> tags;
    while (tags.size() < 2 && queue.pop(p)) {
      tags.push_back(standInDone ? p.info.type : -p.info.type);
      p.packet->release();
      queue.finished();
    }
    return tags;
  });
  ASSERT_TRUE(queue.tryHandleInline());
  queue.push(packet(&released, 1));
  queue.push(packet(&released, 2));
  EXPECT_EQ(consumer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  standInDone = true;
  queue.endInline();
  ASSERT_EQ(consumer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(consumer.get(), (std::vector<int>{1, 2}));  // none taken while the stand-in ran

  ASSERT_TRUE(queue.tryHandleInline());
  auto terminating = std::async(std::launch::async, [&] { queue.terminate(); });
  EXPECT_EQ(terminating.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.endInline();
  EXPECT_EQ(terminating.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(queue.tryHandleInline());
}

// A consumer spinning for the next item takes it without being woken; items beyond the spinning consumers
// wake a sleeping one, and terminating ends a spin at once, however long its budget.
TEST(PacketQueue, ASpinningConsumerTakesTheNextItemAndTheRestWakeASleeper) {
  std::atomic<int> released{0};
  DORVI::PacketQueue queue;
  queue.spinWhenEmpty(std::chrono::seconds(30));
  std::atomic<int> taken{0};
  auto consumer = [&] {
    DORVI::Packet p;
    while (queue.pop(p)) {
      ++taken;
      p.packet->release();
      p = DORVI::Packet();
    }
  };
  std::thread first(consumer);
  ASSERT_TRUE(waitsUntil(queue, 1));
  std::thread second(consumer);
  ASSERT_TRUE(waitsUntil(queue, 2));  // one spins, the other sleeps
  for (int tag = 1; tag <= 3; ++tag) queue.push(packet(&released, tag));
  for (int i = 0; i < 500 && taken < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(taken.load(), 3);
  const auto start = std::chrono::steady_clock::now();
  queue.terminate();
  first.join();
  second.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(released.load(), 3);
}

// A consumer away (reading a connection for its next item) takes the items it pushes itself, and is
// brought back only for an item of someone else that no idle consumer takes.
TEST(PacketQueue, AnAwayConsumerKeepsItsOwnItemsAndIsWokenOnlyWhenNobodyIdleTakesOthers) {
  struct Case {
    const char* name;
    bool idleConsumer;
    int ownPushes;    // by the away thread
    int otherPushes;  // by another thread
    bool idleWoken;  // once woken it takes whatever is queued
    int wakes;
  };
  const Case cases[] = {
      {"another's item, nobody idle", false, 0, 1, false, 1},
      {"another's item, a consumer idle", true, 0, 1, true, 0},
      {"its own item, a consumer idle", true, 1, 0, false, 0},
      {"two of its own, a consumer idle", true, 2, 0, true, 0},
      {"its own item, nobody idle", false, 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> released{0};
    DORVI::PacketQueue queue;
    std::atomic<int> takenByIdle{0};
    std::thread idle;
    if (c.idleConsumer) {
      idle = std::thread([&] {
        DORVI::Packet p;
        while (queue.pop(p)) {
          ++takenByIdle;
          p.packet->release();
          p = DORVI::Packet();
        }
      });
      ASSERT_TRUE(waitsUntil(queue, 1));
    }
    std::atomic<int> wakes{0};
    queue.beginAway([&] { ++wakes; });
    EXPECT_EQ(queue.waitingConsumers(), c.idleConsumer ? 2u : 1u);
    for (int i = 0; i < c.ownPushes; ++i) queue.push(packet(&released, i + 1));
    std::thread([&] {
      for (int i = 0; i < c.otherPushes; ++i) queue.push(packet(&released, i + 1));
    }).join();
    // An idle consumer woken takes its item within this; one not woken would sleep on.
    for (int i = 0; i < 500 && c.idleWoken && takenByIdle == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(takenByIdle.load() > 0, c.idleWoken);
    EXPECT_EQ(wakes.load(), c.wakes);
    EXPECT_EQ(queue.endAway(), c.ownPushes > 0);
    // What the idle consumer left is there for the away one, at once.
    const int left = c.ownPushes + c.otherPushes - takenByIdle.load();
    EXPECT_EQ(queue.readyToPop(), left > 0);
    for (int i = 0; i < left; ++i) {
      DORVI::Packet p;
      ASSERT_TRUE(queue.pop(p));
      p.packet->release();
    }
    queue.terminate();
    if (idle.joinable()) idle.join();
    EXPECT_EQ(released.load(), c.ownPushes + c.otherPushes);
  }
}

// Terminating brings an away consumer back; after endAway nothing calls its wake-up any more.
TEST(PacketQueue, TerminateWakesAnAwayConsumer) {
  DORVI::PacketQueue queue;
  std::atomic<int> wakes{0};
  queue.beginAway([&] { ++wakes; });
  queue.terminate();
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(queue.readyToPop());
  EXPECT_FALSE(queue.endAway());
  EXPECT_EQ(queue.waitingConsumers(), 0u);
  DORVI::Packet p;
  EXPECT_FALSE(queue.pop(p));
}

}  // namespace
