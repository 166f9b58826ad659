// The file transfer on its own: the upload against scripted servers that pull as a server may (stalling,
// closing early, failing), and the download from the stand-in KYR server process.

#include "transfer/FileTransfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "ClientTestSupport.h"
#include "KYRCommon/ClientExceptions.h"

namespace {

using namespace clienttest;
using velmokyr::client::GenericReceiveFile;
using velmokyr::client::GenericSendFile;
using velmokyr::client::TransferTarget;
using velmokyr::storage::IFileRetriever;

constexpr size_t kChunk = velmokyr::kFileChunkBytes;

void writeFile(const std::string& path, size_t bytes, char fill = 'x') {
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, fill);
  for (size_t left = bytes; left > 0; left -= std::min(left, block.size()))
    out.write(block.data(), static_cast<std::streamsize>(std::min(left, block.size())));
}

// A storage service whose PutObjectVersion is the test's; nothing else of it is called.
class ScriptedStorage : public velmokyr::storage::KYRStorageServiceStub {
public:
  using Put = std::function<std::wstring(IFileRetriever&)>;
  explicit ScriptedStorage(Put put) : KYRStorageServiceStub(nullptr), put_(std::move(put)) {}
  std::wstring PutObjectVersion(const velmokyr::authentication::KYRTicket&, const std::vector<std::wstring>&,
                                const wchar_t*, const wchar_t*,
                                const std::vector<velmokyr::authentication::KYREntityAuthorization>&,
                                IFileRetriever* retriever) override {
    return put_(*retriever);
  }

private:
  Put put_;
};

constexpr std::chrono::milliseconds kSlice(300);

class UploadTest : public ::testing::Test {
protected:
  void TearDown() override {
    if (puller.joinable()) puller.join();
    core->shutdown(true);
  }
  // The code and text GenericSendFile fails with, or {0, id}; the time it took.
  std::pair<int, std::string> upload(ScriptedStorage::Put put, const std::string& path) {
    Common::SmartPtr<ScriptedStorage> storage(new ScriptedStorage(std::move(put)));
    const auto start = std::chrono::steady_clock::now();
    std::pair<int, std::string> out;
    try {
      out = {0, KYRCommon::wideStringToUtf8(GenericSendFile(*core, *storage, {}, L"f.dat",
                                                            KYRCommon::utf8StringToWide(path), {}, kSlice))};
    } catch (const DORVI::UserException& e) {
      out = {e.getErrorCode(), KYRCommon::wideStringToUtf8(e.whatW())};
    }
    took = std::chrono::steady_clock::now() - start;
    // The served file is deactivated and let go on every way out: nothing in the process holds it open.
    EXPECT_EQ(0, openDescriptors(path)) << "served file still open after the upload";
    return out;
  }
  static int openDescriptors(const std::string& path) {
    int count = 0;
    std::error_code ignored;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ignored))
      if (std::filesystem::read_symlink(fd.path(), ignored) == std::filesystem::path(path)) ++count;
    return count;
  }
  kyrtest::TempDir temp;
  Common::SmartPtr<DORVI::ICore> core = shortTimeoutCore();
  std::thread puller;
  std::chrono::steady_clock::duration took{};
};

const std::string k563 = "File transfer timed out by receiver because of insufficient progress [error 563].";

TEST_F(UploadTest, AServerThatStopsPullingEndsTheUploadAfterOneSliceWithoutProgress) {
  const std::string path = temp.file("f.dat");
  writeFile(path, kChunk + 1);
  // Pulls nothing at all.
  EXPECT_EQ(std::make_pair(563, k563), upload([](IFileRetriever&) { return L"v1"; }, path));
  EXPECT_GE(took, kSlice);
  EXPECT_LT(took, 4 * kSlice);
  // Pulls one chunk, then nothing more: the slice in which it pulled counts as progress, the next does not.
  EXPECT_EQ(std::make_pair(563, k563), upload(
                                           [](IFileRetriever& r) {
                                             EXPECT_EQ(kChunk, r.NextBytes().size());
                                             return L"v2";
                                           },
                                           path));
}

TEST_F(UploadTest, AServerPullingOneChunkPerSliceKeepsTheUploadAlive) {
  const std::string path = temp.file("f.dat");
  writeFile(path, 2 * kChunk);
  const auto result = upload(
      [&](IFileRetriever& r) {
        puller = std::thread([&r] {
          for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(kSlice * 7 / 10);
            r.NextBytes();
          }
          r.Close();
        });
        return L"v1";
      },
      path);
  EXPECT_EQ(std::make_pair(0, std::string("v1")), result);
  EXPECT_GT(took, kSlice * 2);
}

TEST_F(UploadTest, EarlyCloseShrinkingFileRefusalAndMissingFileFailTheUpload) {
  const std::string path = temp.file("f.dat");
  struct Case {
    const char* name;
    ScriptedStorage::Put put;
    int code;
  };
  int seen = 0;
  const Case cases[] = {
      {"closed before the last chunk",
       [](IFileRetriever& r) {
         r.NextBytes();
         r.Close();
         return L"v1";
       },
       563},
      {"the file shrinks under the transfer",
       [&](IFileRetriever& r) {
         r.NextBytes();
         std::filesystem::resize_file(path, 10);
         try {
           r.NextBytes();
         } catch (const DORVI::UserException& e) {
           seen = e.getErrorCode();
           throw;
         }
         return L"v1";
       },
       563},
      {"the server refuses", [](IFileRetriever&) -> std::wstring { throw DORVI::UserException(403, "no", false); },
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, kChunk + 1);
    EXPECT_EQ(c.code, upload(c.put, path).first);
  }
  EXPECT_EQ(556, seen);  // what the server was told

  bool asked = false;
  const auto missing = upload(
      [&](IFileRetriever&) {
        asked = true;
        return L"v1";
      },
      temp.file("missing.dat"));
  EXPECT_EQ(std::make_pair(558, "Failed to open file '" + temp.file("missing.dat") +
                                    "' for read: 'No such file or directory' [error 558]."),
            missing);
  EXPECT_FALSE(asked);

  // A folder is no file to upload: refused as a file that cannot be opened, before the server is asked.
  const auto folder = upload(
      [&](IFileRetriever&) {
        asked = true;
        return L"v1";
      },
      temp.path());
  EXPECT_EQ(std::make_pair(558, "Failed to open file '" + temp.path() + "' for read: 'Is a directory' [error 558]."),
            folder);
  EXPECT_FALSE(asked);
}

// Uploads and downloads through alice's instance at the stand-in.
class DownloadTest : public InstanceTest {
protected:
  std::wstring put(const std::string& path) {
    TransferTarget target;
    target.objPath = {L"private"};
    target.objLabel = L"data";
    return GenericSendFile(*core, *instance->getStorageService(), instance->getTicket(false), L"data.bin",
                           KYRCommon::utf8StringToWide(path), target);
  }
  void get(const std::wstring& id, const std::string& path, velmokyr::client::ProgressNotifier* progress = nullptr) {
    GenericReceiveFile(*instance->getStorageService(), instance->getTicket(false), id,
                       KYRCommon::utf8StringToWide(path), progress);
  }
};

// The percentages told, and whether any came on another thread than the one that made the notifier.
struct Percentages : velmokyr::client::ProgressNotifier {
  void setProgress(int percent) override {
    seen.push_back(percent);
    if (std::this_thread::get_id() != caller) elsewhere = true;
  }
  std::vector<int> seen;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
};

// In order and on the downloading thread.
TEST_F(DownloadTest, ProgressIsToldAfterEveryChunkAndTheEmptyOne) {
  writeFile(temp.file("up.bin"), 2 * kChunk + 1);
  const std::wstring id = put(temp.file("up.bin"));
  Percentages progress;
  get(id, temp.file("down.bin"), &progress);
  EXPECT_EQ((std::vector<int>{49, 99, 100, 100}), progress.seen);
  EXPECT_FALSE(progress.elsewhere);
  EXPECT_EQ(2 * kChunk + 1, std::filesystem::file_size(temp.file("down.bin")));

  writeFile(temp.file("empty.bin"), 0);
  Percentages none;
  get(put(temp.file("empty.bin")), temp.file("down.bin"), &none);
  EXPECT_EQ(std::vector<int>{100}, none.seen);
  EXPECT_EQ(0u, std::filesystem::file_size(temp.file("down.bin")));
}

TEST_F(DownloadTest, AFailedDownloadLeavesNoFileAndTheTargetAsItWas) {
  writeFile(temp.file("kept.bin"), 5, 'k');
  const auto unknown = std::make_pair(560, std::string("File missing/v-unknown [error 560]."));
  EXPECT_EQ(unknown, failureOf([&] { get(L"v-unknown", temp.file("kept.bin")); }));
  EXPECT_EQ(5u, std::filesystem::file_size(temp.file("kept.bin")));
  EXPECT_EQ(unknown, failureOf([&] { get(L"v-unknown", temp.file("new.bin")); }));
  EXPECT_FALSE(std::filesystem::exists(temp.file("new.bin")));
  for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
    EXPECT_EQ(std::string::npos, entry.path().string().find(".part")) << entry.path();

  // A folder that takes no file: nothing is asked of the server.
  const std::string nowhere = temp.file("no-such-folder/x.bin");
  EXPECT_EQ(std::make_pair(0, "Cannot open file for writing: " + nowhere + " [error 0]."),
            failureOf([&] { get(L"v1", nowhere); }));
  EXPECT_EQ(2u, calls("GetObjectVersion").size());
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &status)) << path;
  return status.st_mode;
}

// The download's part file is a new one of its own: a user's file of a similar name, or one a link leads to,
// stays as it is, whether the download fails or succeeds.
TEST_F(DownloadTest, APartFileIsNeverAFileThatWasThere) {
  writeFile(temp.file("up.bin"), 10, 'u');
  const std::wstring id = put(temp.file("up.bin"));
  std::ofstream(temp.file("report.dat.part")) << "mine";
  std::ofstream(temp.file("victim.txt")) << "precious";
  ASSERT_EQ(0, ::symlink(temp.file("victim.txt").c_str(), temp.file("other.dat.part").c_str()));
  for (const std::wstring& version : {std::wstring(L"v-unknown"), id}) {
    SCOPED_TRACE(KYRCommon::wideStringToUtf8(version));
    failureOf([&] { get(version, temp.file("report.dat")); });
    failureOf([&] { get(version, temp.file("other.dat")); });
    EXPECT_EQ("mine", contentOf(temp.file("report.dat.part")));
    EXPECT_EQ("precious", contentOf(temp.file("victim.txt")));
  }
  EXPECT_EQ(std::string(10, 'u'), contentOf(temp.file("report.dat")));
  EXPECT_EQ(std::string(10, 'u'), contentOf(temp.file("other.dat")));
}

// A replaced target keeps its permissions; a new one gets what the umask gives any new file.
TEST_F(DownloadTest, TheTargetKeepsItsPermissions) {
  writeFile(temp.file("up.bin"), 10, 'u');
  const std::wstring id = put(temp.file("up.bin"));
  const mode_t umask = ::umask(022);
  std::ofstream(temp.file("private.dat")) << "old";
  ::chmod(temp.file("private.dat").c_str(), 0600);
  get(id, temp.file("private.dat"));
  get(id, temp.file("new.dat"));
  ::umask(umask);
  EXPECT_EQ(std::string(10, 'u'), contentOf(temp.file("private.dat")));
  EXPECT_EQ(0600u, modeOf(temp.file("private.dat")) & 0777);
  EXPECT_EQ(0644u, modeOf(temp.file("new.dat")) & 0777);
}

// Only a regular file is replaced: a link, a folder or a special file is refused before the server is asked.
TEST_F(DownloadTest, ATargetThatIsNoRegularFileIsRefused) {
  writeFile(temp.file("up.bin"), 10, 'u');
  const std::wstring id = put(temp.file("up.bin"));
  std::ofstream(temp.file("pointee.txt")) << "precious";
  ASSERT_EQ(0, ::symlink(temp.file("pointee.txt").c_str(), temp.file("link.dat").c_str()));
  ASSERT_EQ(0, ::mkdir(temp.file("folder.dat").c_str(), 0700));
  ASSERT_EQ(0, ::mkfifo(temp.file("fifo.dat").c_str(), 0600));
  const size_t asked = calls("GetObjectVersion").size();
  for (const char* name : {"link.dat", "folder.dat", "fifo.dat"}) {
    SCOPED_TRACE(name);
    const std::string target = temp.file(name);
    const mode_t before = modeOf(target);
    EXPECT_EQ(std::make_pair(0, "Cannot open file for writing: " + target + " [error 0]."),
              failureOf([&] { get(id, target); }));
    EXPECT_EQ(before, modeOf(target));
  }
  EXPECT_EQ("precious", contentOf(temp.file("pointee.txt")));
  EXPECT_EQ(asked, calls("GetObjectVersion").size());
}

// What a download killed mid-transfer left is removed by the next download of that target; the part file of a
// download still running (it holds its lock) and files outside the pattern stay.
TEST_F(DownloadTest, TheNextDownloadRemovesWhatAnEarlierOneLeft) {
  writeFile(temp.file("up.bin"), 10, 'u');
  const std::wstring id = put(temp.file("up.bin"));
  const std::string left = temp.file(".report.dat.0123456789ab.part");
  const std::string running = temp.file(".report.dat.ba9876543210.part");
  const std::string others[] = {temp.file(".report.dat.0123456789AB.part"), temp.file(".report.dat.123.part"),
                                temp.file(".other.dat.0123456789ab.part")};
  for (const std::string& path : {left, running}) writeFile(path, 100);
  for (const std::string& path : others) writeFile(path, 100);
  const int lock = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(0, ::flock(lock, LOCK_EX));
  get(id, temp.file("report.dat"));
  ::close(lock);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(running));
  for (const std::string& path : others) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(std::string(10, 'u'), contentOf(temp.file("report.dat")));
}

// Replacing keeps the object at one version: the one before is deleted after, and only after, a good upload.
TEST_F(DownloadTest, ReplacingDeletesThePreviousLastVersionOnlyAfterASuccessfulUpload) {
  TransferTarget target;
  target.objPath = {L"private"};
  target.objLabel = L"replaced";
  auto replace = [&](const std::string& path) {
    return velmokyr::client::GenericReplaceFile(*core, *instance->getStorageService(), instance->getTicket(false),
                                                L"r.bin", KYRCommon::utf8StringToWide(path), target);
  };
  auto versions = [&] {
    return instance->getStorageService()->ListVersions(instance->getTicket(false), {L"private"}, L"replaced", 10, 0);
  };
  writeFile(temp.file("r.bin"), 10);
  const std::wstring first = replace(temp.file("r.bin"));  // no object yet: nothing to delete
  EXPECT_EQ(std::vector<std::wstring>{first}, versions());
  const std::wstring second = replace(temp.file("r.bin"));
  EXPECT_EQ(std::vector<std::wstring>{second}, versions());
  EXPECT_EQ(558, failureOf([&] { replace(temp.file("missing.bin")); }).first);
  EXPECT_EQ(std::vector<std::wstring>{second}, versions());
  EXPECT_EQ(1u, calls("DeleteObjectVersion").size());
}

TEST(StoredFileNames, OnlyAPlainNameMayNameAFileInTheFolder) {
  for (const wchar_t* good : {L"model.dat", L"a b.txt", L"..x", L"x.."})
    EXPECT_EQ(good, velmokyr::client::safeLocalFileName(good));
  for (const wchar_t* bad : {L"", L".", L"..", L"../x", L"..\\x", L"/etc/passwd", L"C:x", L"a/b", L"a\\b", L"a\nb"})
    EXPECT_THROW(velmokyr::client::safeLocalFileName(bad), std::runtime_error) << KYRCommon::wideStringToUtf8(bad);
}

}  // namespace
