#include "launch/StarterAction.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "KYRCommon/TextConversion.h"
#include "LaunchFixture.h"
#include "launch/LauncherCore.h"
#include "progress/RecordingMessenger.h"
#include "testing/FileBytes.h"

namespace {

using namespace KYRLauncher;
namespace fs = std::filesystem;

// Polls up to 500 times with 10 ms between, about 5 s, because launch() can return before the
// program has written its record. After the limit the read is tried all the same.
std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return kyrtest::readFileBytes(path);
}

// The stand-in release's argument vector, from its record.
std::vector<std::string> recordedArguments(const std::string& record) {
  std::vector<std::string> out;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 tests the line's start alone: "arg _kyr-ticket" yields "_kyr-ticket",
    // while "env ..." and "ticket-user ..." lines are passed over.
    if (line.rfind("arg ", 0) == 0) out.push_back(line.substr(4));
  }
  return out;
}

class StarterActionTest : public ::testing::Test, public launchertest::LaunchFixture {};

// Three launches build on each other: the first fills the empty folders, the second must find
// everything in place, the third meets a release altered in between.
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
  // Ten opening and three closing lines make 13 at least; with fewer, the iterator ranges below
  // would overlap or leave the vector. Lines between the two groups are not compared.
  ASSERT_GE(first.lines.size(), opening.size() + 3);
  EXPECT_EQ(std::vector<std::wstring>(first.lines.begin(), first.lines.begin() + opening.size()), opening);
  const std::vector<std::wstring> closing{L"Setting local configuration...", L"Starting application...",
                                          L"Started application successfully."};
  EXPECT_EQ(std::vector<std::wstring>(first.lines.end() - 3, first.lines.end()), closing);
  EXPECT_EQ(first.lastPercent, 100);

  const std::string seen = waitForFile(record);
  EXPECT_NE(seen.find("ticket-user alice\n"), std::string::npos) << seen;
  // The rows as the modelling system received them: each value one element, the fixed ones as they stand.
  const std::vector<std::string> args = recordedArguments(seen);
  // 28 is the vector without its optional parts: 8 elements up to the packed application, then ten
  // "_kyr-" names with their values. It is an ASSERT because the fixed indexes below depend on it.
  ASSERT_EQ(args.size(), 28u) << seen;
  const std::string base = dir.file("VELMO/KYR");
  const std::string unpack = args[6];
  EXPECT_EQ(args[0].rfind(velmoFolder() + "/", 0), 0u) << args[0];
  EXPECT_EQ(args[4].rfind(dir.path() + "/", 0), 0u) << args[4];
  // The configuration folder's name has 36 characters, the length of a GUID text, directly below
  // the test's folder.
  EXPECT_EQ(args[4].size(), dir.path().size() + 1 + 36) << args[4];
  EXPECT_EQ(unpack.rfind(base + "/127.0.0.1/demo/", 0), 0u) << unpack;
  EXPECT_EQ(args[21].size(), 36u) << args[21];
  EXPECT_EQ(args[25].rfind("KYRTemp-", 0), 0u) << args[25];
  // "KYRTemp-" has 8 characters and the first 8 of a GUID follow, so 16.
  EXPECT_EQ(args[25].size(), 16u) << args[25];
  // Values that differ from run to run are put in from `args` itself and were checked by prefix or
  // length above. The comparison therefore pins the order, the fixed texts and the relations, such
  // as the packed application being the unpack folder plus ".VelmoPack".
  const std::vector<std::string> rows{
      args[0], "--no-solve", "--end-user", "--config-dir", args[4], "--unpack-folder", unpack,
      unpack + ".VelmoPack", "_kyr-modelname", "demo", "_kyr-modelversion", "1.0", "_kyr-endpoint",
      KYRCommon::wideStringToUtf8(endpoint) + "/ws-proxy/backend/", "_kyr-language", "0", "_kyr-environment",
      "ROOT", "_kyr-username", "alice", "_kyr-ticket", args[21], "_kyr-dll-directory",
      base + "/127.0.0.1/VelmoKYRLibrary-2.0/vc120", "_kyr-tmpfolder", args[25], "_kyr-session-type", "desktop"};
  EXPECT_EQ(args, rows);
  // The block was taken and is gone.
  EXPECT_FALSE(fs::exists("/dev/shm/" + args[21]));
  EXPECT_NE(seen.find("arg _kyr-endpoint\narg " + KYRCommon::wideStringToUtf8(endpoint) + "/ws-proxy/backend/\n"),
            std::string::npos);
  EXPECT_NE(seen.find("arg _kyr-username\narg alice\n"), std::string::npos);
  EXPECT_NE(seen.find("env VELMOVERSION=25.1\n"), std::string::npos);
  // buildEnvironment drops an inherited VELMOVERSION before it appends its own, so a 1.1 entry
  // must not reach the program.
  EXPECT_EQ(seen.find("VELMOVERSION=1.1"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.file("VELMO/KYR/127.0.0.1/VelmoKYRLibrary-2.0/vc120/VelmoKyrClient.dll")));
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::others_all, fs::perms::none);
  }

  // Everything present: no download at all, and the messages in their order.
  RecordingMessenger second;
  ASSERT_EQ(launch(second), 0);
  // The whole list is compared here, not just its ends, so a single additional "Downloading..."
  // line would fail the test.
  EXPECT_EQ(second.lines, (std::vector<std::wstring>{L"Starting application demo 1.0",
                                                     L"Connecting to " + endpoint + L"...",
                                                     L"Authenticated as alice@ROOT", L"VELMO version updated.",
                                                     L"Application updated.", L"Comparing with KYR server version",
                                                     L"Checking KYR library version...",
                                                     L"Setting local configuration...", L"Starting application...",
                                                     L"Started application successfully."}));
  EXPECT_FALSE(hasLauncherCore());

  // The release changed after its download: refused before it is started.
  std::string release;
  // The loop keeps the last entry it meets, so it names the release only as long as the folder
  // holds that one file.
  for (const auto& entry : fs::directory_iterator(velmoFolder())) release = entry.path().string();
  {
    // Written beside it and renamed over it: the program of the last start may still be running.
    std::string bytes = kyrtest::readFileBytes(release);
    // Inverting the byte changes it whatever its value was, and the file keeps its length.
    bytes[200] = static_cast<char>(~bytes[200]);
    std::ofstream(release + ".new", std::ios::binary) << bytes;
    // A newly written file has no execute permission; without it the launch could fail for that
    // reason instead of for the signature.
    fs::permissions(release + ".new", fs::perms::owner_all);
    // Linux refuses to open a running executable for writing, but a rename only exchanges the
    // directory entry and leaves the running program its old file.
    fs::rename(release + ".new", release);
  }
  // Confirms that the changed byte really spoils the signature; otherwise the refusal expected
  // below would prove nothing about the check before a start.
  ASSERT_NE(checkEmbeddedSignature(release, settings.signature).status, 0u) << release;
  RecordingMessenger third;
  EXPECT_EQ(launch(third), 1);
  ASSERT_EQ(third.errors.size(), 1u);
  EXPECT_EQ(third.errors[0].rfind(L"Could not verify signature of '" + fs::path(release).wstring() + L"':(0x80096010) ", 0),
            0u)
      << KYRCommon::wideStringToUtf8(third.errors[0]);
  EXPECT_EQ(third.completions, 1);
  // The record read after the first launch must be gone by now, and none may have been written
  // since: the altered release did not run.
  EXPECT_FALSE(fs::exists(record));
}

// A start that fails after the ticket was handed over removes the hand-over block: the modelling system
// ends without taking the ticket, or does not take it within the waits (it keeps running and finds no
// block when it comes to take it).
TEST_F(StarterActionTest, AFailedStartRemovesTheHandOverBlock) {
  // In the first case the program ends long before 50 waits are used up. In the second it holds
  // back for 2000 ms while the launcher waits a single slice, so the time limit is what ends the
  // start.
  const struct {
    const char* mode;
    const char* delayMs;
    int maxWaits;
    const wchar_t* error;
  } cases[] = {
      {"exit", "0", 50, L"VELMO process: premature exit while starting up KYR Application"},
      {"take", "2000", 1, L"Application does not appear to start timely."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    settings.pickUp.maxWaits = c.maxWaits;
    // The program gets its mode and delay through the launcher's own environment, so they must be
    // set before launch().
    setenv("VELMO_RELEASE_MODE", c.mode, 1);
    setenv("VELMO_RELEASE_DELAY_MS", c.delayMs, 1);
    RecordingMessenger messenger;
    const int result = launch(messenger);
    // Unset before the first ASSERT, which would leave the test at once and hand the variables on
    // to later tests.
    unsetenv("VELMO_RELEASE_MODE");
    unsetenv("VELMO_RELEASE_DELAY_MS");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(messenger.errors, std::vector<std::wstring>{c.error});
    EXPECT_EQ(messenger.completions, 1);
    // The success line must not follow, so the last line is still the announcement of the start.
    EXPECT_EQ(messenger.lines.back(), L"Starting application...");
    EXPECT_FALSE(hasLauncherCore());
    const std::vector<std::string> args = recordedArguments(waitForFile(record));
    ASSERT_EQ(args.size(), 28u);
    // Makes sure element 21 really is the block's name; with any other text the check for the
    // missing file would pass without meaning.
    ASSERT_EQ(args[20], "_kyr-ticket");
    EXPECT_FALSE(fs::exists("/dev/shm/" + args[21])) << args[21];
  }
}

TEST_F(StarterActionTest, AnUnsignedReleaseIsRemovedAndAMissingServiceNamed) {
  // The release does carry a signature, as the expected error says; under this policy it is not
  // trusted.
  settings.signature = signers.policy("other");
  RecordingMessenger messenger;
  EXPECT_EQ(launch(messenger), 1);
  ASSERT_EQ(messenger.errors.size(), 1u);
  EXPECT_NE(messenger.errors[0].find(L".part':(0x800b0004) The signature is present, but not trusted."),
            std::wstring::npos)
      << KYRCommon::wideStringToUtf8(messenger.errors[0]);
  // The refused ".part" file is gone while the folder itself stays; is_empty would throw if the
  // folder were missing.
  EXPECT_TRUE(fs::is_empty(velmoFolder()));
  EXPECT_EQ(messenger.lines.back(), L"Downloading VELMO version...");

  // The untrusted policy is still set, yet the one error expected names the service: the launch
  // must fail there before it gets to a signature.
  server->control(nlohmann::json::parse(R"({"unregister": "KYRPublishingService"})"));
  RecordingMessenger missing;
  EXPECT_EQ(launch(missing), 1);
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0], L"Application startup error/Cannot connect to publishing service [error 1200].");
  EXPECT_EQ(missing.completions, 1);
}

}  // namespace
