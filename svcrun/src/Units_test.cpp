/*
 * Checks the unit texts and file names as plain strings, without touching a file or the service
 * manager.
 */
#include "Units.h"

#include <gtest/gtest.h>

namespace svcrun {
namespace {

TEST(UnitText, QuotesThePathAndEscapesWhatTheManagerWouldReadOtherwise) {
  struct Case {
    const char* path;
    const char* description;
    const char* execStart;  // null: no unit can be written
  } cases[] = {
      {"/opt/kyr/javahost", "KYR", "ExecStart=\"/opt/kyr/javahost\"\n"},
      {"/opt/my app/50%/java\"host\\x", "KYR", "ExecStart=\"/opt/my app/50%%/java\\\"host\\\\x\"\n"},
      {"/opt/kyr\n/javahost", "KYR", nullptr},
      {"/opt/kyr/javahost", "two\nlines", nullptr},
  };
  for (const auto& c : cases) {
    const std::string text = unitText(c.path, c.description, false);
    // A line end in either value must give no text at all, not a shortened unit.
    if (!c.execStart) {
      EXPECT_EQ(text, "") << c.path;
      continue;
    }
    EXPECT_NE(text.find(c.execStart), std::string::npos) << text;
  }
  // The description is escaped like the path, but stands without quotes.
  EXPECT_NE(unitText("/p", "100% KYR", false).find("Description=100%% KYR\n"), std::string::npos);
}

TEST(UnitText, NamesOfTheUnitFolder) {
  EXPECT_EQ(unitFileName(L"kyr-host_1.a@b"), "kyr-host_1.a@b.service");
  // Covers an empty name, a slash, a space, a line end and a letter outside ASCII.
  for (const wchar_t* bad : {L"", L"a/b", L"a b", L"..\n", L"d\u00e4"}) EXPECT_EQ(unitFileName(bad), "") << bad;
  // One character over the limit of 200.
  EXPECT_EQ(unitFileName(std::wstring(201, L'a')), "");
}

}  // namespace
}  // namespace svcrun
