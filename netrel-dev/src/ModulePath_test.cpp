/*
 * Checks that the reported folder is that of the library file holding the called code, by loading
 * a second copy from a temporary folder, and that a short buffer gets a cut text with no write
 * past its stated length.
 */
#include "net/ModulePath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <string>

#include "common/DynamicLib.h"
#include "testing/LogCapture.h"

namespace {

using GetModulePath = void (*)(char*, size_t);

TEST(ModulePath, IsTheFolderOfTheLibraryFile) {
  char buf[4096];
  net_getModulePath(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), kyrtest::binaryDir());

  // A copy loaded from another folder reports that folder.
  kyrtest::TempDir dir;
  std::filesystem::copy_file(kyrtest::binaryDir() + "/libnetrel-dev.so", dir.file("libnetrel-dev.so"));
  // Declared after the temporary folder and so destroyed before it.
  Common::DynamicLib lib;
  ASSERT_TRUE(lib.load(dir.file("libnetrel-dev.so"))) << lib.lastError();
  auto fn = lib.function<GetModulePath>("net_getModulePath");
  ASSERT_NE(fn, nullptr);
  // Equal addresses would mean the lookup found the copy linked into this test, and the folder
  // check below would prove nothing.
  ASSERT_NE(fn, &net_getModulePath);
  fn(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), dir.path());
}

TEST(ModulePath, KeepsWithinTheBuffer) {
  const std::string full = kyrtest::binaryDir();
  ASSERT_GT(full.size(), 4u);
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  net_getModulePath(buf, 4);
  EXPECT_EQ(std::string(buf), full.substr(0, 3));  // 3 characters and the zero: 4 bytes
  // The fill character must survive just past the stated length.
  EXPECT_EQ(buf[4], 'x');
  std::memset(buf, 'x', sizeof buf);
  net_getModulePath(buf, 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');
  net_getModulePath(buf, 0);  // writes nothing
  EXPECT_EQ(buf[1], 'x');
}

}  // namespace
