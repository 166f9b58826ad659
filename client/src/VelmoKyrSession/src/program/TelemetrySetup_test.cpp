/*
 * Tests the attribute list and the version reader behind it, without starting a telemetry
 * provider. Each test works with a build-parameters path in a temporary directory, so a file on
 * the machine itself cannot influence the outcome. The cases separate files that merely yield no
 * version, where the attribute is left out, from damaged ones, where the exception reaches the
 * caller.
 */
#include "program/TelemetrySetup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "testing/TempDir.h"

namespace {

using Attributes = TelemetryAttributes;

// Sets just the fields that the attributes are made from; WebUI tests change the mode and its word
// afterwards.
StartupOptions serverOptions() {
  StartupOptions o;
  o.projectName = L"My App";
  o.projectVersion = L"2.1";
  o.sessionId = L"s-42";
  o.dnsName = L"kyr.example";
  o.startupModeText = L"server";
  o.startupMode = StartupMode::Server;
  return o;
}

TEST(TelemetrySetup, AttributesInOrder) {
  kyrtest::TempDir dir;
  // The file does not exist, so no "velmo.version" may follow the nine expected entries. Comparing
  // vectors checks the order too.
  const Attributes attributes = sessionTelemetryAttributes(serverOptions(), dir.file("absent.json"));
  const Attributes expected = {
      {"service.version", "26.1.1.0"},     {"service.namespace", "kyr"},         {"service.name", "session"},
      {"velmo.app.name", "My App"},        {"velmo.app.version", "2.1"},         {"velmo.session.id", "s-42"},
      {"velmo.session.dns", "kyr.example"}, {"velmo.session.type", "server"},    {"kyr.session.id", "s-42"}};
  EXPECT_EQ(attributes, expected);
}

TEST(TelemetrySetup, WebUISessionGetsAnIdOfItsOwn) {
  kyrtest::TempDir dir;
  StartupOptions o = serverOptions();
  o.startupModeText = L"WebUI";
  o.startupMode = StartupMode::WebUI;
  ::unsetenv("VELMO_SESSION_ID");
  const Attributes attributes = sessionTelemetryAttributes(o, dir.file("absent.json"));
  const std::string id = attributes.at(5).second;
  EXPECT_EQ(attributes.at(5).first, "velmo.session.id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << id;
  // Index 8 is the entry added after the eight fixed ones, and it still carries the command line's
  // id.
  EXPECT_EQ(attributes.at(8), (std::pair<std::string, std::string>{"kyr.session.id", "s-42"}));
  // Must be an ASSERT: the next line builds a string from the pointer, which may not be null.
  ASSERT_NE(::getenv("VELMO_SESSION_ID"), nullptr);
  EXPECT_EQ(std::string(::getenv("VELMO_SESSION_ID")), id);
  EXPECT_EQ(attributes.at(7).second, "WebUI");
}

TEST(TelemetrySetup, BuildParametersVersion) {
  struct Case {
    const char* content;  // null: no file
    const char* attribute;  // null: no "velmo.version"
  };
  // Text after the JSON value does no harm because the stream operator stops at the end of the
  // value. Three or five pieces, a missing member, an array and an absent file all yield no
  // version.
  for (const Case& c : std::vector<Case>{{R"({"velmoversion": "24.4.1.17"})", "24.4.1.17"},
                                          {R"({"velmoversion": "24.4.1.17"} trailing text)", "24.4.1.17"},
                                          {R"({"velmoversion": "4.99.3"})", nullptr},
                                          {R"({"velmoversion": "1.2.3.4.5"})", nullptr},
                                          {R"({"other": 1})", nullptr},
                                          {R"(["24.4.1.17"])", nullptr},
                                          {nullptr, nullptr}}) {
    SCOPED_TRACE(c.content == nullptr ? "no file" : c.content);
    kyrtest::TempDir dir;
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before it is read.
    if (c.content != nullptr) std::ofstream(dir.file("build-parameters.json")) << c.content;
    const Attributes attributes = sessionTelemetryAttributes(serverOptions(), dir.file("build-parameters.json"));
    if (c.attribute == nullptr) {
      // With no version added, the session id entry remains the last one.
      EXPECT_EQ(attributes.back().first, "kyr.session.id");
    } else {
      EXPECT_EQ(attributes.back(), (std::pair<std::string, std::string>{"velmo.version", c.attribute}));
    }
  }
}

TEST(TelemetrySetup, DamagedBuildParametersFailTheSetUp) {
  kyrtest::TempDir dir;
  const std::string file = dir.file("build-parameters.json");
  // Opening the stream again truncates the file, so each step replaces the damage of the step
  // before.
  std::ofstream(file) << "{ not json";
  EXPECT_THROW(readBuildParametersVersion(file), nlohmann::json::parse_error);
  std::ofstream(file) << R"({"velmoversion": 24})";
  // Caught by hand because the text of the error is checked as well as its type.
  try {
    readBuildParametersVersion(file);
    FAIL() << "no throw";
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be string"), std::string::npos) << e.what();
  }
  // Has the required four pieces, so it gets past the count and fails on converting "x".
  std::ofstream(file) << R"({"velmoversion": "24.x.1.2"})";
  EXPECT_THROW(readBuildParametersVersion(file), std::invalid_argument);
  // 99999999999 is a number but exceeds the range of a 32-bit int.
  std::ofstream(file) << R"({"velmoversion": "24.99999999999.1.2"})";
  EXPECT_THROW(readBuildParametersVersion(file), std::out_of_range);
}

// A file whose status cannot be had (here: a link to itself) is no absent file.
TEST(TelemetrySetup, FileWithoutStatusFailsTheSetUp) {
  kyrtest::TempDir dir;
  // Following the link never ends at a file, so the status query fails with an error instead of
  // answering "not found".
  std::filesystem::create_symlink(dir.file("build-parameters.json"), dir.file("build-parameters.json"));
  EXPECT_THROW(readBuildParametersVersion(dir.file("build-parameters.json")), std::filesystem::filesystem_error);
}

}  // namespace
