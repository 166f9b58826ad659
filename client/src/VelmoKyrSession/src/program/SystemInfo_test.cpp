/*
 * Tests the parsers on fixed texts and the finished log lines on the real machine. As the
 * machine's values are unknown, the second test checks the form and order of the lines rather than
 * their numbers.
 */
#include "program/SystemInfo.h"

#include <gtest/gtest.h>

#include <regex>

#include "testing/LogCapture.h"

namespace {

TEST(SystemInfo, MeminfoFields) {
  uint64_t available = 0, total = 0;
  EXPECT_TRUE(parseMeminfo("MemTotal:       16303964 kB\nMemFree:  1 kB\nMemAvailable:   8151982 kB\n", available, total));
  EXPECT_EQ(total, 16303964ull * 1024);
  EXPECT_EQ(available, 8151982ull * 1024);
  // 16303964 kB / 1024 is about 15921.8, and the shift drops the fraction.
  EXPECT_EQ(wholeMegabytes(total), 15921u);
  EXPECT_FALSE(parseMeminfo("MemTotal: 1 kB\n", available, total));
  // VmPeak comes first with another number, so taking the wrong line would show.
  EXPECT_EQ(parseVmSize("Name:\tx\nVmPeak:\t  5 kB\nVmSize:\t    2048 kB\n"), 2048u * 1024);
  EXPECT_EQ(parseVmSize("Name:\tx\n"), 0u);
}

TEST(SystemInfo, LinesInOrderAtInfo) {
  kyrtest::LogCapture log;
  logSysInfo();
  const auto lines = log.events("KYR.VelmoKyrSession", "INFO");
  // Three fixed lines and at least one file system.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0].message, std::regex("CPU: [1-9][0-9]* x [^,]*, .*"))) << lines[0].message;
  EXPECT_TRUE(std::regex_match(lines[1].message,
                               std::regex("memory: physical [1-9][0-9]* MB / [1-9][0-9]* MB, "
                                          "virtual [1-9][0-9]* MB / [1-9][0-9]* MB")))
      << lines[1].message;
  EXPECT_TRUE(std::regex_match(lines[2].message, std::regex("OS: Linux [0-9].*"))) << lines[2].message;
  bool root = false;
  for (size_t i = 3; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i].message, std::regex("Diskspace '/.*': [0-9]+ MB / [0-9]+ MB / [0-9]+ MB")))
        << lines[i].message;
    // The closing quote in the prefix keeps a mount such as '/proc' from passing as the root.
    root = root || lines[i].message.rfind("Diskspace '/': ", 0) == 0;
  }
  EXPECT_TRUE(root);
  EXPECT_LE(lines.size(), 3 + kMaxDiskspaceLines);
}

}  // namespace
