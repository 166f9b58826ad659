// A case of 2 GiB written through the case file system, saved to central storage, opened by another file
// system (so downloaded) and read back: the same bytes (sha256), with the process's memory bounded. The
// stand-in KYR server signs the user in; the storage service is an in-process one that keeps versions as
// files, since the stand-in's store holds its versions in memory.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "ClientTestSupport.h"
#include "cases/DMFileSystem.h"
#include "cases/DMResourceCache.h"
#include "storage/GenericFile.h"
#include "CaseTestSupport.h"

namespace {

using velmokyr::client::DLLInstanceData;
using velmokyr::client::DMResourceCache;
using casetest::DiskStorage;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The same road, at a size the sanitizers' pace allows; their shadow memory (and AddressSanitizer's
// quarantine of freed blocks, 256 MiB) come on top of what the program holds.
constexpr uint64_t kCaseBytes = uint64_t{128} << 20;
constexpr long kMaxResidentKiB = 1024 * 1024;
#else
constexpr uint64_t kCaseBytes = uint64_t{2} << 30;
constexpr long kMaxResidentKiB = 512 * 1024;
#endif
constexpr size_t kCaseChunk = 1 << 20;

struct Sha256 {
  Sha256() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void add(const void* data, size_t n) { EVP_DigestUpdate(ctx, data, n); }
  std::string hex() {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    std::string out;
    char two[3];
    for (unsigned i = 0; i < n; ++i) out += (std::snprintf(two, sizeof two, "%02x", digest[i]), two);
    return out;
  }
  EVP_MD_CTX* ctx;
};

TEST(LargeCaseTest, ACaseOfTwoGiBIsSavedAndReadBackIntactWithMemoryBounded) {
  const auto started = std::chrono::steady_clock::now();
  // The engine answers that new cases take the 64-bit variant.
  clienttest::host().engineFunction<void(const char*, int32_t)>("StandIn_SetResult")("NewCasesUse64Bit", 1);
  kyrtest::TempDir central;
  velmohost::StandInProcess server(KYR_STANDIN_PROGRAM, clienttest::seedFile());
  Common::SmartPtr<DORVI::ICore> core = clienttest::shortTimeoutCore();
  clienttest::connectAsAlice(*DLLInstanceData::getOrCreateInstance(), core.get(), server.uri());
  Common::SmartPtr<DiskStorage> storage(new DiskStorage(central.path()));
  DMResourceCache::instance()->replaceSource([&] { return DMResourceCache::Service(storage.get()); }, nullptr);
  const wchar_t* const path = L"KYR:\\UserData\\ROOT\\alice\\Cases\\big.data";

  std::string written;
  {
    SFS::DMFileSystem fs;
    std::unique_ptr<SFS::IStorageFile> file(fs.OpenStorageFile(path));
    Storage::IBaseStorage* opened = file->Open(SFS::kOpenCreate);
    ASSERT_NE(opened, nullptr);
    Storage::GenericFile stream;
    ASSERT_NE(Storage::GFopen(L"data", L"wb", opened, &stream), nullptr);
    std::vector<uint64_t> chunk(kCaseChunk / sizeof(uint64_t));
    uint64_t x = 0x9e3779b97f4a7c15ull;
    Sha256 sum;
    for (uint64_t done = 0; done < kCaseBytes; done += kCaseChunk) {
      for (auto& v : chunk) v = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
      int error = 0;
      ASSERT_EQ(Storage::GFwrite(chunk.data(), 1, kCaseChunk, &stream, &error), kCaseChunk);
      sum.add(chunk.data(), kCaseChunk);
    }
    Storage::GFclose(&stream);
    written = sum.hex();
    ASSERT_TRUE(file->Close(opened));
  }
  {
    // Another file system holds no copy: it downloads the stored version.
    SFS::DMFileSystem fs;
    std::unique_ptr<SFS::IStorageFile> file(fs.OpenStorageFile(path));
    Storage::IBaseStorage* opened = file->Open(SFS::kOpenRead);
    ASSERT_NE(opened, nullptr);
    Storage::GenericFile stream;
    ASSERT_NE(Storage::GFopen(L"data", L"rb", opened, &stream), nullptr);
    std::vector<unsigned char> chunk(kCaseChunk);
    Sha256 sum;
    uint64_t read = 0;
    for (;;) {
      int error = 0;
      const size_t n = Storage::GFread(chunk.data(), 1, chunk.size(), &stream, &error);
      if (n == 0) break;
      sum.add(chunk.data(), n);
      read += n;
    }
    Storage::GFclose(&stream);
    EXPECT_TRUE(file->Close(opened));
    EXPECT_EQ(read, kCaseBytes);
    EXPECT_EQ(sum.hex(), written);
  }
  DMResourceCache::instance()->replaceSource(nullptr, nullptr);
  DLLInstanceData::releaseInstance();
  core->shutdown(true);

  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss, kMaxResidentKiB);
  std::printf("%llu bytes saved and read back in %.1f s; peak resident memory %ld MiB\n",
              static_cast<unsigned long long>(kCaseBytes),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              usage.ru_maxrss / 1024);
}

}  // namespace
