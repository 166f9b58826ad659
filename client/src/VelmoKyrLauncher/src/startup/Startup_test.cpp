/*
 * Covers the path from command-line words to the start decision: option decoding, filling the
 * settings, taking over a ticket, the start-at-once rule and the log lines. MapOptions feeds most
 * tests straight from a map, while ArgvOptions is tested on a real argument list. Tests of the
 * rule call the start-up functions in the order they depend on: options, ticket, rule. Tickets are
 * built by the support code and passed in as encoded text, so decoding is part of what is tested.
 */
#include "startup/Startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KYRCommon/TextConversion.h"
#include "startup/ArgvOptions.h"
#include "testing/LogCapture.h"
#include "testing/TempDir.h"
#include "TicketTestSupport.h"

namespace {

using KYRLauncher::LaunchSettings;
using KYRLauncher::LogonMode;
using KYRLauncher::StartupValues;

// Options as the argument map gives them: a word present with its first value.
class MapOptions : public KYRLauncher::OptionSource {
public:
  MapOptions(std::map<std::wstring, std::wstring> values) : values_(std::move(values)) {}
  bool has(const std::wstring& word) const override { return values_.count(word) != 0; }
  // An absent word reads as an empty string, the same as a word given without a value; has() tells
  // the two apart.
  std::wstring value(const std::wstring& word) const override {
    const auto found = values_.find(word);
    return found == values_.end() ? std::wstring() : found->second;
  }

private:
  std::map<std::wstring, std::wstring> values_;
};

TEST(StartupTest, OptionValuesAreDecodedOnlyWhenTheyHoldAPercentSign) {
  // A plus becomes a blank only if the text also holds a percent sign, so "a+b" stays while
  // "a+b%2Bc" gives "a b+c". An escape cut off by the end of the text, as in "100%" or "x%4",
  // stays as written. One with wrong digits or a zero byte ends the text, so "ab%zzcd" gives "ab".
  // Bytes that are not UTF-8 give an empty value.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"a+b%2Bc", L"a b+c"},
      {L"a+b", L"a+b"},
      {L"no+percent+here", L"no+percent+here"},
      {L"%41%62%7a", L"Abz"},
      {L"caf%C3%A9+au+lait", L"caf\u00e9 au lait"},
      {L"\u00e4+%25", L"\u00e4 %"},
      {L"100%", L"100%"},
      {L"x%4", L"x%4"},
      {L"ab%zzcd", L"ab"},
      {L"ab%00cd", L"ab"},
      {L"%FF%FE", L""},
      {L"", L""},
  };
  for (const auto& [given, read] : cases) {
    const MapOptions options({{L"--modelname", given}});
    EXPECT_EQ(KYRLauncher::optionValue(options, L"--modelname"), read) << KYRCommon::wideStringToUtf8ForLog(given);
  }
}

TEST(StartupTest, TheOptionTableFillsTheSettings) {
  // The password holds a percent sign and is decoded, plus included; the model name holds none and
  // keeps its plus. The last two words have no setting to go to and must do no harm.
  const MapOptions options({{L"--endpoint", L"wss://kyr.example:8443"},
                            {L"--ticket", L"dGlja2V0"},
                            {L"--logcfg", L"/etc/kyr/log%20config.xml"},
                            {L"--environment", L"prod"},
                            {L"--username", L"alice"},
                            {L"--password", L"p%40ss+word"},
                            {L"--modelname", L"Sales+Model"},
                            {L"--modelversion", L"1.2"},
                            {L"--weblinkversion", L"1.0.0.7"},
                            {L"--unknown", L"ignored"}});
  LaunchSettings settings;
  StartupValues values;
  KYRLauncher::readOptions(options, settings, values);
  EXPECT_EQ(settings.endpoint, L"wss://kyr.example:8443");
  EXPECT_EQ(values.ticketText, "dGlja2V0");
  EXPECT_EQ(values.logConfigPath, "/etc/kyr/log config.xml");
  EXPECT_EQ(settings.environment, L"prod");
  EXPECT_EQ(settings.username, L"alice");
  EXPECT_EQ(settings.password, L"p@ss word");
  EXPECT_EQ(settings.modelName, L"Sales+Model");
  EXPECT_EQ(settings.modelVersion, L"1.2");
  EXPECT_EQ(settings.logonMode, LogonMode::Password);
  EXPECT_FALSE(settings.allowPlainLogon);
  EXPECT_TRUE(values.refusals.empty());

  // With no options at all, the settings stay empty, the mode falls back to Password, and the rule
  // does not start the logon.
  LaunchSettings none;
  StartupValues noValues;
  KYRLauncher::readOptions(MapOptions({}), none, noValues);
  EXPECT_EQ(none.endpoint, L"");
  EXPECT_EQ(none.logonMode, LogonMode::Password);
  KYRLauncher::applyStartAtOnceRule(none);
  EXPECT_FALSE(none.startAtOnce);
}

TEST(StartupTest, TheArgumentVectorGivesEachOptionsFirstValue) {
  // The list packs several edge cases: a word that is no option, an option followed directly by
  // another, a value starting with a single dash, a repeated option, an explicitly empty value,
  // and an option at the very end with nothing after it.
  const KYRLauncher::ArgvOptions options({L"VelmoKyrLauncher", L"stray", L"--endpoint", L"ws://h:1", L"--logonAD",
                                          L"--modelname", L"-5", L"--endpoint", L"ws://other", L"--empty", L"",
                                          L"--modelversion"});
  // The first of the two endpoints counts.
  EXPECT_EQ(options.value(L"--endpoint"), L"ws://h:1");
  EXPECT_TRUE(options.has(L"--logonAD"));
  // The next word starts with two dashes, so it is an option of its own and not the value of this
  // one.
  EXPECT_EQ(options.value(L"--logonAD"), L"");
  // One leading dash does not make an option, so negative numbers can be values.
  EXPECT_EQ(options.value(L"--modelname"), L"-5");
  EXPECT_TRUE(options.has(L"--empty"));
  EXPECT_TRUE(options.has(L"--modelversion"));
  EXPECT_FALSE(options.has(L"stray"));
  // Names are looked up with their dashes.
  EXPECT_FALSE(options.has(L"endpoint"));
}

// One row of the start-at-once rule: the options, a ticket expiring `expiresAfter` seconds after start
// (none when absent), and what start-up decides.
struct StartRow {
  const char* name;
  bool logonAD;
  std::wstring environment, username, password;
  // Counted from the start time and possibly negative; std::nullopt passes no ticket at all, which
  // differs from an expired one.
  std::optional<int64_t> expiresAfter;
  bool ticketUseAD;
  bool startAtOnce, ticketKept;
  LogonMode mode;
};

// Each row runs the whole sequence and checks the flags and the mode. The rows at 960 and 959
// seconds sit on both sides of the 16-minute limit. A ticket too short to be kept still fills in
// environment and user name, so a password alone then completes the three credentials and starts
// the logon.
TEST(StartupTest, TheStartAtOnceRule) {
  constexpr int64_t kStart = 1800000000;
  const StartRow rows[] = {
      {"nothing", false, L"", L"", L"", std::nullopt, false, false, false, LogonMode::Password},
      {"logonAD alone", true, L"", L"", L"", std::nullopt, false, true, false, LogonMode::Domain},
      {"all three credentials", false, L"e", L"u", L"p", std::nullopt, false, true, false, LogonMode::Password},
      {"no environment", false, L"", L"u", L"p", std::nullopt, false, false, false, LogonMode::Password},
      {"no user", false, L"e", L"", L"p", std::nullopt, false, false, false, LogonMode::Password},
      {"no password", false, L"e", L"u", L"", std::nullopt, false, false, false, LogonMode::Password},
      {"ticket valid 960 s", false, L"", L"", L"", 960, false, true, true, LogonMode::Password},
      {"ticket valid 959 s", false, L"", L"", L"", 959, false, false, false, LogonMode::Password},
      {"ticket valid 959 s, password given", false, L"", L"", L"p", 959, false, true, false, LogonMode::Password},
      {"ticket valid 959 s with useAD", false, L"", L"", L"", 959, true, true, false, LogonMode::Domain},
      {"expired ticket", false, L"", L"", L"", -3600, false, false, false, LogonMode::Password},
      {"kept ticket without useAD overrides logonAD", true, L"", L"", L"", 7200, false, true, true,
       LogonMode::Password},
  };
  for (const StartRow& row : rows) {
    std::map<std::wstring, std::wstring> given{
        {L"--environment", row.environment}, {L"--username", row.username}, {L"--password", row.password}};
    if (row.logonAD) given[L"--logonAD"] = L"";
    // The record counts its expiry in milliseconds, hence the factor 1000; expiration() divides it
    // out again.
    if (row.expiresAfter)
      given[L"--ticket"] =
          KYRCommon::utf8StringToWide(launchertest::encodedTicket(
              launchertest::sampleTicket((kStart + *row.expiresAfter) * 1000, row.ticketUseAD)));
    LaunchSettings settings;
    StartupValues values;
    KYRLauncher::readOptions(MapOptions(given), settings, values);
    // Preset to the start time, so the check further down shows that a decoded ticket replaced
    // this text with its own expiry.
    values.ticketExpiryText = KYRLauncher::formatLocalTime(kStart);
    KYRLauncher::takeOverTicket(settings, values, kStart);
    KYRLauncher::applyStartAtOnceRule(settings);
    EXPECT_EQ(settings.startAtOnce, row.startAtOnce) << row.name;
    EXPECT_EQ(settings.ticketKept, row.ticketKept) << row.name;
    EXPECT_EQ(settings.logonMode, row.mode) << row.name;
    if (row.expiresAfter) {
      // Whatever the expiry, the ticket's user and environment are taken over.
      EXPECT_EQ(settings.username, L"\u00e4lice") << row.name;
      EXPECT_EQ(settings.environment, L"prod") << row.name;
      EXPECT_EQ(values.ticketExpiryText, KYRLauncher::formatLocalTime(kStart + *row.expiresAfter)) << row.name;
    }
  }
}

TEST(StartupTest, ATicketThatDoesNotDecodeChangesNothing) {
  // Proper Base64 around the wrong record encoding, so the failure comes from reading the record
  // and not from the text around it.
  const std::string json = launchertest::encodedTicket(launchertest::sampleTicket(), "json");
  LaunchSettings settings;
  StartupValues values;
  KYRLauncher::readOptions(
      MapOptions({{L"--ticket", KYRCommon::utf8StringToWide(json)}, {L"--username", L"bob"}, {L"--logonAD", L""}}), settings,
      values);
  // A marker no formatted time could equal; it must survive the failed decode.
  values.ticketExpiryText = L"start";
  KYRLauncher::takeOverTicket(settings, values, 0);
  EXPECT_EQ(settings.username, L"bob");
  // The mode still comes from --logonAD, since a failed ticket must not reset it to Password.
  EXPECT_EQ(settings.logonMode, LogonMode::Domain);
  EXPECT_FALSE(settings.ticketKept);
  EXPECT_EQ(values.ticketExpiryText, L"start");
}

TEST(StartupTest, TimesAreFormattedInTheLocalesForm) {
  // Tests run in the C locale's time format.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The "C" locale pads the day to two places, hence two blanks before the 1. The zone set above
  // keeps the result independent of the machine.
  EXPECT_EQ(KYRLauncher::formatLocalTime(0), L"Thu Jan  1 00:00:00 1970");
}

TEST(StartupTest, TheStartupLogLinesNeverShowASecret) {
  // Both spellings of a secret option appear, the value as the next word and the value after an
  // equals sign. In the second form the option's name must stay readable while its value is
  // masked.
  const std::vector<std::string> argv = {"/opt/kyr/VelmoKyrLauncher", "--endpoint", "wss://h:1", "--password",
                                         "s3cret",  "--ticket",   "dGlj",      "--password=other",
                                         "--ticket=AAAA", "--username", "alice"};
  LaunchSettings settings;
  settings.environment = L"prod";
  settings.username = L"alice";
  // The same secret also sits in the settings, so the "Launching with:" block is put to the test
  // as well as the argument list.
  settings.password = L"s3cret";
  settings.modelName = L"M";
  settings.modelVersion = L"2";
  settings.endpoint = L"wss://h:1";
  settings.logonMode = LogonMode::Domain;
  const std::vector<std::string> expected = {
      "startup cmdline:",
      "  argv[0]='/opt/kyr/VelmoKyrLauncher'",
      "  argv[1]='--endpoint'",
      "  argv[2]='wss://h:1'",
      "  argv[3]='--password'",
      "  argv[4]='<not shown>'",
      "  argv[5]='--ticket'",
      "  argv[6]='<not shown>'",
      "  argv[7]='--password=<not shown>'",
      "  argv[8]='--ticket=<not shown>'",
      "  argv[9]='--username'",
      "  argv[10]='alice'",
      "Launching with:",
      "  environment   = prod",
      "  username      = alice",
      "  password      = <not shown>",
      "  modelname     = M",
      "  modelversion  = 2",
      "  endpoint      = wss://h:1",
      "  ADLogon       = True",
      "  ticket-expire = Thu Jan  1 00:00:00 1970",
  };
  // The expiry text is handed in ready-made; the settings hold no ticket here.
  const auto lines = KYRLauncher::startupLogLines(argv, settings, L"Thu Jan  1 00:00:00 1970");
  EXPECT_EQ(lines, expected);

  // Capturing starts before logStartup() runs, and each line must arrive as an event of its own at
  // INFO.
  kyrtest::LogCapture log;
  KYRLauncher::logStartup(lines);
  const auto events = log.events("VelmoKyrLauncherApp", "INFO");
  ASSERT_EQ(events.size(), expected.size());
  for (const auto& event : events) {
    // Looks for the secrets themselves, so a leak would show even if the expected lines above were
    // changed carelessly.
    EXPECT_EQ(event.message.find("s3cret"), std::string::npos);
    EXPECT_EQ(event.message.find("other"), std::string::npos);
    EXPECT_EQ(event.message.find("AAAA"), std::string::npos);
  }
}

}  // namespace
