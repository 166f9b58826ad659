// A hosted session's start-up, each beside its floor, in one run:
//   cold: the session host fetches, unpacks and opens what it has not got, beside the floor of unpacking the
//         same release with the 7z program and copying the same package bytes;
//   warm: everything present, beside the floor of starting the engine alone (a process that loads the
//         engine and opens and closes the project, whose library the engine loads as it opens it).
// A session's start-up is the time from starting the session host program (server mode, as the platform
// starts it) to the server's receipt of its "ready" state, on the machine's steady clock; the stand-in KYR
// server runs in this process. The session host's peak memory (its maximum resident set) is a counter.
// The release holds the stand-in engine and 64 MiB beside it (half incompressible, half text); the package
// is the hosted-session fixture's.

#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostedSessionFixture.h"
#include "StandIn.h"
#include "platform/ChildProcess.h"
#include "testing/FileBytes.h"
#include "testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;
constexpr auto kRunBound = 120s;

// Runs the program to its end; its exit code, or -1 when it did not exit by itself within the bound.
int run(const std::vector<std::string>& arguments,
        const std::optional<std::vector<std::string>>& environment = std::nullopt) {
  Platform::ProcessStart start;
  start.program = arguments.front();
  start.arguments = arguments;
  start.environment = environment;
  start.output = Platform::ProcessStart::kNullDevice;
  const Platform::ProcessEnd end = Platform::waitOrKill(Platform::startProcess(start), kRunBound);
  return end.exited ? end.code : -1;
}

void writeTextFile(const fs::path& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  for (uint64_t row = 0, written = 0; written < bytes; ++row) {
    const std::string line = "row " + std::to_string(row) + " value " + std::to_string(row * 7919 % 100003) + "\n";
    out << line;
    written += line.size();
  }
}

// The hosted session's world, with a release of the benchmark's own, and the stand-in server publishing it;
// made once for the run.
class Material {
public:
  Material() {
    // This process (the fixture, the stand-in server) logs nothing: it is not what is measured.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    files = hostedtest::writeHostedSession(dir.file("world"));
    for (const auto& entry : fs::directory_iterator(files.archives)) {
      if (entry.path().extension() == ".7z") release = entry.path().string();
      if (entry.path().extension() == ".velmopack") package = entry.path().string();
    }
    const fs::path source = dir.file("release");
    fs::create_directories(source / "Bin");
    const fs::path engines = KYR_STANDIN_ENGINES "/v314";
    fs::copy_file(engines / "libvelmo3.dll", source / "Bin/libvelmo3.dll");
    fs::copy_file(engines / "SignalHub.dll", source / "Bin/SignalHub.dll");
    kyrtest::writePseudoRandomFile((source / "Bin/payload.bin").string(), 32 * kMiB);
    writeTextFile(source / "Bin/tables.txt", 32 * kMiB);
    fs::remove(release);
    const std::string pack = "cd '" + source.string() + "' && 7zz a -bd -bso0 -bsp0 -m0=LZMA2 -mx3 '" + release + "' Bin";
    if (std::system(pack.c_str()) != 0) throw std::runtime_error("7zz a failed");
    engineFolder = (source / "Bin").string();

    // The session host logs what a worker logs by default, not every detail.
    const fs::path configuration = files.dataFolder / "Config/VelmoKyrSessionLog.xml";
    std::string text = kyrtest::readFileBytes(configuration.string());
    const size_t debug = text.find("\"debug\"");
    if (debug != std::string::npos) text.replace(debug, 7, "\"info\"");
    kyrtest::writeFileBytes(configuration.string(), text);

    kyrstandin::Options options;
    options.listen = "tcp://127.0.0.1:0";
    options.seed = kyrstandin::readSeed(files.seed.string());
    options.archiveFolder = files.archives.string();
    server = std::make_unique<kyrstandin::StandIn>(options);
  }

  // Leaves the worker as a new one: no release, no application.
  void emptyWorker() const {
    fs::remove_all(files.workspace / "VELMO");
    fs::remove_all(files.workspace / "MODELS");
  }

  kyrtest::TempDir dir{"session-bench"};
  hostedtest::HostedSessionFiles files;
  std::string release;
  std::string package;
  std::string engineFolder;
  std::unique_ptr<kyrstandin::StandIn> server;
};

Material& material() {
  static Material made;
  return made;
}

void BM_ColdFloor_7zExtractAndPackageCopy(benchmark::State& state) {
  Material& m = material();
  const fs::path target = m.dir.file("floor");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target / "MODELS");
    state.ResumeTiming();
    std::vector<std::string> command = {"/usr/bin/7zz", "x", "-y", "-bd", "-bso0", "-bsp0",
                                        "-o" + (target / "VELMO").string(), m.release};
    if (state.range(0) == 1) command.push_back("-mmt1");
    if (run(command) != 0) state.SkipWithError("7zz x failed");
    fs::copy_file(m.package, target / "MODELS/Demo.velmopack");
  }
  state.counters["MiB"] = static_cast<double>(fs::file_size(m.release) + fs::file_size(m.package)) / kMiB;
}

// The engine opens the same project as in a session, in the session's environment: it loads the project's
// library (the client library) as it opens it, as the session's engine does.
void BM_WarmFloor_EngineAlone(benchmark::State& state) {
  Material& m = material();
  const std::vector<std::string> environment = hostedtest::sessionEnvironment(m.files);
  for (auto _ : state) {
    if (run({ENGINE_ALONE_PROGRAM, m.engineFolder, m.package}, environment) != 0)
      state.SkipWithError("the engine failed");
  }
}

struct SessionRun {
  bool ok = false;
  double startUpSeconds = 0;   // start of the program to the server's receipt of the ready state
  double wholeSeconds = 0;     // start to the program's end
  double peakMiB = 0;          // the program's maximum resident set
};

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One server-mode session as the platform starts it, to its end.
SessionRun runSession(Material& m) {
  SessionRun result;
  const size_t seen = m.server->journal().entries().size();
  Platform::ProcessStart start;
  start.program = hostedtest::sessionProgram();
  start.arguments = hostedtest::sessionArguments(m.files, start.program, m.server->uri(), "server");
  start.environment = hostedtest::sessionEnvironment(m.files);
  start.input = Platform::ProcessStart::kNullDevice;
  start.output = Platform::ProcessStart::kNullDevice;
  start.error = Platform::ProcessStart::kNullDevice;
  const auto began = std::chrono::steady_clock::now();
  const int64_t beganMs = steadyMs();
  const pid_t pid = Platform::startProcess(start);
  // Bounded: the child's end is awaited without reaping it, then reaped with its resource use.
  siginfo_t info{};
  for (const auto deadline = began + kRunBound; std::chrono::steady_clock::now() < deadline;) {
    info.si_pid = 0;
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (info.si_pid != pid) ::kill(pid, SIGKILL);
  int status = 0;
  struct rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return result;
  result.wholeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  result.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const std::vector<nlohmann::json> journal = m.server->journal().entries();
  for (size_t i = seen; i < journal.size(); ++i) {
    const nlohmann::json& entry = journal[i];
    if (entry["method"] == "SetCurrentState" && entry["arguments"]["state"] == 3) {
      result.startUpSeconds = static_cast<double>(entry["arrivedMs"].get<int64_t>() - beganMs) / 1000.0;
    }
  }
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && result.startUpSeconds > 0;
  return result;
}

void measureSessions(benchmark::State& state, bool cold) {
  Material& m = material();
  double whole = 0;
  double peak = 0;
  m.emptyWorker();
  if (!cold && !runSession(m).ok) state.SkipWithError("the first session failed");
  for (auto _ : state) {
    if (cold) m.emptyWorker();
    const SessionRun run = runSession(m);
    if (!run.ok) {
      state.SkipWithError("a session failed");
      break;
    }
    state.SetIterationTime(run.startUpSeconds);
    whole += run.wholeSeconds;
    peak = std::max(peak, run.peakMiB);
  }
  state.counters["whole_session_ms"] = benchmark::Counter(whole * 1000, benchmark::Counter::kAvgIterations);
  state.counters["peak_rss_MiB"] = peak;
}

void BM_ColdSessionStartUp(benchmark::State& state) { measureSessions(state, true); }
void BM_WarmSessionStartUp(benchmark::State& state) { measureSessions(state, false); }

// Argument: the 7z program's threads, 0 for its default (several decoding threads, which on this archive is
// slower than one) and 1 for one.
BENCHMARK(BM_ColdFloor_7zExtractAndPackageCopy)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(5);
BENCHMARK(BM_ColdSessionStartUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_WarmFloor_EngineAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_WarmSessionStartUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
