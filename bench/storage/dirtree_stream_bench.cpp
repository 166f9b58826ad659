// Stream throughput of the directory-tree back end in 64 KiB chunks, beside plain POSIX write/read of
// the same file (the anchor). Files live in the system temporary folder (page cache, no fsync).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "storage/DirectoryStorage.h"

namespace {

// 64 MiB is exactly 1024 chunks of 64 KiB. The write loops step by kChunk and hand over a whole
// chunk each time, so kFileSize has to stay a multiple of kChunk: otherwise the last write would
// run past it and the byte counts reported below would be too low.
constexpr size_t kChunk = 65536;
constexpr size_t kFileSize = 64u << 20;

struct Folder {
  Folder() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/kyr-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// Built on the first call and destroyed at process exit, so the tree and the POSIX benchmarks
// share one folder and their files stay in place between benchmarks.
Folder& folder() {
  static Folder instance;
  return instance;
}

std::unique_ptr<Storage::IBaseStorage> OpenTree() {
  std::unique_ptr<Storage::IBaseStorage> storage;
  const std::string& path = folder().path;
  // The folder already exists by now, so the tree is opened and not created. Widening char by char
  // is enough because the path is plain ASCII.
  Storage::OpenDirectoryStorage(std::wstring(path.begin(), path.end()), Storage::STGM_READWRITE, storage);
  return storage;
}

void DirTreeWrite(benchmark::State& state) {
  auto storage = OpenTree();
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    // The stream lives for one iteration, so its destruction is timed along with the writes, as
    // the close is in PosixWrite.
    std::unique_ptr<Storage::IBaseStream> stream;
    if (storage->CreateStream(L"tree.bin", Storage::STGM_READWRITE, stream) != Storage::S_OK) state.SkipWithError("create");
    for (size_t done = 0; done < kFileSize; done += kChunk) {
      uint64_t written = 0;
      stream->Write(chunk.data(), kChunk, written);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Writes its own tree.bin before the timed loop, so it gives the same figure when a filter runs it
// without DirTreeWrite. The inner block destroys the writing stream before the first open for
// reading.
void DirTreeRead(benchmark::State& state) {
  auto storage = OpenTree();
  std::vector<char> chunk(kChunk, 'x');
  {
    std::unique_ptr<Storage::IBaseStream> stream;
    storage->CreateStream(L"tree.bin", Storage::STGM_READWRITE, stream);
    for (size_t done = 0; done < kFileSize; done += kChunk) {
      uint64_t written = 0;
      stream->Write(chunk.data(), kChunk, written);
    }
  }
  for (auto _ : state) {
    std::unique_ptr<Storage::IBaseStream> stream;
    if (storage->OpenStream(L"tree.bin", Storage::STGM_READ, stream) != Storage::S_OK) state.SkipWithError("open");
    uint64_t read = 0;
    // A count of 0 marks the end of the stream. With full chunks that makes 1024 reads with data
    // and one empty one, the same pattern as the loop in PosixRead.
    do {
      stream->Read(chunk.data(), kChunk, read);
    } while (read != 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void PosixWrite(benchmark::State& state) {
  const std::string path = folder().path + "/posix.bin";
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    // O_TRUNC empties the file on each pass, so every iteration grows it from nothing and does not
    // overwrite existing pages.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (size_t done = 0; done < kFileSize; done += kChunk) benchmark::DoNotOptimize(::write(fd, chunk.data(), kChunk));
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void PosixRead(benchmark::State& state) {
  const std::string path = folder().path + "/posix.bin";
  std::vector<char> chunk(kChunk, 'x');
  {
    // Untimed preparation: the file is written here so that reading does not depend on PosixWrite
    // having run.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (size_t done = 0; done < kFileSize; done += kChunk) benchmark::DoNotOptimize(::write(fd, chunk.data(), kChunk));
    ::close(fd);
  }
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, chunk.data(), kChunk) > 0) {
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

}  // namespace

// Wall-clock time is used so that time spent blocked in the kernel counts too. Each tree benchmark
// is registered next to its POSIX anchor, which keeps the two figures together in the output.
BENCHMARK(DirTreeWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PosixWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DirTreeRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PosixRead)->Unit(benchmark::kMillisecond)->UseRealTime();
