// Upload and download of one 200 MiB file through the stand-in KYR server process on loopback tcp, the
// client's side in this process (so its peak resident memory is the client's alone), beside two anchors in
// the same run: a raw pull of the same file through a served file retriever between two cores of this
// process, and `cp` of the same bytes into and out of a store folder (the stand-in keeps its versions in
// memory; a store on disk would hold them as files in such a folder). `cp` copies inside the kernel
// (copy_file_range: one pass over the bytes, none through user space or a socket), while a download passes
// each chunk through the server's copy out of its store into the packet, the socket both ways, the client's
// copy out of the packet and its write to the part file, and an upload through the client's read of its
// file into the packet, the socket both ways and the server's copy out of the packet into the version; each
// chunk is also one request's round trip.
//
// Both the download and the raw pull write a part file and rename it to the target; the removal of the
// target after each transfer is not timed, as it is not for `cp` nor the removal of an uploaded version.
// BM_BesideRawPull runs a download or an upload alternately with the raw pull in one benchmark and gives
// their ratio, which two benchmarks a second apart do not measure reliably here.
//
// Every benchmark moves its bytes once untimed before it is measured (see warmUp).
//
// Counters: bytes_per_second (MB/s); peak_MiB: the rise of the process's peak resident memory above what it
// held before the transfer (the kernel's peak is reset before each iteration); client_cpu_ms_per_MB,
// server_cpu_ms_per_MB: user+system time of this process and of the stand-in process (of `cp` for the copy)
// per MB moved, and cpu_ms_per_MB their sum.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DORVI/IConfig.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "KYRCommon/TextConversion.h"
#include "KeptBuild.h"
#include "StandInProcess.h"
#include "transfer/FileTransfer.h"
#include "instance/DLLInstanceData.h"
#include "testing/FileBytes.h"
#include "testing/TempDir.h"
#include "velmokyr/FileTransfer.h"

namespace {

using velmokyr::client::DLLInstanceData;

constexpr uint64_t kFileBytes = uint64_t{200} << 20;


const kyrtest::TempDir& folder() {
  static const kyrtest::TempDir dir("kyr-transfer-bench");
  static const bool written = kyrtest::writePseudoRandomFile(dir.file("source"), kFileBytes);
  if (!written) throw std::runtime_error("cannot write the source file");
  return dir;
}

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Resets the peak and returns the resident memory now.
long startMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKiB("VmRSS");
}

void reportPeak(benchmark::State& state, long worst) {
  state.counters["peak_MiB"] = static_cast<double>(worst) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User+system seconds of this process, or of its waited-for children.
double cpuOf(int who) {
  rusage use{};
  ::getrusage(who, &use);
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// User+system seconds of another process so far, as /proc shows it.
double cpuOfProcess(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th and stime the 15th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds spent on the timed transfers, the client's and the server's apart.
struct Cpu {
  double client = 0;
  double server = 0;
};

void reportCpu(benchmark::State& state, const Cpu& cpu) {
  const double mb = static_cast<double>(state.iterations() * kFileBytes) / 1e6;
  state.counters["client_cpu_ms_per_MB"] = cpu.client * 1000.0 / mb;
  state.counters["server_cpu_ms_per_MB"] = cpu.server * 1000.0 / mb;
  state.counters["cpu_ms_per_MB"] = (cpu.client + cpu.server) * 1000.0 / mb;
}

// The stand-in program: the one built beside this benchmark, or KYR_BENCH_STANDIN (a kept build of an
// earlier version, run against this one in the same hold of the bench cores).
std::string standInProgram() { return kyrbench::keptOr("KYR_BENCH_STANDIN", KYR_STANDIN_PROGRAM); }

struct SignedIn {
  SignedIn()
      : server(standInProgram(), KYR_STANDIN_TESTDATA "/seed.json") {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setInvocationTimeout(60000);
    config->setSocketBufferSize(1048576);
    core = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
    instance = Common::SmartPtr<DLLInstanceData>(new DLLInstanceData());
    instance->setConnection(core.get(), KYRCommon::utf8StringToWide(server.uri()).c_str());
    instance->parameters().userData.environment = L"ROOT";
    instance->parameters().userData.userName = L"alice";
    instance->setPassCode(L"correct horse");
  }
  std::wstring upload() {
    velmokyr::client::TransferTarget target;
    target.objPath = {L"private"};
    target.objLabel = L"bench";
    return velmokyr::client::GenericSendFile(*core, *instance->getStorageService(), instance->getTicket(false),
                                             L"source", KYRCommon::utf8StringToWide(folder().file("source")),
                                             target);
  }
  velmohost::StandInProcess server;
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DLLInstanceData> instance;
};

SignedIn& signedIn() {
  static SignedIn* s = new SignedIn();
  return *s;
}

void BM_Upload(benchmark::State& state) {
  SignedIn& s = signedIn();
  folder();
  // One upload first, untimed: the server process has just started, and its first large upload pays for
  // memory the machine has not given it before; a running server has long paid for that.
  s.instance->getStorageService()->DeleteObjectVersion(s.instance->getTicket(false), {s.upload()});
  long worst = 0;
  Cpu cpu;
  for (auto _ : state) {
    const long before = startMemory();
    const double client = cpuOf(RUSAGE_SELF), server = cpuOfProcess(s.server.pid());
    const std::wstring id = s.upload();
    cpu.client += cpuOf(RUSAGE_SELF) - client;
    cpu.server += cpuOfProcess(s.server.pid()) - server;
    worst = std::max(worst, statusKiB("VmHWM") - before);
    state.PauseTiming();
    s.instance->getStorageService()->DeleteObjectVersion(s.instance->getTicket(false), {id});
    state.ResumeTiming();
  }
  reportPeak(state, worst);
  reportCpu(state, cpu);
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The first write of 200 MiB of page cache after others were removed pays for memory the machine (a virtual
// one: its host) has taken back meanwhile, several times the cost of the copy; whichever benchmark runs first
// would pay it. Each benchmark that writes a file therefore writes it once untimed before it is measured.
void warmUp(const std::function<void()>& transfer, const std::string& written) {
  transfer();
  std::remove(written.c_str());
}

void BM_Download(benchmark::State& state) {
  SignedIn& s = signedIn();
  const std::wstring id = s.upload();
  const std::string target = folder().file("target");
  const auto download = [&] {
    velmokyr::client::GenericReceiveFile(*s.instance->getStorageService(), s.instance->getTicket(false), id,
                                         KYRCommon::utf8StringToWide(target), nullptr);
  };
  warmUp(download, target);
  long worst = 0;
  Cpu cpu;
  for (auto _ : state) {
    const long before = startMemory();
    const double client = cpuOf(RUSAGE_SELF), server = cpuOfProcess(s.server.pid());
    download();
    cpu.client += cpuOf(RUSAGE_SELF) - client;
    cpu.server += cpuOfProcess(s.server.pid()) - server;
    worst = std::max(worst, statusKiB("VmHWM") - before);
    state.PauseTiming();
    if (std::filesystem::file_size(target) != kFileBytes) state.SkipWithError("short transfer");
    std::remove(target.c_str());
    state.ResumeTiming();
  }
  s.instance->getStorageService()->DeleteObjectVersion(s.instance->getTicket(false), {id});
  reportPeak(state, worst);
  reportCpu(state, cpu);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The anchor: the same file pulled through a served file retriever by a second core of this process, into
// a part file that becomes the target, as a download's does; the path of a download without the client
// library. The serving core is made as the stand-in makes its own (its socket buffers), unless
// `clientBuffers`: then it has the client's larger ones, which the stand-in has not, and the anchor measures
// a faster server too.
struct RawPull {
  explicit RawPull(bool clientBuffers) {
    Common::SmartPtr<DORVI::IConfig> servingConfig(DORVI::ICore::standardConfig());
    if (clientBuffers) servingConfig->setSocketBufferSize(1048576);
    Common::SmartPtr<DORVI::IConfig> pullingConfig(DORVI::ICore::standardConfig());
    pullingConfig->setSocketBufferSize(1048576);
    serving = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, servingConfig.get()));
    pulling = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, pullingConfig.get()));
    listen = Common::SmartPtr<DORVI::IConnectionService>(serving->startListenService("tcp://127.0.0.1:0", ""));
  }
  ~RawPull() {
    pulling->shutdown(true);
    listen->close();
    serving->shutdown(true);
  }
  // The bytes that arrived at `target`.
  uint64_t pull(const std::string& source, const std::string& target) {
    Common::SmartPtr<velmokyr::ServedFile> served(new velmokyr::ServedFile(source, L"source"));
    serving->activate(served.get(), __FILE__, __LINE__);
    uint64_t pulled = 0;
    {
      Common::SmartPtr<DORVI::IRemoteObject> remote(pulling->uri2object(listen->object2uri(served.get()).c_str(), ""));
      Common::SmartPtr<velmokyr::storage::IFileRetriever> retriever(
          velmokyr::storage::FileRetrieverStub::create(remote.get()));
      pulled = velmokyr::pullFile(*retriever, target);
    }
    serving->deactivate(served.get());
    return pulled;
  }
  Common::SmartPtr<DORVI::ICore> serving;
  Common::SmartPtr<DORVI::ICore> pulling;
  Common::SmartPtr<DORVI::IConnectionService> listen;
};

// Argument 0: the serving core as the stand-in's; 1: with the client's socket buffers.
void BM_RawDorviPull(benchmark::State& state) {
  const std::string source = folder().file("source");
  const std::string target = folder().file("raw");
  RawPull raw(state.range(0) == 1);
  const auto pull = [&] {
    if (raw.pull(source, target) != kFileBytes) state.SkipWithError("short transfer");
  };
  warmUp(pull, target);
  long worst = 0;
  Cpu cpu;
  for (auto _ : state) {
    const long before = startMemory();
    const double both = cpuOf(RUSAGE_SELF);
    pull();
    // Serving and pulling share this process: its time is counted as the client's.
    cpu.client += cpuOf(RUSAGE_SELF) - both;
    worst = std::max(worst, statusKiB("VmHWM") - before);
    state.PauseTiming();
    std::remove(target.c_str());
    state.ResumeTiming();
  }
  reportPeak(state, worst);
  reportCpu(state, cpu);
  state.SetLabel(state.range(0) == 1 ? "serving with the client's socket buffers" : "serving as the stand-in");
}
BENCHMARK(BM_RawDorviPull)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A transfer through the client (0: a download, 1: an upload) and the raw pull (serving as the stand-in) one
// after the other in every iteration, their order turned each time, so that both meet the same state of the
// machine: on a virtual machine that state moves by a third and more within seconds, and two benchmarks
// measured a second apart compare those moments as much as the transfers. Counters: transfer_MBps and
// raw_MBps, each the bytes over its own time; transfer_vs_raw, the transfer's rate over the raw pull's over
// all iterations, and worst_pair the lowest of that ratio in one iteration; the CPU time per MB of each (the
// stand-in's included in the transfer's).
void BM_BesideRawPull(benchmark::State& state) {
  const bool isUpload = state.range(0) == 1;
  SignedIn& s = signedIn();
  const std::wstring id = isUpload ? std::wstring() : s.upload();
  const std::string source = folder().file("source");
  const std::string target = folder().file("target");
  const std::string rawTarget = folder().file("raw");
  RawPull raw(false);
  // The transfer; its leftovers (the downloaded file, the uploaded version) go untimed.
  std::wstring uploaded;
  const auto transfer = [&] {
    if (isUpload) {
      uploaded = s.upload();
    } else {
      velmokyr::client::GenericReceiveFile(*s.instance->getStorageService(), s.instance->getTicket(false), id,
                                           KYRCommon::utf8StringToWide(target), nullptr);
    }
  };
  const auto clear = [&] {
    if (isUpload) {
      s.instance->getStorageService()->DeleteObjectVersion(s.instance->getTicket(false), {uploaded});
      return;
    }
    if (std::filesystem::file_size(target) != kFileBytes) state.SkipWithError("short transfer");
    std::remove(target.c_str());
  };
  const auto pull = [&] {
    if (raw.pull(source, rawTarget) != kFileBytes) state.SkipWithError("short transfer");
  };
  transfer();
  clear();
  warmUp(pull, rawTarget);
  using Clock = std::chrono::steady_clock;
  double transferSeconds = 0, rawSeconds = 0, transferCpu = 0, rawCpu = 0, worstPair = 1e9;
  int64_t turn = 0;
  for (auto _ : state) {
    double pair[2] = {0, 0};  // the transfer, the raw pull
    for (int k = 0; k < 2; ++k) {
      const bool isTransfer = (k == 0) == (turn % 2 == 0);
      const double client = cpuOf(RUSAGE_SELF), server = cpuOfProcess(s.server.pid());
      const Clock::time_point start = Clock::now();
      if (isTransfer) transfer(); else pull();
      pair[isTransfer ? 0 : 1] = std::chrono::duration<double>(Clock::now() - start).count();
      const double used = cpuOf(RUSAGE_SELF) - client + (isTransfer ? cpuOfProcess(s.server.pid()) - server : 0);
      (isTransfer ? transferCpu : rawCpu) += used;
      state.PauseTiming();
      if (isTransfer) {
        clear();
      } else {
        std::remove(rawTarget.c_str());
      }
      state.ResumeTiming();
    }
    transferSeconds += pair[0];
    rawSeconds += pair[1];
    worstPair = std::min(worstPair, pair[1] / pair[0]);
    ++turn;
  }
  if (!isUpload) s.instance->getStorageService()->DeleteObjectVersion(s.instance->getTicket(false), {id});
  const double mb = static_cast<double>(state.iterations() * kFileBytes) / 1e6;
  state.counters["transfer_MBps"] = mb / transferSeconds;
  state.counters["raw_MBps"] = mb / rawSeconds;
  state.counters["transfer_vs_raw"] = rawSeconds / transferSeconds;
  state.counters["worst_pair"] = worstPair;
  state.counters["transfer_cpu_ms_per_MB"] = transferCpu * 1000.0 / mb;
  state.counters["raw_cpu_ms_per_MB"] = rawCpu * 1000.0 / mb;
  state.SetLabel(isUpload ? "upload" : "download");
}
BENCHMARK(BM_BesideRawPull)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Runs `cp from to` and waits for it.
bool copyWithCp(const std::string& from, const std::string& to) {
  const char* args[] = {"cp", from.c_str(), to.c_str(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char* const*>(args), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The other anchor: `cp` of the same file into a store folder (0, as an upload leaves it) and out of it to a
// local file (1, as a download does). The copy's time is counted as the server's, the store's side.
void BM_CpThroughStore(benchmark::State& state) {
  const bool into = state.range(0) == 0;
  const std::string source = folder().file("source");
  const std::string store = folder().file("store");
  std::filesystem::create_directories(store);
  const std::string stored = store + "/bench";
  const std::string target = folder().file("copied");
  if (!into && !copyWithCp(source, stored)) state.SkipWithError("cannot fill the store");
  const std::string& to = into ? stored : target;
  warmUp([&] { copyWithCp(into ? source : stored, to); }, to);
  Cpu cpu;
  for (auto _ : state) {
    const double before = cpuOf(RUSAGE_CHILDREN);
    if (!copyWithCp(into ? source : stored, to) || std::filesystem::file_size(to) != kFileBytes)
      state.SkipWithError("cp failed");
    cpu.server += cpuOf(RUSAGE_CHILDREN) - before;
    state.PauseTiming();
    std::remove(to.c_str());
    state.ResumeTiming();
  }
  std::remove(stored.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.SetLabel(into ? "into the store" : "out of the store");
  reportCpu(state, cpu);
}
BENCHMARK(BM_CpThroughStore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
