// Remote calls through the in-memory connection pair: the hand-off of a received call from the reading
// thread through the packet handler to a pool thread, and whole request/response round trips (calls/s and
// latency) with 1 and 3 threads in the pool "Default". Anchor: the same payload handed between threads
// through a plain std::mutex + std::condition_variable queue.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include "CallTestSupport.h"
#include "DORVI/PacketHolder.h"

namespace {

using calltest::ProbeMethods;

// As a deployed process runs: warnings and errors only.
const bool loggingSet = [] {
  log4cxx::BasicConfigurator::configure();
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
  return true;
}();

// A pool-bound skeleton that only flags each one-way call it runs.
class FlagSkeleton : public calltest::ProbeSkeleton {
public:
  void notify(const int&, DORVI::IPacketExtractor& e) override {
    int value = 0;
    e.beginRecord(arguments());
    e.extractInt(0, value);
    e.endRecord();
    served.store(value, std::memory_order_release);
  }
  std::atomic<int> served{-1};
};

// Answers the argument, and nothing more.
class EchoSkeleton : public calltest::ProbeSkeleton {
public:
  void invoke(const int&, DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) override {
    int value = 0;
    e.beginRecord(arguments());
    e.extractInt(0, value);
    e.endRecord();
    i.beginRecord(result());
    i.insertInt(0, value);
    i.endRecord();
  }
};

// The bytes of one one-way call to `objectId` with the argument `value`, as they arrive on a connection.
std::vector<unsigned char> oneWayCall(calltest::MemoryConnection& connection, int objectId, int value) {
  DORVI::PacketHolder packet(connection.getPacketFactory()->createRequestPacket(objectId, ProbeMethods::note, nullptr, false));
  packet->getPacketInserter().beginRecord(calltest::ProbeSkeleton::arguments());
  packet->getPacketInserter().insertInt(0, value);
  packet->getPacketInserter().endRecord();
  bintest::SinkStream sink;
  while (!packet->commit(&sink)) {
  }
  return sink.bytes;
}

// Received call -> packet handler -> pool thread, one at a time: the time until the skeleton runs.
void BM_HandOffToPoolThread(benchmark::State& state) {
  calltest::Pair pair;
  Common::SmartPtr<FlagSkeleton> skeleton(new FlagSkeleton());
  pair.server.registry->Register(skeleton.get(), pair.server.dispatcher->defaultPool(), nullptr, 0);
  std::vector<std::vector<unsigned char>> calls;
  for (int i = 0; i < 2; ++i) calls.push_back(oneWayCall(*pair.toServer, skeleton->objectId(), i));
  int n = 0;
  for (auto _ : state) {
    const int value = n++ & 1;
    pair.toClient->receive(calls[value]);
    // Yielding while waiting, so the waiter does not take the CPU from the threads it waits for.
    while (skeleton->served.load(std::memory_order_acquire) != value) std::this_thread::yield();
    skeleton->served.store(-1, std::memory_order_relaxed);
  }
  pair.server.registry->Unregister(skeleton.get());
}
BENCHMARK(BM_HandOffToPoolThread)->UseRealTime();

// Anchor: one value through `hops` threads chained by mutex + condition-variable queues, the last one
// flagging it, as the call passes the packet handler and then a pool thread.
void BM_Anchor_HandOff(benchmark::State& state) {
  const int hops = static_cast<int>(state.range(0));
  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> q;
    bool stop = false;
    void push(int v) {
      std::lock_guard<std::mutex> g(m);
      q.push_back(v);
      cv.notify_one();
    }
    bool pop(int& v) {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return stop || !q.empty(); });
      if (stop) return false;
      v = q.front();
      q.pop_front();
      return true;
    }
    void terminate() {
      std::lock_guard<std::mutex> g(m);
      stop = true;
      cv.notify_all();
    }
  };
  std::vector<Queue> queues(hops);
  std::atomic<int> served{-1};
  std::vector<std::thread> threads;
  for (int h = 0; h < hops; ++h) {
    threads.emplace_back([&, h] {
      int v;
      while (queues[h].pop(v)) {
        if (h + 1 < hops) {
          queues[h + 1].push(v);
        } else {
          served.store(v, std::memory_order_release);
        }
      }
    });
  }
  int n = 0;
  for (auto _ : state) {
    const int value = n++ & 1;
    queues[0].push(value);
    while (served.load(std::memory_order_acquire) != value) std::this_thread::yield();
    served.store(-1, std::memory_order_relaxed);
  }
  for (auto& q : queues) q.terminate();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_Anchor_HandOff)->Arg(1)->Arg(2)->UseRealTime();

// Whole calls with answer: range(0) threads in "Default", range(1) callers (this one measured for latency,
// the others keep calling beside it). The counter calls/s counts every caller's calls.
void BM_CallRoundTrip(benchmark::State& state) {
  calltest::Pair pair(calltest::binaryProtocol(), static_cast<size_t>(state.range(0)));
  Common::SmartPtr<EchoSkeleton> skeleton(new EchoSkeleton());
  pair.server.registry->Register(skeleton.get(), pair.server.dispatcher->defaultPool(), nullptr, 0);
  auto remote = pair.remote(skeleton->objectId());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> others{0};
  std::vector<std::thread> callers;
  for (int c = 1; c < state.range(1); ++c) {
    callers.emplace_back([&] {
      calltest::IntHandler h;
      while (!stop.load(std::memory_order_relaxed)) {
        calltest::callProbe(remote.get(), ProbeMethods::echo, 7, &h);
        others.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const int64_t othersAtStart = others.load();
  calltest::IntHandler h;
  for (auto _ : state) {
    calltest::callProbe(remote.get(), ProbeMethods::echo, 7, &h);
    benchmark::DoNotOptimize(h.value);
  }
  const int64_t otherCalls = others.load() - othersAtStart;
  stop = true;
  for (auto& t : callers) t.join();
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() + otherCalls), benchmark::Counter::kIsRate);
  pair.server.registry->Unregister(skeleton.get());
}
BENCHMARK(BM_CallRoundTrip)->Args({1, 1})->Args({3, 1})->Args({1, 4})->Args({3, 4})->UseRealTime();

// Anchor: the same request/response (an int out, an int back) between the caller and one server thread
// through mutex + condition-variable hand-offs; range(0) callers share the server thread.
void BM_Anchor_RoundTrip(benchmark::State& state) {
  struct Exchange {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<int, int*>> requests;
    bool stop = false;
  } x;
  struct Reply {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int value = 0;
  };
  std::thread server([&] {
    for (;;) {
      std::pair<int, int*> r;
      {
        std::unique_lock<std::mutex> l(x.m);
        x.cv.wait(l, [&] { return x.stop || !x.requests.empty(); });
        if (x.stop) return;
        r = x.requests.front();
        x.requests.pop_front();
      }
      auto* reply = reinterpret_cast<Reply*>(r.second);
      std::lock_guard<std::mutex> g(reply->m);
      reply->value = r.first;
      reply->done = true;
      reply->cv.notify_one();
    }
  });
  auto call = [&](int v) {
    Reply reply;
    {
      std::lock_guard<std::mutex> g(x.m);
      x.requests.emplace_back(v, reinterpret_cast<int*>(&reply));
      x.cv.notify_one();
    }
    std::unique_lock<std::mutex> l(reply.m);
    reply.cv.wait(l, [&] { return reply.done; });
    return reply.value;
  };
  std::atomic<bool> stop{false};
  std::atomic<int64_t> others{0};
  std::vector<std::thread> callers;
  for (int c = 1; c < state.range(0); ++c) {
    callers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        benchmark::DoNotOptimize(call(7));
        others.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const int64_t othersAtStart = others.load();
  for (auto _ : state) benchmark::DoNotOptimize(call(7));
  const int64_t otherCalls = others.load() - othersAtStart;
  stop = true;
  for (auto& t : callers) t.join();
  {
    std::lock_guard<std::mutex> g(x.m);
    x.stop = true;
    x.cv.notify_all();
  }
  server.join();
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() + otherCalls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Anchor_RoundTrip)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
