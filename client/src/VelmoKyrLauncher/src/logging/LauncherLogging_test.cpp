/*
 * Checks the launcher's log set-up: how the log file path is derived from the program path, and
 * what really lands on disk once log4cxx is configured. The three tests that write logs share one
 * course: configure into a fresh temporary directory, log, shut log4cxx down, then examine the
 * files. They change log4cxx's process-wide state, so each must configure logging itself before it
 * writes.
 */
#include "logging/LauncherLogging.h"

#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "testing/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// expectation in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LauncherLoggingTest, TheDefaultLogFileReplacesTheExtensionOfTheFileNameOnly) {
  // Only the last extension goes: "launcher.tar.bin" keeps ".tar" and becomes
  // "launcher.tar.log.txt". The dots in "app.v2" and ".local" belong to folders and must survive.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/app.v2/VelmoKyrLauncher", "/opt/app.v2/VelmoKyrLauncher.log.txt"},
      {"/opt/kyr/VelmoKyrLauncher.exe", "/opt/kyr/VelmoKyrLauncher.log.txt"},
      {"/opt/kyr/launcher.tar.bin", "/opt/kyr/launcher.tar.log.txt"},
      {"/home/u/.local/bin/VelmoKyrLauncher", "/home/u/.local/bin/VelmoKyrLauncher.log.txt"},
      {"", "./.log.txt"},
  };
  for (const auto& [program, log] : cases) EXPECT_EQ(KYRLauncher::defaultLogFilePath(program), log) << program;
}

TEST(LauncherLoggingTest, TheProgramPathIsThisProgramsFile) {
  const std::string path = KYRLauncher::programFilePath();
  ASSERT_FALSE(path.empty());
  // This is the test executable's own name, so renaming the build target means changing it here
  // too.
  EXPECT_EQ(fs::path(path).filename(), "kyrlauncher_logging_tests");
}

TEST(LauncherLoggingTest, TheRollingFileTakesEveryInfoLineInTheFixedPattern) {
  kyrtest::TempDir dir("kyrlauncher-log");
  const std::string path = dir.file("VelmoKyrLauncher.log.txt");
  KYRLauncher::configureRollingLogFile(path);
  LOG4CXX_INFO(log4cxx::Logger::getLogger("KYR.Loader"), "one line");
  LOG4CXX_DEBUG(log4cxx::Logger::getLogger("KYR.Loader"), "not written");
  LOG4CXX_ERROR(log4cxx::Logger::getLogger("VelmoKyrLauncherApp"), "an error");
  // Shutting down closes the appenders, so the file is complete before it is read.
  log4cxx::LogManager::shutdown();
  const std::string text = readFile(path);
  // regex_match must cover the whole line, so extra text before or after the fixed fields fails
  // too. The message part accepts just lower-case letters and spaces, which the messages above
  // keep to.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \S+ \[(INFO|ERROR)\] \{[A-Za-z.]+\} [a-z ]+)");
  std::istringstream lines(text);
  std::string one;
  int count = 0;
  while (std::getline(lines, one)) {
    EXPECT_TRUE(std::regex_match(one, line)) << one;
    ++count;
  }
  // Two of the three records count: the root level INFO drops the DEBUG one.
  EXPECT_EQ(count, 2) << text;
  EXPECT_NE(text.find(" [INFO] {KYR.Loader} one line\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [ERROR] {VelmoKyrLauncherApp} an error\n"), std::string::npos) << text;
}

TEST(LauncherLoggingTest, TheLogFileRollsOverPastOneMebibyteAndKeepsThreeBackups) {
  kyrtest::TempDir dir("kyrlauncher-log");
  const std::string path = dir.file("VelmoKyrLauncher.log.txt");
  // An earlier run's lines are appended to, not replaced.
  std::ofstream(path) << "earlier run\n";
  KYRLauncher::configureRollingLogFile(path);
  const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("KYR.Loader");
  const std::string filler(1000, 'x');
  // About 5.2 MB: five roll-overs, of which three backups stay.
  for (int k = 0; k < 5000; ++k) LOG4CXX_INFO(logger, filler);
  log4cxx::LogManager::shutdown();
  // 5000 messages of 1000 characters exceed 5,000,000 bytes, while four files of 1,048,576 bytes
  // hold 4,194,304. The oldest lines must therefore have been dropped.
  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    ASSERT_TRUE(fs::exists(path + suffix)) << suffix;
    EXPECT_LE(fs::file_size(path + suffix), KYRLauncher::kLogFileMaxBytes + 2048) << suffix;
  }
  // The oldest backup must be nearly full, which shows that files roll over because of their size
  // and not early.
  EXPECT_GT(fs::file_size(path + ".3"), KYRLauncher::kLogFileMaxBytes - 2048);
  EXPECT_FALSE(fs::exists(path + ".4"));
}

TEST(LauncherLoggingTest, AConfigurationFileReplacesTheRollingFile) {
  kyrtest::TempDir dir("kyrlauncher-log");
  const std::string target = dir.file("configured.log");
  const std::string config = dir.file("log.xml");
  // The temporary stream closes at the end of this statement, so the XML is fully on disk before
  // it is loaded.
  std::ofstream(config) << R"(<?xml version="1.0" encoding="UTF-8"?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="F" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" << target << R"("/>
    <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%c %m%n"/></layout>
  </appender>
  <root><level value="debug"/><appender-ref ref="F"/></root>
</log4j:configuration>
)";
  KYRLauncher::configureLoggingFromFile(config);
  // A DEBUG record passes only if the root level comes from the XML.
  LOG4CXX_DEBUG(log4cxx::Logger::getLogger("KYR.Loader"), "configured");
  log4cxx::LogManager::shutdown();
  EXPECT_EQ(readFile(target), "KYR.Loader configured\n");
}

}  // namespace
