// 100 MB each way through a gzip stream inside a portable (64-bit) storage, beside zlib alone on the same
// bytes in memory and the gzip program on the same bytes in a file. Default level throughout. Files live in
// the system temporary folder (page cache, no fsync).
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "storage/GzFile.h"
#include "storage/PortableStorage.h"

namespace {

// 100 MiB is exactly 1600 chunks. GzipStreamWrite passes a full chunk from every offset without
// trimming the last one, so a size that is not a multiple of kChunk would make it read past the
// end of the data.
constexpr size_t kDataSize = 100u << 20;
constexpr unsigned kChunk = 65536;

// Holds the same bytes twice, in memory for zlib and the gzip stream and in a file for the gzip
// program, along with the storage the gzip stream lives in. All benchmarks share the one instance.
struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/kyr-gzbench-XXXXXX";
    folder = ::mkdtemp(pattern);
    // Text-like bytes that compress about 3:1, as case data does.
    static const char* const words[] = {"case ", "value ", "set ", "element ", "of ", "the ", "model ",
                                        "1.25 ", "-3 ", "\"text\" ", "identifier ", "= ", "; ", "\n", "42 ",
                                        "calendar ", "unit ", "index "};
    // The last word can overshoot the target. The longest has 11 characters, so the text ends at
    // most 10 bytes over, and the spare 16 avoid a reallocation of the whole buffer.
    data.reserve(kDataSize + 16);
    uint32_t x = 12345;
    while (data.size() < kDataSize) {
      // Unsigned arithmetic wraps at 32 bits, and the fixed start value makes the text the same in
      // every run. The word is chosen from the upper half of x because the low bits of such a
      // generator repeat after a short period.
      x = x * 1103515245u + 12345u;
      data += words[(x >> 16) % (sizeof words / sizeof words[0])];
    }
    data.resize(kDataSize);
    // The temporary stream is flushed and closed at the end of this statement, so the gzip program
    // later finds the complete file.
    std::ofstream(folder + "/data", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    const std::string path = folder + "/gz.kyp";
    Storage::CreatePortableStorage(std::wstring(path.begin(), path.end()), 0, true, storage);
  }
  ~Fixture() {
    // Members are destroyed only after this body has run, so the storage is released by hand
    // before its file is deleted.
    storage.reset();
    std::system(("rm -rf '" + folder + "'").c_str());
  }
  std::string folder;
  std::string data;
  std::unique_ptr<Storage::IBaseStorage> storage;
};

// The first benchmark to call this pays for building the data, but each one calls it ahead of its
// timed loop, so the cost is in no figure.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void GzipStreamWrite(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Storage::GzFile* gz = Storage::GzFileOpenInStorage(L"data.gz", L"wb", f.storage.get());
    if (gz == nullptr) state.SkipWithError("open");
    for (size_t at = 0; at < kDataSize; at += kChunk) Storage::GzFileWrite(gz, f.data.data() + at, kChunk);
    // The close lies inside the timed loop, so finishing the stream counts as part of the write.
    if (Storage::GzFileClose(gz) != Storage::GZ_OK) state.SkipWithError("close");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

// Reads the stream that GzipStreamWrite left in the shared storage, so that benchmark has to run
// earlier in the same process; a filter that selects only this one ends in the open error.
void GzipStreamRead(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<char> buffer(kChunk);
  for (auto _ : state) {
    Storage::GzFile* gz = Storage::GzFileOpenInStorage(L"data.gz", L"rb", f.storage.get());
    if (gz == nullptr) state.SkipWithError("open (run the write first)");
    size_t total = 0;
    int n;
    while ((n = Storage::GzFileRead(gz, buffer.data(), kChunk)) > 0) total += static_cast<size_t>(n);
    if (total != kDataSize) state.SkipWithError("short read");
    Storage::GzFileClose(gz);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

// Hands the output of ZlibAloneDeflate to ZlibAloneInflate. It is empty until the first has run,
// and the second tests for that.
std::string& compressed() {
  static std::string bytes;
  return bytes;
}

void ZlibAloneDeflate(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    z_stream zs{};
    // Negative window bits select raw deflate data without header or checksum. ZlibAloneInflate
    // has to use the same setting to read it.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string& out = compressed();
    // The bound depends on the settings of the stream, so it is asked for after the
    // initialisation. With that much room a single call with Z_FINISH completes the whole stream.
    out.resize(deflateBound(&zs, kDataSize));
    zs.next_in = reinterpret_cast<Bytef*>(f.data.data());
    zs.avail_in = static_cast<uInt>(kDataSize);
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Cuts the buffer from the bound down to the bytes produced; the ratio below and the inflate
    // input both rely on this size.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    state.counters["ratio"] = static_cast<double>(kDataSize) / static_cast<double>(out.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

void ZlibAloneInflate(benchmark::State& state) {
  std::vector<char> out(kDataSize);
  for (auto _ : state) {
    std::string& in = compressed();
    if (in.empty()) state.SkipWithError("run the deflate first");
    z_stream zs{};
    inflateInit2(&zs, -MAX_WBITS);
    zs.next_in = reinterpret_cast<Bytef*>(&in[0]);
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // All input and exactly enough output space are given at once, so Z_STREAM_END means the whole
    // stream was decoded in this one call.
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate");
    inflateEnd(&zs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

void GzipProgramCompress(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // With -c the source file is kept for the next iteration. The time includes starting a shell
    // and the program. The result is an ordinary file in the folder, separate from the stream of
    // the same name inside the storage.
    if (std::system(("gzip -c '" + f.folder + "/data' > '" + f.folder + "/data.gz'").c_str()) != 0) {
      state.SkipWithError("gzip");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

void GzipProgramDecompress(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Needs the file left by GzipProgramCompress. Output goes to /dev/null, so no writing of the
    // unpacked data is measured.
    if (std::system(("gzip -dc '" + f.folder + "/data.gz' > /dev/null").c_str()) != 0) state.SkipWithError("gzip -d");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}

}  // namespace

// The order of registration matters: each reading benchmark follows the one that produces its
// input.
BENCHMARK(GzipStreamWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(GzipStreamRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ZlibAloneDeflate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ZlibAloneInflate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(GzipProgramCompress)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(GzipProgramDecompress)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
