#include "args/CommandLineArguments.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

CommandLineArguments parsed(std::vector<const wchar_t*> args, int* count = nullptr) {
  args.insert(args.begin(), L"/opt/kyr/VelmoKyrSession");
  CommandLineArguments map;
  const int n = map.parse(static_cast<int>(args.size()), args.data());
  if (count != nullptr) *count = n;
  return map;
}

std::vector<std::wstring> values(const CommandLineArguments& map, const std::wstring& option) {
  std::vector<std::wstring> out;
  // The map hands out the first value only; the count tells how many there are.
  for (int i = 0; i < map.valueCount(option); ++i) out.push_back(i == 0 ? map.value(option) : L"?");
  return out;
}

TEST(CommandLineArguments, OptionWordRule) {
  struct Case {
    const wchar_t* text;
    bool option;
  };
  for (const Case& c : std::vector<Case>{{L"--endpoint", true},
                                          {L"-e", true},
                                          {L"---", true},
                                          {L"-\x00e9t\x00e9", true},
                                          {L"-", false},
                                          {L"", false},
                                          {L"-5", false},
                                          {L"-0x", false},
                                          {L"x-y", false},
                                          {nullptr, false}}) {
    SCOPED_TRACE(c.text == nullptr ? "null" : std::string(c.text, c.text + wcslen(c.text)));
    EXPECT_EQ(CommandLineArguments::isOptionWord(c.text), c.option);
  }
}

TEST(CommandLineArguments, ProgramNameAloneGivesAnEmptyMap) {
  int count = -7;
  const auto map = parsed({}, &count);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(map.has(L"--endpoint"));
  EXPECT_EQ(map.value(L"--endpoint"), L"");
  EXPECT_EQ(map.valueCount(L"--endpoint"), -1);
  EXPECT_THROW(map.firstValue(L"--endpoint"), std::runtime_error);
}

TEST(CommandLineArguments, ValuesFollowTheirOption) {
  int count = 0;
  const auto map = parsed({L"free", L"--A", L"x", L"y", L"z", L"--B", L"-5", L"--C", L"--D"}, &count);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(map.valueCount(L"--A"), 3);
  EXPECT_EQ(map.firstValue(L"--A"), L"x");
  EXPECT_EQ(map.value(L"--B"), L"-5");
  EXPECT_EQ(map.valueCount(L"--C"), 0);  // followed by an option word
  EXPECT_EQ(map.valueCount(L"--D"), 0);  // ends the vector
  EXPECT_TRUE(map.has(L"--D"));
  EXPECT_FALSE(map.has(L"free"));
}

TEST(CommandLineArguments, EmptyArgumentIsConsumedButNotStored) {
  const auto map = parsed({L"--A", L"", L"later"});
  EXPECT_EQ(map.valueCount(L"--A"), 1);
  EXPECT_EQ(map.value(L"--A"), L"later");
  const auto alone = parsed({L"--A", L""});
  EXPECT_EQ(alone.valueCount(L"--A"), 0);
  EXPECT_EQ(alone.value(L"--A"), L"");
  try {
    alone.firstValue(L"--A");
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the parameter at index iIdx is not found");
  }
}

TEST(CommandLineArguments, FirstOccurrenceWins) {
  int count = 0;
  const auto map = parsed({L"--A", L"x", L"--A", L"y", L"z"}, &count);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(map.value(L"--A"), L"x");
  EXPECT_EQ(values(map, L"--A").size(), 2u);  // x and z: the repeat's y is dropped
}

TEST(CommandLineArguments, LookUpsAreExact) {
  const auto map = parsed({L"--endpoint", L"ws://h"});
  EXPECT_FALSE(map.has(L"endpoint"));
  EXPECT_FALSE(map.has(L"-endpoint"));
  EXPECT_FALSE(map.has(L"--Endpoint"));
  EXPECT_EQ(map.value(L"--endpoint"), L"ws://h");
}

TEST(CommandLineArguments, ParseReplacesTheMap) {
  auto map = parsed({L"--A", L"x"});
  const wchar_t* second[] = {L"prog", L"--B"};
  EXPECT_EQ(map.parse(2, second), 1);
  EXPECT_FALSE(map.has(L"--A"));
  EXPECT_TRUE(map.has(L"--B"));
}

}  // namespace
