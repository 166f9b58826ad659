/*
 * Checks how the settings path is derived, how both JSON files fill their records, how environment
 * references are expanded, and how locale text and silent logging behave. The file tests write
 * JSON into a temporary folder and read it back through the real readers. Many cases pin down what
 * happens to values of the wrong kind: as single members they are ignored, while inside a list
 * they are converted or raise.
 */
#include "settings.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "logging.h"
#include "testing/LogCapture.h"

namespace javahost {
namespace {

// In "/opt/app.v2/javahost" the last dot is at 8 and the last slash at 11, so the dot lies in a
// folder's name and ".cfg" is appended.
TEST(SettingsFilePath, ReplacesTheExtensionOfTheFileNameOnly) {
  struct Case {
    const char* program;
    const char* settings;
  } cases[] = {
      {"/svc/host.exe", "/svc/host.cfg"},
      {"/svc/host.test.exe", "/svc/host.test.cfg"},
      // A dot in a folder's name is no extension: the settings stay beside the program.
      {"/opt/app.v2/javahost", "/opt/app.v2/javahost.cfg"},
      {"/opt/.hidden", "/opt/.hidden.cfg"},
      {"javahost", "javahost.cfg"},
      {"", "./.cfg"},
  };
  for (const auto& c : cases) EXPECT_EQ(settingsFilePath(c.program), c.settings) << c.program;
}

class SettingsFile : public ::testing::Test {
protected:
  // Each call overwrites the same file, so a path returned earlier then leads to the new text. The
  // stream is a temporary that closes at the end of its statement, so the text is written out
  // before the path is returned.
  std::string write(const std::string& text) {
    const std::string path = dir.file("settings.cfg");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  kyrtest::TempDir dir;
};

TEST_F(SettingsFile, MissingOrEmptyGivesTheDefaultsAndWhiteSpaceIsAParseError) {
  for (const std::string& path : {dir.file("missing.cfg"), write("")}) {
    ServiceSettings s;
    readSettings(path, s);
    EXPECT_EQ(s.serviceName, "");
    EXPECT_EQ(s.config.startMethod.methodName, "main");
    EXPECT_TRUE(s.config.overWriteFiles);
    EXPECT_TRUE(s.config.overrideConsoleHandler);
  }
  ServiceSettings s;
  try {
    // The file is not empty, so it reaches the parser, which finds no value in it.
    readSettings(write(" \n\t"), s);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "json parse error");
  }
}

// The text "false" is no boolean, so overWriteFiles stays true, and the number 5 does not become a
// name. List elements are treated differently: null turns into an empty text and true into "true".
TEST_F(SettingsFile, TakesOnlyValuesOfTheirOwnKind) {
  ServiceSettings s;
  readSettings(write(R"({
    // comments are allowed
    "serviceName": 5,
    "serviceWrapperLogConfig": "/etc/log.xml",
    "tunnelConfigFile": null,
    "unknown": [1, 2],
    "config": {
      "jvmDllPath": "/jvm/libjvm.so",
      "jvmOptions": ["-Xmx512m", null, true],
      "overWriteFiles": "false",
      "overrideConsoleHandler": false,
      "startMethod": {"className": "org.example.Main", "params": ["a", "b"]},
      "stopMethod": "org.example.Main"
    }
  })"), s);
  EXPECT_EQ(s.serviceName, "");
  EXPECT_EQ(s.serviceWrapperLogConfig, "/etc/log.xml");
  EXPECT_EQ(s.tunnelConfigFile, "");
  EXPECT_EQ(s.config.jvmDllPath, "/jvm/libjvm.so");
  EXPECT_EQ(s.config.jvmOptions, (std::vector<std::string>{"-Xmx512m", "", "true"}));
  EXPECT_TRUE(s.config.overWriteFiles);
  EXPECT_FALSE(s.config.overrideConsoleHandler);
  EXPECT_EQ(s.config.startMethod.className, "org.example.Main");
  EXPECT_EQ(s.config.startMethod.methodName, "main");
  EXPECT_EQ(s.config.startMethod.params, (std::vector<std::string>{"a", "b"}));
  // A stop method given as plain text is ignored, which leaves the class name empty and so selects
  // the stop through System.exit(0).
  EXPECT_EQ(s.config.stopMethod.className, "");
}

// A number in a list is not converted to text; the error ends the whole read.
TEST_F(SettingsFile, ListElementThatIsNoTextRaises) {
  ServiceSettings s;
  EXPECT_THROW(readSettings(write(R"({"config": {"jvmOptions": ["-Xrs", 42]}})"), s), std::runtime_error);
}

TEST_F(SettingsFile, TunnelFileBufferSizeAndEntries) {
  // The two values expected to give 1048576 are ignored, a fraction and a quoted number, so the
  // default remains. The value true is taken as the number 1.
  struct Case {
    const char* value;
    int32_t expected;
  } cases[] = {{"65536", 65536}, {"65536.5", 1048576}, {"true", 1}, {"\"4096\"", 1048576}};
  for (const auto& c : cases) {
    TunnelSettings t;
    readTunnelSettings(write(std::string(R"({"socketBufferSize": )") + c.value + "}"), t);
    EXPECT_EQ(t.socketBufferSize, c.expected) << c.value;
    EXPECT_TRUE(t.tunnels.empty());
  }
  TunnelSettings t;
  // 4294967296 is 2 to the power of 32, one more than 32 bits can hold; it must raise and not be
  // cut down to 0.
  EXPECT_THROW(readTunnelSettings(write(R"({"socketBufferSize": 4294967296})"), t), std::runtime_error);

  // The record from the failed read is used again; that read raised before it stored anything. The
  // null entry keeps its place as a second tunnel with empty texts.
  readTunnelSettings(write(R"({"tunnels": [
      {"bindURI": "tcp://127.0.0.1:8080", "connectURI": "tcp://10.0.0.1:80", "connectOptions": 7},
      null]})"), t);
  ASSERT_EQ(t.tunnels.size(), 2u);
  EXPECT_EQ(t.tunnels[0].bindURI, "tcp://127.0.0.1:8080");
  EXPECT_EQ(t.tunnels[0].connectURI, "tcp://10.0.0.1:80");
  EXPECT_EQ(t.tunnels[0].connectOptions, "");
  EXPECT_EQ(t.tunnels[1].bindURI, "");

  TunnelSettings none;
  readTunnelSettings("", none);
  EXPECT_TRUE(none.tunnels.empty());
}

TEST(EnvironmentReferences, ExpandsEachReferenceOnceFromLeftToRight) {
  Common::EnvMap env(false);
  env.set("HOME", "C:\\h");
  env.set("SELF", "${HOME}");
  // Shows that "${}" is a real reference, to the variable whose name is empty.
  env.set("", "empty-name");
  // In the first case HOME gives "C:\h", "\a" is copied, the unset FOO gives nothing, and "b${"
  // stays because its brace is never closed.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"${HOME}\\a${FOO}b${", "C:\\h\\ab${"},
      {"${SELF}", "${HOME}"},  // a value is not scanned again
      {"x${}y", "xempty-namey"},
      {"no references", "no references"},
      {"${HOME}${HOME}", "C:\\hC:\\h"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    expandEnvironmentReferences(text, env);
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

// Each text field holds the same reference, so one that the expansion leaves out still reads
// "${V}" and fails. A new text field belongs in both lists of this test.
TEST(EnvironmentReferences, SettingsExpandEveryText) {
  Common::EnvMap env(false);
  env.set("V", "v");
  ServiceSettings s;
  s.serviceName = "${V}";
  s.config.jvmDllPath = s.config.jvmJarPath = s.config.stdOutFile = s.config.stdErrFile = "${V}";
  s.config.jvmOptions = {"${V}"};
  s.config.startMethod = {"${V}", "${V}", {"${V}"}};
  s.config.stopMethod = {"${V}", "${V}", {"${V}"}};
  s.serviceWrapperLogConfig = s.tunnelConfigFile = "${V}";
  expandEnvironmentReferences(s, env);
  for (const std::string* t : {&s.serviceName, &s.config.jvmDllPath, &s.config.jvmJarPath, &s.config.stdOutFile,
                               &s.config.stdErrFile, &s.config.jvmOptions[0], &s.config.startMethod.className,
                               &s.config.startMethod.methodName, &s.config.startMethod.params[0],
                               &s.config.stopMethod.className, &s.config.stopMethod.methodName,
                               &s.config.stopMethod.params[0], &s.serviceWrapperLogConfig, &s.tunnelConfigFile}) {
    EXPECT_EQ(*t, "v");
  }
}

TEST(WideString, ConvertsTextOfTheLocaleAndRefusesOtherBytes) {
  EXPECT_EQ(toWideString(""), L"");
  // The bytes c3 a4 are the UTF-8 form of U+00E4, so this test needs a UTF-8 locale. The byte ff
  // below occurs in no UTF-8 text.
  EXPECT_EQ(toWideString("dienst-\xc3\xa4"), L"dienst-\u00e4");
  try {
    toWideString("bad-\xff");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mbstowcs: conversion failed");
  }
}

// The single appender left is the one that drops everything. The named logger has no level of its
// own here and takes "off" from the root, so even errors are disabled. The setting holds for the
// whole process, not just this test.
TEST(Logging, WithoutAConfigurationNothingIsLogged) {
  configureLogging("");
  auto root = log4cxx::Logger::getRootLogger();
  EXPECT_EQ(root->getLevel(), log4cxx::Level::getOff());
  EXPECT_EQ(root->getAllAppenders().size(), 1u);
  EXPECT_FALSE(log4cxx::Logger::getLogger("com.velmo.javahost.JavaService")->isErrorEnabled());
}

}  // namespace
}  // namespace javahost
