// Cached case files: the order and trimming of the local copies, the case-type answer that needs no
// transfer, and the open modes against the stand-in KYR server through the test program's own client core.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ClientTestSupport.h"
#include "cases/DMCacheFileManager.h"
#include "cases/DMFileSystem.h"
#include "cases/DMResourceCache.h"
#include "storage/StorageUtils.h"

namespace {

using SFS::IStorageFile;
using velmokyr::client::DLLInstanceData;
using velmokyr::client::DMResourceCache;

std::vector<std::wstring> names(std::initializer_list<const wchar_t*> list) {
  std::vector<std::wstring> out;
  for (const wchar_t* n : list) out.push_back(std::wstring(L"KYR:\\c\\") + n);
  return out;
}

// Opening makes no remote call: the entries alone are tested here.
TEST(CacheFileManagerTest, OpenedEntriesMoveToTheFrontAndOnlyUnusedOnesBehindTheFirstEightGo) {
  SFS::DMFileSystem fs;
  const auto open = [&](const std::wstring& path) { delete fs.OpenStorageFile(path.c_str()); };
  for (const wchar_t* n : {L"A", L"B", L"C", L"D", L"E"}) open(std::wstring(L"KYR:\\c\\") + n);
  open(L"KYR:\\c\\C");
  EXPECT_EQ(fs.cacheFiles().paths(), names({L"C", L"E", L"D", L"B", L"A"}));
  // Central storage tells labels apart by case, and so do the entries.
  open(L"KYR:\\c\\c");
  EXPECT_EQ(fs.cacheFiles().paths().front(), L"KYR:\\c\\c");
  EXPECT_EQ(fs.cacheFiles().paths().size(), 6u);

  // A storage file still held keeps its entry behind the first eight.
  std::unique_ptr<IStorageFile> held(fs.OpenStorageFile(L"KYR:\\c\\held"));
  for (const wchar_t* n : {L"F", L"G", L"H"}) open(std::wstring(L"KYR:\\c\\") + n);
  EXPECT_EQ(fs.cacheFiles().paths().size(), 10u);  // nothing removed below eleven
  for (const wchar_t* n : {L"I", L"J", L"K", L"L", L"M", L"N", L"O", L"P"}) open(std::wstring(L"KYR:\\c\\") + n);
  const auto paths = fs.cacheFiles().paths();
  // The last trim (at O) kept O..H and the held one; P came in front of them.
  EXPECT_EQ(paths, names({L"P", L"O", L"N", L"M", L"L", L"K", L"J", L"I", L"H", L"held"}));
}

TEST(CacheFileManagerTest, TheCaseTypeIsAnsweredFromALocalFileThatGoesWithItsStorageFile) {
  SFS::DMFileSystem fs;  // no client instance: any remote call would fail the open
  std::unique_ptr<IStorageFile> file(fs.OpenStorageFile(L"KYR:\\UserData\\x.data"));
  for (const wchar_t* name : {L"casetype", L"type_model"}) {
    SFS::OpenedStorageSubfile* sub = file->OpenSubfile(name, L"r");
    ASSERT_NE(sub, nullptr);
    char content[64] = {};
    int error = 0;
    EXPECT_EQ(Storage::GFread(content, 1, sizeof content, sub->GetFile(), &error), 16u);
    EXPECT_EQ(std::string(content, 16), std::string("<not available>") + '\0');
    file->CloseSubfile(sub);
  }
  // Any other name or mode goes to the case itself, which cannot be had here.
  EXPECT_EQ(file->OpenSubfile(L"casetype", L"rb"), nullptr);
  EXPECT_EQ(file->OpenSubfile(L"results", L"r"), nullptr);

  const std::string folder = KYRCommon::wideStringToUtf8(Storage::VelmoTempFolder());
  const auto typesFiles = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename().string().rfind("typesfile-", 0) == 0) ++n;
    return n;
  };
  SFS::OpenedStorageSubfile* sub = file->OpenSubfile(L"casetype", L"r");
  ASSERT_NE(sub, nullptr);
  file->CloseSubfile(sub);
  const size_t before = typesFiles();
  EXPECT_GE(before, 1u);
  file.reset();
  EXPECT_EQ(typesFiles(), before - 1);
}

// alice (42, group 10) owns her case folder; the shared folder is readable by her group.
const char* const kCacheBuckets = R"([
  ["UserData"], ["UserData", "ROOT"],
  {"path": ["UserData", "ROOT", "alice"], "auth": [{"entity": 42, "authorization": 7}]},
  {"path": ["UserData", "ROOT", "alice", "Cases"], "auth": [{"entity": 42, "authorization": 7}]},
  {"path": ["PublicData"], "auth": [{"entity": 10, "authorization": 5}]},
  {"path": ["PublicData", "Cases"], "auth": [{"entity": 10, "authorization": 5}]}
])";

void writeMark(Storage::IBaseStorage* storage) {
  ASSERT_NE(storage, nullptr);
  Storage::GenericFile file;
  ASSERT_NE(Storage::GFopen(L"mark", L"wb", storage, &file), nullptr);
  int error = 0;
  EXPECT_EQ(Storage::GFwrite("work", 1, 4, &file, &error), 4u);
  Storage::GFclose(&file);
}
bool hasMark(Storage::IBaseStorage* storage) {
  Storage::GenericFile file;
  if (Storage::GFopen(L"mark", L"rb", storage, &file) == nullptr) return false;
  char text[8] = {};
  int error = 0;
  const size_t n = Storage::GFread(text, 1, sizeof text, &file, &error);
  Storage::GFclose(&file);
  return std::string(text, n) == "work";
}

class CacheFileOpenTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::ifstream in(clienttest::seedFile());
    nlohmann::json seed = nlohmann::json::parse(in);
    seed["buckets"] = nlohmann::json::parse(kCacheBuckets);
    std::ofstream(temp.file("seed.json")) << seed.dump();
    server = std::make_unique<velmohost::StandInProcess>(KYR_STANDIN_PROGRAM, temp.file("seed.json"));
    core = clienttest::shortTimeoutCore();
    clienttest::connectAsAlice(*DLLInstanceData::getOrCreateInstance(), core.get(), server->uri());
    DMResourceCache::instance()->clearCache();
  }
  void TearDown() override {
    fs.reset();
    DMResourceCache::instance()->clearCache();
    DLLInstanceData::releaseInstance();
    core->shutdown(true);
  }
  size_t count(const std::string& method) {
    size_t n = 0;
    for (const auto& e : server->journal())
      if (e.value("method", "") == method) ++n;
    return n;
  }

  kyrtest::TempDir temp;
  std::unique_ptr<velmohost::StandInProcess> server;
  Common::SmartPtr<DORVI::ICore> core;
  std::unique_ptr<SFS::DMFileSystem> fs = std::make_unique<SFS::DMFileSystem>();
};

TEST_F(CacheFileOpenTest, EachModeChecksItsRightAndOnlyWritesAndCreatesAreUploaded) {
  const wchar_t* const mine = L"KYR:\\UserData\\ROOT\\alice\\Cases\\new.data";
  struct Case {
    const wchar_t* path;
    int mode;
    bool opens;
    const char* logged;
  };
  const Case cases[] = {
      {L"KYR:\\PublicData\\Cases\\s.data", SFS::kOpenWrite | SFS::kCreateIfNotExist, false,
       "'KYR:\\PublicData\\Cases\\s.data' is not writable. The user does not have write access right."},
      {L"KYR:\\PublicData\\Cases\\s.data", SFS::kOpenCreate, false,
       "KYR:\\PublicData\\Cases\\s.data is not writable. The user does not have write access right."},
      // A case central storage does not know starts empty: without CREATE_IF_NOTEXIST nothing opens it.
      {mine, SFS::kOpenWrite, false, "CREATE_IF_NOTEXIST flag not set"},
      {mine, SFS::kOpenWrite | SFS::kCreateIfNotExist, true, nullptr},
      {mine, SFS::kOpenCreate, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KYRCommon::wideStringToUtf8(c.path) + " " + std::to_string(c.mode));
    kyrtest::LogCapture log;
    std::unique_ptr<IStorageFile> file(fs->OpenStorageFile(c.path));
    Storage::IBaseStorage* storage = file->Open(c.mode);
    EXPECT_EQ(storage != nullptr, c.opens);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    if (storage) {
      EXPECT_TRUE(file->Close(storage));
    }
  }
  EXPECT_EQ(count("GetObjectVersion"), 0u);
  EXPECT_EQ(count("PutObjectVersion"), 2u);

  // A read open of the case just stored finds its local copy current and uploads nothing on close.
  std::unique_ptr<IStorageFile> file(fs->OpenStorageFile(mine));
  Storage::IBaseStorage* storage = file->Open(SFS::kOpenRead);
  ASSERT_NE(storage, nullptr);
  EXPECT_TRUE(file->Close(storage));
  EXPECT_EQ(count("GetObjectVersion"), 0u);
  EXPECT_EQ(count("PutObjectVersion"), 2u);
  // A create open throws the local copy away and never downloads.
  storage = file->Open(SFS::kOpenCreate);
  ASSERT_NE(storage, nullptr);
  EXPECT_TRUE(file->Close(storage));
  EXPECT_EQ(count("GetObjectVersion"), 0u);
  EXPECT_EQ(count("PutObjectVersion"), 3u);
}

TEST_F(CacheFileOpenTest, WorkWhoseUploadFailedIsReportedAndItsLocalCopyKept) {
  const wchar_t* const mine = L"KYR:\\UserData\\ROOT\\alice\\Cases\\kept.data";
  server->control({{"fault", {{"service", "KYRStorageService"}, {"method", "PutObjectVersion"}, {"kind", "error"},
                              {"code", 507}, {"times", 1}}}});
  {
    kyrtest::LogCapture log;
    std::unique_ptr<IStorageFile> file(fs->OpenStorageFile(mine));
    Storage::IBaseStorage* storage = file->Open(SFS::kOpenCreate);
    writeMark(storage);
    ASSERT_NE(storage, nullptr);
    EXPECT_FALSE(file->Close(storage));
    EXPECT_TRUE(log.contains("could not copy '"));
  }
  for (int i = 0; i < 12; ++i) delete fs->OpenStorageFile((L"KYR:\\c\\other" + std::to_wstring(i)).c_str());
  EXPECT_EQ(fs->cacheFiles().paths().back(), mine);
  // Opened again, it holds the work, which the open saves; the close of a write open saves it once more.
  std::unique_ptr<IStorageFile> file(fs->OpenStorageFile(mine));
  Storage::IBaseStorage* storage = file->Open(SFS::kOpenWrite);
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(count("PutObjectVersion"), 2u);
  EXPECT_TRUE(hasMark(storage));
  EXPECT_TRUE(file->Close(storage));
  EXPECT_EQ(count("PutObjectVersion"), 3u);
  EXPECT_TRUE(fs->IsFile(mine));
}

// Unsaved work is uploaded again at the next open, a read open too; work that still is not saved when the
// file system ends stays on disk, and the log says where.
TEST_F(CacheFileOpenTest, UnsavedWorkIsRetriedAtTheNextOpenAndOutlivesTheFileSystem) {
  const wchar_t* const mine = L"KYR:\\UserData\\ROOT\\alice\\Cases\\retried.data";
  const auto failPuts = [&](int times) {
    server->control({{"fault", {{"service", "KYRStorageService"}, {"method", "PutObjectVersion"},
                                {"kind", "error"}, {"code", 500}, {"times", times}}}});
  };
  const auto writeUnsaved = [&] {
    std::unique_ptr<IStorageFile> file(fs->OpenStorageFile(mine));
    Storage::IBaseStorage* storage = file->Open(SFS::kOpenCreate);
    ASSERT_NE(storage, nullptr);
    writeMark(storage);
    EXPECT_FALSE(file->Close(storage));
  };
  failPuts(1);
  writeUnsaved();
  {
    std::unique_ptr<IStorageFile> file(fs->OpenStorageFile(mine));
    Storage::IBaseStorage* storage = file->Open(SFS::kOpenRead);
    ASSERT_NE(storage, nullptr);
    EXPECT_TRUE(hasMark(storage));
    EXPECT_TRUE(file->Close(storage));
  }
  EXPECT_EQ(count("PutObjectVersion"), 2u);
  EXPECT_TRUE(fs->IsFile(mine));

  failPuts(10);
  writeUnsaved();
  const std::wstring local = fs->cacheFiles().localPathOf(mine);
  ASSERT_FALSE(local.empty());
  kyrtest::LogCapture log;
  fs.reset();
  const std::string kept = KYRCommon::wideStringToUtf8(local);
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_TRUE(log.contains("its work stays in '" + kept + "'"));
  std::filesystem::remove(kept);
}

TEST_F(CacheFileOpenTest, ACaseWhoseExistenceCannotBeLearnedIsNotOpened) {
  const std::wstring mine = L"KYR:\\UserData\\ROOT\\alice\\Cases\\lost.data";
  EXPECT_EQ(fs->ProbeFile(mine), 0);
  DMResourceCache::instance()->clearCache();
  server->stop();
  // Unknown is not absent: an empty copy saved over the stored case would lose it.
  EXPECT_FALSE(fs->IsFile(mine.c_str()));
  EXPECT_EQ(fs->ProbeFile(mine), -1);
}

}  // namespace
