// The server link's getter of a bound service on its fast path (every remote call of the exports starts
// with it): the binding mutex, a copy of the slot's counted reference and its release, from 1 and 8
// threads. Reference: the same copy under a plain std::mutex, what the recursive binding mutex and its
// nesting count cost beside it.
#include <benchmark/benchmark.h>

#include <mutex>

#include "LinkTestSupport.h"
#include "link/ServerLink.h"

namespace {

// One bound link for the whole run, made by whichever thread comes first; never torn down, so that no
// thread of the cores is joined after main has returned.
struct Bound {
  Bound() : host(server.uri(), linktest::ClientTimes()), link(host) { link.getStorageService(); }
  linktest::ScriptedServer server;
  linktest::TestHost host;
  velmokyr::client::ServerLink link;
};

Bound& bound() {
  static Bound* const instance = new Bound();
  return *instance;
}

void BM_BoundServiceGetter(benchmark::State& state) {
  velmokyr::client::ServerLink& link = bound().link;
  for (auto _ : state) {
    velmokyr::client::ServerLink::StorageService service = link.getStorageService();
    benchmark::DoNotOptimize(service.get());
  }
}
BENCHMARK(BM_BoundServiceGetter)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainMutexCopy(benchmark::State& state) {
  static std::mutex mutex;
  static const velmokyr::client::ServerLink::StorageService slot = bound().link.getStorageService();
  for (auto _ : state) {
    velmokyr::client::ServerLink::StorageService service;
    {
      std::lock_guard<std::mutex> hold(mutex);
      service = slot;
    }
    benchmark::DoNotOptimize(service.get());
  }
}
BENCHMARK(BM_PlainMutexCopy)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
