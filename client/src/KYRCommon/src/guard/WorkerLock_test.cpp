/*
 * Checks which lock folders WorkerLock creates, accepts or refuses, and how lock names and
 * workspace paths become file paths. Some tests build the lock directly; those about guarded work
 * go through runOncePerMarker and look at a flag the job would set. The folder tests use real
 * directories and permission bits in temporary folders.
 */
#include "guard/WorkerLock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "guard/OncePerMarker.h"
#include "testing/TempDir.h"

namespace KYRCommon {
namespace {

using namespace std::chrono_literals;

// Uses lstat, so a link would be reported as itself. The result includes the file type bits, which
// callers mask off.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st));
  return st.st_mode;
}

TEST(WorkerLock, MakesTheLockFolderForTheWorkerGroupOnly) {
  kyrtest::TempDir dir("guard");
  WorkerLockSettings settings;
  settings.globalFolder = dir.file("locks");
  // Under this umask a plain 0770 folder would end as 0750 and a 0660 file as 0640, so the modes
  // expected below need an explicit change after creation. The umask belongs to the whole process
  // and is put back.
  const mode_t saved = ::umask(022);
  { WorkerLock lock(settings, L"r1"); }
  ::umask(saved);
  EXPECT_EQ(02770u, modeOf(dir.file("locks")) & 07777);
  EXPECT_EQ(0660u, modeOf(dir.file("locks/r1.lock")) & 0777);
}

TEST(WorkerLock, RefusesAFolderThatOthersMayEnter) {
  struct Case {
    mode_t mode;
  };
  // One bit for others is enough to refuse: 0701 & 0007 is 1, though it grants only passage
  // through the folder.
  for (const Case& c : {Case{0777}, Case{0775}, Case{0701}}) {
    kyrtest::TempDir dir("guard");
    const std::string folder = dir.file("locks");
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), c.mode);
    WorkerLockSettings settings;
    settings.globalFolder = folder;
    settings.localFolder = dir.file("local");  // never a way round a folder that is unsafe
    bool ran = false;
    try {
      runOncePerMarker(dir.file("m"), L"r", [&] { ran = true; }, settings);
      ADD_FAILURE() << "mode " << std::oct << c.mode << " accepted";
    } catch (const WorkerLockError& error) {
      EXPECT_NE(std::string::npos, std::string(error.what()).find("is open to users outside the worker group"))
          << error.what();
    }
    EXPECT_FALSE(ran);
    // A marker left here would make later calls skip a job that never ran.
    EXPECT_FALSE(std::filesystem::exists(dir.file("m")));
  }
}

TEST(WorkerLock, RefusesALockFolderThatIsASymbolicLink) {
  kyrtest::TempDir dir("guard");
  std::filesystem::create_directory(dir.file("real"));
  ::chmod(dir.file("real").c_str(), 0770);
  // The target's mode 0770 would pass the permission check, so the refusal is due to the link
  // alone.
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("locks"));
  WorkerLockSettings settings;
  settings.globalFolder = dir.file("locks");
  EXPECT_THROW(WorkerLock(settings, L"r"), WorkerLockError);
}

TEST(WorkerLock, FallsBackToTheLocalFolderOnlyWhenTheGlobalOneCannotBeMade) {
  kyrtest::TempDir dir("guard");
  WorkerLockSettings settings;
  // The lock makes one folder level only, so the missing parent makes mkdir fail and the local
  // folder is tried.
  settings.globalFolder = dir.file("missing/parent/locks");
  settings.localFolder = dir.file("local");
  WorkerLock lock(settings, L"r");
  EXPECT_EQ(dir.file("local/r.lock"), lock.path().string());
}

TEST(WorkerLock, NoUsableFolderFailsTheStepInsteadOfRunningUnguarded) {
  kyrtest::TempDir dir("guard");
  WorkerLockSettings settings;
  // Both folders lack their parent; the error must give the reason for each, not just the last.
  settings.globalFolder = dir.file("missing/a");
  settings.localFolder = dir.file("missing/b");
  bool ran = false;
  try {
    runOncePerMarker(dir.file("m"), L"r", [&] { ran = true; }, settings);
    ADD_FAILURE() << "ran unguarded";
  } catch (const WorkerLockError& error) {
    const std::string text = error.what();
    EXPECT_NE(std::string::npos, text.find("cannot take lock 'r'")) << text;
    EXPECT_NE(std::string::npos, text.find("missing/a")) << text;
    EXPECT_NE(std::string::npos, text.find("missing/b")) << text;
  }
  EXPECT_FALSE(ran);
}

TEST(WorkerLock, LockNamesBecomeOneBoundedPathComponent) {
  struct Case {
    std::wstring name;
    std::string file;
  };
  // Only a leading dot is escaped: ".." gives "%2E." plus ".lock". Escapes are per UTF-8 byte, so
  // U+00E9 takes two.
  const Case cases[] = {
      {L"VelmoRelease-4.9", "VelmoRelease-4.9.lock"},
      {L"1234.unpack", "1234.unpack.lock"},
      {L"..", "%2E..lock"},
      {L"../etc/x", "%2E.%2Fetc%2Fx.lock"},
      {L"a\\b c", "a%5Cb%20c.lock"},
      {L"\u00e9", "%C3%A9.lock"},
      {L"", ".lock"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.file, WorkerLock::fileNameOf(c.name));
  const std::string longName = WorkerLock::fileNameOf(std::wstring(300, L'x'));
  // Differs from the first name only in its last character, which the cut removes; the hash of the
  // whole name keeps them apart.
  const std::string otherLong = WorkerLock::fileNameOf(std::wstring(299, L'x') + L"y");
  // 143 characters kept, 17 for "-" and the 16 hash digits, 5 for ".lock".
  EXPECT_EQ(165u, longName.size());
  EXPECT_NE(longName, otherLong);
}

TEST(WorkerLock, SettingsForAWorkspace) {
  // Only paths are composed, so the workspace need not exist. localFolder depends on the
  // environment and is not compared.
  const WorkerLockSettings settings = WorkerLockSettings::forWorkspace("/w/space");
  EXPECT_EQ("/w/space/.locks", settings.globalFolder.string());
  EXPECT_GT(settings.maxWait, 0ms);
}

}  // namespace
}  // namespace KYRCommon
