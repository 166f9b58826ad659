/*
 * Checks the authorization words from encoding through single-word evaluation to whole texts and
 * entry lists, and then the identifier text, computer identity and string list helpers. Small
 * builders make entities and words through the encoder under test, so the evaluation cases depend
 * on the encoding, which has its own test against literal hex texts. The computer identity tests
 * work on temporary files, and one of them changes a process-wide environment variable that it
 * clears again at its end.
 */
#include "KYRCommon/TicketSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/ClientExceptions.h"
#include "testing/LogCapture.h"
#include "velmokyr/authentication/Records.h"

namespace {

using velmokyr::authentication::AuthorizationResult;
using velmokyr::authentication::KYREntityAuthorization;

// Puts the fields where the evaluation looks for them: entity(5, true, 7) is 5 | 0x80 | 0x700 =
// 0x785.
int32_t entity(int environment, bool group, int member) {
  return environment | (group ? 1 << 7 : 0) | (member << 8);
}

// The rights come in the order 4, 2, 1, as in the encoder, which is easy to misread in the case
// tables below.
std::wstring word(int32_t e, bool right4, bool right2, bool right1, bool deny) {
  std::wstring text;
  KYRCommon::encodeAuthorizationWord(text, e, right4, right2, right1, deny);
  return text;
}

// Parses the word back from its text, so a case goes through both the writer and the reader before
// it is evaluated.
uint32_t value(const std::wstring& text) {
  uint32_t w = 0;
  KYRCommon::readAuthorizationWord(text, w, 0);
  return w;
}

TEST(AuthorizationWords, EncodeEntries) {
  std::wstring text;
  EXPECT_EQ(KYRCommon::appendEntityAuthorizations(text, {{0x000105, 1, false}}), L"80000828");
  text.clear();
  // Authorization 6 is rights 2 and 4, bits 30 and 29, and deny adds bit 27: 0x60000000 +
  // 0x08000000 + 0x828.
  EXPECT_EQ(KYRCommon::appendEntityAuthorizations(text, {{0x000105, 6, true}}), L"68000828");
  text = L"x";
  // The entry without rights adds nothing, the text already present is kept, and of the entity
  // only the low 24 bits survive: 0xFFFFFF << 3 is 0x7FFFFF8, below the three right bits
  // 0xE0000000.
  EXPECT_EQ(KYRCommon::appendEntityAuthorizations(text, {{0x000105, 0, false}, {0x7FFFFFFF, 7, false}}),
            L"xe7fffff8");
  text.clear();
  KYRCommon::appendAuthorizationWord(text, 0xAB);
  EXPECT_EQ(text, L"000000ab");
}

TEST(AuthorizationWords, ReadByIndex) {
  uint32_t w = 0;
  KYRCommon::readAuthorizationWord(L"80000828680008281F", w, 1);
  EXPECT_EQ(w, 0x68000828u);
  // The text has 18 digits, so word 2 starts at 16 and consists of the two digits left over.
  KYRCommon::readAuthorizationWord(L"80000828680008281F", w, 2);
  EXPECT_EQ(w, 0x1Fu);
  // Word 1 would start at character 8, exactly the end of the text.
  EXPECT_THROW(KYRCommon::readAuthorizationWord(L"80000828", w, 1), std::out_of_range);
  // Digits up to a stray character must not pass for the word.
  for (const std::wstring text : {L"8000082g", L" 8000082", L"+8000082", L"0x000828"}) {
    try {
      // Each bad word is eight characters long and sits behind a valid one, so the failure comes
      // from its content and the message must name index 1. Blank, sign and 0x prefix are forms
      // that the strtoul family would accept.
      KYRCommon::readAuthorizationWord(L"80000828" + text, w, 1);
      ADD_FAILURE() << "no exception";
    } catch (const ServiceException& e) {
      EXPECT_EQ(e.getErrorCode(), 206);
      EXPECT_EQ(std::wstring(e.whatW()), L"Communication error/Invalid authorization index: 1 [error 206].");
    }
  }
}

TEST(AuthorizationEvaluation, OneWordForUserAndGroups) {
  const int32_t user = entity(5, false, 3);
  const int32_t group = entity(5, true, 7);
  struct Case {
    const char* name;
    std::wstring word;
    int32_t user;
    std::vector<int32_t> groups;
    // The sum of 16, 8 and 4 for rights 1, 2 and 4, plus 1 for a denial; 30 is every right and 0
    // means the word gives nothing.
    int expected;
  };
  // The cases expecting 30 use words without any right, so the result can come only from the
  // privileged user or group. The last case has a user of environment 6 reaching a word for all
  // members of environment 5 through a group of environment 5. In "user's own group" the match is
  // the second group, so the search must not stop at the first.
  const Case cases[] = {
      {"own entity, right 2", word(user, false, true, false, false), user, {}, 8},
      {"own entity, right 2 denied", word(user, false, true, false, true), user, {}, 9},
      {"other user", word(entity(5, false, 4), true, true, true, false), user, {}, 0},
      {"every member of own environment", word(entity(5, false, 0xFFFF), false, false, true, false), user, {}, 16},
      {"every member of every environment", word(entity(127, false, 0xFFFF), true, false, false, false), user, {}, 4},
      {"every member of another environment", word(entity(6, false, 0xFFFF), true, false, false, false), user, {}, 0},
      {"environment root user", word(entity(9, false, 4), false, false, false, false), entity(0, false, 0), {}, 30},
      {"environment entity of the word's environment", word(group, false, true, false, false), entity(5, false, 0), {}, 8},
      {"environment entity, deny word", word(group, false, true, false, true), entity(5, false, 0), {}, 0},
      {"administrators group as user", word(entity(9, false, 4), false, false, false, false), entity(0, true, 1), {}, 30},
      {"group holding the root environment", word(entity(9, false, 4), false, false, false, false), user, {entity(0, false, 0)}, 30},
      {"group holding the administrators", word(entity(9, false, 4), false, false, false, false), user, {entity(0, true, 1)}, 30},
      {"group holding the word's environment", word(group, true, false, false, false), user, {entity(5, false, 0)}, 4},
      {"group holding the word's environment, deny", word(group, true, false, false, true), user, {entity(5, false, 0)}, 0},
      {"user's own group", word(group, false, false, true, false), user, {entity(5, true, 8), group}, 16},
      {"another group", word(entity(5, true, 8), false, false, true, false), user, {group}, 0},
      {"group, user without groups", word(group, false, false, true, false), user, {}, 0},
      {"every member, via a group's environment", word(entity(5, false, 0xFFFF), false, true, false, false),
       entity(6, false, 3), {group}, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KYRCommon::evaluateAuthorizationWord(value(c.word), c.user, c.groups), c.expected) << c.name;
  }
}

TEST(AuthorizationEvaluation, WholeStrings) {
  const int32_t user = 0x000105;
  // Evaluates to 16 + 8 = 24 for this user; the denial below evaluates to 8 + 1 = 9.
  const std::wstring allow12 = word(user, false, true, true, false);
  const std::wstring deny2 = word(user, false, true, false, true);
  struct Case {
    const wchar_t* text;
    int expected;
  };
  const std::wstring combined = allow12 + deny2;
  // Three kinds of ignored pieces surround the valid word: eight characters that are not hex, a
  // word with one of its lowest three bits set, and a tail shorter than eight digits. Just the 24
  // of the valid word remains.
  const std::wstring skipped = L"zzzzzzzz80000829" + allow12 + L"1234";
  const std::wstring denyAlone = deny2;
  // Null and empty texts give every right, but "1234" is a text without a complete word and gives
  // none. A denial alone leaves 0, without its flag showing in the result.
  const Case cases[] = {
      {nullptr, 30}, {L"", 30}, {L"1234", 0}, {L"80000828", 16}, {combined.c_str(), 16},
      {skipped.c_str(), 24}, {denyAlone.c_str(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(KYRCommon::evaluateAuthorization(c.text, user, {}), c.expected);

  // A local type with just `user.entity` and `groups` is enough, as the ticket overloads are
  // templates that ask for no particular ticket class.
  struct Ticket {
    struct {
      int32_t entity;
    } user;
    std::vector<int32_t> groups;
  } ticket{{user}, {}};
  EXPECT_EQ(KYRCommon::evaluateAuthorization(combined.c_str(), ticket), 16);
  EXPECT_TRUE(KYRCommon::isAuthorized(combined.c_str(), 16, ticket));
  // Right 2 is both allowed and denied in the combined text, so asking for bit 8 must fail.
  EXPECT_FALSE(KYRCommon::isAuthorized(combined.c_str(), 8, ticket));
  EXPECT_TRUE(KYRCommon::isAuthorized(L"", 4, ticket));
}

TEST(AuthorizationEvaluation, ResultOfEntityList) {
  const int32_t user = entity(5, false, 3);
  const int32_t group = entity(5, true, 7);
  // For this user the entries evaluate to 24, 0, 4 and 9, and the last is skipped for having no
  // rights. Allowed is 24 | 4 = 28, that is rights 1, 2 and 4; denied is 9, that is right 2. Right
  // 2 thus stands on both sides.
  const std::vector<KYREntityAuthorization> list{
      {user, 3, false}, {entity(5, false, 4), 7, false}, {group, 4, false}, {group, 2, true}, {user, 0, true}};
  AuthorizationResult result(list, user, {group});
  EXPECT_EQ(result.inherited, (std::vector<KYREntityAuthorization>{{user, 3, false}, {group, 4, false}, {group, 2, true}}));
  EXPECT_EQ(result.allow, (KYREntityAuthorization{user, 7, false}));
  EXPECT_EQ(result.deny, (KYREntityAuthorization{user, 2, true}));
  AuthorizationResult copy = result;
  EXPECT_EQ(copy.inherited, result.inherited);
  // An empty list still names the user in both results but grants nothing, unlike an empty
  // authorization text.
  AuthorizationResult none({}, user, {});
  EXPECT_TRUE(none.inherited.empty());
  EXPECT_EQ(none.allow, (KYREntityAuthorization{user, 0, false}));
  EXPECT_EQ(none.deny, (KYREntityAuthorization{user, 0, true}));
}

// The list read from an authorization text and the result computed from it for a user are the services'
// own records: they travel inside a service record in every encoding and come back equal.
TEST(AuthorizationEvaluation, ListAndResultAreTheServicesRecords) {
  velmokyr::authentication::KYREnvInfo environment;
  KYRCommon::parseAuthorizationText(L"#7+12#4-40#2+99", environment.authorization, false, [] { return 5; });
  const AuthorizationResult result(environment.authorization, 12, {40});
  // Stops here if nothing was inherited, since comparing empty lists after the round trip would
  // prove little.
  ASSERT_FALSE(result.inherited.empty());

  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
  for (const char* encoding : {"binary", "json", "rapidjson"}) {
    std::vector<unsigned char> bytes;
    core->storeRecord(&environment, bytes, encoding);
    velmokyr::authentication::KYREnvInfo environmentBack;
    core->loadRecord(&environmentBack, bytes, encoding);
    EXPECT_EQ(environmentBack.authorization, environment.authorization) << encoding;

    bytes.clear();
    core->storeRecord(&result, bytes, encoding);
    // Starts from a fresh object in each encoding, so that equal fields must come from the loaded
    // bytes and not from an earlier pass.
    AuthorizationResult resultBack;
    core->loadRecord(&resultBack, bytes, encoding);
    EXPECT_EQ(resultBack.inherited, result.inherited) << encoding;
    EXPECT_EQ(resultBack.allow, result.allow) << encoding;
    EXPECT_EQ(resultBack.deny, result.deny) << encoding;
  }
  core->shutdown(true);
}

TEST(SidText, WritesWindowsForm) {
  KYRCommon::Sid system;
  system.identifierAuthority[5] = 5;
  system.subAuthorities = {18};
  wchar_t buffer[64];
  // One below the 12 * 1 + 28 = 40 that a single sub-authority requires. The failed call stores 40
  // in `size`, and the second call succeeds with that value unchanged.
  int size = 39;
  errno = 0;
  EXPECT_FALSE(KYRCommon::sidToString(system, buffer, size));
  EXPECT_EQ(size, 40);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_TRUE(KYRCommon::sidToString(system, buffer, size));
  EXPECT_STREQ(buffer, L"S-1-5-18");

  KYRCommon::Sid wide;
  const uint8_t authority[6] = {0x01, 0x02, 0x0a, 0x0b, 0x0c, 0xff};
  std::copy(authority, authority + 6, wide.identifierAuthority);
  wide.subAuthorities = {21, 4294967295u, 0};
  // Exactly the requirement for three sub-authorities: 12 * 3 + 28 = 64.
  size = 64;
  EXPECT_TRUE(KYRCommon::sidToString(wide, buffer, size));
  EXPECT_STREQ(buffer, L"S-1-0x01020a0b0cff-21-4294967295-0");

  KYRCommon::Sid big;
  // The top bit of the 32-bit range must come out as a positive number, 0x80 << 24 = 2147483648.
  // Without sub-authorities the text ends there.
  big.identifierAuthority[2] = 0x80;
  size = 64;
  EXPECT_TRUE(KYRCommon::sidToString(big, buffer, size));
  EXPECT_STREQ(buffer, L"S-1-2147483648");

  KYRCommon::Sid invalid = system;
  invalid.revision = 2;
  EXPECT_FALSE(KYRCommon::sidToString(invalid, buffer, size));
  invalid = system;
  // One valid revision but too many sub-authorities; `size` plays no part, as this check comes
  // before the one on space.
  invalid.subAuthorities.assign(16, 1);
  EXPECT_FALSE(KYRCommon::sidToString(invalid, buffer, size));
}

TEST(ComputerIdentity, NameFromHostName) {
  EXPECT_EQ(KYRCommon::computerNameFromHostName("ws-01"), L"WS-01");
  EXPECT_EQ(KYRCommon::computerNameFromHostName("ws-01.corp.example"), L"WS-01");
  EXPECT_EQ(KYRCommon::computerNameFromHostName("averyveryverylonghostname"), L"AVERYVERYVERYLO");
}

TEST(ComputerIdentity, PassCodeFileIsASetting) {
  ::unsetenv("KYR_MASTER_PASSCODE_FILE");
  // With the variable unset the built-in path applies; the calls below then pass no path and must
  // pick up the configured one.
  EXPECT_EQ(KYRCommon::masterPassCodeFile(), KYRCommon::kMasterPassCodeFile);
  kyrtest::TempDir dir;
  const std::string file = dir.file("passcode");
  { std::ofstream(file) << "configured\n"; }
  ::chmod(file.c_str(), 0600);
  ::setenv("KYR_MASTER_PASSCODE_FILE", file.c_str(), 1);
  std::wstring user;
  std::wstring passCode;
  EXPECT_TRUE(KYRCommon::getComputerIdentity(user, passCode));
  EXPECT_EQ(passCode, L"configured");
  ::unsetenv("KYR_MASTER_PASSCODE_FILE");
}

TEST(ComputerIdentity, PassCodeOnlyFromAPrivateFile) {
  kyrtest::TempDir dir;
  const std::string file = dir.file("passcode");
  { std::ofstream(file) << "s3cr\xC3\xA9t\nsecond line\n"; }
  ::chmod(file.c_str(), 0600);
  kyrtest::LogCapture capture;
  std::wstring user;
  std::wstring passCode = L"kept";
  ASSERT_TRUE(KYRCommon::getComputerIdentity(user, passCode, file));
  // The line end and the second line are left out, and the two UTF-8 bytes C3 A9 become one wide
  // character.
  EXPECT_EQ(passCode, L"s3cr\u00e9t");
  EXPECT_FALSE(user.empty());
  EXPECT_LE(user.size(), 15u);
  EXPECT_FALSE(capture.contains("s3cr"));

  struct Case {
    const char* name;
    std::string path;
    mode_t mode;
  };
  const std::string empty = dir.file("empty");
  { std::ofstream(empty) << "\n"; }
  const std::string big = dir.file("big");
  { std::ofstream(big) << std::string(5000, 'x'); }
  // The first case is the file accepted above with nothing changed but its mode. The folder has a
  // private mode and can be opened, so it must fail for not being a regular file. The empty case
  // holds just a line end, and 5000 bytes exceed the limit of 4096.
  const Case cases[] = {
      {"readable by others", file, 0644}, {"missing", dir.file("none"), 0600}, {"a folder", dir.path(), 0700},
      {"empty", empty, 0600},           {"too big", big, 0600},
  };
  for (const Case& c : cases) {
    ::chmod(c.path.c_str(), c.mode);
    // Cleared for each case to show that a failing call still delivers the computer's name, while
    // the old pass code must survive untouched.
    user.clear();
    passCode = L"kept";
    EXPECT_FALSE(KYRCommon::getComputerIdentity(user, passCode, c.path)) << c.name;
    EXPECT_EQ(passCode, L"kept") << c.name;
    EXPECT_FALSE(user.empty()) << c.name;
  }
}

TEST(StringLists, MakeAndAppend) {
  EXPECT_EQ(KYRCommon::makeStringList(L"a"), std::vector<std::wstring>{L"a"});
  EXPECT_EQ(KYRCommon::makeStringList(std::wstring(L"b")), std::vector<std::wstring>{L"b"});
  std::vector<std::wstring> list{L"x"};
  KYRCommon::appendStrings(list, 2, L"y", L"z");
  KYRCommon::appendStrings(list, 0);
  // A negative count behaves like zero and reads no arguments.
  KYRCommon::appendStrings(list, -1);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"x", L"y", L"z"}));
}

}  // namespace
