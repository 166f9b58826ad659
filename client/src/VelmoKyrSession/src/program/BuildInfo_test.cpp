/*
 * Checks the version values compiled into this program, then runs the CMake stamp script by itself
 * on a folder without git history.
 */
#include "program/BuildInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "program/TestFiles.h"
#include "testing/TempDir.h"

namespace {

TEST(BuildInfo, ValuesOfThisBuild) {
  // These literals repeat the numbers in BuildInfo.cpp, so a version change has to be made in both
  // places.
  EXPECT_EQ(buildMajorVersion(), 26);
  EXPECT_EQ(buildMinorVersion(), 1);
  EXPECT_EQ(buildPatchVersion(), 1);
  EXPECT_EQ(buildNumber(), 0);
  EXPECT_EQ(buildVersion(), "26.1.1.0");
  EXPECT_TRUE(std::regex_match(buildTime(), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(UTC\\)")))
      << buildTime();
  EXPECT_TRUE(std::regex_match(sourceHash(), std::regex("[0-9a-f]{40}"))) << sourceHash();
}

// Runs the stamp script through the shell with its output discarded and returns the status of
// std::system, where 0 means success.
int stamp(const std::string& sourceDir, const std::string& output) {
  const std::string command = std::string(KYR_CMAKE_COMMAND) + " -D SOURCE_DIR=" + sourceDir + " -D OUTPUT=" + output +
                              " -P " + KYR_BUILD_STAMP_SCRIPT + " > /dev/null 2>&1";
  return std::system(command.c_str());
}

// Sources without git history (an unpacked archive) still build, with an all-zero revision; a stamp for an
// unchanged revision is left alone, so that nothing is rebuilt.
TEST(BuildInfo, StampOutsideAGitCheckout) {
  kyrtest::TempDir sources;
  kyrtest::TempDir build;
  const std::string header = build.file("BuildStamp.h");
  ASSERT_EQ(stamp(sources.path(), header), 0);
  const std::string first = fileText(header);
  EXPECT_NE(first.find("#define KYR_SOURCE_HASH \"0000000000000000000000000000000000000000\"\n"), std::string::npos)
      << first;
  EXPECT_TRUE(std::regex_search(first, std::regex("#define KYR_BUILD_TIME \"[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                  "[0-9]{2}:[0-9]{2}:[0-9]{2} \\(UTC\\)\"\n")))
      << first;
  // The extra line marks the header. A second run that rewrote the file would drop it, so finding
  // it afterwards proves that the header was left alone.
  std::ofstream(header, std::ios::app) << "// kept\n";
  ASSERT_EQ(stamp(sources.path(), header), 0);
  EXPECT_EQ(fileText(header), first + "// kept\n");
}

}  // namespace
