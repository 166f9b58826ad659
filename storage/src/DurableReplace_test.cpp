/*
 * Checks the folder split and the replacement against real files in a temporary directory. Each
 * replacement test writes a source and a target, calls DurableReplace, then reads the target back
 * to see which contents hold the name.
 */
#include "DurableReplace.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "testing/TempDir.h"

namespace {

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string readFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

TEST(DurableReplace, FolderOfBareRootedAndNestedNames) {
  EXPECT_EQ(Storage::FolderOf("name"), ".");
  EXPECT_EQ(Storage::FolderOf("/name"), "/");
  EXPECT_EQ(Storage::FolderOf("/a/b/name"), "/a/b");
}

TEST(DurableReplace, PutsTheNewFileInPlaceThroughItsDescriptorOrItsName) {
  kyrtest::TempDir dir;
  // The first pass hands over an open descriptor, the second passes -1 so that the call opens the
  // source itself.
  for (bool byName : {false, true}) {
    writeFile(dir.file("target"), "old");
    writeFile(dir.file("new"), byName ? "by name" : "by descriptor");
    const int fd = byName ? -1 : ::open(dir.file("new").c_str(), O_RDONLY | O_CLOEXEC);
    bool placed = false;
    EXPECT_TRUE(Storage::DurableReplace(fd, dir.file("new"), dir.file("target"), Storage::ReplaceExisting::Yes, placed));
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(placed);
    EXPECT_EQ(readFile(dir.file("target")), byName ? "by name" : "by descriptor");
    // The source name must be gone, which tells a move from a copy.
    EXPECT_NE(::access(dir.file("new").c_str(), F_OK), 0);
  }
}

TEST(DurableReplace, KeepsAnExistingFileWhenAskedAndFailsWithoutPlacing) {
  kyrtest::TempDir dir;
  writeFile(dir.file("target"), "old");
  writeFile(dir.file("new"), "new");
  // Starts as true so that the check below proves the failing call cleared it.
  bool placed = true;
  EXPECT_FALSE(Storage::DurableReplace(-1, dir.file("new"), dir.file("target"), Storage::ReplaceExisting::No, placed));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(placed);
  EXPECT_EQ(readFile(dir.file("target")), "old");
  // Reuses the source, which the refused call must have left in place under its own name.
  EXPECT_TRUE(Storage::DurableReplace(-1, dir.file("new"), dir.file("fresh"), Storage::ReplaceExisting::No, placed));
  EXPECT_EQ(readFile(dir.file("fresh")), "new");
  // A new file that is gone fails before anything is renamed.
  EXPECT_FALSE(Storage::DurableReplace(-1, dir.file("gone"), dir.file("target"), Storage::ReplaceExisting::Yes, placed));
  // The preceding success left this true, so the early failure must have reset it.
  EXPECT_FALSE(placed);
  EXPECT_EQ(readFile(dir.file("target")), "old");
}

}  // namespace
