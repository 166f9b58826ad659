// A hosted session's start-up, each beside its floor, in one run:
//   cold: the session host fetches, unpacks and opens what it has not got, beside the floor of unpacking the
//         same release with the 7z program and copying the same package bytes;
//   warm: everything present, beside the floor of starting the engine alone (a process that loads the
//         engine and opens and closes the project).
// The release holds the stand-in engine and 64 MiB beside it (half incompressible, half text); the package
// 16 MiB of incompressible data beside the project file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package/packer/PackWriter.h"
#include "platform/ChildProcess.h"
#include "testing/FileBytes.h"
#include "testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1 << 20;
constexpr auto kRunBound = 120s;

// Runs the program to its end; its exit code, or -1 when it did not exit by itself within the bound.
int run(const std::vector<std::string>& arguments) {
  Platform::ProcessStart start;
  start.program = arguments.front();
  start.arguments = arguments;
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

// The release and the package the session host fetches, made once for the run.
class Material {
public:
  Material() {
    const fs::path source = dir.file("release");
    fs::create_directories(source / "Bin");
    const fs::path engines = KYR_STANDIN_ENGINES "/v314";
    fs::copy_file(engines / "libvelmo3.dll", source / "Bin/libvelmo3.dll");
    fs::copy_file(engines / "SignalHub.dll", source / "Bin/SignalHub.dll");
    kyrtest::writePseudoRandomFile((source / "Bin/payload.bin").string(), 32 * kMiB);
    writeTextFile(source / "Bin/tables.txt", 32 * kMiB);
    release = dir.file("velmo.7z");
    const std::string pack = "cd '" + source.string() + "' && 7zz a -bd -bso0 -bsp0 -m0=LZMA2 -mx3 '" + release + "' Bin";
    if (std::system(pack.c_str()) != 0) throw std::runtime_error("7zz a failed");
    engineFolder = (source / "Bin").string();

    const fs::path application = dir.file("application");
    fs::create_directories(application / "MainProject");
    std::ofstream(application / "MainProject/Demo.velmo") << "<project><ref path=\"..\\VelmoKYRLibrary-2.0\\\" /></project>\r\n";
    kyrtest::writePseudoRandomFile((application / "MainProject/data.bin").string(), 16 * kMiB);
    kyrtools::package::PackOptions options;
    options.header = {{"Version", "1"}, {"Time", "1"}, {"ProjectFile", "Demo.velmo"}, {"MainFolder", "MainProject"}};
    package = dir.file("Demo.velmopack");
    kyrtools::package::writePackage(application.string(), package, options);
    project = (application / "MainProject/Demo.velmo").string();
  }

  kyrtest::TempDir dir{"session-bench"};
  std::string release;
  std::string package;
  std::string engineFolder;
  std::string project;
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
    if (run({"/usr/bin/7zz", "x", "-y", "-bd", "-bso0", "-bsp0", "-o" + (target / "VELMO").string(), m.release}) != 0) {
      state.SkipWithError("7zz x failed");
    }
    fs::copy_file(m.package, target / "MODELS/Demo.velmopack");
  }
  state.counters["MiB"] = static_cast<double>(fs::file_size(m.release) + fs::file_size(m.package)) / kMiB;
}

void BM_WarmFloor_EngineAlone(benchmark::State& state) {
  Material& m = material();
  for (auto _ : state) {
    if (run({ENGINE_ALONE_PROGRAM, m.engineFolder, "\"" + m.project + "\""}) != 0) state.SkipWithError("the engine failed");
  }
}

BENCHMARK(BM_ColdFloor_7zExtractAndPackageCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WarmFloor_EngineAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
