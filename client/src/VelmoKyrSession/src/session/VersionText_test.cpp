/*
 * Checks the version readers against tables of texts and expected versions, compared through
 * text(). The cloud test also sets the two environment variables the code reads and counts the
 * errors it logs. Those variables are shared by the whole process, so they are unset at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "session/VersionText.h"
#include "testing/LogCapture.h"

namespace {

TEST(VersionText, ReleaseVersionTexts) {
  // In "25.x.7" the x ends the reading with 0 as the second number, so the 7 is never reached. In
  // "1.2.3.4.5" the fifth number is ignored.
  const struct {
    std::wstring text;
    VelmoVersionInfo version;
  } cases[] = {
      {L"24.4.1.2", {24, 4, 1, 2}},  {L"4.53.0.12-beta", {4, 53, 0, 12}}, {L"24.4", {24, 4, 0, 0}},
      {L"", {4, 0, 0, 0}},           {L"4.90-1.3", {4, 90, 1, 3}},        {L"x.1.2.3", {0, 0, 0, 0}},
      {L"25.x.7", {25, 0, 0, 0}},    {L" 7 ", {7, 0, 0, 0}},               {L"1.2.3.4.5", {1, 2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVelmoVersion(c.text).text(), c.version.text()) << c.version.text();
}

TEST(VersionText, SplitKeepsEmptyPieces) {
  EXPECT_EQ(splitString("a.b..c.", "."), (std::vector<std::string>{"a", "b", "", "c", ""}));
  EXPECT_EQ(splitString("", "."), (std::vector<std::string>{""}));
  EXPECT_EQ(splitString("abc", "."), (std::vector<std::string>{"abc"}));
}

TEST(VersionText, TheCloudNamesTheReleaseOnlyWhenItSaysExactlyTrue) {
  // Differs from the versions named in the table, so a fallback cannot be mistaken for an
  // override.
  const VelmoVersionInfo fromRunDetails{4, 90, 0, 0};
  // An overflowing number takes the general error message, not the one for an invalid argument. A
  // leading blank and trailing letters, as in " 24.4a.1.2", are accepted.
  const struct {
    const char* cloud;
    const char* named;
    VelmoVersionInfo version;
    const char* error;
  } cases[] = {
      {"true", "internal_24.4.1.2", {24, 4, 1, 2}, nullptr},
      {"true", "24.4.1.2", {24, 4, 1, 2}, nullptr},
      {"true", "24.4.1", fromRunDetails, nullptr},
      {"true", "24.x.1.2", fromRunDetails, "invalid argument while parsing VELMO_VERSION environment variable"},
      {"true", "24.99999999999.1.2", fromRunDetails, "error while parsing VELMO_VERSION environment variable"},
      {"true", " 24.4a.1.2", {24, 4, 1, 2}, nullptr},
      {"True", "24.4.1.2", fromRunDetails, nullptr},
      {"1", "24.4.1.2", fromRunDetails, nullptr},
      {nullptr, "24.4.1.2", fromRunDetails, nullptr},
      {"true", nullptr, fromRunDetails, nullptr},
  };
  for (const auto& c : cases) {
    kyrtest::LogCapture log;
    if (c.cloud) setenv("RUNNING_IN_CLOUD", c.cloud, 1); else unsetenv("RUNNING_IN_CLOUD");
    if (c.named) setenv("VELMO_VERSION", c.named, 1); else unsetenv("VELMO_VERSION");
    EXPECT_EQ(cloudVersionOverride(fromRunDetails).text(), c.version.text()) << (c.named ? c.named : "-");
    // Rows without an error text must log none, which shows that "24.4.1" is passed over silently.
    EXPECT_EQ(log.count("KYR.VelmoKyrSession", "ERROR"), c.error ? 1u : 0u);
    if (c.error) {
      EXPECT_TRUE(log.contains(c.error));
    }
  }
  unsetenv("RUNNING_IN_CLOUD");
  unsetenv("VELMO_VERSION");
}

}  // namespace
