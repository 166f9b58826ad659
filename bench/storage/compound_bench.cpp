// The structured-storage back end beside the portable back end (both variants) and the directory tree, in one
// run: a 300 MB stream read in 64 KiB pieces from a file written before the timing, and 10k streams of 200
// bytes created in a fresh top storage and committed. Files live in a fresh folder of the system temporary
// folder (page cache), removed at the end.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "StreamBenchSupport.h"
#include "storage/DirectoryStorage.h"
#include "storage/PortableStorage.h"
#include "storage/StructuredStorage.h"

namespace {

using namespace Storage;

// Each storage back end is put through the same two workloads, chosen by a Backend value passed as
// the benchmark argument. Fresh and Reopen hide which back end is in use behind IBaseStorage, so
// the benchmark bodies stay the same for each. The read benchmark fills and commits one big stream
// first, then times opening and draining it; the creation benchmark times making the storage, its
// small streams and the commit.
constexpr size_t kPiece = 65536;
// 314572800 bytes, exactly 4800 pieces. It must stay a multiple of kPiece: fillStream writes whole
// pieces only, so another size would overshoot and fail the read check.
constexpr size_t kBigSize = 300u << 20;
constexpr int kSmallCount = 10000;
constexpr size_t kSmallSize = 200;
constexpr StorageMode kWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr StorageMode kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;

enum Backend { kDirTree = 0, kPortable32 = 1, kPortable64 = 2, kCompound = 3 };

// Owns a unique temporary folder. Declare it before any storage inside it, so that it is
// destroyed, and the folder removed, after they are closed.
struct Folder {
  Folder() {
    char pattern[] = "/tmp/kyr-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// Widens char by char, which suits ASCII paths like the ones built here.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The status of the create call is not passed on; callers test the returned pointer instead.
std::unique_ptr<IBaseStorage> Fresh(const std::string& path, int backend) {
  std::unique_ptr<IBaseStorage> storage;
  if (backend == kDirTree) {
    CreateDirectoryStorage(Wide(path), STGM_READWRITE, storage);
  } else if (backend == kCompound) {
    CreateStructuredStorageFile(Wide(path), STGM_CREATE | kWrite, storage);
  } else {
    CreatePortableStorage(Wide(path), kWrite, backend == kPortable64, storage);
  }
  return storage;
}

std::unique_ptr<IBaseStorage> Reopen(const std::string& path, int backend) {
  std::unique_ptr<IBaseStorage> storage;
  if (backend == kDirTree) {
    OpenDirectoryStorage(Wide(path), STGM_READ, storage);
  } else if (backend == kCompound) {
    OpenStructuredStorageFile(Wide(path), kRead, storage);
  } else {
    // No variant is given here, unlike at creation, so both portable variants are opened by the
    // same call.
    OpenPortableStorage(Wide(path), kRead, storage);
  }
  return storage;
}

const char* Label(int backend) {
  switch (backend) {
    case kDirTree:
      return "directory tree";
    case kPortable32:
      return "portable 32-bit";
    case kPortable64:
      return "portable 64-bit";
    default:
      return "structured storage";
  }
}

void BigStreamRead(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  Folder folder;
  const std::string path = folder.path + "/big";
  std::vector<char> piece(kPiece, 'x');
  {
    auto top = Fresh(path, backend);
    std::unique_ptr<IBaseStream> stream;
    if (!top || top->CreateStream(L"big", kWrite, stream) != S_OK) {
      state.SkipWithError("create");
      return;
    }
    if (!fillStream(*stream, kBigSize, piece)) {
      state.SkipWithError("short write");
      return;
    }
    // The stream is closed before the commit, and the block's end then closes the storage, so the
    // exclusive reopening below meets no open writer.
    stream.reset();
    if (top->Commit() != S_OK) {
      state.SkipWithError("commit");
      return;
    }
  }
  for (auto _ : state) {
    // Opening the storage and stream is part of the measured time.
    auto top = Reopen(path, backend);
    std::unique_ptr<IBaseStream> stream;
    if (!top || top->OpenStream(L"big", kRead, stream) != S_OK) {
      state.SkipWithError("open");
      break;
    }
    if (drainStream(*stream, piece) != kBigSize) state.SkipWithError("short read");
  }
  state.SetLabel(Label(backend));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
}

void StreamCreations(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  Folder folder;
  const std::string bytes(kSmallSize, 's');
  int round = 0;
  for (auto _ : state) {
    // The counter gives each iteration a new name, r0 then r1, so no round meets the streams of an
    // earlier one.
    auto top = Fresh(folder.path + "/r" + std::to_string(round++), backend);
    if (!top) {
      state.SkipWithError("create");
      break;
    }
    for (int i = 0; i < kSmallCount; ++i) {
      // Scoped to one pass, so each stream is closed before the next is created and before the
      // commit.
      std::unique_ptr<IBaseStream> stream;
      uint64_t written = 0;
      if (top->CreateStream(L"s" + std::to_wstring(i), kWrite, stream) != S_OK ||
          stream->Write(bytes.data(), kSmallSize, written) != S_OK || written != kSmallSize) {
        state.SkipWithError("small write");
        break;
      }
    }
    if (top->Commit() != S_OK) state.SkipWithError("commit");
  }
  state.SetLabel(Label(backend));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSmallCount));
}

}  // namespace

BENCHMARK(BigStreamRead)
    ->Arg(kDirTree)->Arg(kPortable32)->Arg(kPortable64)->Arg(kCompound)
    ->Iterations(3)->Unit(benchmark::kMillisecond);
// Two iterations of 10000 streams make 20000 items for each back end.
BENCHMARK(StreamCreations)
    ->Arg(kDirTree)->Arg(kPortable32)->Arg(kPortable64)->Arg(kCompound)
    ->Iterations(2)->Unit(benchmark::kMillisecond);
