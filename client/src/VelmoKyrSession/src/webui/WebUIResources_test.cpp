#include "webui/WebUIResources.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "StandInTestSupport.h"
#include "testing/FileBytes.h"
#include "testing/LogCapture.h"
#include "testing/TempDir.h"
#include "velmokyr/publishing/Services.h"

namespace kyrsession {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in KYR server serving a patch archive (stored as a release's archive, which gives it a stored
// id), and a session's view of it.
class WebUIPatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The shared temporary folder is one of this test's own, so that a link another test plants there (the
    // tests of this file run side by side) cannot show up here.
    for (const fs::path& d : {archives_, main_, temp_, sharedTemp_}) fs::create_directories(d);
    ASSERT_EQ(0, setenv("TMPDIR", sharedTemp_.c_str(), 1));
    const fs::path source = fs::path(dir_.path()) / "source";
    fs::create_directories(source / "css");
    std::ofstream(source / "css/site.css") << "body{}\n";
    std::ofstream(source / "index.html") << "<html/>\n";
    const std::string pack = "cd '" + source.string() + "' && 7zz a -bd '" + (archives_ / "patch.7z").string() +
                             "' css index.html >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(pack.c_str()));
    std::ofstream(archives_ / "broken.7z") << "this is no 7z archive";
    kyrstandin::Options options = standintest::fixtureOptions();
    options.archiveFolder = archives_.string();
    options.seed["velmoReleases"] = {{{"name", "patch"}, {"serviceName", "p"}, {"archive", "patch.7z"}},
                                     {{"name", "broken"}, {"serviceName", "b"}, {"archive", "broken.7z"}}};
    standIn_ = std::make_unique<kyrstandin::StandIn>(options);
    client_ = std::make_unique<standintest::Client>(standIn_->uri());
    storage_ = client_->storage();
    context_.ticket = client_->authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
    context_.storage = storage_.get();
    context_.mainFolder = main_;
    context_.tempFolder = temp_;
    context_.velmoVersion = {4, 53, 0, 0};
    context_.serviceName = L"velmo-4.53";
    context_.patchId = storedId(L"patch");
    context_.locks.globalFolder = fs::path(dir_.path()) / ".locks";
    context_.locks.maxWait = 5s;
  }
  std::wstring storedId(const wchar_t* name) {
    auto publishing = velmokyr::bindService<velmokyr::publishing::KYRPublishingServiceStub>(*client_->objects);
    velmokyr::publishing::KYRVelmo velmo;
    velmo.name = name;
    return publishing->GetVelmoVersionInfo(context_.ticket, velmo).storedID;
  }
  size_t calls() const { return standIn_->journal().entries().size(); }

  kyrtest::TempDir dir_{"webui"};
  fs::path archives_ = fs::path(dir_.path()) / "archives";
  fs::path main_ = fs::path(dir_.path()) / "model";
  fs::path temp_ = fs::path(dir_.path()) / "session-temp";
  fs::path sharedTemp_ = fs::path(dir_.path()) / "shared-temp";
  std::unique_ptr<kyrstandin::StandIn> standIn_;
  std::unique_ptr<standintest::Client> client_;
  Common::SmartPtr<velmokyr::storage::IKYRStorageService> storage_;
  WebUIPatchContext context_;
};

// The patch lands in the resources folder once per worker; the download goes to a fresh folder inside the
// session's temporary folder and is gone afterwards.
TEST_F(WebUIPatchTest, PatchedOnceDownloadedPrivately) {
  ASSERT_FALSE(context_.patchId.empty());
  kyrtest::LogCapture log;
  patchWebUIResources(context_);
  const fs::path resources = main_ / "MainProject/WebUI/resources";
  EXPECT_EQ(kyrtest::readFileBytes(resources / "css/site.css"), "body{}\n");
  EXPECT_TRUE(fs::exists(resources / "index.html"));
  EXPECT_TRUE(fs::is_regular_file(main_ / KYRCommon::wideStringToUtf8(context_.patchId)));  // the marker
  EXPECT_TRUE(fs::is_empty(temp_));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / (KYRCommon::wideStringToUtf8(context_.patchId) + ".7z")));
  bool private_ = false;
  for (const auto& e : log.events())
    if (e.message.find("fullPath = '" + (temp_ / "webui-patch-").string()) != std::string::npos) private_ = true;
  EXPECT_TRUE(private_) << "the download did not go to the session's temporary folder";

  const size_t before = calls();
  fs::remove(resources / "index.html");
  patchWebUIResources(context_);  // a second session of the application on this worker
  EXPECT_EQ(before, calls());
  EXPECT_FALSE(fs::exists(resources / "index.html"));
}

// A link planted where the shared temporary folder would have held the archive is never written through.
TEST_F(WebUIPatchTest, PlantedLinkInSharedTempIsNotFollowed) {
  const fs::path victim = fs::path(dir_.path()) / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path planted = fs::temp_directory_path() / (KYRCommon::wideStringToUtf8(context_.patchId) + ".7z");
  std::error_code ignored;
  fs::remove(planted, ignored);
  fs::create_symlink(victim, planted);
  patchWebUIResources(context_);
  EXPECT_EQ(kyrtest::readFileBytes(victim), "keep me");
  EXPECT_TRUE(fs::exists(main_ / "MainProject/WebUI/resources/index.html"));
  fs::remove(planted, ignored);
}

// Failures: a damaged archive is ServiceException 1005 and leaves no marker and no download; a patch id
// that is no plain name is refused before anything is written; no patch id does nothing.
TEST_F(WebUIPatchTest, FailuresLeaveNoMarkerNoDownload) {
  WebUIPatchContext broken = context_;
  broken.patchId = storedId(L"broken");
  try {
    patchWebUIResources(broken);
    ADD_FAILURE() << "a damaged archive was accepted";
  } catch (const ServiceException& e) {
    EXPECT_EQ(e.getErrorCode(), 1005);
  }
  EXPECT_FALSE(fs::exists(main_ / KYRCommon::wideStringToUtf8(broken.patchId)));
  EXPECT_TRUE(fs::is_empty(temp_));

  WebUIPatchContext missing = context_;
  missing.patchId = L"no-such-version";
  EXPECT_ANY_THROW(patchWebUIResources(missing));
  EXPECT_FALSE(fs::exists(main_ / "no-such-version"));
  EXPECT_TRUE(fs::is_empty(temp_));

  for (const wchar_t* id : {L"../outside", L"a/b", L".."}) {
    WebUIPatchContext unsafe = context_;
    unsafe.patchId = id;
    const size_t before = calls();
    EXPECT_THROW(patchWebUIResources(unsafe), std::runtime_error);
    EXPECT_EQ(before, calls());
  }
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "outside"));

  WebUIPatchContext none = context_;
  none.patchId.clear();
  none.mainFolder = fs::path(dir_.path()) / "fresh-model";
  const size_t before = calls();
  patchWebUIResources(none);
  EXPECT_EQ(before, calls());
  EXPECT_FALSE(fs::exists(none.mainFolder));
}

TEST(WebUIResources, ReleaseGates) {
  struct Case {
    VelmoVersionInfo version;
    const char* folder;
    bool supported;
    bool widgetServer;
  } cases[] = {
      {{4, 35, 0, 1}, "WebUI/resources", false, false},
      {{4, 36, 0, 0}, "WebUI/resources", true, true},
      {{4, 39, 9, 9}, "WebUI/resources", true, true},
      {{4, 40, 0, 0}, "MainProject/WebUI/resources", true, true},
      {{24, 3, 9, 9}, "MainProject/WebUI/resources", true, true},
      {{24, 4, 0, 0}, "MainProject/WebUI/resources", true, false},
      {{25, 1, 0, 0}, "MainProject/WebUI/resources", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.text());
    EXPECT_EQ(webUIResourcesFolder("/m", c.version), fs::path("/m") / c.folder);
    EXPECT_EQ(needsWidgetServer(c.version), c.widgetServer);
    if (c.supported) {
      EXPECT_NO_THROW(checkWebUIRelease(c.version));
    } else {
      try {
        checkWebUIRelease(c.version);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "VELMO version 4.35.0.1 is not supported. Please upgrade to VELMO 4.36 or higher.");
      }
    }
  }
}

// A free port on the loopback address can be bound; a taken one, or a host that does not resolve, fails
// with the texts the log shows.
TEST(WebUIResources, FreePortOnLoopback) {
  const uint16_t port = getFreePort("127.0.0.1", "");
  ASSERT_GT(port, 0);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  try {
    getFreePort("127.0.0.1", std::to_string(port));
    ADD_FAILURE() << "a taken port was handed out";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("getFreePort failed with error code '98' : ", 0), 0u) << e.what();
  }
  ::close(s);
  try {
    getFreePort("no-such-host.invalid", "");
    ADD_FAILURE() << "an unknown host resolved";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error resolving hostname no-such-host.invalid: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace kyrsession
