/*
 * Drives the storage service through a client, as a caller would, and checks both its answers and
 * the error codes it refuses with. Each test builds its own Storage, which adds the service and
 * short upload and download helpers to the two-user fixture. Expected failures go through
 * userErrorOf, which gives the code, or -1 when the call succeeds. The plain tests cover uploads,
 * the bucket tree, object versions and continuation tokens, acting mostly as alice. The
 * parameterized suite runs one call per case and compares its outcome with what the access lists
 * allow.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "StandInTestSupport.h"
#include "Text.h"
#include "Store.h"

namespace {

using namespace standintest;
using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::storage::IFileRetriever;
using Names = std::vector<std::wstring>;

// The stand-in from the fixture and the storage service bound for alice (in group 10) and bob (in none).
struct Storage : TwoUsers {
  // The base with its client is built before this body runs, so the service can be fetched here.
  Storage() { service = client.storage(); }
  // Uploads `content` as a new version; the version id.
  std::wstring put(const KYRTicket& ticket, const Names& path, const std::wstring& label, const std::string& content,
                   const std::vector<KYREntityAuthorization>& auth = {}) {
    // The retriever has to be active in the client's core while PutObjectVersion runs, so it is
    // activated first and deactivated on the way out.
    Common::SmartPtr<MemoryRetriever> upload(new MemoryRetriever(content, label));
    client.core->activate(upload.get(), __FILE__, __LINE__);
    // Deactivates in its destructor, so the upload is released from the core also when
    // PutObjectVersion throws, as it does in the cases that expect 403. It is declared after the
    // smart pointer and so is destroyed before it, while the retriever is still held.
    struct Deactivate {
      DORVI::ICore& core;
      MemoryRetriever* upload;
      ~Deactivate() { core.deactivate(upload); }
    } deactivate{*client.core, upload.get()};
    // The label is sent as the file name too, which is why tests can expect the two to be equal.
    return service->PutObjectVersion(ticket, path, label.c_str(), label.c_str(), auth, upload.get());
  }
  std::string get(const KYRTicket& ticket, const std::wstring& id) {
    Common::SmartPtr<IFileRetriever> retriever = service->GetObjectVersion(ticket, id.c_str());
    return retriever ? pull(*retriever) : std::string("<none>");
  }
  // Gives the newest version id of a label as alice sees it. Empty means no info record came back,
  // which happens when the object is missing and also when alice may not read it.
  std::wstring lastVersion(const Names& path, const std::wstring& label) {
    const auto info = service->GetObjectInfo(alice, path, {label});
    return info.empty() ? std::wstring() : info[0].lastVersionID;
  }

  Common::SmartPtr<velmokyr::storage::IKYRStorageService> service;
};

// Serves its content while announcing a size of its own.
class Announcing : public MemoryRetriever {
public:
  // The content goes to the base unchanged; only the reported size differs, so a test can make the
  // two disagree by a byte.
  Announcing(std::string content, int64_t announced) : MemoryRetriever(std::move(content)), announced_(announced) {}
  int64_t GetSize() override { return announced_; }

private:
  const int64_t announced_;
};

// An upload is kept only when it serves exactly the bytes it announced: one more or one fewer is refused and
// nothing is stored; one of several MiB and an odd size comes back byte for byte.
TEST(StorageServices, UploadsKeepExactlyTheAnnouncedBytes) {
  Storage s;
  // 5 * 1048576 + 3 = 5242883 bytes, so the length is no multiple of a power-of-two block and the
  // last piece of a transfer in such blocks is a short one.
  std::string content((5u << 20) + 3, '\0');
  // A fixed seed gives the same bytes on every run, and varied bytes show up a swapped or repeated
  // block that a constant fill would hide.
  std::mt19937 random(11);
  for (char& c : content) c = static_cast<char>(random());
  const auto size = static_cast<int64_t>(content.size());
  struct Case {
    int64_t announced;
    int error;  // -1: none
  };
  // The refused sizes come first on purpose: the check that nothing was stored looks for the label
  // "exact", which exists once the matching upload has gone through.
  for (const Case& c : {Case{size - 1, 400}, Case{size + 1, 400}, Case{size, -1}}) {
    SCOPED_TRACE(c.announced);
    // put() would build a retriever that reports its true size, so the upload is activated and
    // deactivated by hand here.
    Common::SmartPtr<Announcing> upload(new Announcing(content, c.announced));
    s.client.core->activate(upload.get(), __FILE__, __LINE__);
    std::wstring id;
    const int error = userErrorOf([&] {
      id = s.service->PutObjectVersion(s.alice, {L"projects"}, L"exact", L"exact.bin", {}, upload.get());
    });
    s.client.core->deactivate(upload.get());
    EXPECT_EQ(error, c.error);
    if (c.error != -1) {
      EXPECT_EQ(s.lastVersion({L"projects"}, L"exact"), L"");
    } else {
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 5 MiB each.
      EXPECT_TRUE(s.get(s.alice, id) == content);
    }
  }
}

// Buckets make a tree: created under existing parents only, listed by offset and count, renamed with all
// they hold, and deleted only when empty.
TEST(StorageServices, BucketTreeListsRenamesAndDeletes) {
  Storage s;
  // Created out of order, so the sorted lists expected below cannot come from the order of
  // creation. The fourth name there, "demo", is in the fixture already.
  for (const wchar_t* name : {L"c", L"a", L"b"}) s.service->CreateBucket(s.alice, {L"projects"}, name, {});
  // Three refusals with their own codes: 409 for a name already taken, 404 for a missing parent
  // and 400 for an empty name.
  EXPECT_EQ(userErrorOf([&] { s.service->CreateBucket(s.alice, {L"projects"}, L"a", {}); }), 409);
  EXPECT_EQ(userErrorOf([&] { s.service->CreateBucket(s.alice, {L"nowhere"}, L"a", {}); }), 404);
  EXPECT_EQ(userErrorOf([&] { s.service->CreateBucket(s.alice, {L"projects"}, L"", {}); }), 400);

  struct Page {
    int32_t maxKeys;
    int32_t offset;
    Names names;
  };
  // With four names, a count of 2 from offset 3 is cut to the one that is left, and offset 4 gives
  // an empty page, not an error. A count of 0 means no names, not all of them.
  for (const Page& page : {Page{10, 0, {L"a", L"b", L"c", L"demo"}}, Page{2, 0, {L"a", L"b"}},
                           Page{2, 2, {L"c", L"demo"}}, Page{2, 3, {L"demo"}}, Page{2, 4, {}}, Page{0, 0, {}}}) {
    EXPECT_EQ(s.service->ListBuckets(s.alice, {L"projects"}, page.maxKeys, page.offset), page.names)
        << page.maxKeys << " from " << page.offset;
  }
  EXPECT_EQ(userErrorOf([&] { s.service->ListBuckets(s.alice, {L"projects"}, -1, 0); }), 400);
  // An empty path stands for the top of the tree.
  EXPECT_EQ(s.service->ListBuckets(s.alice, {}, 10, 0), (Names{L"private", L"projects", L"shared"}));

  // A bucket, an object and a version are put below "a", so the rename has to carry all three
  // kinds of entry along.
  s.service->CreateBucket(s.alice, {L"projects", L"a"}, L"deep", {});
  const std::wstring version = s.put(s.alice, {L"projects", L"a", L"deep"}, L"f.txt", "inside");
  s.service->RenameBucket(s.alice, {L"projects"}, L"a", L"z");
  EXPECT_FALSE(s.service->ExistsBucket(s.alice, {L"projects", L"a"}));
  EXPECT_TRUE(s.service->ExistsBucket(s.alice, {L"projects", L"z", L"deep"}));
  EXPECT_TRUE(s.service->ExistsObject(s.alice, {L"projects", L"z", L"deep", L"f.txt"}));
  // The version id from before the rename still works and reports the new path.
  EXPECT_EQ(s.service->GetVersionInfo(s.alice, {version})[0].path, (Names{L"projects", L"z", L"deep"}));
  // "b" still exists, so it cannot be the target of a rename.
  EXPECT_EQ(userErrorOf([&] { s.service->RenameBucket(s.alice, {L"projects"}, L"z", L"b"); }), 409);

  // "z" still holds "deep", hence 409. The tree then has to be taken down from the bottom: the
  // object, its bucket, then the parent.
  EXPECT_EQ(userErrorOf([&] { s.service->DeleteBucket(s.alice, {L"projects", L"z"}); }), 409);
  s.service->DeleteObjectAllVersions(s.alice, {L"projects", L"z", L"deep"}, L"f.txt");
  s.service->DeleteBucket(s.alice, {L"projects", L"z", L"deep"});
  s.service->DeleteBucket(s.alice, {L"projects", L"z"});
  EXPECT_FALSE(s.service->ExistsBucket(s.alice, {L"projects", L"z"}));
  EXPECT_EQ(userErrorOf([&] { s.service->DeleteBucket(s.alice, {L"projects", L"z"}); }), 404);

  // Unknown names are left out of the answer without an error, and the rest keep the order they
  // were asked in: three names give two records.
  const auto info = s.service->GetBucketInfo(s.alice, {L"projects"}, {L"b", L"gone", L"demo"});
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].label, L"b");
  EXPECT_EQ(info[0].path, Names{L"projects"});
  // Allows five seconds between the creation of the bucket and this check.
  EXPECT_NEAR(clientDate(info[0].createDate), secondsNow(), 5) << kyrstandin::toUtf8(info[0].createDate);
  EXPECT_EQ(info[1].label, L"demo");
}

// An object is a list of versions: info records name its newest version and stored file, versions are listed
// by offset, deleted by a list of ids (the object goes with its last one), renamed, and all deleted at once.
TEST(StorageServices, ObjectVersionsInfoAndDeletion) {
  Storage s;
  const Names demo{L"projects", L"demo"};
  // The texts differ in length (3, 4 and 5 bytes), so a size in an info record shows which version
  // it belongs to.
  const std::wstring v1 = s.put(s.alice, demo, L"case.cas", "one");
  const std::wstring v2 = s.put(s.alice, demo, L"case.cas", "two!");
  const std::wstring v3 = s.put(s.alice, demo, L"case.cas", "three");
  s.put(s.alice, demo, L"other.dat", "x");

  // Versions are listed oldest first, so offset 1 with a count of 1 is the second upload.
  EXPECT_EQ(s.service->ListVersions(s.alice, demo, L"case.cas", 10, 0), (Names{v1, v2, v3}));
  EXPECT_EQ(s.service->ListVersions(s.alice, demo, L"case.cas", 1, 1), (Names{v2}));
  EXPECT_EQ(s.service->ListObjects(s.alice, demo, 10, 0), (Names{L"case.cas", L"other.dat"}));
  EXPECT_EQ(s.service->ListObjects(s.alice, demo, 1, 1), (Names{L"other.dat"}));

  const auto objects = s.service->GetObjectInfo(s.alice, demo, {L"case.cas", L"missing"});
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].versions, 3);
  EXPECT_EQ(objects[0].lastVersionID, v3);
  EXPECT_EQ(objects[0].fileName, L"case.cas");
  EXPECT_EQ(objects[0].path, demo);
  // Records follow the order of the ids asked for, not the order of upload, and the unknown id is
  // skipped: v2 comes first, then v1.
  const auto versions = s.service->GetVersionInfo(s.alice, {v2, L"v-none", v1});
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].size, 4);
  EXPECT_EQ(versions[0].label, L"case.cas");
  EXPECT_EQ(versions[1].id, v1);

  // Saving a case file: the one older version goes after the upload.
  EXPECT_EQ(s.service->DeleteObjectVersion(s.alice, {v1, v2}), 2);
  EXPECT_EQ(s.service->ListVersions(s.alice, demo, L"case.cas", 10, 0), (Names{v3}));
  // A deleted version downloads as nothing, while the one kept still has its bytes.
  EXPECT_EQ(s.get(s.alice, v1), "<none>");
  EXPECT_EQ(s.get(s.alice, v3), "three");
  // Unknown ids are an error only when none in the list matched.
  EXPECT_EQ(userErrorOf([&] { s.service->DeleteObjectVersion(s.alice, {v1}); }), 404);

  s.service->RenameObject(s.alice, demo, L"case.cas", L"renamed.cas");
  // ExistsObject takes the label as the last name of the path, unlike the calls that pass it
  // apart.
  EXPECT_FALSE(s.service->ExistsObject(s.alice, {L"projects", L"demo", L"case.cas"}));
  // Renaming keeps the version ids; the version itself reports the new label.
  EXPECT_EQ(s.service->GetVersionInfo(s.alice, {v3})[0].label, L"renamed.cas");
  EXPECT_EQ(userErrorOf([&] { s.service->RenameObject(s.alice, demo, L"renamed.cas", L"other.dat"); }), 409);

  // This was the last version, so the object must be gone afterwards although nobody deleted it by
  // name.
  EXPECT_EQ(s.service->DeleteObjectVersion(s.alice, {v3}), 1);
  EXPECT_FALSE(s.service->ExistsObject(s.alice, {L"projects", L"demo", L"renamed.cas"}));
  EXPECT_EQ(s.service->DeleteObjectAllVersions(s.alice, demo, L"other.dat"), 1);
  EXPECT_EQ(userErrorOf([&] { s.service->DeleteObjectAllVersions(s.alice, demo, L"other.dat"); }), 404);
  EXPECT_TRUE(s.service->ListObjects(s.alice, demo, 10, 0).empty());
}

// One call and the code it must end with. The call may hold expectations of its own, which count
// in addition to the code.
struct RightsCase {
  const char* name;
  std::function<void(Storage&)> call;
  int code;  // 0: answered
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RightsCase& c, std::ostream* os) { *os << c.name; }

// Each case gets a fresh Storage in the test body, so cases that delete objects or replace access
// lists do not depend on the order they run in.
class StorageRights : public ::testing::TestWithParam<RightsCase> {};

// The fixture's access lists: "private" is alice's alone; "shared" gives alice's group read and write and bob
// read; its "locked.txt" gives the group every right but denies it read, and says nothing of bob.
TEST_P(StorageRights, DecideWhatEachCallerMayDo) {
  Storage s;
  const RightsCase& c = GetParam();
  // A case writes 0 for success, while userErrorOf reports it as -1, so 0 is translated before
  // comparing.
  EXPECT_EQ(userErrorOf([&] { c.call(s); }), c.code == 0 ? -1 : c.code);
}

// Kept at namespace scope so that the lambdas below can use it without a capture.
const Names kPrivate{L"private"};
const Names kShared{L"shared"};

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageRights,
    ::testing::Values(
        RightsCase{"ownerSeesPrivate", [](Storage& s) { EXPECT_TRUE(s.service->ExistsBucket(s.alice, kPrivate)); }, 0},
        RightsCase{"otherCannotSeePrivate", [](Storage& s) { s.service->ExistsBucket(s.bob, kPrivate); }, 403},
        RightsCase{"otherCannotPutInPrivate", [](Storage& s) { s.put(s.bob, kPrivate, L"f", "x"); }, 403},
        RightsCase{"otherCannotMakeBucketsInPrivate",
                   [](Storage& s) { s.service->CreateBucket(s.bob, kPrivate, L"mine", {}); }, 403},
        RightsCase{"ownerPutsAndGetsInPrivate",
                   [](Storage& s) { EXPECT_EQ(s.get(s.alice, s.put(s.alice, kPrivate, L"f", "x")), "x"); }, 0},
        RightsCase{"readerListsShared",
                   [](Storage& s) {
                     // "locked.txt" appears although bob cannot read it: listing needs read on the
                     // bucket only and does not look at the objects' own lists.
                     EXPECT_EQ(s.service->ListObjects(s.bob, kShared, 10, 0), (Names{L"locked.txt", L"readme.txt"}));
                   },
                   0},
        RightsCase{"readerGetsShared",
                   [](Storage& s) { EXPECT_EQ(s.get(s.bob, s.lastVersion(kShared, L"readme.txt")), "hello"); }, 0},
        RightsCase{"readerCannotPutInShared", [](Storage& s) { s.put(s.bob, kShared, L"readme.txt", "y"); }, 403},
        RightsCase{"groupPutsInShared", [](Storage& s) { s.put(s.alice, kShared, L"readme.txt", "y"); }, 0},
        RightsCase{"groupCannotDeleteInShared",
                   [](Storage& s) { s.service->DeleteObjectAllVersions(s.alice, kShared, L"readme.txt"); }, 403},
        RightsCase{"denyTakesReadAway",
                   [](Storage& s) { s.get(s.alice, s.service->ListVersions(s.alice, kShared, L"locked.txt", 1, 0)[0]); },
                   403},
        RightsCase{"objectListLeavesOthersOut",
                   [](Storage& s) {
                     // Here each object's own list counts. The one on "locked.txt" replaces the
                     // bucket's and does not name bob, so its record is left out without an error.
                     const auto info = s.service->GetObjectInfo(s.bob, kShared, {L"readme.txt", L"locked.txt"});
                     ASSERT_EQ(info.size(), 1u);
                     EXPECT_EQ(info[0].label, L"readme.txt");
                   },
                   0},
        RightsCase{"denyLeavesDelete",
                   [](Storage& s) { s.service->DeleteObjectAllVersions(s.alice, kShared, L"locked.txt"); }, 0},
        RightsCase{"newListTakesOver",
                   [](Storage& s) {
                     // The new list names a single entity, and the check after the update shows
                     // that it lets bob in.
                     KYREntityAuthorization bobAll;
                     bobAll.entity = 43;
                     bobAll.authorization = kyrstandin::Store::kAllRights;
                     s.service->UpdateBucket(s.alice, kPrivate, {bobAll});
                     EXPECT_TRUE(s.service->ExistsBucket(s.bob, kPrivate));
                     // The update replaced the old list instead of adding to it, so alice has lost
                     // her read right; this call gives the 403 the case expects.
                     s.service->ExistsBucket(s.alice, kPrivate);
                   },
                   403}),
    [](const ::testing::TestParamInfo<RightsCase>& info) { return std::string(info.param.name); });

// The continuation-token listings hand out pages of the fixture's page size (2) until a page comes with an
// empty token; a token the store did not hand out is refused.
TEST(StorageServices, ContinuationPagesEndWithAnEmptyToken) {
  Storage s;
  // With "demo" this makes four buckets, exactly two full pages, so the second page must already
  // come with an empty token.
  for (const wchar_t* name : {L"b1", L"b2", L"b3"}) s.service->CreateBucket(s.alice, {L"projects"}, name, {});
  Names buckets;
  std::wstring token;
  int pages = 0;
  // The limit of ten ends the loop if a token never turns empty.
  do {
    const auto page = s.service->RequestBucketInfos(s.alice, {L"projects"}, token.c_str());
    for (const auto& info : page.bucketObjectInfos) buckets.push_back(info.label);
    token = page.continuationToken;
  } while (!token.empty() && ++pages < 10);
  EXPECT_EQ(buckets, (Names{L"b1", L"b2", L"b3", L"demo"}));
  // Counts the tokens followed, not the pages: the counter goes up only after a non-empty token,
  // so two pages give 1.
  EXPECT_EQ(pages, 1);

  Names labels;
  std::vector<int64_t> sizes;
  token.clear();
  pages = 0;
  // The label is the first letter of the text, so "bb" is stored as "b" with size 2. Three objects
  // make one full page and one with a single entry.
  for (const char* text : {"a", "bb", "ccc"}) s.put(s.alice, {L"projects", L"demo"}, std::wstring(text, text + 1), text);
  do {
    const auto page = s.service->RequestLastObjectsVersionInfos(s.alice, {L"projects", L"demo"}, token.c_str());
    for (const auto& info : page.lastObjectInfos) {
      labels.push_back(info.label);
      sizes.push_back(info.size);
    }
    token = page.continuationToken;
  } while (!token.empty() && ++pages < 10);
  EXPECT_EQ(labels, (Names{L"a", L"b", L"c"}));
  EXPECT_EQ(sizes, (std::vector<int64_t>{1, 2, 3}));

  // "projects" holds buckets but no objects itself, which gives an empty page and no token to
  // follow.
  const auto empty = s.service->RequestLastObjectsVersionInfos(s.alice, {L"projects"}, L"");
  EXPECT_TRUE(empty.lastObjectInfos.empty());
  EXPECT_TRUE(empty.continuationToken.empty());
  // In turn: no leading "p", no digits, a letter after the digits, and a token longer than the ten
  // characters the store accepts.
  for (const wchar_t* bad : {L"x", L"p", L"p1x", L"p99999999999"}) {
    EXPECT_EQ(userErrorOf([&] { s.service->RequestBucketInfos(s.alice, {L"projects"}, bad); }), 400) << bad;
  }
  // Paging is bound by the same rights as the other listings, even with the empty first token.
  EXPECT_EQ(userErrorOf([&] { s.service->RequestBucketInfos(s.bob, {L"private"}, L""); }), 403);
}

}  // namespace
