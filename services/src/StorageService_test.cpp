/*
 * Runs a storage service and its client as two cores in one process, joined by a loopback
 * connection, once per encoding. One test sends file retrievers in both directions: the receiving
 * side gets a proxy and calls back for the size, the chunks and the close, so data flows against
 * the direction of the original call. The other follows continuation tokens through a listing. The
 * test service records what reached it under a mutex, and the tests read those records after the
 * calls return. Objects must be activated on their own side's core before use, and proxies are
 * released before deactivation and shutdown.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "TestAuthenticationService.h"
#include "velmokyr/storage/Services.h"

namespace {

using namespace velmokyr::storage;
using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::authentication::KYRTicket;

// Serves a file held in memory in chunks of at most three bytes.
class MemoryRetriever : public FileRetrieverSkeleton {
public:
  explicit MemoryRetriever(std::string content) : content_(std::move(content)) {}
  // Needs no lock, since the content is const; only the read position and the closed flag change.
  int64_t GetSize() override { return static_cast<int64_t>(content_.size()); }
  // The letter outside ASCII shows that wide texts survive each encoding when the name is returned
  // through the upload.
  std::wstring GetName() override { return L"f\u00e4ile.bin"; }
  std::vector<unsigned char> NextBytes() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // `at_` never passes the size, so the subtraction cannot wrap. The 18 bytes of "downloaded
    // content" come as six chunks of three and the 15 bytes of the upload as five; each further
    // call gives an empty chunk, which is the end mark.
    const size_t n = std::min<size_t>(3, content_.size() - at_);
    std::vector<unsigned char> chunk(content_.begin() + at_, content_.begin() + at_ + n);
    at_ += n;
    return chunk;
  }
  // Only remembers that the call arrived, so that a test can check that the puller closed the
  // file; the content stays readable.
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

private:
  const std::string content_;
  std::mutex mutex_;
  size_t at_ = 0;
  bool closed_ = false;
};

// Pulls a whole file as the two sides do: size, chunks until an empty one, close. Bounded by the size.
std::string pull(IFileRetriever& retriever) {
  // Asked for first because it bounds the loop below; the end itself is told by the empty chunk,
  // not by the size.
  const int64_t size = retriever.GetSize();
  std::string content;
  for (;;) {
    const std::vector<unsigned char> chunk = retriever.NextBytes();
    if (chunk.empty()) break;
    content.append(chunk.begin(), chunk.end());
    // Stops a retriever that never sends an empty chunk. The test comes after the append, so the
    // returned content is then longer than announced and fails the comparison with the expected
    // text. A file of exactly `size` bytes does one more round to fetch its empty chunk.
    if (static_cast<int64_t>(content.size()) > size) break;
  }
  // Both ways out of the loop lead here, so the file is also closed when the bound ended the pull.
  retriever.Close();
  return content;
}

// A store of one file: uploads are pulled from the caller's retriever while the call waits, downloads are
// answered with a retriever of the server's own.
class TestStorageService : public KYRStorageServiceSkeleton {
public:
  // May be null, as in the paging test, which asks for no file.
  explicit TestStorageService(IFileRetriever* download) : download_(download) {}

  // This and the other methods with a fixed answer are there because the skeleton has to be
  // implemented; the tests in this file do not call them.
  std::wstring CreateBucket(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*,
                            const std::vector<KYREntityAuthorization>&) override {
    return L"";
  }
  int32_t DeleteBucket(const KYRTicket&, const std::vector<std::wstring>&) override { return 0; }
  int32_t UpdateBucket(const KYRTicket&, const std::vector<std::wstring>&,
                       const std::vector<KYREntityAuthorization>&) override {
    return 0;
  }
  int32_t RenameBucket(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*, const wchar_t*) override {
    return 0;
  }
  bool ExistsBucket(const KYRTicket&, const std::vector<std::wstring>&) override { return false; }
  std::wstring PutObjectVersion(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*, const wchar_t*,
                                const std::vector<KYREntityAuthorization>&, IFileRetriever* retriever) override {
    // A null retriever must arrive as null and not as a proxy; the answer "none" lets the client
    // see that it did.
    if (retriever == nullptr) return L"none";
    // Pulled before the lock is taken: each step is a call back to the client, and holding the
    // mutex meanwhile would block uploaded() and tokens() for the whole transfer.
    const std::string content = pull(*retriever);
    std::lock_guard<std::mutex> lock(mutex_);
    uploaded_ = content;
    // One more call back to the client, made after Close, so the retriever has to stay active
    // until PutObjectVersion has returned.
    return retriever->GetName();
  }
  Common::SmartPtr<IFileRetriever> GetObjectVersion(const KYRTicket&, const wchar_t* id) override {
    // Only "v1" exists. The empty pointer for other ids has to reach the client as an empty
    // pointer too, not as an error.
    return std::wstring(id) == L"v1" ? download_ : Common::SmartPtr<IFileRetriever>();
  }
  int32_t DeleteObjectVersion(const KYRTicket&, const std::vector<std::wstring>&) override { return 0; }
  int32_t DeleteObjectAllVersions(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*) override {
    return 0;
  }
  int32_t UpdateObject(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*,
                       const std::vector<KYREntityAuthorization>&) override {
    return 0;
  }
  int32_t RenameObject(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*, const wchar_t*) override {
    return 0;
  }
  bool ExistsObject(const KYRTicket&, const std::vector<std::wstring>&) override { return false; }
  std::vector<std::wstring> ListBuckets(const KYRTicket&, const std::vector<std::wstring>&, const int32_t&,
                                        const int32_t&) override {
    return {};
  }
  std::vector<std::wstring> ListObjects(const KYRTicket&, const std::vector<std::wstring>&, const int32_t&,
                                        const int32_t&) override {
    return {};
  }
  std::vector<std::wstring> ListVersions(const KYRTicket&, const std::vector<std::wstring>&, const wchar_t*,
                                         const int32_t&, const int32_t&) override {
    return {};
  }
  std::vector<KYRBucketInfo> GetBucketInfo(const KYRTicket&, const std::vector<std::wstring>&,
                                           const std::vector<std::wstring>&) override {
    return {};
  }
  std::vector<KYRObjectInfo> GetObjectInfo(const KYRTicket&, const std::vector<std::wstring>&,
                                           const std::vector<std::wstring>&) override {
    return {};
  }
  std::vector<KYRObjectVersionInfo> GetVersionInfo(const KYRTicket&, const std::vector<std::wstring>&) override {
    return {};
  }
  // Three pages of objects, the middle one empty: "" -> two entries and "t1", "t1" -> none and "t2", "t2" ->
  // one entry and the end. An unknown token is the server's failure.
  LastObjectsVersionInfosResponse RequestLastObjectsVersionInfos(const KYRTicket&,
                                                                 const std::vector<std::wstring>& path,
                                                                 const wchar_t* token) override {
    // Recorded before the token is judged, so a refused token also appears in the list.
    noteToken(path, token);
    LastObjectsVersionInfosResponse page;
    const std::wstring at = token;
    // The last branch throws instead of giving a value, which C++ allows inside a conditional, so
    // an unknown token leaves here before a page is built.
    const std::vector<std::wstring> labels = at.empty() ? std::vector<std::wstring>{L"a", L"b"}
                                             : at == L"t1" ? std::vector<std::wstring>{}
                                             : at == L"t2" ? std::vector<std::wstring>{L"c"}
                                                           : throw DORVI::UserException(3, L"unknown token", false);
    for (const std::wstring& label : labels) {
      KYRLastObjectVersionInfo info;
      info.label = label;
      // The size is the character code of the label, "a" giving 97, so each entry carries its own
      // number and a size paired with the wrong label would show.
      info.size = static_cast<int64_t>(label[0]);
      page.lastObjectInfos.push_back(info);
    }
    // Each token names the page after it: "" leads to "t1", "t1" to "t2", and "t2" to the empty
    // token that ends the listing. The page for "t1" has no entries but still a token.
    page.continuationToken = at.empty() ? L"t1" : at == L"t1" ? L"t2" : L"";
    return page;
  }
  // One page of buckets, whose token is empty at once.
  BucketInfosResponse RequestBucketInfos(const KYRTicket&, const std::vector<std::wstring>& path,
                                         const wchar_t* token) override {
    // Goes into the same list as the object requests, so the test can check the order across both
    // methods.
    noteToken(path, token);
    BucketInfosResponse page;
    page.bucketObjectInfos.resize(2);
    page.bucketObjectInfos[0].label = L"x";
    page.bucketObjectInfos[1].label = L"y";
    return page;
  }
  std::vector<std::wstring> tokens() {
    // Returns a copy made under the lock, so the caller can read it while further calls are
    // served.
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_;
  }

  std::string uploaded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploaded_;
  }

private:
  void noteToken(const std::vector<std::wstring>& path, const wchar_t* token) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Joins the first folder of the path and the token: {"cases", "2026"} with "t1" gives
    // "cases:t1". The empty path is tested first, since path[0] does not exist there.
    tokens_.push_back((path.empty() ? L"" : path[0]) + L":" + token);
  }

  Common::SmartPtr<IFileRetriever> download_;
  std::mutex mutex_;
  std::string uploaded_;
  std::vector<std::wstring> tokens_;
};

// A file with a zero byte inside, which must not end it.
const std::string kUpload("uploaded\0" "bytes!", 15);

// The parameter is the name of the client's encoding; the server's core is built the same way for
// each.
class StorageService : public ::testing::TestWithParam<std::string> {};

// A retriever passed as an argument is pulled by the server while the call waits; one returned as a result
// is pulled by the client; an unknown version answers no retriever.
TEST_P(StorageService, RetrieversArePulledOverTheConnectionThatCarriedThem) {
  Common::SmartPtr<DORVI::ICore> server(authtest::makeCore(true, true));
  Common::SmartPtr<DORVI::ICore> client(authtest::makeCore(GetParam() == "binary", GetParam() != "rapidjson"));
  Common::SmartPtr<MemoryRetriever> download(new MemoryRetriever("downloaded content"));
  Common::SmartPtr<MemoryRetriever> upload(new MemoryRetriever(kUpload));
  Common::SmartPtr<TestStorageService> service(new TestStorageService(download.get()));
  Common::SmartPtr<DORVI::IConnectionService> listen(server->startListenService("tcp://127.0.0.1:0", ""));
  // Each object is activated on the core of the side that owns it: the service and the download on
  // the server, the upload on the client, which thus serves calls itself while it waits for its
  // own.
  server->activate(service.get(), __FILE__, __LINE__);
  server->activate(download.get(), __FILE__, __LINE__);
  client->activate(upload.get(), __FILE__, __LINE__);
  {
    // Remote object, stub and returned retriever live in this scope and are released before the
    // objects behind them are deactivated and the cores shut down.
    Common::SmartPtr<DORVI::IRemoteObject> remote(
        client->uri2object(listen->object2uri(service.get()).c_str(), ""));
    Common::SmartPtr<IKYRStorageService> stub(KYRStorageServiceStub::create(remote.get()));

    // Returns only after the server has pulled the file, so the next two checks need no waiting.
    // The result is the name that the server asked from the client's own retriever.
    EXPECT_EQ(stub->PutObjectVersion(KYRTicket(), {L"b"}, L"l", L"f", {}, upload.get()), L"f\u00e4ile.bin");
    // Compares all 15 bytes, the zero byte included; a transfer that treated the content as a C
    // string would stop after "uploaded".
    EXPECT_EQ(service->uploaded(), kUpload);
    EXPECT_TRUE(upload->closed());
    EXPECT_EQ(stub->PutObjectVersion(KYRTicket(), {L"b"}, L"l", L"f", {}, nullptr), L"none");

    Common::SmartPtr<IFileRetriever> retriever = stub->GetObjectVersion(KYRTicket(), L"v1");
    ASSERT_TRUE(retriever);
    // Shows that the client holds a stub and not the server's object itself, which would be
    // possible by mistake with both cores in one process.
    EXPECT_EQ(retriever->getVersion(), FileRetrieverStub::versionTag);
    // The same pull as on the server, now in the other direction: each step here is a call from
    // the client.
    EXPECT_EQ(pull(*retriever), "downloaded content");
    EXPECT_TRUE(download->closed());
    EXPECT_FALSE(stub->GetObjectVersion(KYRTicket(), L"v2"));
  }
  // The upload is withdrawn before its core shuts down; on the server side the objects go first,
  // then the listener, then the core.
  client->deactivate(upload.get());
  client->shutdown(true);
  server->deactivate(download.get());
  server->deactivate(service.get());
  listen->close();
  server->shutdown(true);
}

// A folder is listed page by page, each request carrying the token of the reply before, until a reply
// whose token is empty; a page without entries in between does not end it. (The page count is bounded
// here as every caller must bound it, against a server that never ends.)
TEST_P(StorageService, PagesAreRequestedUntilAnEmptyContinuationToken) {
  Common::SmartPtr<DORVI::ICore> server(authtest::makeCore(true, true));
  Common::SmartPtr<DORVI::ICore> client(authtest::makeCore(GetParam() == "binary", GetParam() != "rapidjson"));
  Common::SmartPtr<TestStorageService> service(new TestStorageService(nullptr));
  Common::SmartPtr<DORVI::IConnectionService> listen(server->startListenService("tcp://127.0.0.1:0", ""));
  server->activate(service.get(), __FILE__, __LINE__);
  {
    Common::SmartPtr<DORVI::IRemoteObject> remote(client->uri2object(listen->object2uri(service.get()).c_str(), ""));
    Common::SmartPtr<IKYRStorageService> stub(KYRStorageServiceStub::create(remote.get()));
    const std::vector<std::wstring> folder = {L"cases", L"2026"};

    std::wstring objects;
    std::wstring token;
    for (int pages = 0; pages < 100; ++pages) {
      // The page is a fresh copy in each round, so the token has to be saved in the outer variable
      // before the round ends.
      const LastObjectsVersionInfosResponse page = stub->RequestLastObjectsVersionInfos(KYRTicket(), folder, token.c_str());
      for (const KYRLastObjectVersionInfo& info : page.lastObjectInfos)
        objects += info.label + L"=" + std::to_wstring(info.size) + L" ";
      token = page.continuationToken;
      // Only the empty token ends the loop, never an empty page. Stopping at the page for "t1",
      // which has no entries, would lose "c".
      if (token.empty()) break;
    }
    // Entries of all pages in the order received: "a" and "b" from the first, nothing from the
    // second, "c" from the third, with their character codes as sizes.
    EXPECT_EQ(objects, L"a=97 b=98 c=99 ");
    const BucketInfosResponse buckets = stub->RequestBucketInfos(KYRTicket(), folder, L"");
    EXPECT_TRUE(buckets.continuationToken.empty());
    ASSERT_EQ(buckets.bucketObjectInfos.size(), 2u);
    EXPECT_EQ(buckets.bucketObjectInfos[1].label, L"y");
    // Three object requests, then the one for buckets, which starts again with an empty token.
    // Checked before the request with "t9", which would add a fifth entry.
    EXPECT_EQ(service->tokens(), (std::vector<std::wstring>{L"cases:", L"cases:t1", L"cases:t2", L"cases:"}));
    try {
      // The exception thrown on the server has to come out of the stub as a UserException with its
      // code 3 intact; an exception of another type is not caught here and fails the test.
      stub->RequestLastObjectsVersionInfos(KYRTicket(), folder, L"t9");
      ADD_FAILURE() << "an unknown token was answered";
    } catch (const DORVI::UserException& e) {
      EXPECT_EQ(e.getErrorCode(), 3);
    }
  }
  server->deactivate(service.get());
  client->shutdown(true);
  listen->close();
  server->shutdown(true);
}

// The last argument makes the encoding the suffix of the test name, so a failure tells which one
// broke.
INSTANTIATE_TEST_SUITE_P(Encodings, StorageService, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
