/*
 * Checks the argument text conversions in both directions: what is written, what is read, and what
 * is refused with error 2000. The read helpers start from a list that already holds an entry, so a
 * parser that appended to old content would fail the comparisons. The refusal tests also compare
 * the whole message, which must carry the argument's name.
 */
#include "KYRCommon/ArgumentTexts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KYRCommon/ClientExceptions.h"

namespace {

using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::server::KeyValuePair;

std::vector<KeyValuePair> readPairs(const std::wstring& text) {
  std::vector<KeyValuePair> list{{L"stale", L"x"}};
  KYRCommon::parseKeyValueList(text, list);
  return list;
}

TEST(KeyValueText, WritesAndReadsPairs) {
  const std::vector<KeyValuePair> pairs{{L"a", L"1"}, {L"b", L"2"}};
  EXPECT_EQ(KYRCommon::formatKeyValueList(pairs), L"##a=1##b=2");
  EXPECT_EQ(readPairs(L"##a=1##b=2"), pairs);
  EXPECT_EQ(KYRCommon::formatKeyValueList({}), L"");

  struct Case {
    std::wstring text;
    std::vector<KeyValuePair> pairs;
  };
  // Covers a text without pairs, text before the first mark, a second '=' inside a value, an empty
  // value, a key without '=' and a non-ASCII value.
  const Case cases[] = {
      {L"no pairs", {}},
      {L"", {}},
      {L"x##k=v", {{L"k", L"v"}}},
      {L"##k=a=b##e=", {{L"k", L"a=b"}, {L"e", L""}}},
      {L"##flag##k=v", {{L"flag", L""}, {L"k", L"v"}}},
      {L"##name=caf\u00e9", {{L"name", L"caf\u00e9"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(readPairs(c.text), c.pairs);
}

// A pair that would split into other pairs when read back is refused instead of written.
TEST(KeyValueText, RefusesPairsThatDoNotReadBack) {
  // In order: a value holding the pair mark, a key holding '=', a value whose last '#' would join
  // the next mark, and a key starting with '#'.
  const std::vector<std::vector<KeyValuePair>> bad{
      {{L"a", L"x##b=2"}}, {{L"a=b", L"1"}}, {{L"a", L"v#"}, {L"b", L"1"}}, {{L"#a", L"1"}}};
  for (const auto& list : bad) {
    try {
      KYRCommon::formatKeyValueList(list, L"attributes");
      // Reached only when the call returns; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const DLLException& e) {
      EXPECT_EQ(e.getErrorCode(), 2000);
      EXPECT_EQ(std::wstring(e.whatW()), L"Argument attributes with invalid value [error 2000].");
    }
  }
  // What is refused above would indeed read back as other pairs.
  EXPECT_EQ(readPairs(L"##a=x##b=2").size(), 2u);
}

// `asked`, when given, counts the calls of the user callback across several reads, since it is
// raised and never reset here.
std::vector<KYREntityAuthorization> readAuthorizations(const std::wstring& text, bool addOwn, int user,
                                                       int* asked = nullptr) {
  std::vector<KYREntityAuthorization> list{{99, 1, false}};
  KYRCommon::parseAuthorizationText(text, list, addOwn, [&] {
    if (asked) ++*asked;
    return user;
  });
  return list;
}

TEST(AuthorizationText, ReadsEntriesAndAddsOwnEntity) {
  const std::vector<KYREntityAuthorization> two{{12, 7, false}, {40, 1, true}};
  EXPECT_EQ(readAuthorizations(L"#7+12#1-40", false, 5), two);
  auto withOwn = two;
  withOwn.push_back({5, 7, false});
  EXPECT_EQ(readAuthorizations(L"#7+12#1-40", true, 5), withOwn);
  // User 12 already has an entry, so nothing is added even though addOwn is true.
  EXPECT_EQ(readAuthorizations(L"#7+12#1-40", true, 12), two);
  // Rights digits are read in either letter case: F gives 15 and a gives 10.
  EXPECT_EQ(readAuthorizations(L"#F+3#a-4", false, 0), (std::vector<KYREntityAuthorization>{{3, 15, false}, {4, 10, true}}));
  // A trailing "#" with fewer than three characters after it ends the text.
  EXPECT_EQ(readAuthorizations(L"#7+12#1-", false, 5), (std::vector<KYREntityAuthorization>{{12, 7, false}}));
  EXPECT_EQ(readAuthorizations(L"#7+12#", false, 5), (std::vector<KYREntityAuthorization>{{12, 7, false}}));
  // Entities written unsigned read back as the same 32 bits.
  EXPECT_EQ(readAuthorizations(L"#1+4294967295", false, 5), (std::vector<KYREntityAuthorization>{{-1, 1, false}}));

  int asked = 0;
  EXPECT_TRUE(readAuthorizations(L"", false, 5, &asked).empty());
  // No entry to compare and no own entry to add, so the user is not asked for.
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(readAuthorizations(L"", true, 5, &asked), (std::vector<KYREntityAuthorization>{{5, 7, false}}));
  readAuthorizations(L"#7+1#7+2#7+3", true, 5, &asked);
  // The read of the empty text asked once to add the own entry. This one asks once more, although
  // it compares three entries and then adds the user's, which makes 2.
  EXPECT_EQ(asked, 2);
}

// A malformed entry must not give rights to whatever entity a lenient number reading makes of it.
TEST(AuthorizationText, RefusesMalformedEntries) {
  // Besides letters, blanks and a second sign, the list holds 4294967296, one more than 32 bits
  // can carry, and a text whose first entry is good but whose second is not.
  for (const std::wstring text : {L"#7+abc", L"#7+12x#1-40", L"#7+ 12", L"#7+-12", L"#g+12", L"#7*12", L"#7+4294967296",
                                  L"#7+12#1-4x"}) {
    std::vector<KYREntityAuthorization> list{{99, 1, false}};
    try {
      KYRCommon::parseAuthorizationText(text, list, true, [] { return 5; }, L"readAuthorization");
      ADD_FAILURE() << "no exception";
    } catch (const DLLException& e) {
      EXPECT_EQ(std::wstring(e.whatW()), L"Argument readAuthorization with invalid value [error 2000].");
    }
    // The old entry must survive the exception, also when a valid entry came before the malformed
    // one.
    EXPECT_EQ(list, (std::vector<KYREntityAuthorization>{{99, 1, false}}));
  }
}

TEST(AuthorizationText, WritesEntries) {
  EXPECT_EQ(KYRCommon::formatAuthorizationText({{12, 7, false}, {40, 1, true}}), L"#7+12#1-40");
  // 0x1F is cut to its low four bits, 15, and written as "f".
  EXPECT_EQ(KYRCommon::formatAuthorizationText({{1, 0x1F, false}}), L"#f+1");
  EXPECT_EQ(KYRCommon::formatAuthorizationText({}), L"");
  const std::vector<KYREntityAuthorization> negative{{-1, 2, true}};
  // The entity -1 is written as 4294967295 and must come back as -1 with its deny flag.
  EXPECT_EQ(readAuthorizations(KYRCommon::formatAuthorizationText(negative), false, 0), negative);
}

TEST(StringListText, JoinsInBraces) {
  EXPECT_EQ(KYRCommon::formatStringList({}), L"{}");
  EXPECT_EQ(KYRCommon::formatStringList({L"a"}), L"{a}");
  EXPECT_EQ(KYRCommon::formatStringList({L"a", L"b c"}), L"{a, b c}");
}

}  // namespace
