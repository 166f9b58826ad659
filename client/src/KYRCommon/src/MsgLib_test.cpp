/*
 * Checks the message tables themselves and the catalogue built on them: numbering, parsing,
 * fallback, language switching and use from many threads. Most tests build their own catalogue, so
 * they do not depend on the selected language. The switching test changes the shared instance and
 * leaves it in English for those that follow.
 */
#include "KYRCommon/MsgLib.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MessageTable.h"

namespace {

// Serves messages with one text argument; the returned reference is copied before the local string
// goes away.
std::wstring format1(const MsgLib& catalogue, int id, const wchar_t* argument) {
  std::wstring out;
  return MsgLib::formatMessage(catalogue, out, 1, id, argument);
}

// Starting from -1, strictly rising ids prove that none is negative or repeated, and the upper
// limit keeps each one inside the catalogue's slots. The set does the same for names, which need
// not be sorted.
TEST(MessageCatalogue, EnglishTableHoldsEveryMessageOnce) {
  const KYRCommon::CatalogueEntry* entries = KYRCommon::catalogueLanguage(0)->entries;
  int count = 0;
  int previous = -1;
  std::set<std::wstring> names;
  for (const KYRCommon::CatalogueEntry* e = entries; e->name; ++e, ++count) {
    EXPECT_GT(e->id, previous);
    EXPECT_LT(e->id, MsgLib::kSlots);
    previous = e->id;
    EXPECT_EQ(std::wstring(e->name).rfind(L"KYRMSG_", 0), 0u);
    EXPECT_TRUE(names.insert(e->name).second);
    EXPECT_NO_THROW(MessageFormat{e->text}) << e->id;
  }
  EXPECT_EQ(count, 468);
  // The Dutch row exists but ends at its first entry, which differs from language 2, where there
  // is no row at all. The catalogue treats the first as all fallback and the second as an error.
  EXPECT_EQ(KYRCommon::catalogueLanguage(1)->entries[0].name, nullptr);
  EXPECT_EQ(KYRCommon::catalogueLanguage(2), nullptr);
  EXPECT_STREQ(KYRCommon::catalogueLanguage(0)->code, L"EN");
  EXPECT_STREQ(KYRCommon::catalogueLanguage(1)->code, L"DU");
}

// Messages are parsed at their first use: every number of every language must parse when it is used.
TEST(MessageCatalogue, EveryMessageOfEveryLanguageParses) {
  for (int language : {0, 1}) {
    const MsgLib catalogue(language);
    // Runs over slots rather than table entries, so unused numbers, which share the first English
    // text, are parsed too.
    for (int id = 0; id < MsgLib::kSlots; ++id) EXPECT_NO_THROW(catalogue.slot(id)) << language << " " << id;
  }
}

TEST(MessageCatalogue, FormatsEnglishMessages) {
  // A catalogue of its own rather than instance(), so the expected English does not depend on
  // which language another test selected.
  MsgLib english(0);
  std::wstring out;
  EXPECT_EQ(format1(english, KYRMSG_CLI_INVARG, L"queueName"), L"Argument queueName with invalid value");
  EXPECT_EQ(MsgLib::formatMessage(english, out, 0, KYRMSG_CLI_NOTINIT), L"KYR not initialized");
  EXPECT_EQ(MsgLib::formatMessage(english, out, 1, KYRMSG_KYRR_PROGRESS, 50), L"    Completed 50 %%");
  EXPECT_EQ(MsgLib::formatMessage(english, out, 2, KYRMSG_CLI_INVARG_DIM, L"x", 0),
            L"Argument x with wrong dimension: expecting 0");
  EXPECT_EQ(MsgLib::formatMessage(english, out, 1, KYRMSG_KYRAI_INVAUTHIDX, 3), L"Invalid authorization index: 3");
  // This text has one placeholder, so no arguments gives the error wording as a normal result; the
  // same id with one argument works below.
  EXPECT_EQ(MsgLib::formatMessage(english, out, 0, KYRMSG_COMMON_ERRINIT_WSP),
            L"MessageFormat error: Invalid number of arguments for message");
  EXPECT_EQ(MsgLib::formatMessage(english, out, 1, KYRMSG_COMMON_ERRINIT_WSP, L"/t"),
            L"Do not have write permition in folder '/t'");
  // Both texts receive the same six arguments and differ only in where they place them.
  EXPECT_EQ(MsgLib::formatMessage(english, out, 6, KYRMSG_UNITTEST_FORMAT, L'A', 1, 255, 4, 5.5, L"six"),
            L"A 1 ff 4 5.500000 six");
  EXPECT_EQ(MsgLib::formatMessage(english, out, 6, KYRMSG_UNITTEST_ORDER, L'A', 1, 255, 4, 5.5, L"six"),
            L"4 5.500000 six A 1 ff");
  // A number the table lacks formats as the first message.
  EXPECT_EQ(MsgLib::formatMessage(english, out, 0, 40), L"No error");
  // 1999 is a valid slot without a message, while 2002 and -1 lie outside the slots and throw. An
  // unused number and an invalid one are thus told apart.
  EXPECT_EQ(MsgLib::formatMessage(english, out, 0, 1999), L"No error");
  EXPECT_THROW(MsgLib::formatMessage(english, out, 0, 2002), std::out_of_range);
  EXPECT_THROW(MsgLib::formatMessage(english, out, 0, -1), std::out_of_range);
}

// A language without messages of its own must still report errors as errors, in English.
TEST(MessageCatalogue, LanguageWithoutMessagesFallsBackToEnglishOfSameNumber) {
  // Building the catalogue copies the English entries first, so messages with and without
  // arguments come out in English under their own numbers. Number 40, absent in both tables, still
  // reads as the first message.
  MsgLib dutch(1);
  std::wstring out;
  EXPECT_EQ(MsgLib::formatMessage(dutch, out, 0, KYRMSG_CLI_NOTINIT), L"KYR not initialized");
  EXPECT_EQ(format1(dutch, KYRMSG_CLI_INVARG, L"queueName"), L"Argument queueName with invalid value");
  EXPECT_EQ(MsgLib::formatMessage(dutch, out, 0, 40), L"No error");
}

TEST(MessageCatalogue, SelectingLanguages) {
  EXPECT_THROW(MsgLib{2}, std::invalid_argument);
  MsgLib::selectLanguage(1);
  EXPECT_EQ(MsgLib::instance().language(), 1);
  // The old catalogue is dropped before the new one is built. After this failure language 1 is
  // gone, and the next instance() call creates language 0.
  EXPECT_THROW(MsgLib::selectLanguage(2), std::invalid_argument);
  EXPECT_EQ(MsgLib::instance().language(), 0);
  std::wstring out;
  EXPECT_EQ(MsgLib::formatMessage(MsgLib::instance(), out, 0, KYRMSG_COMMON_ERRINIT_LANG),
            L"Could not load internationalization module");
  // English is current already, so this returns early and keeps the object; both calls after it
  // must yield the same address.
  MsgLib::selectLanguage(0);
  EXPECT_EQ(&MsgLib::instance(), &MsgLib::instance());
}

// No count is passed: it follows from the number of arguments, from none to six here. The unsigned
// 255 is accepted where the text prints hexadecimal.
TEST(MessageCatalogue, MessageTakesCountFromArguments) {
  EXPECT_EQ(MsgLib::message(KYRMSG_CLI_INVARG_IDX, L"list", L"string", L"integer"),
            L"Argument list with wrong index: expecting string, got integer");
  EXPECT_EQ(MsgLib::message(KYRMSG_CLI_INCOMING_MSG, L"m1", 3), L"Receiving incoming message m1, flags: 3");
  EXPECT_EQ(MsgLib::message(KYRMSG_UNITTEST_FORMAT, L'A', 1, 255u, 4, 5.5, L"six"), L"A 1 ff 4 5.500000 six");
  EXPECT_EQ(MsgLib::message(KYRMSG_CLI_ERRUNK), L"Unknown error");
}

// Eight threads use the same message of the shared catalogue at once, so its first parse has to
// happen once while the others wait for it.
TEST(MessageCatalogue, ThreadsFormatConcurrently) {
  std::vector<std::thread> threads;
  std::vector<std::wstring> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes only its own element, and the vector has its full size beforehand, so the results
    // need no lock.
    threads.emplace_back([t, &results] {
      for (int i = 0; i < 200; ++i) {
        std::wstring out;
        results[t] = MsgLib::formatMessage(MsgLib::instance(), out, 1, KYRMSG_CLI_INVSRV, L"webui");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& r : results) EXPECT_EQ(r, L"Invalid service name 'webui'");
}

}  // namespace
