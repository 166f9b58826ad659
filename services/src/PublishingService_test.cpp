/*
 * Plays an upload in which the server calls back into the uploader. The client sends a one-way
 * call carrying references to a served file and a callback; the server pulls the file through the
 * first and reports through the second, both on the uploader's core. The outcome reaches the test
 * only as strings collected by the callback, which is filled by dispatcher threads and read by the
 * test thread under a mutex.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "TestAuthenticationService.h"
#include "testing/LogCapture.h"
#include "velmokyr/FileTransfer.h"
#include "velmokyr/publishing/Services.h"

namespace {

using namespace velmokyr::publishing;
using velmokyr::authentication::KYRTicket;
using velmokyr::server::KeyValuePair;
using velmokyr::storage::IFileRetriever;

// The uploader's callback: keeps what the server reports.
class Progress : public KYRPublishCallbackSkeleton {
public:
  // The text is copied before the call returns, so the pointer is not kept. It must not be null,
  // because a std::wstring is built from it.
  void onProgress(const wchar_t* message) override { note(L"progress " + std::wstring(message)); }
  void onError(const wchar_t* message) override { note(L"error " + std::wstring(message)); }
  void onComplete(const wchar_t* message, const KYRPublishingInfo& info) override {
    note(L"complete " + std::wstring(message) + L" " + info.project.project.name + L"/" + info.project.description);
  }
  // Returns a copy of the reports after count of them have come in or ten seconds have passed;
  // after a time-out the copy is shorter.
  std::vector<std::wstring> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= count; });
    return reports_;
  }

private:
  // The three callback methods all store through here, so the lock and the wake-up are in one
  // place.
  void note(std::wstring report) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::wstring> reports_;
};

// The server's second upload form: pulls the package through the uploader's retriever, then reports
// through the uploader's callback what it received.
class TestPublishingV2 : public KYRPublishingServiceV2Skeleton {
public:
  explicit TestPublishingV2(std::string folder) : folder_(std::move(folder)) {}
  void PublishProject(const KYRTicket&, const KYRProject& project, const wchar_t* description,
                      IFileRetriever* retriever, const wchar_t* velmoVersionId,
                      const std::vector<KeyValuePair>& attributes, const PublishAction& action,
                      const wchar_t* categoryId, const wchar_t* sessionType,
                      IKYRPublishCallback* progressCallback) override {
    // Without a callback there is nobody to tell the outcome, so the package is not even pulled.
    if (progressCallback == nullptr) return;
    try {
      // The pull has to end before the first report, since its result is the report's text: 100000
      // bytes read gives "100000 bytes".
      const uint64_t bytes = velmokyr::pullFile(*retriever, folder_ + "/received");
      progressCallback->onProgress((std::to_wstring(bytes) + L" bytes").c_str());
      KYRPublishingInfo info;
      info.project.project = project;
      // Joins the remaining parameters into one string so that the uploader can check them all in
      // a single report. An empty attribute list makes at(0) throw, which the handler below turns
      // into onError.
      info.project.description = std::wstring(description) + L"|" + velmoVersionId + L"|" + attributes.at(0).key +
                                 L"|" + action.type + L"|" + categoryId + L"|" + sessionType;
      progressCallback->onComplete(L"published", info);
    } catch (const std::exception& e) {
      // Widens the message character by character. The temporary string lives until the end of the
      // full expression, so its c_str() stays valid during the call.
      progressCallback->onError(std::wstring(e.what(), e.what() + std::char_traits<char>::length(e.what())).c_str());
    }
  }

private:
  const std::string folder_;
};

// The parameter names the encoding of the uploading side.
class PublishingV2 : public ::testing::TestWithParam<std::string> {};

// The one-way upload of the second form carries its ten parameters; the server pulls the package and
// reports through the callback, both objects of the uploader reached over the connection that carried them.
TEST_P(PublishingV2, AnUploadIsPulledAndReportedThroughTheCallback) {
  kyrtest::TempDir dir;
  {
    std::FILE* f = std::fopen(dir.file("package").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string content(100000, 'p');
    // A short write stops the test here, since the byte count expected later relies on the full
    // 100000.
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  }
  Common::SmartPtr<DORVI::ICore> server(authtest::makeCore(true, true));
  Common::SmartPtr<DORVI::ICore> client(authtest::makeCore(GetParam() == "binary", GetParam() != "rapidjson"));
  Common::SmartPtr<TestPublishingV2> service(new TestPublishingV2(dir.path()));
  Common::SmartPtr<DORVI::IConnectionService> listen(server->startListenService("tcp://127.0.0.1:0", ""));
  server->activate(service.get(), __FILE__, __LINE__);
  Common::SmartPtr<velmokyr::ServedFile> package(new velmokyr::ServedFile(dir.file("package"), L"package.zip", 32768));
  Common::SmartPtr<Progress> progress(new Progress());
  // The uploader's core serves these two objects, although it is the client of the upload itself;
  // they have to be active before the call hands out references to them.
  client->activate(package.get(), __FILE__, __LINE__);
  client->activate(progress.get(), __FILE__, __LINE__);
  {
    Common::SmartPtr<DORVI::IRemoteObject> remote(client->uri2object(listen->object2uri(service.get()).c_str(), ""));
    Common::SmartPtr<IKYRPublishingServiceV2> stub(KYRPublishingServiceV2Stub::create(remote.get()));
    KYRProject project;
    project.name = L"model";
    project.version = L"1.2";
    PublishAction action;
    action.type = L"replace";
    // Each text argument has its own value, so two parameters swapped on the way would change the
    // report. Being one-way, the call returns nothing; a failure on the server would show up as an
    // "error" report.
    stub->PublishProject(KYRTicket(), project, L"desc", package.get(), L"velmo-9",
                         {KeyValuePairInit(L"k", L"v")}, action, L"cat", L"webui",
                         progress.get());
    // One-way calls are dispatched on the pool's threads, so the two reports may arrive in either order.
    std::vector<std::wstring> reports = progress->waitFor(2);
    // After sorting, "complete" comes before "progress", whatever order the two calls were served
    // in.
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::wstring>{L"complete published model/desc|velmo-9|k|replace|cat|webui",
                                                  L"progress 100000 bytes"}));
    // The byte count alone does not show that the served file was also closed after the pull; this
    // bounded wait does.
    EXPECT_EQ(package->waitClosed(std::chrono::seconds(5)), velmokyr::ServedFile::End::Closed);
  }
  // The uploader's objects and core go first, then the server's.
  client->deactivate(progress.get());
  client->deactivate(package.get());
  client->shutdown(true);
  server->deactivate(service.get());
  listen->close();
  server->shutdown(true);
}

INSTANTIATE_TEST_SUITE_P(Encodings, PublishingV2, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
