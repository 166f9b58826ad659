/*
 * Checks how the host, the names and the data root are chosen, and then the real folders on disk.
 * The code under test reads its settings from the environment, so the tests point those variables
 * at temporary folders through ScopedVariable and collect the progress lines in a
 * RecordingMessenger. Environment and base folder belong to the whole process, so these tests must
 * not run at the same time on several threads of one process.
 */
#include "folders/LocalFolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "KYRCommon/ClientExceptions.h"
#include "progress/RecordingMessenger.h"
#include "testing/TempDir.h"

namespace {

using KYRLauncher::getLocalFolders;
using KYRLauncher::RecordingMessenger;

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
public:
  // The old value is copied at once, because setenv or unsetenv may invalidate the pointer getenv
  // returned. A null value means that the variable is to be absent during the test.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Objects end in reverse order, so two for the same name unwind properly: the inner one restores
  // the outer one's value, then the outer one restores the original. A variable that was absent is
  // removed again, not left empty.
  ~ScopedVariable() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(LocalFoldersTest, TheServerHostComesFromTheUriParser) {
  const struct {
    const char* endpoint;
    const wchar_t* host;
  } cases[] = {
      {"wss://kyr.example:8443", L"kyr.example"},
      {"wss://kyr.example", L"kyr.example"},
      {"wss://kyr.example/ws/path", L"kyr.example"},
      {"wss://user@kyr.example:8443/x", L"kyr.example"},
      {"ws://[::1]:8080", L"::1"},
      {"tcp://127.0.0.1:9000", L"127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(KYRLauncher::serverHostOf(c.endpoint), c.host) << c.endpoint;
  for (const char* bad : {"", "kyr.example:8443", "wss://", "wss://../x", "wss://..:80"}) {
    EXPECT_THROW(KYRLauncher::serverHostOf(bad), std::runtime_error) << bad;
  }
}

TEST(LocalFoldersTest, OnlyPlainNamesAreSafeComponents) {
  // "..a" belongs here because ".." is refused only as the whole name, not as a beginning.
  for (const wchar_t* good : {L"a", L"demo 1.0", L"x.VelmoPack", L"..a", L"\u00e9t\u00e9"}) {
    EXPECT_NO_THROW(KYRLauncher::requireSafeComponent(good, "stored id")) << good;
  }
  for (const wchar_t* bad : {L"", L".", L"..", L"a/b", L"a\\b", L"/abs", L"a\nb", L"a\x7f"}) {
    EXPECT_THROW(KYRLauncher::requireSafeComponent(bad, "stored id"), std::runtime_error);
  }
  // One character more than 255, the usual limit for a file name on Linux file systems.
  EXPECT_THROW(KYRLauncher::requireSafeComponent(std::wstring(256, L'a'), "stored id"), std::runtime_error);
}

TEST(LocalFoldersTest, TheTreeIsMadeUnderTheDataRootWithItsMessages) {
  kyrtest::TempDir root("folders");
  kyrtest::TempDir temp("folders-tmp");
  ScopedVariable data("VELMOKYRCLIENTDATADIR", root.path().c_str());
  ScopedVariable tmp("TMPDIR", temp.path().c_str());
  // Cleared so that a value from the surrounding environment cannot add a second progress line and
  // upset the count below.
  ScopedVariable server("VELMO_KYR_SERVER", nullptr);
  RecordingMessenger messenger;
  const auto folders = getLocalFolders(L"demo", L"1.0", messenger, "wss://kyr.example:8443");

  const std::wstring base = std::filesystem::path(root.path()).wstring() + L"/VELMO/KYR";
  EXPECT_EQ(KYRLauncher::baseFolder(), base);
  EXPECT_EQ(folders.velmoFolder, base + L"/VELMO");
  EXPECT_EQ(folders.serverFolder, base + L"/kyr.example");
  EXPECT_EQ(folders.libraryFolder, base + L"/kyr.example/VelmoKYRLibrary-2.0");
  EXPECT_EQ(folders.projectFolder, base + L"/kyr.example/demo");
  const std::wstring tempText = std::filesystem::path(temp.path()).wstring();
  // The comparison takes in the slash, so a sibling folder whose name merely starts with the same
  // text does not pass.
  ASSERT_EQ(folders.configFolder.compare(0, tempText.size() + 1, tempText + L"/"), 0);
  // 36 is the length of a GUID in text form without braces: 32 hex digits and 4 hyphens.
  EXPECT_EQ(folders.configFolder.size(), tempText.size() + 1 + 36);
  for (const auto& f : {folders.velmoFolder, folders.serverFolder, folders.libraryFolder, folders.projectFolder,
                        folders.configFolder}) {
    EXPECT_TRUE(std::filesystem::is_directory(f));
  }
  // ASSERT rather than EXPECT, since reading lines[0] from an empty list would be undefined.
  ASSERT_EQ(messenger.lines.size(), 1u);
  EXPECT_EQ(messenger.lines[0], L"Starting application demo 1.0");

  // A second start uses a new configuration folder and reports the server variable without following it.
  ScopedVariable changed("VELMO_KYR_SERVER", "wss://other.example");
  RecordingMessenger again;
  const auto second = getLocalFolders(L"demo", L"1.0", again, "wss://kyr.example:8443");
  EXPECT_NE(second.configFolder, folders.configFolder);
  EXPECT_EQ(second.serverFolder, folders.serverFolder);
  ASSERT_EQ(again.lines.size(), 2u);
  EXPECT_EQ(again.lines[1], L"Changed application parameters: VELMO_KYR_SERVER='wss://other.example'");
}

TEST(LocalFoldersTest, WithoutTheVariableTheDataRootIsTheUsersDataFolder) {
  ScopedVariable data("VELMOKYRCLIENTDATADIR", nullptr);
  ScopedVariable home("HOME", "/home/alice");
  const struct {
    const char* xdg;  // null: not set
    const wchar_t* root;
  } cases[] = {
      {nullptr, L"/home/alice/.local/share"},
      {"/data/alice", L"/data/alice"},
      {"relative/data", L"/home/alice/.local/share"},  // a relative XDG folder does not count
      {"", L"/home/alice/.local/share"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the original value and not from
    // that of the case before.
    ScopedVariable xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(KYRLauncher::dataRoot(), c.root) << (c.xdg ? c.xdg : "(unset)");
  }
  // Set while HOME is still "/home/alice", which shows that this variable goes before the
  // fallback.
  ScopedVariable set("VELMOKYRCLIENTDATADIR", "/srv/kyr");
  EXPECT_EQ(KYRLauncher::dataRoot(), L"/srv/kyr");
}

TEST(LocalFoldersTest, AMissingDataRootIsNeverMadeAndUnsafeNamesMakeNothing) {
  kyrtest::TempDir root("folders");
  const std::string missing = root.file("absent");
  ScopedVariable data("VELMOKYRCLIENTDATADIR", missing.c_str());
  RecordingMessenger messenger;
  // Returns normally: each mkdir fails because its parent is absent, and makeWhenMissing does not
  // report that. The configuration folder is separate, as it lies under the temporary folder.
  getLocalFolders(L"demo", L"1.0", messenger, "wss://kyr.example");
  EXPECT_FALSE(std::filesystem::exists(missing));

  // From here the data root exists, so a folder made too early would really appear and be seen by
  // the last check.
  ScopedVariable real("VELMOKYRCLIENTDATADIR", root.path().c_str());
  EXPECT_THROW(getLocalFolders(L"../evil", L"1.0", messenger, "wss://kyr.example"), std::runtime_error);
  EXPECT_THROW(getLocalFolders(L"demo", L"1.0", messenger, "wss://../"), std::runtime_error);
  // One call fails on the application name and the other on the host; both checks come before the
  // first mkdir, so not even the top level may exist.
  EXPECT_FALSE(std::filesystem::exists(root.file("VELMO")));
}

}  // namespace
