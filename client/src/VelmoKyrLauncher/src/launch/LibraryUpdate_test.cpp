/*
 * Runs updateLocalLibSrc on a temporary folder with a real 7z archive, a fixed server version and
 * a fetch that copies the archive instead of downloading it. Every case builds its own Fixture,
 * arranges the version file, archive or lock, calls run and then looks at the messages, the fetch
 * count and the files left behind.
 */
#include "launch/LibraryUpdate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "KYRCommon/ClientExceptions.h"
#include "guard/WorkerLock.h"
#include "progress/RecordingMessenger.h"
#include "testing/FileBytes.h"
#include "testing/TempDir.h"

namespace {

using namespace KYRLauncher;
namespace fs = std::filesystem;

// One server folder with an empty library and a packed archive beside it. `dir` must stay the
// first member, because the paths after it are built from it.
struct Fixture {
  kyrtest::TempDir dir{"library"};
  fs::path library = fs::path(dir.path()) / "server" / "VelmoKYRLibrary-2.0";
  fs::path archive = fs::path(dir.path()) / "VelmoKYRLibrary.7z";
  RecordingMessenger messenger;
  velmokyr::publishing::KYRVersion server;
  velmokyr::publishing::KYRVersion filled;
  int fetches = 0;
  std::wstring fetchedId;
  LibraryUpdateSettings settings;

  Fixture() {
    fs::create_directories(library);
    fs::create_directories(dir.file("content/vc120"));
    std::ofstream(dir.file("content/vc120/VelmoKyrClient.dll")) << "library";
    // Packing from inside "content" makes the entries start at "vc120", the path the tests look
    // for after unpacking. The 7zz program must be on the search path.
    const std::string command = "cd '" + dir.file("content") + "' && 7zz a -bd -bso0 -bsp0 '" + archive.string() +
                                "' vc120 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("7zz failed");
    server.majorVersion = 4;
    server.minorVersion = 2;
    server.revision = 1;
    server.clientLibraryVersion = L"4.2.0.1";
    settings.lockFolder = (fs::path(dir.path()) / "server" / ".locks").wstring();
    // A short wait lets the test with a held lock fail within 300 ms instead of the default ten
    // minutes.
    settings.lockWait = std::chrono::milliseconds(300);
  }
  void run() {
    updateLocalLibSrc(
        library.wstring(), [this] { return server; },
        [this](const std::wstring& id, const std::wstring& path) {
          ++fetches;
          fetchedId = id;
          fs::copy_file(archive, fs::path(path), fs::copy_options::overwrite_existing);
        },
        filled, messenger, settings);
  }
};

TEST(LibraryUpdateTest, TheVersionFileDecidesWhatIsFetchedAndUnpacked) {
  const struct {
    const char* versionFile;  // null: none
    bool archivePresent;
    std::vector<std::wstring> lines;
    bool fetched;
    bool unpacked;
  } cases[] = {
      {nullptr, false,
       {L"Comparing with KYR server version", L"Updating from 0.0.0.0 to 4.2.0.1.",
        L"Downloading file: VelmoKYRLibrary.7z"},
       true, true},
      {"4.2.0.1", true, {L"Comparing with KYR server version"}, false, false},
      {"4.2.0.1.5\nmore", true, {L"Comparing with KYR server version"}, false, false},
      {"4.2.0.1", false, {L"Comparing with KYR server version", L"Downloading file: VelmoKYRLibrary.7z"}, true, false},
      {"4.2", true,
       {L"Comparing with KYR server version", L"Updating from 4.2.0.0 to 4.2.0.1.",
        L"Downloading file: VelmoKYRLibrary.7z"},
       true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.versionFile) std::ofstream(f.library / "KYRVersion") << c.versionFile;
    if (c.archivePresent) fs::copy_file(f.archive, f.library / "VelmoKYRLibrary.7z");
    f.run();
    const std::string label = c.versionFile ? c.versionFile : "(none)";
    EXPECT_EQ(f.messenger.lines, c.lines) << label;
    EXPECT_EQ(f.fetches, c.fetched ? 1 : 0) << label;
    // The fixture never unpacks anything itself, so this file can only come from the run under
    // test.
    EXPECT_EQ(fs::exists(f.library / "vc120" / "VelmoKyrClient.dll"), c.unpacked) << label;
    EXPECT_TRUE(fs::exists(f.library / "VelmoKYRLibrary.7z")) << label;
    EXPECT_FALSE(fs::exists(f.library / "VelmoKYRLibrary.7z.part")) << label;
    if (c.unpacked) {
      EXPECT_EQ(kyrtest::readFileBytes(f.library / "KYRVersion"), "4.2.0.1");
    }
    if (c.fetched) {
      EXPECT_EQ(f.fetchedId, L"4.2.0.1");
    }
    // The server's version reaches the caller even in the rows that return early without a fetch.
    EXPECT_EQ(f.filled.clientLibraryVersion, L"4.2.0.1");
    EXPECT_EQ(f.filled.revision, 1);
  }
}

TEST(LibraryUpdateTest, FailuresHaveTheirCodes) {
  {
    Fixture f;  // an empty version file
    // Opening the stream and dropping it at once leaves a file of zero bytes.
    std::ofstream(f.library / "KYRVersion");
    try {
      f.run();
      ADD_FAILURE() << "an empty version file passed";
    } catch (const ServiceException& e) {
      EXPECT_EQ(e.getErrorCode(), 1225);
      EXPECT_STREQ(e.what(), "Application startup error/Library not found in the model. [error 1225].");
    }
  }
  {
    Fixture f;  // an archive that does not unpack: it and the folder go
    // The fetch copies this file, so the download succeeds and the failure comes from unpacking.
    std::ofstream(f.archive, std::ios::trunc) << "not an archive";
    try {
      f.run();
      ADD_FAILURE() << "a damaged archive passed";
    } catch (const ServiceException& e) {
      EXPECT_EQ(e.getErrorCode(), 1229);
      EXPECT_STREQ(e.what(),
                   "Application startup error/Error updating KYRClientLibrary. File may be in use. [error 1229].");
    }
    EXPECT_FALSE(fs::exists(f.library));
  }
}

TEST(LibraryUpdateTest, TwoLaunchersTakeTurnsOnTheFolder) {
  Fixture f;
  {
    // Folder and name must equal those the update uses, or the two locks would not exclude each
    // other.
    KYRCommon::WorkerLockSettings held;
    held.globalFolder = fs::path(f.settings.lockFolder);
    KYRCommon::WorkerLock other(held, L"VelmoKYRLibrary");
    EXPECT_THROW(f.run(), KYRCommon::WorkerLockError);
    // No fetch has happened, which shows that the lock is taken before the download.
    EXPECT_EQ(f.fetches, 0);
  }
  // The other lock ended with its scope, so the same folder can now be updated.
  f.run();
  EXPECT_EQ(f.fetches, 1);
  EXPECT_TRUE(fs::exists(f.library / "vc120" / "VelmoKyrClient.dll"));
}

}  // namespace
