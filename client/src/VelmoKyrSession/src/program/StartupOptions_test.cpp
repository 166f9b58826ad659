/*
 * Tests the start-up options from command-line words to validation. optionsOf runs the real parser
 * and readStartupOptions, so those cases cover parsing, decoding and field assignment together.
 * The validation test instead starts from an empty StartupOptions and repairs one field at a time.
 * Reading secrets from files or the environment is not exercised here.
 */
#include "program/StartupOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the words by value because the program path has to be put in front, giving the parser an
// argument array shaped like the one main receives.
StartupOptions optionsOf(std::vector<const wchar_t*> args) {
  args.insert(args.begin(), L"/opt/kyr/VelmoKyrSession");
  CommandLineArguments map;
  map.parse(static_cast<int>(args.size()), args.data());
  return readStartupOptions(map);
}

TEST(StartupOptions, ModeWordsAreExact) {
  struct Case {
    std::wstring word;
    StartupMode mode;
    const char* logName;
  };
  // The last three rows guard the exact match: "webui" is the log name of a valid mode yet no
  // valid word, "Server" differs in one capital, and the empty word is what an absent option
  // yields.
  for (const Case& c : std::vector<Case>{{L"server", StartupMode::Server, "solver"},
                                          {L"verify", StartupMode::Verify, "verify"},
                                          {L"WebUI", StartupMode::WebUI, "webui"},
                                          {L"rest", StartupMode::Rest, "rest"},
                                          {L"webui", StartupMode::Invalid, "unknown"},
                                          {L"Server", StartupMode::Invalid, "unknown"},
                                          {L"", StartupMode::Invalid, "unknown"}}) {
    EXPECT_EQ(startupModeFromWord(c.word), c.mode);
    EXPECT_STREQ(startupModeLogName(c.mode), c.logName);
  }
  // The number is pinned because it leaves the process as the session type.
  EXPECT_EQ(static_cast<int>(StartupMode::Invalid), 4);
}

TEST(StartupOptions, EveryOptionFillsItsField) {
  // The values differ from one another, so a value stored in the wrong field fails a check.
  // "--endpoint" appears twice to test duplicates.
  const StartupOptions o = optionsOf(
      {L"--endpoint", L"wss://kyr/ws", L"--projectId", L"17", L"--projectName", L"My+App%20v2", L"--projectVersion",
       L"1%2E0", L"--ticket", L"VElDSw==", L"--sessionId", L"s-1", L"--listenUri", L"http://0.0.0.0:8080",
       L"--overrideProjectDllPath", L"/opt/lib", L"--ioSessionId", L"io1", L"--widgetServerFolder", L"/opt/node",
       L"--dnsName", L"kyr.example", L"--logonToken", L"tok", L"--sessionCallback", L"cb", L"--idleSessionTimeout",
       L"300", L"--startupMode", L"WebUI", L"--endpoint", L"ignored"});
  EXPECT_EQ(o.endpoint, L"wss://kyr/ws");  // the first occurrence wins
  EXPECT_EQ(o.projectId, L"17");
  // Both the "+" and the "%20" have become spaces.
  EXPECT_EQ(o.projectName, L"My App v2");
  EXPECT_EQ(o.projectVersion, L"1.0");
  EXPECT_EQ(o.ticket, L"VElDSw==");
  EXPECT_EQ(o.sessionId, L"s-1");
  EXPECT_EQ(o.listenUri, L"http://0.0.0.0:8080");
  EXPECT_EQ(o.overrideProjectDllPath, L"/opt/lib");
  EXPECT_EQ(o.ioSessionId, L"io1");
  EXPECT_EQ(o.widgetServerFolder, L"/opt/node");
  EXPECT_EQ(o.dnsName, L"kyr.example");
  EXPECT_EQ(o.logonToken, L"tok");
  EXPECT_EQ(o.sessionCallback, L"cb");
  EXPECT_EQ(o.idleSessionTimeout, L"300");
  EXPECT_EQ(o.startupModeText, L"WebUI");
  EXPECT_EQ(o.startupMode, StartupMode::WebUI);
}

TEST(StartupOptions, ValidationTextsInOrder) {
  StartupOptions o;
  // Captures the options by reference, so each call judges their present state; an empty text
  // means that validation passed.
  auto failure = [&]() -> std::string {
    try {
      validateStartupOptions(o);
      return "";
    } catch (const StartupOptionsError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(failure(), "invalid startup mode");
  // Each repair lets validation get as far as the next check, which proves the order as well as
  // the texts.
  o.startupMode = StartupMode::Rest;
  EXPECT_EQ(failure(), "endpoint was not specified");
  o.endpoint = L"ws://h";
  EXPECT_EQ(failure(), "projectName was not specified");
  o.projectName = L"p";
  EXPECT_EQ(failure(), "projectVersion was not specified");
  o.projectVersion = L"1";
  EXPECT_EQ(failure(), "neither ticket nor logonToken was specified");
  o.logonToken = L"tok";  // a log-on token alone will do
  EXPECT_EQ(failure(), "sessionId was not specified");
  o.sessionId = L"s";
  EXPECT_EQ(failure(), "");
  // Swaps the secrets to show that a ticket alone passes too.
  o.logonToken.clear();
  o.ticket = L"t";
  EXPECT_EQ(failure(), "");
}

}  // namespace
