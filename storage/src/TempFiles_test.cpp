/*
 * Checks the temporary folder, the file names and TempFileRef against the real file system. The
 * folder is chosen once per process, so tests that need a fresh choice set TMPDIR and run in a
 * forked child, whose exit code names the failed step; the parent then inspects what is left on
 * disk. A child inherits a choice its parent has already made, so those tests must run before
 * anything in the parent asks for the folder. Ages are set through modification times instead of
 * waiting.
 */
#include "storage/TempFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "PathText.h"
#include "TempFolder.h"
#include "testing/LogCapture.h"
#include "PlainFileTestSupport.h"

namespace Storage {
namespace {

using test::Exists;
using test::WriteFile;

// Text that cannot be converted comes back empty; the same holds for Narrow.
std::wstring WidePathOf(const std::string& text) {
  std::wstring wide;
  WidePath(text, wide);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  NarrowPath(text, narrow);
  return narrow;
}

// Gives the mode of a link itself, and 0 for an entry that does not exist.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Ages a link rather than its target. A failed assertion leaves this helper only, and the calling
// test goes on.
void SetAge(const std::string& path, std::time_t now, std::time_t ageSeconds) {
  struct timespec times[2] = {{now - ageSeconds, 0}, {now - ageSeconds, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// A folder that cannot be opened counts as empty.
size_t EntriesIn(const std::string& folder) {
  size_t count = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (struct dirent* entry = ::readdir(dir))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++count;
  ::closedir(dir);
  return count;
}

// Runs `body` in a child process (fresh process-wide state) and returns its exit code; -1 when it
// crashed or did not end within 20 seconds.
int RunInChild(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  // _exit skips the exit handlers and the parent's destructors, so the child does not delete
  // folders the parent still uses. Assertion failures in `body` would stay in the child; its
  // return value is what the parent sees.
  if (child == 0) ::_exit(body());
  int status = 0;
  // 2000 waits of 10 ms make up the 20 seconds.
  for (int waited = 0; waited < 2000; ++waited) {
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

// Points the system temporary path at a folder for one test.
class ScopedTmpdir {
public:
  explicit ScopedTmpdir(const std::string& path) {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer from getenv.
    if (had_) old_ = old;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (had_) ::setenv("TMPDIR", old_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

private:
  // Tells an unset variable from an empty one, so that the destructor restores the right state.
  bool had_ = false;
  std::string old_;
};

// Must match the name that PrepareTempFolder forms.
const std::string kOwnName = "Velmo-" + std::to_string(::geteuid());

TEST(TempFolder, OnlyAnOwnPrivateFolderIsTaken) {
  kyrtest::TempDir dir;
  const std::string base = dir.path() + "/";
  // Both start opposite to the expected values, so a call that left them untouched would fail the
  // test.
  bool own = false, existed = true;
  EXPECT_EQ(base + kOwnName + "/", PrepareTempFolder(base, own, existed));
  EXPECT_TRUE(own);
  EXPECT_FALSE(existed);
  EXPECT_EQ(0700u, ModeOf(base + kOwnName));
  // The second call finds the folder made by the first: same path, but `existed` is now true.
  EXPECT_EQ(base + kOwnName + "/", PrepareTempFolder(base, own, existed));
  EXPECT_TRUE(own);
  EXPECT_TRUE(existed);

  // Things that may already stand at the folder's place. Each must make PrepareTempFolder return
  // the bare base path.
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a file", [](const std::string& at) { WriteFile(at, "x"); }},
      {"a folder others may enter", [](const std::string& at) { ::mkdir(at.c_str(), 0700); ::chmod(at.c_str(), 0755); }},
      {"a link to a private folder",
       [](const std::string& at) {
         ::mkdir((at + "-real").c_str(), 0700);
         // The target would pass by itself, so the refusal is due to the link.
         ASSERT_EQ(0, ::symlink((at + "-real").c_str(), at.c_str()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new base for each case, since the planted entry would block the next one.
    kyrtest::TempDir other;
    const std::string otherBase = other.path() + "/";
    c.plant(otherBase + kOwnName);
    EXPECT_EQ(otherBase, PrepareTempFolder(otherBase, own, existed));
    EXPECT_FALSE(own);
    EXPECT_FALSE(IsOwnPrivateFolder(otherBase + kOwnName));
  }
}

TEST(TempFolder, CleanupDeletesOnlyAgedTempFilesInUtc) {
  kyrtest::TempDir dir;
  const std::string folder = dir.file("private");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  const std::time_t now = std::time(nullptr);
  const std::time_t day = 86400;
  // The ages lie on both sides of the limits for files and for logs. VEL5E shows that letter case
  // does not matter; cas6F and log.txt show that other names stay however old they are.
  const struct {
    const char* name;
    std::time_t age;
    bool kept;
  } cases[] = {
      {"vel1A.TMP", 9 * day, false},
      {"vel2B.TMP", 8 * day + 60, false},
      {"vel3C.TMP", 7 * day + 23 * 3600, true},
      {"vel4D.TMP", 0, true},
      {"VEL5E.TMP", 10 * day, false},
      {"cas6F.TMP", 30 * day, true},
      {"vellogA1b2C3.TMP", 30, true},
      {"vellogD4e5F6.TMP", 120, false},
      {"log.txt", 30 * day, true},
  };
  // In this notation the sign is reversed: JST-9 is nine hours ahead of UTC and HST10 ten hours
  // behind. Ages are differences of epoch seconds, so the results must be equal in all three.
  const char* zones[] = {"UTC0", "JST-9", "HST10"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Written anew for each zone, because the cleanup of the previous round deleted some of them.
    for (const auto& c : cases) {
      WriteFile(folder + "/" + c.name, "x");
      SetAge(folder + "/" + c.name, now, c.age);
    }
    ::mkdir((folder + "/veldir").c_str(), 0700);
    // In later rounds the folder is still there and the mkdir above fails without harm.
    SetAge(folder + "/veldir", now, 30 * day);
    WriteFile(dir.file("outside"), "keep");
    ::symlink(dir.file("outside").c_str(), (folder + "/vellink").c_str());
    SetAge(folder + "/vellink", now, 30 * day);
    // The target is aged too, so that its survival cannot be put down to its being young.
    SetAge(dir.file("outside"), now, 30 * day);

    EXPECT_EQ(0, CleanupTempFolderAt(folder, now));
    for (const auto& c : cases) EXPECT_EQ(c.kept, Exists(folder + "/" + c.name)) << c.name;
    EXPECT_TRUE(Exists(folder + "/veldir")) << "folders stay";
    EXPECT_FALSE(Exists(folder + "/vellink")) << "the link itself goes";
    EXPECT_TRUE(Exists(dir.file("outside"))) << "its target stays";
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(TempFolder, CleanupRefusesFoldersThatAreNotPrivate) {
  kyrtest::TempDir dir;
  const std::time_t now = std::time(nullptr);
  const std::string shared = dir.file("shared");
  // The chmod below sets the wide mode, as the one given to mkdir is cut by the umask.
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
  ::chmod(shared.c_str(), 01777);
  WriteFile(shared + "/velold.TMP", "user data");
  // Old enough to be deleted, so nothing but the refusal keeps it.
  SetAge(shared + "/velold.TMP", now, 30 * 86400);
  EXPECT_EQ(1, CleanupTempFolderAt(shared, now));
  EXPECT_TRUE(Exists(shared + "/velold.TMP"));
  EXPECT_EQ(1, CleanupTempFolderAt(dir.file("missing"), now));
}

TEST(VelmoTempFolder, FirstUseCreatesThenLaterProcessesClean) {
  kyrtest::TempDir dir;
  // Set before the fork, so that the child inherits it.
  ScopedTmpdir tmpdir(dir.path());
  const std::string own = dir.path() + "/" + kOwnName;
  const std::time_t now = std::time(nullptr);
  // First process: the folder is made owner-only and nothing is cleaned.
  EXPECT_EQ(0, RunInChild([&] {
    if (Narrow(VelmoTempFolder()) != own + "/") return 1;
    if (ModeOf(own) != 0700) return 2;
    // A 0 here also shows that the folder counts as our own, since cleaning returns 1 otherwise.
    return CleanupVelmoTempFolder() == 0 ? 0 : 3;
  }));
  WriteFile(own + "/velold.TMP", "x");
  SetAge(own + "/velold.TMP", now, 9 * 86400);
  WriteFile(own + "/velyoung.TMP", "x");
  // One hour short of eight whole days, so it has to stay.
  SetAge(own + "/velyoung.TMP", now, 7 * 86400 + 23 * 3600);
  // A later process finds the folder and cleans it once.
  EXPECT_EQ(0, RunInChild([&] { return Narrow(VelmoTempFolder()) == own + "/" ? 0 : 1; }));
  // The child never asked for a cleanup; choosing a folder that already existed did it.
  EXPECT_FALSE(Exists(own + "/velold.TMP"));
  EXPECT_TRUE(Exists(own + "/velyoung.TMP"));
}

TEST(VelmoTempFolder, FallbackToSystemPathNeverCleansIt) {
  kyrtest::TempDir dir;
  ScopedTmpdir tmpdir(dir.path());
  const std::time_t now = std::time(nullptr);
  // A file with the private folder's name makes mkdir fail and the check for a folder fail too,
  // which forces the fallback.
  WriteFile(dir.path() + "/" + kOwnName, "in the way");
  WriteFile(dir.file("velold.TMP"), "someone's data");
  SetAge(dir.file("velold.TMP"), now, 30 * 86400);
  EXPECT_EQ(0, RunInChild([&] {
    if (Narrow(VelmoTempFolder()) != dir.path() + "/") return 1;
    // 1 means that the cleanup declined to touch the folder.
    if (CleanupVelmoTempFolder() != 1) return 2;
    // Destroyed when the lambda returns, before the child calls _exit, so its file is removed.
    TempFileRef ref(L"vel");
    // Files in the shared path are still created exclusively and owner-only.
    return ref.isValid() && ModeOf(Narrow(ref.path())) == 0600 ? 0 : 3;
  }));
  EXPECT_TRUE(Exists(dir.file("velold.TMP")));
}

TEST(TempFileNames, FormedNamesAndExclusiveCreation) {
  std::wstring path;
  // With a number given the name is only formed, so /x need not exist. The prefix is cut to three
  // letters.
  EXPECT_EQ(0x1A2Bu, GetTempFileName(L"/x", L"abcd", 0x1A2B, path));
  EXPECT_EQ(L"/x/abc1A2B.TMP", path);
  // An empty prefix is allowed, a slash already there is not doubled, and the number is not
  // padded.
  EXPECT_EQ(0xFu, GetTempFileName(L"/x/", L"", 0xF, path));
  EXPECT_EQ(L"/x/F.TMP", path);

  kyrtest::TempDir dir;
  const unsigned number = GetTempFileName(WidePathOf(dir.path()), L"vel", 0, path);
  ASSERT_NE(0u, number);
  EXPECT_TRUE(std::regex_match(Narrow(path), std::regex(dir.path() + "/vel[0-9A-F]{1,4}\\.TMP")));
  EXPECT_EQ(0600u, ModeOf(Narrow(path)));

  // Every name taken by a link planted by someone else: no name is reused and no link followed.
  kyrtest::TempDir trap;
  const std::string target = dir.file("target");
  // Takes all 65535 numbers, so that the search goes once round and gives up. The links dangle: an
  // open that followed one would create `target`, which the last check would notice.
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/vel%X.TMP", n);
    ASSERT_EQ(0, ::symlink(target.c_str(), (trap.path() + name).c_str()));
  }
  EXPECT_EQ(0u, GetTempFileName(WidePathOf(trap.path()), L"vel", 0, path));
  EXPECT_TRUE(path.empty());
  EXPECT_FALSE(Exists(target));
}

TEST(TempFileNames, SystemPathFunctions) {
  kyrtest::TempDir dir;
  ScopedTmpdir tmpdir(dir.path());
  EXPECT_EQ(WidePathOf(dir.path() + "/"), SystemTempPath());
  std::wstring path;
  const unsigned number = TempFileName(path, nullptr, 0);
  ASSERT_NE(0u, number);
  EXPECT_TRUE(std::regex_match(Narrow(path), std::regex(dir.path() + "/vel[0-9A-F]{1,4}\\.TMP")));
  EXPECT_TRUE(Exists(Narrow(path)));
  // Path and name together must stay below 260 characters here.
  EXPECT_NE(0u, UniqueTempFileName(L"dat", path, 260));
  EXPECT_TRUE(std::regex_match(Narrow(path), std::regex(dir.path() + "/dat[0-9A-F]{1,4}\\.TMP")));
  // One file from TempFileName and one from UniqueTempFileName.
  EXPECT_EQ(2u, EntriesIn(dir.path()));
  // The full path is longer than 10 characters, so the file is created first and then removed
  // again.
  EXPECT_EQ(0u, UniqueTempFileName(nullptr, path, 10));
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(2u, EntriesIn(dir.path())) << "a name that does not fit leaves no file";
}

TEST(TempFileRef, PrefixPathAndRemove) {
  TempFileRef ref(L"cas");
  ASSERT_TRUE(ref.isValid());
  const std::wstring path = ref.path();
  EXPECT_TRUE(std::regex_match(Narrow(path), std::regex(Narrow(VelmoTempFolder()) + "cas[0-9A-F]{1,4}\\.TMP")));
  EXPECT_EQ(0600u, ModeOf(Narrow(path)));
  // The handle already has a number, so create() returns true without making another file.
  EXPECT_TRUE(ref.create()) << "a second create keeps the file";
  EXPECT_EQ(path, ref.path());
  EXPECT_TRUE(ref.remove());
  EXPECT_FALSE(Exists(Narrow(path)));
  EXPECT_FALSE(ref.isValid());
  EXPECT_TRUE(ref.path().empty());

  // Made without a file, but with a record, so create() can still fill it.
  TempFileRef later;
  EXPECT_FALSE(later.isValid());
  EXPECT_TRUE(later.path().empty());
  EXPECT_TRUE(later.create(L"vel"));
  EXPECT_NE(std::wstring::npos, later.path().find(L"/vel"));
}

TEST(TempFileRef, CopiesShareOneFile) {
  std::wstring path;
  {
    TempFileRef first(L"vel");
    path = first.path();
    TempFileRef second(first);
    EXPECT_EQ(2, first.useCount());
    TempFileRef third;
    // `third` gives up the empty record it was made with and joins the other two.
    third = second;
    EXPECT_EQ(3, first.useCount());
    // Must leave the count at 3 and the file in place.
    third = third;
    EXPECT_EQ(3, first.useCount());
    // Two handles remain. `first` has no record any more and so reports a count of 0, not 2.
    first.release();
    EXPECT_EQ(0, first.useCount());
    EXPECT_FALSE(first.isValid());
    EXPECT_TRUE(Exists(Narrow(path)));
    EXPECT_EQ(path, second.path());
    TempFileRef other(L"vel");
    const std::wstring otherPath = other.path();
    second = other;  // drops its share of the first file
    EXPECT_EQ(1, third.useCount());
    EXPECT_EQ(2, other.useCount());
    // `second` has moved to the other file, which leaves `third` as the last holder of this one.
    third.release();
    EXPECT_FALSE(Exists(Narrow(path))) << "the last handle removes the file";
    // The other file had two holders, so it goes with the second of these releases.
    second.release();
    other.release();
    EXPECT_FALSE(Exists(Narrow(otherPath)));
  }
}

TEST(TempFileRef, DetachedFilesSurvive) {
  std::wstring path;
  {
    TempFileRef ref(L"vel");
    // Detaching sets the number to 0, so the destructor at the end of the block finds nothing to
    // delete.
    path = ref.detach();
    EXPECT_FALSE(ref.isValid());
  }
  EXPECT_TRUE(Exists(Narrow(path)));
  // Nobody owns the file any more, so the test has to remove it.
  EXPECT_TRUE(RemoveFileForced(path));
}

TEST(TempFileRef, FoldersGoWithEverythingInThem) {
  std::string path;
  {
    // The first flag asks for a folder, the second for its creation at once.
    TempFileRef ref(L"vel", true, true);
    ASSERT_TRUE(ref.isValid());
    path = Narrow(ref.path());
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ::mkdir((path + "/sub").c_str(), 0700);
    // Made read-only below. Removing an entry needs write permission on its folder, not on the
    // file, so the tree can still be deleted.
    WriteFile(path + "/sub/file", "x");
    ::chmod((path + "/sub/file").c_str(), 0444);
  }
  EXPECT_FALSE(Exists(path));
}

TEST(TempFileRef, ReadOnlyFilesAreRemovedAndFailuresKept) {
  TempFileRef ref(L"vel");
  const std::string path = Narrow(ref.path());
  ::chmod(path.c_str(), 0444);
  // Covers the branch of RemoveFileForced that adds the write bit.
  EXPECT_TRUE(ref.remove());
  EXPECT_FALSE(Exists(path));

  // Something that cannot be removed as a file: the handle keeps it and tries again later.
  TempFileRef stuck(L"vel");
  const std::string stuckPath = Narrow(stuck.path());
  ::unlink(stuckPath.c_str());
  // A folder now stands at the file's path, and unlink does not remove folders.
  ASSERT_EQ(0, ::mkdir(stuckPath.c_str(), 0700));
  WriteFile(stuckPath + "/inside", "x");
  EXPECT_FALSE(stuck.remove());
  // The number survives the failure, so the path can still be formed and the removal repeated.
  EXPECT_TRUE(stuck.isValid());
  EXPECT_EQ(stuckPath, Narrow(stuck.path()));
  ::unlink((stuckPath + "/inside").c_str());
  ::rmdir(stuckPath.c_str());
  // Nothing is left at the path by now; an absent file counts as removed, so the number is
  // cleared.
  EXPECT_TRUE(stuck.remove());
  EXPECT_FALSE(stuck.isValid());
}

TEST(RemoveFolderTree, DoesNotFollowLinks) {
  kyrtest::TempDir dir;
  ::mkdir(dir.file("tree").c_str(), 0700);
  ::mkdir(dir.file("outside").c_str(), 0700);
  WriteFile(dir.file("outside/keep"), "x");
  // The walk must remove this link itself and not enter the folder it points to.
  ASSERT_EQ(0, ::symlink(dir.file("outside").c_str(), dir.file("tree/link").c_str()));
  EXPECT_TRUE(RemoveFolderTree(WidePathOf(dir.file("tree"))));
  EXPECT_FALSE(Exists(dir.file("tree")));
  EXPECT_TRUE(Exists(dir.file("outside/keep")));
}

}  // namespace
}  // namespace Storage
