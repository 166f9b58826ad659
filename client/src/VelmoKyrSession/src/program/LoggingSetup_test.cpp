/*
 * Checks the text helpers directly and the log set-up through its real output. The tests share one
 * process and one root logger, so each one undoes what it changed: the environment variable, the
 * diagnostic context, standard output or the added appender. One test edits the configuration file
 * while logging runs, to see that the watch picks it up.
 */
#include "program/LoggingSetup.h"

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <log4cxx/mdc.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "program/Loggers.h"
#include "testing/Eventually.h"
#include "program/TestFiles.h"
#include "testing/TempDir.h"

namespace {

// A configuration of the session logger alone (the root logger keeps what the test program gave it),
// writing to `file` with the diagnostic context in front of every line.
std::string configuration(const std::string& file) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="file" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" +
         file + R"("/>
    <param name="Append" value="true"/>
    <layout class="org.apache.log4j.PatternLayout">
      <param name="ConversionPattern" value="%X{sessionId}|%X{projectName}|%X{projectVersion}|%X{startupMode}|%X{timeStamp}|%m%n"/>
    </layout>
  </appender>
  <logger name="KYR.VelmoKyrSession">
    <level value="INFO"/>
    <appender-ref ref="file"/>
  </logger>
</log4j:configuration>
)";
}

void writeConfiguration(const std::string& dataFolder, const std::string& file) {
  std::filesystem::create_directories(dataFolder + "/Config");
  const std::string path = dataFolder + "/Config/VelmoKyrSessionLog.xml";
  // The temporary stream is closed at the end of this statement, before the rename. Renaming
  // within the folder replaces the old file in one step, so the watch never reads a half-written
  // configuration.
  std::ofstream(path + ".tmp") << configuration(file);
  std::filesystem::rename(path + ".tmp", path);
}

TEST(LoggingSetup, TimeStampIsZeroPadded) {
  std::tm december5{};
  december5.tm_year = 2026 - 1900;
  december5.tm_mon = 11;
  december5.tm_mday = 5;
  december5.tm_hour = 9;
  december5.tm_min = 3;
  december5.tm_sec = 5;
  // The two dates are chosen to collide without padding: December 5 and January 25 would both
  // begin "2026125".
  std::tm january25 = december5;
  january25.tm_mon = 0;
  january25.tm_mday = 25;
  EXPECT_EQ(formatTimeStamp(december5), "20261205_090305");
  EXPECT_EQ(formatTimeStamp(january25), "20260125_090305");
}

TEST(LoggingSetup, ContextValuesHoldNoPathCharacters) {
  EXPECT_EQ(mdcValue(L"a\\b/c:d?e\"f<g>h|i"), "a_b_c_d_e_f_g_h_i");
  // A character outside ASCII is kept and comes out as its two UTF-8 bytes.
  EXPECT_EQ(mdcValue(L"s-1 \x00e9"), "s-1 \xc3\xa9");
}

TEST(LoggingSetup, ConfiguresFromTheDataFolderAndWatchesIt) {
  kyrtest::TempDir data;
  writeConfiguration(data.path(), data.file("first.log"));
  ::setenv(kDataFolderVariable, data.path().c_str(), 1);
  StartupOptions options;
  options.sessionId = L"tenant:1/s";
  options.projectName = L"My App";
  options.projectVersion = L"1.0";
  options.startupMode = StartupMode::Server;
  setupLogging(options, 100);
  ::unsetenv(kDataFolderVariable);

  LOG4CXX_INFO(sessionLogger(), "first line");
  const std::string first = fileText(data.file("first.log"));
  // The colon and slash of the session id have become underscores, and server mode appears under
  // its log name "solver".
  EXPECT_EQ(first.rfind("tenant_1_s|My App|1.0|solver|", 0), 0u) << first;
  EXPECT_NE(first.find("|first line\n"), std::string::npos) << first;
  // The time stamp: eight digits, "_", six digits.
  const std::string stamp = first.substr(first.find("solver|") + 7, 15);
  EXPECT_EQ(stamp.size(), 15u);
  EXPECT_EQ(stamp[8], '_');

  // An edited configuration is picked up while the program runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a modification time the watch can tell apart
  writeConfiguration(data.path(), data.file("second.log"));
  EXPECT_TRUE(kyrtest::eventually(
      [&] {
        // A new probe is logged on each try, because only lines written after the reload reach the
        // second file.
        LOG4CXX_INFO(sessionLogger(), "probe");
        return std::filesystem::exists(data.file("second.log")) &&
               fileText(data.file("second.log")).find("|probe\n") != std::string::npos;
      },
      10000));
  // Later tests in this process would otherwise log with this session's context.
  log4cxx::MDC::clear();
}

TEST(LoggingSetup, VerifyModeWritesWarningsBareToStandardOutput) {
  kyrtest::TempDir dir;
  StartupOptions options;
  options.startupMode = StartupMode::Verify;
  // Empties the buffer while descriptor 1 still leads to the real output, so that earlier text
  // does not end up in the capture.
  std::fflush(stdout);
  const int saved = ::dup(1);
  FILE* capture = std::fopen(dir.file("out").c_str(), "w");
  ::dup2(::fileno(capture), 1);
  setupLogging(options);
  LOG4CXX_INFO(sessionLogger(), "an info line");
  LOG4CXX_WARN(sessionLogger(), "a warning");
  // Another logger is used on purpose: the appender sits on the root logger and so receives its
  // lines too.
  LOG4CXX_ERROR(log4cxx::Logger::getLogger("KYR.Other"), "an error");
  // Must come before descriptor 1 is restored, or text still buffered would go to the real output
  // and be missing from the file.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(capture);
  // The root logger outlives the test, so the appender is taken off again by its name.
  log4cxx::Logger::getRootLogger()->removeAppender(kVerifyConsoleAppender);
  EXPECT_EQ(fileText(dir.file("out")), "a warning\nan error\n");
}

TEST(LoggingSetup, OtherModesAddNoAppender) {
  StartupOptions options;
  options.startupMode = StartupMode::Server;
  // Compares with the count before the call, since the test program may have given the root logger
  // appenders of its own.
  const size_t before = log4cxx::Logger::getRootLogger()->getAllAppenders().size();
  setupLogging(options);
  EXPECT_EQ(log4cxx::Logger::getRootLogger()->getAllAppenders().size(), before);
}

}  // namespace
