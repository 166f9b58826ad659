#include "release/ModellingSystemRelease.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "StandInTestSupport.h"
#include "testing/TempDir.h"
#include "velmoifc/InterfaceFactory.h"
#include "velmokyr/publishing/Services.h"

namespace kyrsession {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the command's exit code, or -1 when it did not exit normally, for example when a signal
// ended it.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A release folder as the publisher packs it: the stand-in engine and its event hub under "Bin".
void makeRelease(const fs::path& source, const fs::path& archive) {
  fs::create_directories(source / "Bin");
  const fs::path engines = KYR_STANDIN_ENGINES "/v314";
  fs::copy_file(engines / "libvelmo3.dll", source / "Bin/libvelmo3.dll");
  fs::copy_file(engines / "SignalHub.dll", source / "Bin/SignalHub.dll");
  std::ofstream(source / "release.txt") << "25.1.2\n";
  // Changing into the source folder first makes the archive hold "Bin/..." and "release.txt" as
  // relative names, so that extraction puts "Bin" directly under the release folder, where the
  // engine is looked for. A failed ASSERT returns from this helper, not from the test that called
  // it.
  ASSERT_EQ(0, shell("cd '" + source.string() + "' && 7zz a -bd -m0=LZMA2 '" + archive.string() +
                     "' Bin release.txt >/dev/null 2>&1"));
}

// The stand-in KYR server holding releases whose archives were made for the run, and a session's view of it.
class ReleaseTest : public ::testing::Test {
protected:
  void start(const nlohmann::json& releases) {
    kyrstandin::Options options = standintest::fixtureOptions();
    options.archiveFolder = archives_.string();
    options.seed["velmoReleases"] = releases;
    standIn_ = std::make_unique<kyrstandin::StandIn>(options);
    client_ = std::make_unique<standintest::Client>(standIn_->uri());
    storage_ = client_->storage();
    context_.ticket = client_->authentication()->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
    context_.storage = storage_.get();
    context_.workspace = workspace_;
    context_.locks.globalFolder = workspace_ / ".locks";
    context_.locks.maxWait = 5s;
    // Counts attempts, failed ones included, and keeps the engine in the fixture so that a test
    // can look at it after retrieveVELMO has returned.
    context_.loadEngine = [this](const std::string& folder) {
      ++loads_;
      engine_ = velmoifc_2_21::CreateSharedIVelmoW(false, folder.c_str());
      return engine_ != nullptr;
    };
  }
  // Asks the server for the entry, so the stored id and service name are the ones it made from the
  // seed. It needs start() to have run.
  velmokyr::publishing::KYRVelmoEntry entry(const wchar_t* name) {
    auto publishing = velmokyr::bindService<velmokyr::publishing::KYRPublishingServiceStub>(*client_->objects);
    velmokyr::publishing::KYRVelmo velmo;
    velmo.name = name;
    return publishing->GetVelmoVersionInfo(context_.ticket, velmo);
  }
  // The code of the ServiceException retrieveVELMO throws, or -1.
  int failureCode() {
    // Other exception types pass through and fail the test. message_ is set when a
    // ServiceException is caught and otherwise keeps its earlier text.
    try {
      retrieveVELMO(context_);
    } catch (const ServiceException& e) {
      message_ = e.what();
      return e.getErrorCode();
    }
    return -1;
  }

  // Declared first because the two paths below are built from it. Members are destroyed in reverse
  // order, so the engine, client and server go before the temporary folder.
  kyrtest::TempDir dir_{"release"};
  fs::path archives_ = fs::path(dir_.path()) / "archives";
  fs::path workspace_ = fs::path(dir_.path()) / "workspace";
  std::unique_ptr<kyrstandin::StandIn> standIn_;
  std::unique_ptr<standintest::Client> client_;
  Common::SmartPtr<velmokyr::storage::IKYRStorageService> storage_;
  ReleaseContext context_;
  std::shared_ptr<velmoifc_2_21::iVelmoT<wchar_t>> engine_;
  int loads_ = 0;
  std::string message_;

  void SetUp() override {
    fs::create_directories(archives_);
    fs::create_directories(workspace_);
  }
};

TEST_F(ReleaseTest, DownloadsUnpacksOnceAndLoadsTheEngineFromBin) {
  // The upper-case extension also covers the case-blind comparison of the archive's name.
  makeRelease(fs::path(dir_.path()) / "source", archives_ / "Velmo-25.1.2.7Z");
  start({{{"name", "25.1.2"}, {"serviceName", "velmo-25.1.2"}, {"archive", "Velmo-25.1.2.7Z"}}});
  context_.velmo = entry(L"25.1.2");
  ASSERT_FALSE(context_.velmo.storedID.empty());

  const fs::path folder = retrieveVELMO(context_);
  EXPECT_EQ(workspace_ / "VELMO" / "velmo-25.1.2", folder);
  EXPECT_TRUE(engine_ != nullptr);
  EXPECT_TRUE(fs::exists(folder / "Bin/libvelmo3.dll"));
  EXPECT_TRUE(fs::exists(folder / "release.txt"));
  EXPECT_FALSE(fs::exists(folder / "Velmo-25.1.2.7Z"));  // the archive goes once it is unpacked
  EXPECT_TRUE(fs::is_regular_file(folder / "velmo-25.1.2"));  // the marker

  // A second session finds the marker: nothing is asked of storage, the engine is loaded again.
  const size_t calls = standIn_->journal().entries().size();
  // An equal journal size shows that the second call made no request to the server, while loads_
  // rises from 1 to 2.
  EXPECT_EQ(folder, retrieveVELMO(context_));
  EXPECT_EQ(calls, standIn_->journal().entries().size());
  EXPECT_EQ(2, loads_);
}

TEST_F(ReleaseTest, FailuresCarryTheirCodesAndWriteNoMarker) {
  makeRelease(fs::path(dir_.path()) / "source", archives_ / "good.7z");
  std::ofstream(archives_ / "release.zip") << "not wanted";
  // "a.7" has three characters and fails on length, while "release.zip" is long enough and fails
  // on its ending.
  std::ofstream(archives_ / "a.7") << "not wanted";
  std::ofstream(archives_ / "broken.7z") << "this is no 7z archive";
  fs::create_directories(fs::path(dir_.path()) / "empty");
  std::ofstream(fs::path(dir_.path()) / "empty/readme.txt") << "no engine here";
  // A valid archive without a "Bin" folder: it unpacks without error, and the failure comes later,
  // at the engine load.
  ASSERT_EQ(0, shell("cd '" + dir_.path() + "/empty' && 7zz a -bd '" + (archives_ / "noengine.7z").string() +
                     "' readme.txt >/dev/null 2>&1"));
  start({{{"name", "zip"}, {"serviceName", "zip"}, {"archive", "release.zip"}},
         {{"name", "short"}, {"serviceName", "short"}, {"archive", "a.7"}},
         {{"name", "broken"}, {"serviceName", "broken"}, {"archive", "broken.7z"}},
         {{"name", "noengine"}, {"serviceName", "noengine"}, {"archive", "noengine.7z"}},
         {{"name", "good"}, {"serviceName", "good"}, {"archive", "good.7z"}}});

  struct Case {
    const wchar_t* release;
    const char* storedId;  // replaces the entry's when set
    int code;
    const char* text;
    bool marked;
  };
  // The first four cases fail during the unpacking and leave no marker. "noengine" fails after it,
  // so its marker exists. Its text holds the temporary path and is checked after the loop from
  // message_, so this case has to stay last.
  const Case cases[] = {
      {L"good", "no-such-version", 813,
       "Session start error/File does not exist in the storage service [error 813].", false},
      {L"zip", nullptr, 815,
       "Session start error/VELMO executable must be published in a valid 7z file: 'release.zip' [error 815].",
       false},
      {L"short", nullptr, 815,
       "Session start error/VELMO executable must be published in a valid 7z file: 'a.7' [error 815].", false},
      {L"broken", nullptr, 1005, "Session start error/7z: Unknown error [error 1005].", false},
      {L"noengine", nullptr, 1200,
       nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    context_.velmo = entry(c.release);
    // Replaces the stored id alone: the service name stays "good", so the marker check below still
    // looks into that release's folder.
    if (c.storedId != nullptr) context_.velmo.storedID = KYRCommon::utf8StringToWide(c.storedId);
    EXPECT_EQ(c.code, failureCode());
    if (c.text != nullptr) {
      EXPECT_EQ(c.text, message_);
    }
    const fs::path folder = workspace_ / "VELMO" / context_.velmo.velmo.serviceName;
    EXPECT_EQ(c.marked, fs::exists(folder / folder.filename()));
  }
  const fs::path bin = workspace_ / "VELMO/noengine/Bin";
  EXPECT_NE(std::string::npos, message_.find("Application startup error/unable to load the velmo library from " +
                                             bin.string() + " [error 1200]."))
      << message_;
}

TEST_F(ReleaseTest, AnEmptyServiceNameUsesTheVelmoFolderAsItsMarker) {
  start(nlohmann::json::array());
  // The server holds no releases, so unpacking would fail with 813 at the version lookup. Getting
  // 1200 shows that the existing "VELMO" folder counted as the marker and the run went straight to
  // the engine load.
  context_.velmo.storedID = L"never-asked";
  EXPECT_EQ(1200, failureCode());
  EXPECT_TRUE(fs::is_directory(workspace_ / "VELMO"));
  EXPECT_NE(std::string::npos, message_.find((workspace_ / "VELMO/Bin").string())) << message_;
}

TEST_F(ReleaseTest, AServiceNameThatIsNoFolderNameIsRefused) {
  start(nlohmann::json::array());
  // The slash makes plainName refuse the name before it is added to the release folder, so the
  // error comes from the folder step and not from storage.
  context_.velmo.velmo.serviceName = L"../escape";
  try {
    retrieveVELMO(context_);
    ADD_FAILURE() << "accepted";
  } catch (const DORVI::UserException& e) {
    EXPECT_EQ(1, e.getErrorCode());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Could not create VELMO destination folder")) << e.what();
  }
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "escape"));
}

TEST_F(ReleaseTest, AHostileReleaseArchiveWritesNothingOutside) {
  {
    const fs::path source = fs::path(dir_.path()) / "hostile";
    fs::create_directories(source / "Bin");
    std::ofstream(source / "Bin/x") << "x";
    fs::create_symlink("/tmp", source / "Bin/out");
    // With -snl the link is stored as a link. Without it 7zz would follow "Bin/out" and pack what
    // lies in /tmp.
    ASSERT_EQ(0, shell("cd '" + source.string() + "' && 7zz a -bd -snl '" + (archives_ / "hostile.7z").string() +
                       "' Bin >/dev/null 2>&1"));
  }
  start({{{"name", "hostile"}, {"serviceName", "hostile"}, {"archive", "hostile.7z"}}});
  context_.velmo = entry(L"hostile");
  EXPECT_EQ(1005, failureCode());
  EXPECT_NE(std::string::npos, message_.find("is a symbolic link leading outside the output folder")) << message_;
  // exists() follows links and /tmp is there, so false means that no such link was left in the
  // release folder.
  EXPECT_FALSE(fs::exists(workspace_ / "VELMO/hostile/Bin/out"));
  EXPECT_FALSE(fs::exists(workspace_ / "VELMO/hostile/hostile"));
}

TEST_F(ReleaseTest, ALockThatCannotBeTakenUnpacksNothing) {
  makeRelease(fs::path(dir_.path()) / "source", archives_ / "good.7z");
  start({{{"name", "good"}, {"serviceName", "good"}, {"archive", "good.7z"}}});
  context_.velmo = entry(L"good");
  // The lock folder is made in advance and opened to all users, which is what makes taking the
  // lock fail here. The separate chmod is needed because the process's umask may narrow the mode
  // of a new folder.
  fs::create_directories(context_.locks.globalFolder);
  ::chmod(context_.locks.globalFolder.c_str(), 0777);
  EXPECT_THROW(retrieveVELMO(context_), KYRCommon::WorkerLockError);
  EXPECT_FALSE(fs::exists(workspace_ / "VELMO/good/Bin"));
  // The lock error leaves retrieveVELMO before the loader is reached, so not even an attempt is
  // counted.
  EXPECT_EQ(0, loads_);
}

}  // namespace
}  // namespace kyrsession
