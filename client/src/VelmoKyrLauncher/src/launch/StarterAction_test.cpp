#include "launch/StarterAction.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "KYRCommon/TextConversion.h"
#include "launch/LaunchFixture.h"
#include "progress/RecordingMessenger.h"
#include "testing/FileBytes.h"

namespace {

using namespace KYRLauncher;
namespace fs = std::filesystem;

std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return kyrtest::readFileBytes(path);
}

class StarterActionTest : public ::testing::Test, public launchertest::LaunchFixture {};

TEST_F(StarterActionTest, ALaunchFetchesChecksAndStartsThenStartsAgainFromWhatIsThere) {
  RecordingMessenger first;
  ASSERT_EQ(launch(first), 0) << (first.errors.empty() ? "" : KYRCommon::wideStringToUtf8(first.errors[0]));
  EXPECT_EQ(first.completions, 1);
  EXPECT_TRUE(first.errors.empty());
  const std::vector<std::wstring> opening{L"Starting application demo 1.0", L"Connecting to " + endpoint + L"...",
                                          L"Authenticated as alice@ROOT", L"Downloading VELMO version...",
                                          L"VELMO version updated.", L"Downloading application...",
                                          L"Application updated.", L"Comparing with KYR server version",
                                          L"Updating from 0.0.0.0 to 4.2.0.1.",
                                          L"Downloading file: VelmoKYRLibrary.7z"};
  ASSERT_GE(first.lines.size(), opening.size() + 3);
  EXPECT_EQ(std::vector<std::wstring>(first.lines.begin(), first.lines.begin() + opening.size()), opening);
  const std::vector<std::wstring> closing{L"Setting local configuration...", L"Starting application...",
                                          L"Started application successfully."};
  EXPECT_EQ(std::vector<std::wstring>(first.lines.end() - 3, first.lines.end()), closing);
  EXPECT_EQ(first.lastPercent, 100);

  const std::string seen = waitForFile(record);
  EXPECT_NE(seen.find("ticket-user alice\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("arg _kyr-endpoint\narg " + KYRCommon::wideStringToUtf8(endpoint) + "/ws-proxy/backend/\n"),
            std::string::npos);
  EXPECT_NE(seen.find("arg _kyr-username\narg alice\n"), std::string::npos);
  EXPECT_NE(seen.find("env VELMOVERSION=25.1\n"), std::string::npos);
  EXPECT_EQ(seen.find("VELMOVERSION=1.1"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.file("VELMO/KYR/127.0.0.1/VelmoKYRLibrary-2.0/vc120/VelmoKyrClient.dll")));
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::others_all, fs::perms::none);
  }

  // Everything present: no download at all.
  RecordingMessenger second;
  ASSERT_EQ(launch(second), 0);
  ASSERT_GE(second.lines.size(), 6u);
  EXPECT_EQ(second.lines[3], L"VELMO version updated.");
  EXPECT_EQ(second.lines[4], L"Application updated.");
  EXPECT_EQ(second.lines[5], L"Comparing with KYR server version");

  // The release changed after its download: refused before it is started.
  std::string release;
  for (const auto& entry : fs::directory_iterator(velmoFolder())) release = entry.path().string();
  {
    // Written beside it and renamed over it: the program of the last start may still be running.
    std::string bytes = kyrtest::readFileBytes(release);
    bytes[200] = static_cast<char>(~bytes[200]);
    std::ofstream(release + ".new", std::ios::binary) << bytes;
    fs::permissions(release + ".new", fs::perms::owner_all);
    fs::rename(release + ".new", release);
  }
  ASSERT_NE(checkEmbeddedSignature(release, settings.signature).status, 0u) << release;
  RecordingMessenger third;
  EXPECT_EQ(launch(third), 1);
  ASSERT_EQ(third.errors.size(), 1u);
  EXPECT_EQ(third.errors[0].rfind(L"Could not verify signature of '" + fs::path(release).wstring() + L"':(0x80096010) ", 0),
            0u)
      << KYRCommon::wideStringToUtf8(third.errors[0]);
  EXPECT_EQ(third.completions, 1);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(StarterActionTest, AnUnsignedReleaseIsRemovedAndAMissingServiceNamed) {
  settings.signature = signers.policy("other");
  RecordingMessenger messenger;
  EXPECT_EQ(launch(messenger), 1);
  ASSERT_EQ(messenger.errors.size(), 1u);
  EXPECT_NE(messenger.errors[0].find(L".part':(0x800b0004) The signature is present, but not trusted."),
            std::wstring::npos)
      << KYRCommon::wideStringToUtf8(messenger.errors[0]);
  EXPECT_TRUE(fs::is_empty(velmoFolder()));
  EXPECT_EQ(messenger.lines.back(), L"Downloading VELMO version...");

  server->control(nlohmann::json::parse(R"({"unregister": "KYRPublishingService"})"));
  RecordingMessenger missing;
  EXPECT_EQ(launch(missing), 1);
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0], L"Application startup error/Cannot connect to publishing service [error 1200].");
  EXPECT_EQ(missing.completions, 1);
}

}  // namespace
