#include "platform/PathTrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace {

// A tree under a folder of the test's own: "safe" (0755) holding "file" (0644), "open" (0777) and "sticky"
// (1777) holding a file each, and links between them.
class PathTrust : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* folder : {"safe", "open", "sticky"}) ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
    for (const char* file : {"safe/file", "open/file", "sticky/file"}) std::ofstream(dir.file(file)) << "x";
    // Not through mkdir's mode: the umask would take the bits off again.
    chmod(dir.file("open").c_str(), 0777);
    chmod(dir.file("sticky").c_str(), 01777);
  }
  std::string at(const std::string& name) const { return dir.file(name); }

  kyrtest::TempDir dir;
};

TEST_F(PathTrust, AcceptsWhatOnlyTheOwnerCanChangeAndNamesTheFirstObjectAtFault) {
  ASSERT_EQ(symlink(at("open/file").c_str(), at("safe/to-open").c_str()), 0);
  ASSERT_EQ(symlink("../safe/file", at("safe/relative").c_str()), 0);
  ASSERT_EQ(symlink(at("safe").c_str(), at("safe/up").c_str()), 0);
  ASSERT_EQ(symlink(at("safe/file").c_str(), at("sticky/to-safe").c_str()), 0);
  struct Case {
    std::string path;
    std::string fault;  // empty: accepted
  } cases[] = {
      {at("safe/file"), ""},
      {at("safe"), ""},
      // Nothing there, and no one else may put anything there.
      {at("safe/missing"), ""},
      {at("safe/missing/deeper"), ""},
      {at("safe/relative"), ""},
      {at("safe/up/up/up/file"), ""},
      {at("safe/./file"), ""},
      {at("open/../safe/file"), "'" + at("open") + "' is writable by others"},
      // Others may add to a sticky folder but not replace what belongs to root.
      {at("sticky/file"), ""},
      {at("sticky/to-safe"), ""},
      {at("sticky/missing"), "'" + at("sticky") + "' lets others add '" + at("sticky/missing") + "'"},
      {at("open/file"), "'" + at("open") + "' is writable by others"},
      {at("open"), "'" + at("open") + "' is writable by others"},
      // The link's own folder is safe; the folder it leads into is not.
      {at("safe/to-open"), "'" + at("open") + "' is writable by others"},
      {at("safe/file/below"), "cannot examine '" + at("safe/file") + "': Not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Platform::whyOthersCouldChange(c.path), c.fault) << c.path;
}

TEST_F(PathTrust, FilesWritableByGroupOrOthersAndForeignOwnersAreFaults) {
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string fault;
  } cases[] = {
      {0644, geteuid(), ""},
      {0600, 0, ""},
      {0664, geteuid(), "is writable by others"},
      {0646, geteuid(), "is writable by others"},
      // A sticky bit means nothing on a file.
      {01666, geteuid(), "is writable by others"},
      {0644, 65534, "belongs to user 65534"},
  };
  for (const auto& c : cases) {
    const std::string path = at("safe/file");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.owner != geteuid() && chown(path.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) continue;
    const std::string fault = Platform::whyOthersCouldChange(path);
    EXPECT_EQ(fault, c.fault.empty() ? "" : "'" + path + "' " + c.fault) << std::oct << c.mode;
    if (c.owner != geteuid()) {
      ASSERT_EQ(chown(path.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    }
  }
  // In a sticky folder, an entry of another user is not the owner's to keep.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(at("sticky/file").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(Platform::whyOthersCouldChange(at("sticky/file")), "'" + at("sticky/file") + "' belongs to user 65534");
  }
}

TEST_F(PathTrust, RelativePathsStartAtTheCurrentFolder) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(at("safe").c_str()), 0);
  const std::string safe = Platform::whyOthersCouldChange("file");
  const std::string open = Platform::whyOthersCouldChange("../open/file");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(safe, "");
  EXPECT_EQ(open, "'" + at("open") + "' is writable by others");
}

}  // namespace
