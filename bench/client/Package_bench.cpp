// Packed applications: extracting a package of 10,000 files / 200 MB beside `tar xzf` of the same files,
// and the substitution engine over a 10 MB project file beside `sed` with the same expression.
//
// Every run of a case starts from an empty target folder (made outside the timing) and writes to the same
// file system; the outside programs are started as children and waited for, so their time is wall time,
// as is the in-process one.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "KYRCommon/TextConversion.h"
#include "package/ReadZipHeader.h"
#include "package/packer/PackWriter.h"
#include "platform/ChildProcess.h"
#include "storage/StorageUtils.h"
#include "substitution/Substitution.h"
#include "testing/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Two pairs of benchmarks, each setting an in-process routine against an outside tool on the same
// input. Each pair shares a fixture built on first use by a function-local static, before the
// timed loop begins, and kept until exit. The extraction pair also shares one target folder, which
// is cleared with the clock paused before each run. Rates are taken over the unpacked or input
// bytes, so the two sides of a pair compare directly.
constexpr size_t kFiles = 10000;
constexpr size_t kTotalBytes = 200u * 1000 * 1000;

// The first argument is both the program path and the child's own first argument, so the list must
// not be empty. A child that fails, or is killed after two minutes, raises an exception and is not
// counted as a fast run.
void run(const std::vector<std::string>& arguments, int output = Platform::ProcessStart::kInherit) {
  Platform::ProcessStart start;
  start.program = arguments.front();
  start.arguments = arguments;
  start.output = output;
  const Platform::ProcessEnd end = Platform::waitOrKill(Platform::startProcess(start), std::chrono::minutes(2));
  if (!end.succeeded()) throw std::runtime_error(arguments.front() + " failed");
}

// One tree of files, packed both ways, shared by the extraction cases.
struct PackageFixture {
  PackageFixture() {
    const std::string source = dir.file("source");
    // The fixed seed gives the same file contents on every run.
    std::mt19937 random(11);
    // 200,000,000 / 10,000 gives 20,000 bytes per file.
    std::string block(kTotalBytes / kFiles, '\0');
    const char words[] = "model table index value solve result case scenario ";
    for (size_t i = 0; i < kFiles; ++i) {
      // Text-like content, as applications mostly hold, different in every file.
      for (size_t k = 0; k < block.size(); ++k) block[k] = words[(random() >> 7) % (sizeof words - 1)];
      // Spreads the files over 50 folders of 200; i = 123 becomes d23/f123.txt.
      const fs::path path = fs::path(source) / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt");
      fs::create_directories(path.parent_path());
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before it is packed.
      std::ofstream(path, std::ios::binary) << block;
    }
    kyrtools::package::PackOptions options;
    options.header = {{"Time", "1"}};
    kyrtools::package::writePackage(source, package, options);
    run({"/usr/bin/tar", "czf", archive, "-C", source, "."});
  }
  // Must stay ahead of the two paths, whose initialisers call it. All three are ready before the
  // constructor body runs.
  kyrtest::TempDir dir{"package-bench"};
  std::string package = dir.file("app.velmopack");
  std::string archive = dir.file("app.tgz");
};

PackageFixture& packages() {
  static PackageFixture fixture;
  return fixture;
}

// Unlike the package case, which only removes the folder, tar needs an existing one for its -C.
void freshTarget(const std::string& target) {
  fs::remove_all(target);
  fs::create_directories(target);
}

void BM_ExtractPackage(benchmark::State& state) {
  PackageFixture& fixture = packages();
  const std::string target = fixture.dir.file("target");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    // Opening the package is timed too, as tar's opening of its archive is.
    auto storage = Storage::StgOpenStorageForReading(KYRCommon::utf8StringToWide(fixture.package));
    kyrtools::package::ReadZipHeader reader(*storage);
    if (!reader.Extract(KYRCommon::utf8StringToWide(target), nullptr)) state.SkipWithError("extraction failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
  state.counters["package_MB"] = static_cast<double>(fs::file_size(fixture.package)) / 1e6;
}
// Wall time is needed because tar's work is done in a child process, outside this process's CPU
// time.
BENCHMARK(BM_ExtractPackage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TarXzf(benchmark::State& state) {
  PackageFixture& fixture = packages();
  const std::string target = fixture.dir.file("target");
  for (auto _ : state) {
    state.PauseTiming();
    freshTarget(target);
    state.ResumeTiming();
    run({"/usr/bin/tar", "xzf", fixture.archive, "-C", target});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(fixture.archive)) / 1e6;
}
BENCHMARK(BM_TarXzf)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 10 MB text project with a quoted library path every 200 lines.
struct ProjectFixture {
  ProjectFixture() {
    std::string line;
    // Stops at the first line that reaches 10,000,000 bytes, so the text may run slightly over.
    for (int i = 0; text.size() < 10u * 1000 * 1000; ++i) {
      if (i % 200 == 0) {
        text += "  <reference name=\"client\" path=\"..\\lib\\VelmoKYRLibrary\\\" kind=\"library\"/>\n";
      } else {
        text += "  <node id=\"" + std::to_string(i) + "\" label=\"a quoted label\" value=\"12.5\"/>\n";
      }
    }
    std::ofstream(file, std::ios::binary) << text;
  }
  kyrtest::TempDir dir{"substitution-bench"};
  std::string file = dir.file("project.velmo");
  std::string text;
};

ProjectFixture& project() {
  static ProjectFixture fixture;
  return fixture;
}

// Matches "..\lib\VelmoKYRLibrary\" with its quotes, the last backslash being optional. Excluding
// the newline keeps a match within one line of the single buffer; sed works line by line and needs
// no such exclusion.
const char kPattern[] = "\"[^\"\\n]*VelmoKYRLibrary(-2\\.0)?\\\\?\"";

void BM_RunSubstitution(benchmark::State& state) {
  ProjectFixture& fixture = project();
  int status = 0;
  // Compiled once outside the timing and reused by every iteration, whereas sed compiles its
  // expression at each start.
  kyrtools::SubstitutionJob* job = kyrtools::compileSubstitution(kPattern, "\"/opt/kyr/lib\"", "mgiT", &status);
  for (auto _ : state) {
    char* out = nullptr;
    size_t length = 0;
    const int replaced = kyrtools::runSubstitution(job, fixture.text.data(), fixture.text.size(), &out, &length);
    // Zero counts as a failure too, since the text holds matches from its first line on.
    if (replaced <= 0) state.SkipWithError("no substitution");
    // The result buffer belongs to the caller, and is released in each iteration.
    std::free(out);
  }
  kyrtools::freeSubstitution(job);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.text.size()));
}
BENCHMARK(BM_RunSubstitution)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Sed(benchmark::State& state) {
  ProjectFixture& fixture = project();
  const std::string out = fixture.dir.file("sed.out");
  for (auto _ : state) {
    // Truncating gives each run an empty output file; opening and closing it fall within the
    // timing.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    run({"/usr/bin/sed", "-E", "s/\"[^\"]*VelmoKYRLibrary(-2\\.0)?\\\\?\"/\"\\/opt\\/kyr\\/lib\"/gI", fixture.file}, fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture.text.size()));
}
BENCHMARK(BM_Sed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
