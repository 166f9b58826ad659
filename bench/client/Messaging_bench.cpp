// The incoming message queue on its hot paths: enqueue then dequeue of one message by one taker, a batch
// of 100 taken by queue id, and the wake-up latency of 1 to 4 waiters each filtering on its own queue
// (time from the enqueue of the matching message to the waiter's return). Anchor: the same hand-offs over
// a plain deque with a mutex and a condition variable, the least any such queue can cost.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ClientMsgQueue.h"

namespace {

using velmokyr::client::ClientMsgInfo;
using velmokyr::client::ClientMsgQueue;
using Clock = std::chrono::steady_clock;

velmokyr::messaging::KYRMessageData data(const std::wstring& queue, int flags) {
  velmokyr::messaging::KYRMessageData d;
  d.messageId.msgId = L"3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  d.messageId.queueId = queue;
  d.flags = flags;
  d.messageBody.assign(200, 'x');
  return d;
}

// The anchor: a deque of the same messages under one mutex.
struct PlainQueue {
  std::mutex mutex;
  std::condition_variable signal;
  std::deque<std::unique_ptr<ClientMsgInfo>> items;
  void push(std::unique_ptr<ClientMsgInfo> m) {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(std::move(m));
    signal.notify_all();
  }
  std::unique_ptr<ClientMsgInfo> pop(const std::wstring& queue) {
    std::unique_lock<std::mutex> lock(mutex);
    std::unique_ptr<ClientMsgInfo> found;
    signal.wait(lock, [&] {
      for (auto it = items.begin(); it != items.end(); ++it) {
        if ((*it)->message.messageId.queueId != queue) continue;
        found = std::move(*it);
        items.erase(it);
        return true;
      }
      return false;
    });
    return found;
  }
};

void BM_EnqueueDequeue(benchmark::State& state) {
  ClientMsgQueue queue;
  const auto d = data(L"Q", 0);
  for (auto _ : state) {
    queue.enqueue(std::make_unique<ClientMsgInfo>(d));
    benchmark::DoNotOptimize(queue.dequeue(0, 4, nullptr, 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueDequeue);

void BM_Anchor_EnqueueDequeue(benchmark::State& state) {
  PlainQueue queue;
  const auto d = data(L"Q", 0);
  for (auto _ : state) {
    queue.push(std::make_unique<ClientMsgInfo>(d));
    benchmark::DoNotOptimize(queue.pop(L"Q"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_EnqueueDequeue);

// 100 pending messages over 4 queues, all taken queue by queue.
void BM_DrainByQueue(benchmark::State& state) {
  ClientMsgQueue queue;
  const std::wstring names[4] = {L"A", L"B", L"C", L"D"};
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) queue.enqueue(std::make_unique<ClientMsgInfo>(data(names[i % 4], 0)));
    for (const auto& name : names)
      while (queue.dequeue(0, 0, name.c_str(), 0)) {
      }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DrainByQueue);

// N waiters, each on its own queue; each round one message for each, enqueued by this thread, and the
// time until the last waiter has its message. The waiters stay the whole run.
template <class Take>
void wakeUp(benchmark::State& state, Take take, std::function<void(std::unique_ptr<ClientMsgInfo>)> put) {
  const int waiters = static_cast<int>(state.range(0));
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  std::vector<std::wstring> names;
  for (int i = 0; i < waiters; ++i) names.push_back(L"W" + std::to_wstring(i));
  for (int i = 0; i < waiters; ++i)
    threads.emplace_back([&, i] {
      while (!done.load()) {
        if (take(names[static_cast<size_t>(i)])) taken.fetch_add(1);
      }
    });
  int expected = 0;
  for (auto _ : state) {
    expected += waiters;
    const auto start = Clock::now();
    for (int i = 0; i < waiters; ++i) put(std::make_unique<ClientMsgInfo>(data(names[static_cast<size_t>(i)], 0)));
    while (taken.load() < expected) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  done.store(true);
  for (int i = 0; i < waiters; ++i) put(std::make_unique<ClientMsgInfo>(data(names[static_cast<size_t>(i)], 0)));
  for (auto& t : threads) t.join();
}

void BM_WakeFilteredWaiters(benchmark::State& state) {
  ClientMsgQueue queue;
  wakeUp(
      state, [&](const std::wstring& name) { return queue.dequeue(0, 0, name.c_str(), 1000) != nullptr; },
      [&](std::unique_ptr<ClientMsgInfo> m) { queue.enqueue(std::move(m)); });
}
BENCHMARK(BM_WakeFilteredWaiters)->DenseRange(1, 4)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Anchor_WakeFilteredWaiters(benchmark::State& state) {
  PlainQueue queue;
  wakeUp(
      state, [&](const std::wstring& name) { return queue.pop(name) != nullptr; },
      [&](std::unique_ptr<ClientMsgInfo> m) { queue.push(std::move(m)); });
}
BENCHMARK(BM_Anchor_WakeFilteredWaiters)->DenseRange(1, 4)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
