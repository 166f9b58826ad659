// Case path references against the stand-in KYR server's storage service, through the process-wide
// information cache and the test program's own client instance.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "ClientTestSupport.h"
#include "KYRCommon/TextConversion.h"
#include "StandInProcess.h"
#include "cases/DMResourceCache.h"
#include "cases/DMResourceReference.h"
#include "instance/DLLInstanceData.h"
#include "testing/LogCapture.h"

namespace {

using SFS::DMResourceReference;
using velmokyr::client::DLLInstanceData;
using velmokyr::client::DMResourceCache;

// alice (entity 42) owns her case folder; the shared cases are readable by her group (10) only.
const char* const kReferenceBuckets = R"([
  ["UserData"], ["UserData", "ROOT"],
  {"path": ["UserData", "ROOT", "alice"], "auth": [{"entity": 42, "authorization": 7}]},
  {"path": ["UserData", "ROOT", "alice", "Cases"], "auth": [{"entity": 42, "authorization": 7}],
   "objects": [{"label": "run1.data", "text": "case one"}, {"label": "run1.data.types", "text": "types"},
               {"label": "run2.data", "text": "case two"}, {"label": "a.data", "text": "a"},
               {"label": "b.data", "text": "bb"}]},
  {"path": ["UserData", "ROOT", "alice", "Cases", "run2.data.types"], "auth": []},
  {"path": ["UserData", "ROOT", "alice", "Cases", "M1"], "auth": []},
  {"path": ["UserData", "ROOT", "alice", "Cases", "M2"], "auth": []},
  {"path": ["PublicData"], "auth": [{"entity": 10, "authorization": 4}]}
])";

// Gives each test its own server process, seeded with kReferenceBuckets, and connects the
// process-wide client instance to it as alice. Because the instance and the cache outlive a single
// test, both are reset between tests; otherwise answers from one server could be served while
// another is running.
class ReferenceTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::ifstream in(std::string(KYR_STANDIN_TESTDATA) + "/seed.json");
    nlohmann::json seed = nlohmann::json::parse(in);
    // Only the buckets are replaced; the rest of the common seed stays as it was read.
    seed["buckets"] = nlohmann::json::parse(kReferenceBuckets);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server is started on it.
    std::ofstream(temp.file("seed.json")) << seed.dump();
    server = std::make_unique<velmohost::StandInProcess>(KYR_STANDIN_PROGRAM, temp.file("seed.json"));
    core = clienttest::shortTimeoutCore();
    const auto instance = DLLInstanceData::getOrCreateInstance();
    clienttest::connectAsAlice(*instance, core.get(), server->uri());
    DMResourceCache::instance()->clearCache();
  }
  // The instance was connected with this core, so it is released before the core shuts down.
  void TearDown() override {
    DMResourceCache::instance()->clearCache();
    DLLInstanceData::releaseInstance();
    core->shutdown(true);
  }
  // Journal entries accumulate over the whole test, so the expected counts are running totals and
  // not the calls since the last check.
  std::vector<nlohmann::json> calls(const std::string& method) {
    std::vector<nlohmann::json> found;
    // value() with a default keeps entries without a method from throwing.
    for (const auto& e : server->journal())
      if (e.value("method", "") == method) found.push_back(e);
    return found;
  }
  // Counts requests to the storage service alone, so that other traffic does not blur a test of
  // the cache.
  size_t storageCalls() {
    size_t n = 0;
    for (const auto& e : server->journal())
      if (e.value("service", "") == "KYRStorageService") ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the directory holding the seed outlives the server
  // object.
  kyrtest::TempDir temp;
  std::unique_ptr<velmohost::StandInProcess> server;
  Common::SmartPtr<DORVI::ICore> core;
};

const wchar_t* const kCases = L"KYR:\\UserData\\ROOT\\alice\\Cases";

TEST_F(ReferenceTest, ExistenceAndLastVersionOfCaseFilesAndFolders) {
  struct Case {
    std::wstring path;
    bool exists;
    bool folder;
  };
  const std::wstring cases(kCases);
  // The four names of kCases cancel four of the five ".." steps; the fifth has nothing left to
  // cancel, so that path is refused instead of reaching etc. "kyr:/UserData/.." folds to the root
  // and is a folder without a request.
  for (const Case& c : {Case{L"KYR:", true, true}, Case{L"kyr:/UserData/..", true, true},
                        Case{cases, true, true}, Case{cases + L"\\run1.data", true, false},
                        Case{cases + L"/M1/", true, true}, Case{cases + L"\\missing.data", false, false},
                        Case{cases + L"\\..\\..\\..\\..\\..\\etc", false, false}, Case{L"KYR:abc", false, false}}) {
    // Starts as the opposite of the expected value, so an output that is not written fails the
    // check below.
    bool isFolder = !c.folder;
    EXPECT_EQ(c.exists, DMResourceReference(c.path, nullptr).Exists(&isFolder)) << KYRCommon::wideStringToUtf8(c.path);
    if (c.exists) {
      EXPECT_EQ(c.folder, isFolder) << KYRCommon::wideStringToUtf8(c.path);
    }
  }

  const DMResourceReference run1(cases + L"\\run1.data", nullptr);
  std::wstring id, date;
  int64_t size = 0;
  ASSERT_TRUE(run1.GetLastVersionInfo(&id, &date, &size));
  EXPECT_FALSE(id.empty());
  EXPECT_FALSE(date.empty());
  // The seeded text "case one" has 8 characters.
  EXPECT_EQ(8, size);
  // The same questions again within the cache's window go nowhere.
  const size_t before = storageCalls();
  // Both answers must come from the cache filled by GetLastVersionInfo above, so the count taken
  // before stays the same.
  EXPECT_TRUE(run1.Exists(nullptr));
  EXPECT_TRUE(run1.GetLastVersionSize(size));
  EXPECT_EQ(before, storageCalls());
  EXPECT_FALSE(DMResourceReference(cases + L"\\missing.data", nullptr).GetLastVersionInfo(&id, nullptr, nullptr));
}

TEST_F(ReferenceTest, CreateFolderMakesMissingParentsTopDownWithTheParentsRights) {
  const std::wstring cases(kCases);
  EXPECT_TRUE(DMResourceReference(cases + L"\\M3\\deep", nullptr).CreateFolder());
  const auto made = calls("CreateBucket");
  // One call makes M3 and one makes deep; Cases already exists and ends the climb.
  ASSERT_EQ(2u, made.size());
  bool isFolder = false;
  EXPECT_TRUE(DMResourceReference(cases + L"\\M3\\deep", nullptr).Exists(&isFolder));
  EXPECT_TRUE(isFolder);
  bool canWrite = false, canRead = false;
  // Cases lets alice read and write. Both flags on deep show that its list was handed down through
  // M3, not just one level.
  ASSERT_TRUE(DMResourceReference(cases + L"\\M3\\deep", nullptr).GetAccessFlags(canWrite, canRead));
  EXPECT_TRUE(canWrite);
  EXPECT_TRUE(canRead);

  // An existing folder needs nothing; a missing top level, a case file on the way or the root are refused.
  EXPECT_TRUE(DMResourceReference(cases + L"\\M1", nullptr).CreateFolder());
  // The climb reaches NoSuchTop, which has no parent, and stops there without creating it.
  EXPECT_FALSE(DMResourceReference(L"KYR:\\NoSuchTop\\x", nullptr).CreateFolder());
  // run1.data exists as a case file, so nothing can be created below it.
  EXPECT_FALSE(DMResourceReference(cases + L"\\run1.data\\x", nullptr).CreateFolder());
  EXPECT_FALSE(DMResourceReference(L"KYR:\\", nullptr).CreateFolder());
  // The second ".." has nothing to cancel, so the reference is not valid and no request is made.
  EXPECT_FALSE(DMResourceReference(L"KYR:\\UserData\\..\\..\\x", nullptr).CreateFolder());
  // The total is still 2: none of the refused calls, nor the one for the existing M1, created a
  // bucket.
  EXPECT_EQ(2u, calls("CreateBucket").size());
}

TEST_F(ReferenceTest, RemovingACaseFileTakesItsCompanionAndNeverATopLevelFolder) {
  const std::wstring cases(kCases);
  EXPECT_TRUE(DMResourceReference(cases + L"\\run1.data", nullptr).RemoveResource());
  EXPECT_FALSE(DMResourceReference(cases + L"\\run1.data", nullptr).Exists(nullptr));
  EXPECT_FALSE(DMResourceReference(cases + L"\\run1.data.types", nullptr).Exists(nullptr));
  // One deletion for run1.data and one for run1.data.types.
  EXPECT_EQ(2u, calls("DeleteObjectAllVersions").size());

  // A folder that bears the companion's name is left alone.
  EXPECT_TRUE(DMResourceReference(cases + L"\\run2.data", nullptr).RemoveResource());
  // Only run2.data adds to the total, because run2.data.types is a folder here.
  EXPECT_EQ(3u, calls("DeleteObjectAllVersions").size());
  EXPECT_TRUE(DMResourceReference(cases + L"\\run2.data.types", nullptr).Exists(nullptr));

  EXPECT_TRUE(DMResourceReference(cases + L"\\M2", nullptr).RemoveResource());
  EXPECT_FALSE(DMResourceReference(cases + L"\\M2", nullptr).Exists(nullptr));
  EXPECT_FALSE(DMResourceReference(L"KYR:\\PublicData", nullptr).RemoveResource());
  EXPECT_FALSE(DMResourceReference(L"KYR:\\", nullptr).RemoveResource());
  EXPECT_FALSE(DMResourceReference(cases + L"\\missing.data", nullptr).RemoveResource());
  // The one deletion is that of M2; the refusals of PublicData and the root are made before any
  // request.
  EXPECT_EQ(1u, calls("DeleteBucket").size());
}

// Binary mode keeps line ends as they are stored. A file that cannot be opened reads as an empty
// string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(ReferenceTest, DownloadWritesTheLastVersionOrLeavesTheLocalFileAsItWas) {
  const std::wstring cases(kCases);
  const std::string local = temp.file("copy.data");
  std::ofstream(local) << "older";
  EXPECT_TRUE(DMResourceReference(cases + L"\\run1.data", nullptr).DownloadFile(KYRCommon::utf8StringToWide(local)));
  EXPECT_EQ("case one", readAll(local));
  // A single request means that the download succeeded in its first attempt.
  EXPECT_EQ(1u, calls("GetObjectVersion").size());

  kyrtest::LogCapture log;
  std::ofstream(local) << "older";
  // No version is found, so the download ends before the local file is touched.
  EXPECT_FALSE(DMResourceReference(cases + L"\\missing.data", nullptr).DownloadFile(KYRCommon::utf8StringToWide(local)));
  EXPECT_TRUE(log.contains("DMResourceReference::DownloadFile no version available for " + local));
  // A refused transfer is a false result, and the local copy keeps what it held.
  server->control({{"fault", {{"service", "KYRStorageService"}, {"method", "GetObjectVersion"},
                              {"kind", "error"}, {"code", 403}, {"times", 1}}}});
  // The fault applies once, so a second attempt would have succeeded. The false result therefore
  // also shows that error 403 is not retried.
  EXPECT_FALSE(DMResourceReference(cases + L"\\run1.data", nullptr).DownloadFile(KYRCommon::utf8StringToWide(local)));
  EXPECT_EQ("older", readAll(local));
  EXPECT_TRUE(log.contains("during File Download"));
  // The fault is used up by now; this download fails because the local directory does not exist.
  EXPECT_FALSE(DMResourceReference(cases + L"\\run1.data", nullptr)
                   .DownloadFile(KYRCommon::utf8StringToWide(temp.file("no/such/dir/x.data"))));
}

// Records each entry as one line, with "/" after a folder's name and the size after a colon, so a
// listing can be compared as plain text.
class Collect : public DMResourceReference::IDMFolderVisitor {
public:
  bool Visit(const std::wstring& name, const std::wstring&, const uint64_t& size, bool isFolder) override {
    seen.push_back(KYRCommon::wideStringToUtf8(name) + (isFolder ? "/" : "") + ":" + std::to_string(size));
    return true;
  }
  std::vector<std::string> seen;
};

TEST_F(ReferenceTest, ListingGivesFoldersFirstThenFilesAcrossPages) {
  Collect visitor;
  DMResourceReference(kCases, nullptr).VisitFolderContent(visitor);
  // The two kinds are sorted separately: the order within a kind is left open, while a file
  // reported among the first three entries would still fail the comparison.
  std::sort(visitor.seen.begin(), visitor.seen.begin() + 3);
  std::sort(visitor.seen.begin() + 3, visitor.seen.end());
  const std::string p = "KYR:\\UserData\\ROOT\\alice\\Cases\\";
  EXPECT_EQ((std::vector<std::string>{p + "M1/:0", p + "M2/:0", p + "run2.data.types/:0", p + "a.data:1",
                                      p + "b.data:2", p + "run1.data.types:5", p + "run1.data:8", p + "run2.data:8"}),
            visitor.seen);
  // The stand-in hands out two entries a page.
  EXPECT_EQ(2u, calls("RequestBucketInfos").size());
  // At two entries a page, three folders take 2 requests and five files take 3.
  EXPECT_EQ(3u, calls("RequestLastObjectsVersionInfos").size());

  Collect refused;
  kyrtest::LogCapture log;
  // An invalid path returns between the two log lines, so the first is written and the last is
  // not.
  DMResourceReference(L"KYR:/../x", nullptr).VisitFolderContent(refused);
  EXPECT_TRUE(refused.seen.empty());
  EXPECT_TRUE(log.contains("Begin VisitFolderContent"));
  EXPECT_FALSE(log.contains("End VisitFolderContent"));
}

TEST_F(ReferenceTest, AccessFlagsComeFromTheFileItsFolderOrTheNearestFolderAbove) {
  // Both start as true, so the root passes only if it really clears them.
  bool canWrite = true, canRead = true;
  ASSERT_TRUE(DMResourceReference(L"KYR:", nullptr).GetAccessFlags(canWrite, canRead));
  EXPECT_FALSE(canWrite);
  EXPECT_FALSE(canRead);
  // Nothing of that name: the folder above, which grants alice's group reading only.
  ASSERT_TRUE(DMResourceReference(L"KYR:\\PublicData\\Cases\\M\\x.data", nullptr).GetAccessFlags(canWrite, canRead));
  // The search climbs from x.data over M and Cases to PublicData, whose only entry is for group
  // 10.
  EXPECT_FALSE(canWrite);
  EXPECT_TRUE(canRead);
  // Neither x.data nor the folder nothing exists, so the list of Cases decides.
  ASSERT_TRUE(DMResourceReference(std::wstring(kCases) + L"\\nothing\\x.data", nullptr).GetAccessFlags(canWrite, canRead));
  EXPECT_TRUE(canWrite);
  EXPECT_TRUE(canRead);
  EXPECT_FALSE(DMResourceReference(L"KYR:abc", nullptr).GetAccessFlags(canWrite, canRead));
}

TEST_F(ReferenceTest, ALostServerGivesFalseResultsAndNoException) {
  const std::wstring cases(kCases);
  // Fetches a ticket while the server still answers, so the failures below come from the storage
  // requests and not from a missing ticket.
  DLLInstanceData::getInstance()->getTicket(false);
  server->stop();
  // The operations below must turn the lost connection into a false result; an exception escaping
  // from one of them would fail the test.
  EXPECT_FALSE(DMResourceReference(cases + L"\\run1.data", nullptr).Exists(nullptr));
  EXPECT_FALSE(DMResourceReference(cases + L"\\run1.data", nullptr).RemoveResource());
  EXPECT_FALSE(DMResourceReference(cases + L"\\M9", nullptr).CreateFolder());
  EXPECT_FALSE(DMResourceReference(cases + L"\\run1.data", nullptr).GetLastVersionInfo(nullptr, nullptr, nullptr));
  EXPECT_FALSE(DMResourceReference(cases + L"\\run1.data", nullptr).DownloadFile(KYRCommon::utf8StringToWide(temp.file("x"))));
  Collect visitor;
  DMResourceReference(kCases, nullptr).VisitFolderContent(visitor);
  // The listing has no result to check, so an empty record stands for its failure.
  EXPECT_TRUE(visitor.seen.empty());
}

}  // namespace
