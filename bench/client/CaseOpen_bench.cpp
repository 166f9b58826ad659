// Opening a 20 MiB case for reading through the case file system when its local copy is current: every
// question about the case is answered by the information cache (its clock held still, so nothing ages) and
// nothing is transferred; beside it, opening the same local file directly with the storage library. The
// in-process stand-in KYR server serves the sign-in, the one upload and the one download of the set-up.
#include <benchmark/benchmark.h>

#include "DORVI/IConfig.h"
#include "KYRCommon/TextConversion.h"
#include "StandIn.h"
#include "cases/DMCacheFileManager.h"
#include "cases/DMFileSystem.h"
#include "cases/DMResourceCache.h"
#include "instance/DLLInstanceData.h"
#include "storage/GenericFile.h"
#include "storage/StorageUtils.h"

namespace {

using velmokyr::client::DLLInstanceData;
using velmokyr::client::DMResourceCache;

constexpr size_t kCaseBytes = 20 << 20;
const wchar_t* const kCase = L"KYR:\\UserData\\ROOT\\alice\\Cases\\bench.data";

size_t storageCalls(kyrstandin::StandIn& server) {
  size_t n = 0;
  for (const auto& e : server.journal().entries())
    if (e.value("service", "") == "KYRStorageService") ++n;
  return n;
}

struct CachedCase {
  CachedCase() {
    kyrstandin::Options options;
    options.seed = kyrstandin::readSeed(KYR_STANDIN_TESTDATA "/seed.json");
    options.seed["buckets"] = nlohmann::json::parse(R"([
      ["UserData"], ["UserData", "ROOT"],
      {"path": ["UserData", "ROOT", "alice"], "auth": [{"entity": 42, "authorization": 7}]},
      {"path": ["UserData", "ROOT", "alice", "Cases"], "auth": [{"entity": 42, "authorization": 7}]}])");
    server.reset(new kyrstandin::StandIn(options));
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    core = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
    const auto instance = DLLInstanceData::getOrCreateInstance();
    instance->setConnection(core.get(), KYRCommon::utf8StringToWide(server->uri()).c_str());
    instance->parameters().userData.environment = L"ROOT";
    instance->parameters().userData.userName = L"alice";
    instance->setPassCode(L"correct horse");
    DMResourceCache::instance()->replaceSource(nullptr, [] { return int64_t{0}; });

    // Saved once, then read once by this file system, which so holds the current version.
    std::unique_ptr<SFS::IStorageFile> file(fs.OpenStorageFile(kCase));
    Storage::IBaseStorage* storage = file->Open(SFS::kOpenCreate);
    Storage::GenericFile stream;
    Storage::GFopen(L"data", L"wb", storage, &stream);
    const std::vector<unsigned char> chunk(1 << 20, 0x5a);
    int error = 0;
    for (size_t done = 0; done < kCaseBytes; done += chunk.size())
      Storage::GFwrite(chunk.data(), 1, chunk.size(), &stream, &error);
    Storage::GFclose(&stream);
    ok = file->Close(storage);
    storage = file->Open(SFS::kOpenRead);
    ok = ok && storage != nullptr && file->Close(storage);
  }
  std::unique_ptr<kyrstandin::StandIn> server;
  Common::SmartPtr<DORVI::ICore> core;
  SFS::DMFileSystem fs;
  bool ok = false;
};

// Made once for the program and left to the process's end, like the library's own instance.
CachedCase& cachedCase() {
  static CachedCase* c = new CachedCase();
  return *c;
}

void BM_OpenCachedCase(benchmark::State& state) {
  CachedCase& c = cachedCase();
  if (!c.ok) return state.SkipWithError("set-up failed");
  const size_t before = storageCalls(*c.server);
  for (auto _ : state) {
    std::unique_ptr<SFS::IStorageFile> file(c.fs.OpenStorageFile(kCase));
    Storage::IBaseStorage* storage = file->Open(SFS::kOpenRead);
    if (storage == nullptr) return state.SkipWithError("not opened");
    file->Close(storage);
  }
  if (storageCalls(*c.server) != before) state.SkipWithError("a remote call was made");
}
BENCHMARK(BM_OpenCachedCase)->Unit(benchmark::kMicrosecond);

void BM_OpenLocalFile(benchmark::State& state) {
  CachedCase& c = cachedCase();
  if (!c.ok) return state.SkipWithError("set-up failed");
  // The local copy the case file system holds for the case.
  std::unique_ptr<SFS::IStorageFile> file(c.fs.OpenStorageFile(kCase));
  const std::wstring local = c.fs.cacheFiles().localPathOf(kCase);
  for (auto _ : state) {
    std::unique_ptr<Storage::IBaseStorage> storage = Storage::StgOpenStorageForReading(local);
    if (!storage) return state.SkipWithError("not opened");
    Storage::StgCloseStorage(std::move(storage));
  }
}
BENCHMARK(BM_OpenLocalFile)->Unit(benchmark::kMicrosecond);

}  // namespace
