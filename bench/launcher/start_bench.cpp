// A launch with the release, the application and the client library already present, from the call of
// the launch procedure to its return after the stand-in release took the ticket: the folders, the
// connection and the server's run details, the release's signature check (twice), the library's version,
// the reference update, the hand-over block and the start. The stand-in server runs in this process, on
// loopback WebSocket.

#include <benchmark/benchmark.h>

#include "LaunchFixture.h"

namespace {

class SilentMessenger final : public KYRConnector::IMessenger {
public:
  void progress(int) override {}
  void onProgress(const std::wstring&) override {}
  int onComplete(bool success) override { return success ? 0 : 1; }
  void onError(const std::wstring&) override {}
};

void BM_LaunchToPickUp(benchmark::State& state) {
  launchertest::LaunchFixture fixture;
  fixture.settings.pickUp.slice = std::chrono::milliseconds(1000);
  SilentMessenger messenger;
  if (fixture.launch(messenger) != 0) state.SkipWithError("the first launch failed");
  for (auto _ : state) {
    if (fixture.launch(messenger) != 0) state.SkipWithError("a launch failed");
  }
}

BENCHMARK(BM_LaunchToPickUp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3);

}  // namespace
