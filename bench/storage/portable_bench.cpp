// The portable back end in both variants beside the directory-tree back end, in one run: a 200 MB stream
// written and read in 64 KiB pieces, and 10k small streams created and read back. Files live in the system
// temporary folder (page cache; a commit of the file's own structures but no transaction).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "StreamBenchSupport.h"
#include "storage/DirectoryStorage.h"
#include "storage/PortableStorage.h"

namespace {

using namespace Storage;

// kBigSize is 3200 whole pieces of 64 KiB.
constexpr size_t kPiece = 65536;
constexpr size_t kBigSize = 200u << 20;
constexpr int kSmallCount = 10000;
constexpr size_t kSmallSize = 200;

// The values double as benchmark arguments: Arg passes them in and state.range(0) gives them back
// as plain integers.
enum Backend { kDirTree = 0, kPortable32 = 1, kPortable64 = 2 };

// Each benchmark function makes its own folder as a local variable declared ahead of the loop, so
// it is removed after the storages opened inside the loop are gone.
struct Folder {
  Folder() {
    char pattern[] = "/tmp/kyr-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// Converts char by char, which is right only for ASCII; the names used here are ASCII.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A fresh, empty top storage of the back end.
std::unique_ptr<IBaseStorage> Fresh(const Folder& folder, int backend, int round) {
  std::unique_ptr<IBaseStorage> storage;
  // The round number gives every iteration a path not used before. The tree takes it as a folder,
  // the portable variants add an extension and use a single file. Reopen builds the same path, so
  // both need the same round.
  const std::string path = folder.path + "/r" + std::to_string(round);
  if (backend == kDirTree) {
    CreateDirectoryStorage(Wide(path), STGM_READWRITE, storage);
  } else {
    CreatePortableStorage(Wide(path + ".kyp"), STGM_READWRITE, backend == kPortable64, storage);
  }
  return storage;
}

// Opens read-only what Fresh made in the same round. Between the two portable variants there is no
// distinction here, as the open call is not told which one to expect.
std::unique_ptr<IBaseStorage> Reopen(const Folder& folder, int backend, int round) {
  std::unique_ptr<IBaseStorage> storage;
  const std::string path = folder.path + "/r" + std::to_string(round);
  if (backend == kDirTree) {
    OpenDirectoryStorage(Wide(path), STGM_READ, storage);
  } else {
    OpenPortableStorage(Wide(path + ".kyp"), STGM_READ, storage);
  }
  return storage;
}

const char* Label(int backend) {
  return backend == kDirTree ? "directory tree" : backend == kPortable32 ? "portable 32-bit" : "portable 64-bit";
}

// One iteration is a full round: create, write, commit, close, reopen, read. All of it is timed,
// so the figure covers both directions together.
void BigStream(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  Folder folder;
  std::vector<char> piece(kPiece, 'x');
  int round = 0;
  for (auto _ : state) {
    {
      auto top = Fresh(folder, backend, round);
      std::unique_ptr<IBaseStream> stream;
      if (!top || top->CreateStream(L"big", STGM_READWRITE, stream) != S_OK) {
        state.SkipWithError("create");
        break;
      }
      if (!fillStream(*stream, kBigSize, piece)) {
        state.SkipWithError("short write");
        break;
      }
      // The stream is released before the commit, and the storage itself at the end of this block,
      // so the reopen below starts from a closed storage.
      stream.reset();
      top->Commit();
    }
    auto top = Reopen(folder, backend, round);
    std::unique_ptr<IBaseStream> stream;
    if (!top || top->OpenStream(L"big", STGM_READ, stream) != S_OK) {
      state.SkipWithError("open");
      break;
    }
    // The buffer that supplied the data now receives it. Only the total length is checked, not the
    // contents.
    if (drainStream(*stream, piece) != kBigSize) state.SkipWithError("short read");
    ++round;
  }
  state.SetLabel(Label(backend));
  // Doubled because each iteration moves the 200 MiB once in and once out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize * 2));
}

// Measures the cost per stream and not the throughput: each of the 10,000 streams holds only 200
// bytes, so creating and opening them weighs heavily.
void SmallStreams(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  Folder folder;
  const std::string bytes(kSmallSize, 's');
  std::string back(kSmallSize, '\0');
  int round = 0;
  for (auto _ : state) {
    {
      auto top = Fresh(folder, backend, round);
      if (!top) {
        state.SkipWithError("create");
        break;
      }
      for (int i = 0; i < kSmallCount; ++i) {
        std::unique_ptr<IBaseStream> stream;
        uint64_t written = 0;
        // Names run from s0 to s9999. The stream is a local of the loop body, so each is closed
        // before the next is created and none is open at the commit. Status and byte count are
        // both tested, so a partial write is also an error.
        if (top->CreateStream(L"s" + std::to_wstring(i), STGM_READWRITE, stream) != S_OK ||
            stream->Write(bytes.data(), kSmallSize, written) != S_OK || written != kSmallSize) {
          state.SkipWithError("small write");
          break;
        }
      }
      top->Commit();
    }
    auto top = Reopen(folder, backend, round);
    for (int i = 0; top && i < kSmallCount; ++i) {
      std::unique_ptr<IBaseStream> stream;
      uint64_t read = 0;
      if (top->OpenStream(L"s" + std::to_wstring(i), STGM_READ, stream) != S_OK ||
          stream->Read(&back[0], kSmallSize, read) != S_OK || read != kSmallSize) {
        state.SkipWithError("small read");
        break;
      }
    }
    ++round;
  }
  state.SetLabel(Label(backend));
  // One item is a small stream both created and read back, so an iteration counts 10,000 items and
  // not 20,000.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallCount));
}

}  // namespace

// Two iterations give rounds 0 and 1. Both stay on disk until the benchmark's folder is removed,
// so BigStream needs room for at least 400 MiB per back end.
BENCHMARK(BigStream)->Arg(kDirTree)->Arg(kPortable32)->Arg(kPortable64)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallStreams)->Arg(kDirTree)->Arg(kPortable32)->Arg(kPortable64)->Iterations(2)->Unit(benchmark::kMillisecond);
