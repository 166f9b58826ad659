// Upload and download of one 200 MiB file through the stand-in KYR server process on loopback tcp, the
// client's side in this process (so its peak resident memory is the client's alone), beside a raw pull of the
// same file through a served file retriever between two cores of this process in the same run.
//
// Counters: bytes_per_second (MB/s), peak_MiB: the rise of the process's peak resident memory above what it
// held before the transfer (the kernel's peak is reset before each iteration).

#include <benchmark/benchmark.h>


#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DORVI/IConfig.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "KYRCommon/TextConversion.h"
#include "StandInProcess.h"
#include "exports/FileTransfer.h"
#include "instance/DLLInstanceData.h"
#include "testing/TempDir.h"
#include "velmokyr/FileTransfer.h"

namespace {

using velmokyr::client::DLLInstanceData;

constexpr uint64_t kFileBytes = uint64_t{200} << 20;


const kyrtest::TempDir& folder() {
  static const kyrtest::TempDir dir("kyr-transfer-bench");
  static const bool written = [] {
    std::ofstream out(dir.file("source"), std::ios::binary);
    std::vector<char> block(1 << 20);
    uint64_t state = 88172645463325252ull;
    for (uint64_t left = kFileBytes; left > 0; left -= block.size()) {
      for (auto& b : block) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<char>(state);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
  }();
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

struct SignedIn {
  SignedIn()
      : server(KYR_STANDIN_PROGRAM, KYR_STANDIN_TESTDATA "/seed.json") {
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
  long worst = 0;
  for (auto _ : state) {
    const long before = startMemory();
    const std::wstring id = s.upload();
    worst = std::max(worst, statusKiB("VmHWM") - before);
    state.PauseTiming();
    s.instance->getStorageService()->DeleteObjectVersion(s.instance->getTicket(false), {id});
    state.ResumeTiming();
  }
  reportPeak(state, worst);
}
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Download(benchmark::State& state) {
  SignedIn& s = signedIn();
  const std::wstring id = s.upload();
  const std::string target = folder().file("target");
  long worst = 0;
  for (auto _ : state) {
    const long before = startMemory();
    velmokyr::client::GenericReceiveFile(*s.instance->getStorageService(), s.instance->getTicket(false), id,
                                         KYRCommon::utf8StringToWide(target), nullptr);
    worst = std::max(worst, statusKiB("VmHWM") - before);
    if (std::filesystem::file_size(target) != kFileBytes) state.SkipWithError("short transfer");
    std::remove(target.c_str());
  }
  s.instance->getStorageService()->DeleteObjectVersion(s.instance->getTicket(false), {id});
  reportPeak(state, worst);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The anchor: the same file pulled through a served file retriever by a second core of this process.
void BM_RawDorviPull(benchmark::State& state) {
  const std::string source = folder().file("source");
  const std::string target = folder().file("raw");
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setSocketBufferSize(1048576);
  Common::SmartPtr<DORVI::ICore> serving(DORVI::ICore::createInstance(nullptr, config.get()));
  Common::SmartPtr<DORVI::ICore> pulling(DORVI::ICore::createInstance(nullptr, config.get()));
  Common::SmartPtr<DORVI::IConnectionService> listen(serving->startListenService("tcp://127.0.0.1:0", ""));
  long worst = 0;
  for (auto _ : state) {
    const long before = startMemory();
    Common::SmartPtr<velmokyr::ServedFile> served(new velmokyr::ServedFile(source, L"source"));
    serving->activate(served.get(), __FILE__, __LINE__);
    {
      Common::SmartPtr<DORVI::IRemoteObject> remote(pulling->uri2object(listen->object2uri(served.get()).c_str(), ""));
      Common::SmartPtr<velmokyr::storage::IFileRetriever> retriever(
          velmokyr::storage::FileRetrieverStub::create(remote.get()));
      if (velmokyr::pullFile(*retriever, target) != kFileBytes) state.SkipWithError("short transfer");
    }
    serving->deactivate(served.get());
    worst = std::max(worst, statusKiB("VmHWM") - before);
    std::remove(target.c_str());
  }
  reportPeak(state, worst);
  pulling->shutdown(true);
  listen->close();
  serving->shutdown(true);
}
BENCHMARK(BM_RawDorviPull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
