#include "velmokyr/FileTransfer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "TestAuthenticationService.h"
#include "testing/LogCapture.h"
#include "testing/TempDir.h"

namespace {

using velmokyr::ServedFile;
using velmokyr::storage::FileRetrieverStub;
using velmokyr::storage::IFileRetriever;

// The part files a download may have left in a folder.
size_t partFilesIn(const std::string& folder) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".part") ++n;
  return n;
}

// `size` bytes that differ from chunk to chunk, so that a chunk out of place changes the digest.
void writeFile(const std::string& path, uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> block(1 << 20);
  uint64_t state = 0x9e3779b97f4a7c15ull ^ size;
  for (uint64_t left = size; left > 0;) {
    for (auto& b : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<unsigned char>(state);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ASSERT_EQ(std::fwrite(block.data(), 1, n, f), n);
    left -= n;
  }
  ASSERT_EQ(std::fclose(f), 0);
}

// The digest as the system's own tool computes it.
std::string sha256(const std::string& path) {
  std::FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char digest[65] = {};
  const size_t n = std::fread(digest, 1, 64, p);
  ::pclose(p);
  return std::string(digest, n);
}

// One core serves files on 127.0.0.1, the other pulls them in the encoding under test.
struct Transfer {
  explicit Transfer(const std::string& encoding)
      : serving(authtest::makeCore(true, true)),
        pulling(authtest::makeCore(encoding == "binary", encoding != "rapidjson")) {
    listen = serving->startListenService("tcp://127.0.0.1:0", "");
  }
  ~Transfer() {
    endPulling();
    endServing();
  }
  void endPulling() {
    if (pullingEnded) return;
    pullingEnded = true;
    pulling->shutdown(true);
  }
  void endServing() {
    if (servingEnded) return;
    servingEnded = true;
    listen->close();
    serving->shutdown(true);
  }
  // A stub on the pulling side for the served file (activated here).
  Common::SmartPtr<IFileRetriever> offer(ServedFile* served) {
    serving->activate(served, __FILE__, __LINE__);
    Common::SmartPtr<DORVI::IRemoteObject> remote(pulling->uri2object(listen->object2uri(served).c_str(), ""));
    return Common::SmartPtr<IFileRetriever>(FileRetrieverStub::create(remote.get()));
  }

  Common::SmartPtr<DORVI::ICore> serving;
  Common::SmartPtr<DORVI::ICore> pulling;
  Common::SmartPtr<DORVI::IConnectionService> listen;
  bool pullingEnded = false;
  bool servingEnded = false;
};

class FileTransfer : public ::testing::TestWithParam<std::string> {};

// The chunk of the edge cases: small, so that the instrumented builds keep up in every encoding.
constexpr size_t kChunk = 65536;

// Empty, exact multiples of the chunk and one byte more arrive byte for byte; the uploader waiting for
// the end is woken by the puller's Close.
TEST_P(FileTransfer, EdgeSizesArriveByteIdenticalAndCloseWakesTheUploader) {
  kyrtest::TempDir dir;
  Transfer transfer(GetParam());
  const uint64_t sizes[] = {0, 1, kChunk - 1, kChunk, 2 * kChunk, 2 * kChunk + 1};
  for (const uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string source = dir.file("source-" + std::to_string(size));
    const std::string target = dir.file("target-" + std::to_string(size));
    writeFile(source, size);
    Common::SmartPtr<ServedFile> served(new ServedFile(source, L"s\u00f6urce.bin", kChunk));
    {
      Common::SmartPtr<IFileRetriever> retriever = transfer.offer(served.get());
      auto uploader = std::async(std::launch::async, [&] { return served->waitClosed(std::chrono::seconds(20)); });
      EXPECT_EQ(retriever->GetName(), L"s\u00f6urce.bin");
      EXPECT_EQ(velmokyr::pullFile(*retriever, target), size);
      ASSERT_EQ(uploader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_EQ(uploader.get(), ServedFile::End::Closed);
    }
    transfer.serving->deactivate(served.get());
    EXPECT_EQ(served->sent(), size);
    EXPECT_EQ(std::filesystem::file_size(target), size);
    EXPECT_EQ(sha256(target), sha256(source));
    EXPECT_EQ(partFilesIn(dir.path()), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, FileTransfer, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// 100 MiB in chunks of the client's size; the instrumented builds, which move bytes some fifteen times
// slower, send 16 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kLargeFile = uint64_t{16} << 20;
#else
constexpr uint64_t kLargeFile = uint64_t{100} << 20;
#endif

TEST(FileTransferLarge, ALargeFileArrivesByteIdentical) {
  kyrtest::TempDir dir;
  Transfer transfer("binary");
  const uint64_t size = kLargeFile;
  writeFile(dir.file("source"), size);
  Common::SmartPtr<ServedFile> served(new ServedFile(dir.file("source"), L"large"));
  {
    Common::SmartPtr<IFileRetriever> retriever = transfer.offer(served.get());
    EXPECT_EQ(velmokyr::pullFile(*retriever, dir.file("target")), size);
  }
  EXPECT_EQ(served->waitClosed(std::chrono::seconds(5)), ServedFile::End::Closed);
  transfer.serving->deactivate(served.get());
  EXPECT_EQ(sha256(dir.file("target")), sha256(dir.file("source")));
}

// A retriever that announces one size and hands out chunks of its own choosing, called in this process.
class ScriptedRetriever : public velmokyr::storage::FileRetrieverSkeleton {
public:
  ScriptedRetriever(int64_t size, std::vector<std::string> chunks) : size_(size), chunks_(std::move(chunks)) {}
  int64_t GetSize() override { return size_; }
  std::wstring GetName() override { return L"scripted"; }
  std::vector<unsigned char> NextBytes() override {
    if (at_ == chunks_.size()) return {};
    const std::string& chunk = chunks_[at_++];
    if (chunk == "fail") throw std::runtime_error("read failed");
    return std::vector<unsigned char>(chunk.begin(), chunk.end());
  }
  void Close() override { ++closes; }
  int closes = 0;

private:
  const int64_t size_;
  const std::vector<std::string> chunks_;
  size_t at_ = 0;
};

// A peer that hands out more than it announced (endlessly, for all the puller knows), less, or fails, ends
// the pull with an error; no file is left, and the peer is still told to close.
TEST(FileTransferBounds, APullThatDoesNotMatchItsSizeFailsAndLeavesNoFile) {
  struct Case {
    const char* what;
    int64_t size;
    std::vector<std::string> chunks;
    const char* error;
  };
  const Case cases[] = {
      {"more than announced", 4, {"abc", "de", "f"}, "the retriever handed out more bytes than its size"},
      {"less than announced", 6, {"abc", "de"}, "the retriever ended before its size was reached"},
      {"a failing read", 6, {"abc", "fail"}, "read failed"},
      {"a negative size", -1, {}, "the retriever announced a negative size"},
  };
  kyrtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Common::SmartPtr<ScriptedRetriever> retriever(new ScriptedRetriever(c.size, c.chunks));
    try {
      velmokyr::pullFile(*retriever, dir.file("target"));
      ADD_FAILURE() << "pulled";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(retriever->closes, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("target")));
    EXPECT_EQ(partFilesIn(dir.path()), 0u);
  }
  Common::SmartPtr<ScriptedRetriever> exact(new ScriptedRetriever(5, {"abc", "de"}));
  EXPECT_EQ(velmokyr::pullFile(*exact, dir.file("target")), 5u);
  EXPECT_EQ(exact->closes, 1);
  EXPECT_EQ(std::filesystem::file_size(dir.file("target")), 5u);
}

// Lowers this process's file-size limit for its lifetime, so that a write beyond it fails (with EFBIG, the
// signal ignored) as a full disk would.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

private:
  rlimit saved_{};
  void (*handler_)(int) = nullptr;
};

// A local write that fails after several chunks, while later chunks are still arriving, ends the pull
// with that failure, closes the retriever and leaves the old target as it was and no part file; pulled
// over a connection and from a retriever in this process.
TEST(FileTransferBounds, ALocalWriteFailureMidwayLeavesTheTargetAsItWas) {
  kyrtest::TempDir dir;
  writeFile(dir.file("source"), 8 * kChunk);
  const std::string target = dir.file("target");
  for (const bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "over a connection" : "in this process");
    std::ofstream(target) << "old";
    Transfer transfer("binary");
    Common::SmartPtr<ServedFile> served(new ServedFile(dir.file("source"), L"f", kChunk));
    Common::SmartPtr<IFileRetriever> retriever =
        remote ? transfer.offer(served.get()) : Common::SmartPtr<IFileRetriever>(served.get());
    {
      const FileSizeLimit limit(3 * kChunk + 100);
      try {
        velmokyr::pullFile(*retriever, target);
        ADD_FAILURE() << "pulled";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot write"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(served->waitClosed(std::chrono::seconds(5)), ServedFile::End::Closed);
    EXPECT_LT(served->sent(), 8 * kChunk);
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
    EXPECT_EQ(partFilesIn(dir.path()), 0u);
    retriever = nullptr;
    if (remote) transfer.serving->deactivate(served.get());
  }
}

// Signals once the given chunk has been handed out, then holds the next call back a little, so that the
// test ends a side while the transfer is under way.
class SignallingFile : public ServedFile {
public:
  SignallingFile(const std::string& path, size_t chunk, int at) : ServedFile(path, L"f", chunk), at_(at) {}
  void invoke_NextBytes(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) override {
    const int n = ++calls_;
    if (n == at_ + 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ServedFile::invoke_NextBytes(extractor, inserter);
    if (n == at_) reached.set_value();
  }
  std::promise<void> reached;

private:
  const int at_;
  std::atomic<int> calls_{0};
};

// Whichever side goes away mid-transfer, the puller raises and leaves neither the file nor a part of it,
// and the uploader learns that its puller is gone instead of waiting for a Close that never comes.
TEST(FileTransferVanishing, APeerThatGoesMidTransferEndsItWithAnErrorOnBothSides) {
  for (const bool pullerGoes : {true, false}) {
    SCOPED_TRACE(pullerGoes ? "the puller goes" : "the serving side goes");
    kyrtest::TempDir dir;
    Transfer transfer("binary");
    writeFile(dir.file("source"), 16 * 65536);
    Common::SmartPtr<SignallingFile> served(new SignallingFile(dir.file("source"), 65536, 2));
    std::future<void> reached = served->reached.get_future();
    Common::SmartPtr<IFileRetriever> retriever = transfer.offer(served.get());
    auto puller = std::async(std::launch::async, [&] { velmokyr::pullFile(*retriever, dir.file("target")); });
    ASSERT_EQ(reached.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    if (pullerGoes) {
      transfer.endPulling();
    } else {
      // The serving process goes down: its objects, then its core with its connections.
      transfer.serving->deactivate(served.get());
      transfer.endServing();
    }
    ASSERT_EQ(puller.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_ANY_THROW(puller.get());
    EXPECT_FALSE(std::filesystem::exists(dir.file("target")));
    EXPECT_EQ(partFilesIn(dir.path()), 0u);
    EXPECT_EQ(served->waitClosed(std::chrono::seconds(10)), ServedFile::End::PeerLost);
    EXPECT_LT(served->sent(), 16u * 65536);
    retriever = nullptr;
    if (pullerGoes) transfer.serving->deactivate(served.get());
  }
}

}  // namespace

namespace {

// A served file hands out the size it announced and no more, and a file that has lost bytes since it was
// opened is failed at once: the puller is refused and the uploader's wait ends.
TEST(ServedFileSize, AGrownFileStopsAtItsSizeAndAShrunkOneFails) {
  kyrtest::TempDir tmp("kyr-served-size");
  const std::filesystem::path dir = tmp.path();
  const std::string path = (dir / "f").string();
  writeFile(path, 100);
  Common::SmartPtr<ServedFile> grown(new ServedFile(path, L"f", 64));
  writeFile(path, 300);  // rewritten larger in place
  EXPECT_EQ(grown->NextBytes().size(), 64u);
  EXPECT_EQ(grown->NextBytes().size(), 36u);
  EXPECT_TRUE(grown->NextBytes().empty());
  EXPECT_FALSE(grown->failed());

  // Chunks larger than the stream's buffer, so that each read reaches the file.
  writeFile(path, 3 * kChunk);
  Common::SmartPtr<ServedFile> shrunk(new ServedFile(path, L"f", kChunk));
  EXPECT_EQ(shrunk->NextBytes().size(), kChunk);
  std::filesystem::resize_file(path, 100);
  EXPECT_THROW(shrunk->NextBytes(), std::runtime_error);
  EXPECT_TRUE(shrunk->failed());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shrunk->waitClosed(std::chrono::seconds(5)), ServedFile::End::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
