// Extraction of a release-like 7z archive (about 200 MB in some 2400 files: text-like sources and data that
// compress well, binaries that compress a little, a few that do not; LZMA2, solid, made by 7zz at level 5 with
// a 16 MiB dictionary) with extract7zArchive, beside `7zz x` of the same archive in the same run, once with
// 7zz's own threads and once with one thread.
//
// Counters: bytes_per_second (uncompressed MB/s); peak_MiB: for extract7zArchive the rise of this process's
// peak resident memory during the extraction, for 7zz the child's peak resident memory.
//
// The archive is made once in /tmp/kyr-sevenzip-bench (or $KYR_SEVENZIP_BENCH_DIR) and kept for later runs:
// making it takes far longer than extracting it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KYRCommon/TextConversion.h"
#include "ToolRun.h"
#include "archive/SevenZip.h"

namespace {

namespace fs = std::filesystem;

struct Release {
  fs::path folder;
  fs::path archive;
  uint64_t bytes = 0;
};

// Pseudo-random bytes of a given compressibility: `alphabet` symbols, runs of repeated words.
void fill(std::vector<char>& data, uint64_t& state, int alphabet) {
  static const char* const kWords[] = {"model", "value", "index", "set ", "param", "solve", "\n", "  ", "if ",
                                       "for ", "end;", "0.25", "x(i)", "=", "velmo", "case"};
  for (size_t i = 0; i < data.size();) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    if (alphabet == 0) {
      const char* word = kWords[state % 16];
      for (; *word != '\0' && i < data.size(); ++word) data[i++] = *word;
    } else {
      data[i++] = static_cast<char>(alphabet == 256 ? state : state % static_cast<uint64_t>(alphabet));
    }
  }
}

const Release& release() {
  static const Release made = [] {
    Release r;
    const char* dir = std::getenv("KYR_SEVENZIP_BENCH_DIR");
    r.folder = dir != nullptr ? dir : "/tmp/kyr-sevenzip-bench";
    r.archive = r.folder / "release.7z";
    const fs::path source = r.folder / "source";
    uint64_t state = 88172645463325252ull;
    std::vector<char> data;
    // 2000 text-like files of 40 KB, 360 binaries of 300 KB, 8 incompressible files of 2 MB.
    struct Kind {
      const char* folder;
      int count;
      size_t size;
      int alphabet;
    };
    for (const Kind& kind : {Kind{"Models/src", 2000, 40000, 0}, Kind{"Bin", 360, 300000, 24},
                             Kind{"Data/packed", 8, 2000000, 256}}) {
      for (int i = 0; i < kind.count; ++i) {
        const fs::path file = source / kind.folder / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i));
        data.resize(kind.size);
        fill(data, state, kind.alphabet);
        r.bytes += data.size();
        if (fs::exists(r.archive)) continue;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      }
    }
    if (!fs::exists(r.archive)) {
      kyrbench::runTool({"/usr/bin/7zz", "a", "-bd", "-m0=LZMA2", "-mx=5", "-ms=on", (r.archive.string() + ".part"),
                         source.string() + "/."});
      fs::rename(r.archive.string() + ".part", r.archive);
      fs::remove_all(source);
    }
    return r;
  }();
  return made;
}

fs::path freshOutput() {
  const fs::path out = release().folder / "out";
  fs::remove_all(out);
  fs::create_directories(out);
  return out;
}

void report(benchmark::State& state, long peakKiB) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * release().bytes));
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
}

void BM_Extract7zArchive(benchmark::State& state) {
  const std::wstring archive = KYRCommon::utf8StringToWide(release().archive.string());
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::wstring out = KYRCommon::utf8StringToWide(freshOutput().string());
    const long before = kyrbench::resetPeak();
    state.ResumeTiming();
    if (KYRCommon::extract7zArchive(archive, out) != 0) state.SkipWithError(KYRCommon::last7zError());
    peak = std::max(peak, kyrbench::statusKiB("VmHWM:") - before);
  }
  report(state, peak);
}
BENCHMARK(BM_Extract7zArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void run7zz(benchmark::State& state, const char* threads) {
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = freshOutput();
    state.ResumeTiming();
    const kyrbench::ToolRun run = kyrbench::runTool(
        {"/usr/bin/7zz", "x", "-bd", "-y", threads, "-o" + out.string(), release().archive.string()});
    peak = std::max(peak, run.peakKiB);
  }
  report(state, peak);
}

void BM_7zzX(benchmark::State& state) { run7zz(state, "-mmt=on"); }
BENCHMARK(BM_7zzX)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_7zzX_OneThread(benchmark::State& state) { run7zz(state, "-mmt=1"); }
BENCHMARK(BM_7zzX_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
