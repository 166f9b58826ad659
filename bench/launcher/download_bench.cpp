// The launcher's web download (libcurl, streamed to a file) of one 256 MiB file from the test web server on
// loopback, beside the curl program fetching the same file from the same server in the same run.
//
// Counter: bytes_per_second of the whole fetch, connection set-up included.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <vector>

#include "download/WebDownload.h"
#include "WebPeer.h"
#include "platform/ChildProcess.h"
#include "testing/FileBytes.h"
#include "testing/TempDir.h"

namespace {

constexpr uint64_t kFileBytes = uint64_t{256} << 20;

struct Setup {
  kyrtest::TempDir dir{"launcher-download-bench"};
  std::unique_ptr<launchertest::WebPeer> peer;
  Setup() {
    if (!kyrtest::writePseudoRandomFile(dir.file("release"), kFileBytes))
      throw std::runtime_error("cannot write the release file");
    peer = std::make_unique<launchertest::WebPeer>(dir.path());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_LauncherDownload(benchmark::State& state) {
  Setup& s = setup();
  const std::string url = s.peer->url("/file/release");
  const std::wstring target = std::filesystem::path(s.dir.file("ours")).wstring();
  for (auto _ : state) {
    KYRLauncher::downloadFromWeb(std::wstring(url.begin(), url.end()), target, nullptr);
  }
  if (std::filesystem::file_size(s.dir.file("ours")) != kFileBytes) state.SkipWithError("short download");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_CurlProgram(benchmark::State& state) {
  Setup& s = setup();
  Platform::ProcessStart start;
  start.program = "/usr/bin/curl";
  start.arguments = {"curl", "-s", "-f", "-o", s.dir.file("curl"), s.peer->url("/file/release")};
  for (auto _ : state) {
    const Platform::ProcessEnd end =
        Platform::waitOrKill(Platform::startProcess(start), std::chrono::seconds(60));
    if (!end.succeeded()) state.SkipWithError("curl failed");
  }
  if (std::filesystem::file_size(s.dir.file("curl")) != kFileBytes) state.SkipWithError("short download");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);
BENCHMARK(BM_LauncherDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(3);

}  // namespace

// The repetitions of the two run interleaved, so that a change in the machine's load during the run shows in
// both rather than in one of them; a flag on the command line still has the last word.
int main(int argc, char** argv) {
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
