// The case file system as the modelling system uses it: registered by the library at start-up through the
// stand-in modelling system, its slots called as the modelling system calls them, against the stand-in
// KYR server; a second file system of the test program's own client core plays another reader of the same
// cases, with its information cache on a clock of the test's.

#include <gtest/gtest.h>

#include <fstream>

#include "ClientTestSupport.h"
#include "cases/DMFileSystem.h"
#include "cases/DMResourceCache.h"
#include "cases/DMResourceReference.h"
#include "storage/GenericFile.h"
#include "storage/StorageUtils.h"

namespace {

using namespace clienttest;
using SFS::IFileSystem;
using SFS::IStorageFile;
using velmokyr::client::DLLInstanceData;
using velmokyr::client::DMResourceCache;

// alice (entity 42) owns her case folder; the model's shared cases are readable by her group (10) only.
const char* const kBuckets = R"([
  ["UserData"], ["UserData", "ROOT"],
  {"path": ["UserData", "ROOT", "alice"], "auth": [{"entity": 42, "authorization": 7}]},
  {"path": ["UserData", "ROOT", "alice", "Cases"], "auth": [{"entity": 42, "authorization": 7}]},
  {"path": ["PublicData"], "auth": [{"entity": 10, "authorization": 5}]},
  {"path": ["PublicData", "Cases"], "auth": [{"entity": 10, "authorization": 5}]},
  {"path": ["PublicData", "Cases", "model"], "auth": [{"entity": 10, "authorization": 5}]}
])";

const wchar_t* const kCase = L"KYR:\\UserData\\ROOT\\alice\\Cases\\model\\run1.data";

std::string casesSeed(const kyrtest::TempDir& dir) {
  std::ifstream in(seedFile());
  nlohmann::json seed = nlohmann::json::parse(in);
  seed["buckets"] = nlohmann::json::parse(kBuckets);
  std::ofstream(dir.file("cases-seed.json")) << seed.dump();
  return dir.file("cases-seed.json");
}

// Writes `content` as the stream "results" of a storage; reads it back.
void writeResults(Storage::IBaseStorage* storage, const std::string& content) {
  Storage::GenericFile file;
  ASSERT_NE(Storage::GFopen(L"results", L"wb", storage, &file), nullptr);
  int error = 0;
  EXPECT_EQ(Storage::GFwrite(content.data(), 1, content.size(), &file, &error), content.size());
  Storage::GFclose(&file);
}
std::string readResults(Storage::IBaseStorage* storage) {
  Storage::GenericFile file;
  if (Storage::GFopen(L"results", L"rb", storage, &file) == nullptr) return "<no stream>";
  std::string content(4096, '\0');
  int error = 0;
  content.resize(Storage::GFread(&content[0], 1, content.size(), &file, &error));
  Storage::GFclose(&file);
  return content;
}

class CaseFileSystemTest : public ClientTest {
protected:
  void SetUp() override {
    ClientTest::SetUp();
    server = std::make_unique<velmohost::StandInProcess>(KYR_STANDIN_PROGRAM, casesSeed(temp));
        ASSERT_EQ(1, initialize("correct horse"));
    const auto registered = host().engineFunction<const void*(int)>("StandIn_FileSystem");
    ASSERT_EQ(registered(1), nullptr);
    fs = static_cast<IFileSystem*>(const_cast<void*>(registered(0)));
    ASSERT_NE(fs, nullptr);

    core = shortTimeoutCore();
    connectAsAlice(*DLLInstanceData::getOrCreateInstance(), core.get(), server->uri());
    DMResourceCache::instance()->replaceSource(nullptr, [this] { return now; });
    reader = std::make_unique<SFS::DMFileSystem>();
  }
  void TearDown() override {
    reader.reset();
    DMResourceCache::instance()->replaceSource(nullptr, nullptr);
    DLLInstanceData::releaseInstance();
    core->shutdown(true);
    ClientTest::TearDown();
  }

  // Saves `content` through the registered file system, as the modelling system saves a case.
  void save(const std::string& content) {
    std::unique_ptr<IStorageFile> file(fs->OpenStorageFile(kCase));
    ASSERT_NE(file, nullptr);
    Storage::IBaseStorage* storage = file->Open(SFS::kOpenWrite | SFS::kCreateIfNotExist);
    ASSERT_NE(storage, nullptr);
    writeResults(storage, content);
    EXPECT_TRUE(file->Close(storage));
  }
  // Opens the case for reading through the other reader's file system.
  std::string readThroughReader() {
    std::unique_ptr<IStorageFile> file(reader->OpenStorageFile(kCase));
    Storage::IBaseStorage* storage = file->Open(SFS::kOpenRead);
    if (storage == nullptr) return "<not opened>";
    const std::string content = readResults(storage);
    EXPECT_TRUE(file->Close(storage));
    return content;
  }
  size_t storageCalls() {
    size_t n = 0;
    for (const auto& e : server->journal())
      if (e.value("service", "") == "KYRStorageService") ++n;
    return n;
  }

  IFileSystem* fs = nullptr;
  Common::SmartPtr<DORVI::ICore> core;
  std::unique_ptr<SFS::DMFileSystem> reader;
  int64_t now = 0;
};

TEST_F(CaseFileSystemTest, ASavedCaseArrivesAsANewVersionThatOpensAsAPortableStorage) {
  EXPECT_EQ(std::wstring(fs->GetPrefix()), L"KYR:");
  EXPECT_EQ(std::wstring(fs->GetDisplayName()), L"KYR Central Storage");
  // The user's folder of the model is made on first need; the shared one only offered.
  ASSERT_NE(fs->GetRootFolder(0), nullptr);
  EXPECT_EQ(std::wstring(fs->GetRootFolder(0)), L"KYR User Cases|KYR:\\UserData\\ROOT\\alice\\Cases\\model");
  EXPECT_EQ(calls("CreateBucket").size(), 1u);
  ASSERT_NE(fs->GetRootFolder(1), nullptr);
  EXPECT_EQ(std::wstring(fs->GetRootFolder(1)), L"KYR Shared Cases|KYR:\\PublicData\\Cases\\model");
  EXPECT_EQ(fs->GetRootFolder(2), nullptr);

  save("first results");
  const auto puts = calls("PutObjectVersion");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["arguments"]["path"], nlohmann::json({"UserData", "ROOT", "alice", "Cases", "model"}));
  EXPECT_EQ(puts[0]["arguments"]["label"], "run1.data");
  // The case carries its folder's rights.
  EXPECT_EQ(puts[0]["arguments"]["auth"], nlohmann::json::array({{{"entity", 42}, {"authorization", 7},
                                                                   {"deny", false}}}));
  EXPECT_TRUE(fs->IsFile(kCase));
  EXPECT_EQ(fs->GetAccessFlags(kCase), 3);
  uint64_t size = 0;
  EXPECT_TRUE(fs->GetSize(kCase, size));
  EXPECT_GT(size, 0u);

  // What central storage holds is a portable storage our library opens, with what was written.
  const std::string stored = temp.file("stored.data");
  ASSERT_TRUE(SFS::DMResourceReference(kCase, nullptr).DownloadFile(KYRCommon::utf8StringToWide(stored)));
  Storage::StorageKind kind = Storage::StorageKindNone;
  ASSERT_TRUE(Storage::StgGetStorageFileKind(KYRCommon::utf8StringToWide(stored), kind));
  EXPECT_EQ(kind, Storage::StorageKindPortable);
  std::unique_ptr<Storage::IBaseStorage> opened = Storage::StgOpenStorageForReading(KYRCommon::utf8StringToWide(stored));
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(readResults(opened.get()), "first results");
  Storage::StgCloseStorage(std::move(opened));

  // Saving again replaces the version: one version stays.
  save("second results");
  EXPECT_EQ(calls("PutObjectVersion").size(), 2u);
  EXPECT_EQ(calls("DeleteObjectVersion").size(), 1u);
  // The reader's cache still names the first version, which is gone: it asks again and downloads the second.
  EXPECT_EQ(readThroughReader(), "second results");
}

TEST_F(CaseFileSystemTest, AnUnchangedCaseIsDownloadedOnceAndAChangedOneAgain) {
  save("version one");
  EXPECT_EQ(readThroughReader(), "version one");
  EXPECT_EQ(readThroughReader(), "version one");
  EXPECT_EQ(calls("GetObjectVersion").size(), 1u);

  // Within its window the reader's cache answers the same questions without the server.
  const size_t before = storageCalls();
  SFS::FileTime time;
  EXPECT_TRUE(reader->GetModificationTime(kCase, time));
  EXPECT_TRUE(reader->IsFile(kCase));
  EXPECT_EQ(storageCalls(), before);

  save("version two");
  // Until its answers are eleven seconds old the reader still sees the version it holds.
  now += 10 * DMResourceCache::kTicksPerSecond;
  EXPECT_EQ(readThroughReader(), "version one");
  EXPECT_EQ(calls("GetObjectVersion").size(), 1u);
  now += 1 * DMResourceCache::kTicksPerSecond;
  EXPECT_EQ(readThroughReader(), "version two");
  EXPECT_EQ(calls("GetObjectVersion").size(), 2u);

  // A change made through the reader empties its cache: the next question goes to the server.
  const size_t afterRead = storageCalls();
  EXPECT_TRUE(reader->IsFile(kCase));
  EXPECT_EQ(storageCalls(), afterRead);
  EXPECT_TRUE(reader->CreateFolder(L"KYR:\\UserData\\ROOT\\alice\\Cases\\model\\more"));
  const size_t afterChange = storageCalls();
  EXPECT_TRUE(reader->IsFile(kCase));
  EXPECT_GT(storageCalls(), afterChange);
}

// A stream written through a sub-file changes the case in central storage when the sub-file is closed, and
// removing a stream does so at once; reading a stream, or removing one the case lacks, uploads nothing.
TEST_F(CaseFileSystemTest, SubfileWritesAndRemovalsReachCentralStorage) {
  save("saved whole");
  std::unique_ptr<IStorageFile> file(fs->OpenStorageFile(kCase));
  ASSERT_NE(file, nullptr);
  SFS::OpenedStorageSubfile* sub = file->OpenSubfile(L"results", L"r");
  ASSERT_NE(sub, nullptr);
  file->CloseSubfile(sub);
  EXPECT_EQ(calls("PutObjectVersion").size(), 1u);

  const auto writeThroughSubfile = [&](const wchar_t* name, const std::string& content) {
    SFS::OpenedStorageSubfile* written = file->OpenSubfile(name, L"w");
    ASSERT_NE(written, nullptr);
    const size_t before = calls("PutObjectVersion").size();
    int error = 0;
    EXPECT_EQ(Storage::GFwrite(content.data(), 1, content.size(), written->GetFile(), &error), content.size());
    EXPECT_EQ(calls("PutObjectVersion").size(), before);  // not before the sub-file is closed
    file->CloseSubfile(written);
    EXPECT_EQ(calls("PutObjectVersion").size(), before + 1);
  };
  writeThroughSubfile(L"results", "written through a sub-file");
  EXPECT_EQ(readThroughReader(), "written through a sub-file");

  EXPECT_TRUE(file->RemoveSubfile(L"missing"));
  EXPECT_EQ(calls("PutObjectVersion").size(), 2u);
  EXPECT_TRUE(file->RemoveSubfile(L"results"));
  EXPECT_EQ(calls("PutObjectVersion").size(), 3u);
  // One version stays: each upload replaced the one before.
  EXPECT_EQ(calls("DeleteObjectVersion").size(), 2u);
  now += 11 * DMResourceCache::kTicksPerSecond;
  EXPECT_EQ(readThroughReader(), "<no stream>");

  // A change whose upload fails stays in the local copy, and the next change saves it with its own.
  server->control({{"fault", {{"service", "KYRStorageService"}, {"method", "PutObjectVersion"}, {"kind", "error"},
                              {"code", 507}, {"times", 1}}}});
  writeThroughSubfile(L"results", "kept locally");
  now += 11 * DMResourceCache::kTicksPerSecond;
  EXPECT_EQ(readThroughReader(), "<no stream>");
  writeThroughSubfile(L"other", "saved later");
  now += 11 * DMResourceCache::kTicksPerSecond;
  EXPECT_EQ(readThroughReader(), "kept locally");
}

}  // namespace
