#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "StandInTestSupport.h"
#include "State.h"
#include "Text.h"

namespace {

using namespace standintest;
using velmokyr::authentication::KYREntInfo;
using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::authentication::KYRGroup;
using velmokyr::authentication::KYRUser;

// Builds the reference by which a call finds a user. Tests either give an entity and leave both
// strings empty, or pass entity 0 and let environment and username decide; a user about to be
// added has no entity yet, so the second form is used.
KYRUser userOf(int32_t entity, const wchar_t* environment, const wchar_t* username) {
  KYRUser user;
  user.entity = entity;
  user.environment = environment;
  user.username = username;
  return user;
}

// Groups are referred to in the same two ways: groupOf(10, L"", L"") by entity, groupOf(0, L"LAB",
// L"testers") by name.
KYRGroup groupOf(int32_t entity, const wchar_t* environment, const wchar_t* name) {
  KYRGroup group;
  group.entity = entity;
  group.environment = environment;
  group.groupname = name;
  return group;
}

// The answer to a failed sign-in. Store::kRefused, which the administration test spells out in
// full, is the separate constant for a caller who lacks the right.
constexpr int kRefused = kyrstandin::State::kSignInRefused;
constexpr int kTicketRefused = kyrstandin::State::kTicketRefused;

struct Authentication {
  Authentication() : client(standIn.uri()), service(client.authentication()) {
    alice = service->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  }
  // Keeps the order of the answer, so comparisons made with it check the server's ordering too.
  std::vector<std::wstring> names(const std::vector<KYREntInfo>& entities) {
    std::vector<std::wstring> out;
    for (const auto& entity : entities) out.push_back(entity.name);
    return out;
  }
  // Flattens the journal to one JSON text per line for substring searches. dump() escapes quotes
  // and backslashes, so a secret containing either would have to be searched for in its escaped
  // form.
  std::string journal() {
    std::string out;
    for (const auto& entry : standIn.journal().entries()) out += entry.dump() + "\n";
    return out;
  }

  // Must stay declared before client and service: members are initialised in this order, client
  // needs standIn.uri(), and destruction in reverse order lets the client go while the server
  // still exists.
  kyrstandin::StandIn standIn{fixtureOptions()};
  Client client;
  Common::SmartPtr<IKYRAuthenticationService> service;
  KYRTicket alice;
};

// An administrator builds an environment with a group and a user who then signs in, is a member of the group
// up to the group's limit, changes password and details, and is removed with the tickets it held; the
// environment goes once empty. Passwords never reach the journal.
TEST(AuthenticationServices, AdministrationChangesWhoCanSignIn) {
  Authentication a;
  const auto lab = a.service->AddEnvironment(a.alice, L"LAB", L"the lab", {});
  EXPECT_GT(lab.id, 1);
  EXPECT_EQ(a.service->GetEnvironment(a.alice, L"LAB").description, L"the lab");
  const KYREntInfo testers = a.service->AddGroup(a.alice, L"LAB", L"testers", L"who test");
  EXPECT_TRUE(testers.isGroup);
  EXPECT_EQ(testers.environment.name, L"LAB");
  const KYREntInfo carol =
      a.service->AddUser(a.alice, userOf(0, L"LAB", L"carol"), L"Carol C", L"carol@lab", L"first secret");
  // Empty full name and e-mail are accepted. Dave exists to be the one user too many for the group
  // below.
  const KYREntInfo dave = a.service->AddUser(a.alice, userOf(0, L"LAB", L"dave"), L"", L"", L"dave's");
  EXPECT_FALSE(carol.isGroup);
  EXPECT_NE(carol.entity, dave.entity);

  // Carol takes the only place, so dave's association is answered with 409. The calls mix
  // references by entity and by name on purpose, which covers both forms.
  a.service->SetMaxUsersInGroup(a.alice, groupOf(testers.entity, L"", L""), 1);
  a.service->AssociateUserGroup(a.alice, userOf(carol.entity, L"", L""), groupOf(0, L"LAB", L"testers"));
  EXPECT_EQ(userErrorOf([&] {
              a.service->AssociateUserGroup(a.alice, userOf(dave.entity, L"", L""),
                                            groupOf(testers.entity, L"", L""));
            }),
            409);
  // Signing in after the association matters: the ticket carries the groups the user is in at that
  // time.
  KYRTicket ticket = a.service->Login(L"lab.example", L"LAB", L"carol", L"first secret");
  EXPECT_EQ(ticket.user.entity, carol.entity);
  EXPECT_EQ(ticket.groups, std::vector<int32_t>{testers.entity});

  // L"*" selects every user or every group of the environment, while a plain name selects only
  // that one. The users come before the group in the answer.
  EXPECT_EQ(a.names(a.service->GetEntityList(a.alice, L"LAB", {L"*"}, {L"*"})),
            (std::vector<std::wstring>{L"carol", L"dave", L"testers"}));
  EXPECT_EQ(a.names(a.service->GetEntityList(a.alice, L"LAB", {L"dave"}, {})), std::vector<std::wstring>{L"dave"});
  // Empty lists select nothing; they do not stand for everything.
  EXPECT_TRUE(a.service->GetEntityList(a.alice, L"LAB", {}, {}).empty());

  a.service->UpdatePassword(a.alice, userOf(0, L"LAB", L"carol"), L"second secret");
  // The old password has to stop working with the update itself, with the same code as any wrong
  // password.
  EXPECT_EQ(userErrorOf([&] { a.service->Login(L"lab.example", L"LAB", L"carol", L"first secret"); }), kRefused);
  ticket = a.service->Login(L"lab.example", L"LAB", L"carol", L"second secret");
  a.service->UpdateUserInfo(a.alice, userOf(carol.entity, L"", L""), L"Carol Changed", L"c@lab");
  // Three ids are asked for and two come back, since 999999 belongs to nobody. The order of the
  // request is kept, so info[0] is carol and info[1] the group; the size is asserted first because
  // the lines below index into the result.
  const auto info = a.service->GetEntityInfo(a.alice, {carol.entity, 999999, testers.entity});
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].description, L"Carol Changed");
  EXPECT_EQ(info[0].email, L"c@lab");
  // Changing name and e-mail must leave the membership as it was.
  EXPECT_EQ(info[0].groups, std::vector<int32_t>{testers.entity});
  EXPECT_EQ(info[1].max_users, 1);

  // LAB still holds carol, dave and testers here. The removals below empty it one by one, after
  // which the same call succeeds.
  EXPECT_EQ(userErrorOf([&] { a.service->RemoveEnvironment(a.alice, L"LAB"); }), 409);
  a.service->RemoveUser(a.alice, userOf(carol.entity, L"", L""));
  // IsMFAEnabled serves as a harmless call that needs a live ticket: the one carol got with her
  // second password must have ended with her account.
  EXPECT_EQ(userErrorOf([&] { a.service->IsMFAEnabled(ticket); }), kTicketRefused);
  EXPECT_EQ(userErrorOf([&] { a.service->Login(L"lab.example", L"LAB", L"carol", L"second secret"); }), kRefused);
  a.service->RemoveUser(a.alice, userOf(dave.entity, L"", L""));
  a.service->RemoveGroup(a.alice, groupOf(testers.entity, L"", L""));
  a.service->RemoveEnvironment(a.alice, L"LAB");
  for (const auto& environment : a.service->GetEnvironmentList(L"kyr.example")) EXPECT_NE(environment.name, L"LAB");

  // Read after the last call, so that it covers the refused sign-ins as well as the successful
  // ones and the password change.
  const std::string journal = a.journal();
  for (const char* secret : {"first secret", "second secret", "dave's"}) {
    EXPECT_EQ(journal.find(secret), std::string::npos) << secret;
  }
}

// One row of the refusal table. The call's own result is dropped, since only the code of the
// exception counts.
struct RefusalCase {
  const char* name;
  std::function<void(Authentication&)> call;
  int code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusalCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class AuthenticationRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AuthenticationRefusals, AnswerTheServersCode) {
  Authentication a;
  EXPECT_EQ(userErrorOf([&] { GetParam().call(a); }), GetParam().code);
}

// Fills only the hash, which is all the server needs to refuse the ticket; user and groups stay at
// their defaults.
KYRTicket expired() {
  KYRTicket ticket;
  ticket.ticketHash = L"seeded-expired";
  return ticket;
}

// The last argument turns each row's name into part of the test's name, so names must be unique
// within the table and hold only letters and digits. Where one code could come from several
// causes, the rest of the row is kept valid: alice's live ticket and the existing ROOT environment
// leave one thing wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthenticationRefusals,
    ::testing::Values(
        RefusalCase{"environmentExists", [](Authentication& a) { a.service->AddEnvironment(a.alice, L"ROOT", L"", {}); },
                    409},
        RefusalCase{"groupInUnknownEnvironment",
                    [](Authentication& a) { a.service->AddGroup(a.alice, L"NOWHERE", L"g", L""); }, 404},
        RefusalCase{"userExists",
                    [](Authentication& a) {
                      // The username is already taken in ROOT, by the very user who makes the
                      // call.
                      a.service->AddUser(a.alice, userOf(0, L"ROOT", L"alice"), L"", L"", L"x");
                    },
                    409},
        RefusalCase{"unknownUser",
                    [](Authentication& a) { a.service->RemoveUser(a.alice, userOf(0, L"ROOT", L"mallory")); }, 404},
        RefusalCase{"unknownEnvironment", [](Authentication& a) { a.service->GetEnvironment(a.alice, L"NOWHERE"); },
                    404},
        RefusalCase{"notAMember",
                    [](Authentication& a) {
                      // User 43 and group 10 both exist but the user is not in the group, which
                      // makes this a conflict, 409, and not a missing entry, 404.
                      a.service->DisassociateUserGroup(a.alice, userOf(43, L"", L""), groupOf(10, L"", L""));
                    },
                    409},
        RefusalCase{"expiredTicket", [](Authentication& a) { a.service->AddGroup(expired(), L"ROOT", L"g", L""); },
                    kTicketRefused},
        RefusalCase{"unknownScope",
                    [](Authentication& a) { a.service->AddAPIKey(a.alice, L"k", L"2027-01-01", {L"everything"}); }, 400},
        RefusalCase{"unknownKeyName", [](Authentication& a) { a.service->RemoveAPIKey(a.alice, L"nope"); }, 404}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// One row for a way of getting a ticket. A positive entity is the user the ticket must belong to;
// the two other values choose which refusal is expected.
struct TicketWayCase {
  const char* name;
  std::function<KYRTicket(Authentication&)> call;
  int32_t entity;  // 0: refused with kRefused; -1: the ticket refused
  // Searched for as a plain substring of the whole journal, so a row can add JSON punctuation to
  // pin the match to a complete value.
  const char* secret;  // must not reach the journal
};

void PrintTo(const TicketWayCase& c, std::ostream* os) { *os << c.name; }

class TicketWays : public ::testing::TestWithParam<TicketWayCase> {};

// The other ways to a ticket: acting for another user with a live ticket, a configured user token, a
// configured API key. What does not match is refused as a wrong password is, and the secret is masked.
TEST_P(TicketWays, GiveTheUsersTicketOrRefuse) {
  // Building the fixture signs alice in with her password, so the rows about impersonation can
  // look for that password in the journal although their own call sends none.
  Authentication a;
  const TicketWayCase& c = GetParam();
  // Sorts the rows: entity 43 goes to the else branch and is compared with the ticket's user, 0
  // expects kRefused, and -1 expects kTicketRefused because the ticket itself was no good.
  if (c.entity <= 0) {
    EXPECT_EQ(userErrorOf([&] { c.call(a); }), c.entity == 0 ? kRefused : kTicketRefused);
  } else {
    const KYRTicket ticket = c.call(a);
    EXPECT_EQ(ticket.user.entity, c.entity);
    EXPECT_EQ(ticket.ticketHash.size(), 48u);
    // Having the right entity is not enough: the ticket must also work. It is used for one call
    // and then renewed, and the renewed ticket must still belong to the same user.
    EXPECT_FALSE(a.service->IsMFAEnabled(ticket));
    EXPECT_EQ(a.service->RefreshTicket(ticket).user.entity, c.entity);
  }
  // Checked for both outcomes, since a refused secret must be masked just as an accepted one is.
  EXPECT_EQ(a.journal().find(c.secret), std::string::npos);
}

// A ticket with no hash at all: the key is its only credential, and FillAPIKeyTicket has to find
// the user from it.
KYRTicket withKey(const wchar_t* key) {
  KYRTicket ticket;
  ticket.apiKey = key;
  ticket.dnsName = L"kyr.example";
  return ticket;
}

// The wrong token differs from the good one only in the case of its last letter, and the wrong key
// is a mere beginning of the good one, so a comparison that ignored case or accepted a prefix
// would fail here. The wrong key is searched for with a closing quote, which limits the match to a
// value that ends there.
INSTANTIATE_TEST_SUITE_P(
    Cases, TicketWays,
    ::testing::Values(
        TicketWayCase{"impersonate",
                      [](Authentication& a) { return a.service->Impersonate(a.alice, userOf(43, L"", L"")); }, 43,
                      "correct horse"},
        TicketWayCase{"impersonateUnknown",
                      [](Authentication& a) { return a.service->Impersonate(a.alice, userOf(0, L"ROOT", L"x")); },
                      0, "correct horse"},
        TicketWayCase{"impersonateWithExpired",
                      [](Authentication& a) { return a.service->Impersonate(expired(), userOf(43, L"", L"")); },
                      -1, "correct horse"},
        TicketWayCase{"userToken",
                      [](Authentication& a) { return a.service->GetTicketByToken(L"kyr.example", L"alice-user-token"); },
                      42, "alice-user-token"},
        TicketWayCase{"wrongUserToken",
                      [](Authentication& a) { return a.service->GetTicketByToken(L"kyr.example", L"alice-user-tokeN"); },
                      0, "alice-user-tokeN"},
        TicketWayCase{"emptyUserToken", [](Authentication& a) { return a.service->GetTicketByToken(L"kyr.example", L""); },
                      0, "\"token\":\"\""},
        TicketWayCase{"apiKey", [](Authentication& a) { return a.service->FillAPIKeyTicket(withKey(L"alice-api-key")); },
                      42, "alice-api-key"},
        TicketWayCase{"wrongApiKey", [](Authentication& a) { return a.service->FillAPIKeyTicket(withKey(L"alice-api")); },
                      0, "alice-api\""}),
    [](const ::testing::TestParamInfo<TicketWayCase>& info) { return std::string(info.param.name); });

// A new API key is shown once, listed without its text, signs in until removed; keys for another account are
// kept apart from the caller's own.
TEST(AuthenticationServices, ApiKeysSignInUntilRemoved) {
  Authentication a;
  EXPECT_EQ(a.service->GetAllAPIKeyScopes(a.alice).size(), 5u);
  const auto key = a.service->AddAPIKey(a.alice, L"build", L"2027-01-01", {L"storage", L"sessions"});
  EXPECT_EQ(key.api_key.size(), 48u);
  // The name alone makes the conflict; the other date and the empty scope list do not help.
  EXPECT_EQ(userErrorOf([&] { a.service->AddAPIKey(a.alice, L"build", L"", {}); }), 409);
  // Takes the name build once more without a conflict, because it is a key for another account.
  const auto publishing = a.service->AddAppPublishingAPIKeyForAccount(a.alice, L"other.example", L"build", L"");
  EXPECT_EQ(publishing.permissions, std::vector<std::wstring>{L"app-publishing"});

  const auto keys = a.service->GetAPIKeyList(a.alice);
  // Asserted, since keys[1] is read below. The list is in order of creation, which makes index 1
  // the first key added here.
  ASSERT_EQ(keys.size(), 3u);  // the fixture's, and the two above
  for (const auto& listed : keys) EXPECT_TRUE(listed.api_key.empty());
  EXPECT_EQ(keys[1].permissions, (std::vector<std::wstring>{L"storage", L"sessions"}));

  EXPECT_EQ(a.service->FillAPIKeyTicket(withKey(key.api_key.c_str())).apiKey, key.api_key);
  // Both new keys are called build. Removing the caller's own must end that one and leave the
  // publishing key working, which the next two checks show.
  a.service->RemoveAPIKey(a.alice, L"build");
  EXPECT_EQ(userErrorOf([&] { a.service->FillAPIKeyTicket(withKey(key.api_key.c_str())); }), kRefused);
  EXPECT_EQ(a.service->FillAPIKeyTicket(withKey(publishing.api_key.c_str())).user.entity, 42);
  a.service->RemoveAppPublishingAPIKeyFromAccount(a.alice, L"other.example", L"build");
  // Only the fixture's key is left.
  EXPECT_EQ(a.service->GetAPIKeyList(a.alice).size(), 1u);
  // The key is a wide string and the journal is UTF-8, so it is converted before the search.
  EXPECT_EQ(a.journal().find(kyrstandin::toUtf8(key.api_key)), std::string::npos);
}

// Multi-factor sign-in: once enabled (a one-way call), sign-in gives tickets marked as needing the code,
// which the fixture's code clears and any other refuses.
TEST(AuthenticationServices, MultiFactorSignInNeedsTheCode) {
  Authentication a;
  a.service->EnableMFA(a.alice);
  // EnableMFA returns before its effect is certain, so the test polls every 10 ms for at most 5
  // seconds and does not read the state just once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!a.service->IsMFAEnabled(a.alice) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Tells a switch that took effect from a loop that ran out of time; everything below would be
  // meaningless without it.
  ASSERT_TRUE(a.service->IsMFAEnabled(a.alice));
  const KYRTicket ticket = a.service->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
  EXPECT_TRUE(ticket.mfa_required);
  // rfind with position 0 can only match at the start, which makes this a test for the prefix.
  EXPECT_EQ(a.service->GetQRCodeUri(ticket).rfind(L"otpauth://totp/", 0), 0u);
  // Asking about a wrong code is answered with false, whereas signing in with one raises the
  // refusal checked below.
  EXPECT_FALSE(a.service->isMFAAuthenticated(ticket, L"000000"));
  EXPECT_TRUE(a.service->isMFAAuthenticated(ticket, L"246810"));
  // The right code without its last digit: a comparison by prefix would let it through.
  EXPECT_EQ(userErrorOf([&] { a.service->MFALogin(ticket, L"24681"); }), kRefused);
  EXPECT_FALSE(a.service->MFALogin(ticket, L"246810").mfa_required);
  EXPECT_EQ(a.journal().find("246810"), std::string::npos);

  // Uses alice's first ticket, issued before the switch and so without the mark.
  a.service->DisableMFA(a.alice);
  // Shares the deadline set above, so both waits together take 5 seconds at most. If the time runs
  // out, the sign-in below still gives a marked ticket and the test fails there.
  while (a.service->IsMFAEnabled(a.alice) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(a.service->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse").mfa_required);
}

// Administration is for members of an administrators' group and acting for another user for the master user:
// b\u00f6b, in no group, is refused every change to the directory but his own password and details, even with a
// copy of his ticket that names alice and her groups; put into the administrators' group he administers, and
// still may not act for anyone.
TEST(AuthenticationServices, AdministrationIsForAdministratorsAndActingForOthersForTheMaster) {
  Authentication a;
  const KYRTicket bob = a.service->Login(L"kyr.example", L"ROOT", L"b\u00f6b", L"p\u00e4ss");
  KYRTicket claimsAlice = bob;
  claimsAlice.user = a.alice.user;
  claimsAlice.groups = a.alice.groups;
  const KYRUser alice = userOf(42, L"ROOT", L"alice");
  const KYRGroup admins = groupOf(10, L"ROOT", L"modellers");
  struct Case {
    const char* name;
    std::function<void(const KYRTicket&)> call;
  };
  // The entries name things that exist, or new names that are still free, so a refusal cannot be
  // put down to a missing or duplicate name. Each takes the ticket as a parameter, which lets the
  // same list run with both tickets.
  const Case refused[] = {
      {"AddEnvironment", [&](const KYRTicket& t) { a.service->AddEnvironment(t, L"LAB", L"", {}); }},
      {"UpdateEnvironment", [&](const KYRTicket& t) { a.service->UpdateEnvironment(t, a.service->GetEnvironment(t, L"ROOT")); }},
      {"RemoveEnvironment", [&](const KYRTicket& t) { a.service->RemoveEnvironment(t, L"ROOT"); }},
      {"AssociateEnvironmentWithDomain", [&](const KYRTicket& t) { a.service->AssociateEnvironmentWithDomain(t, L"ROOT", L"corp"); }},
      {"AddGroup", [&](const KYRTicket& t) { a.service->AddGroup(t, L"ROOT", L"mine", L""); }},
      {"RemoveGroup", [&](const KYRTicket& t) { a.service->RemoveGroup(t, admins); }},
      {"SetMaxUsersInGroup", [&](const KYRTicket& t) { a.service->SetMaxUsersInGroup(t, admins, 1); }},
      {"AddUser", [&](const KYRTicket& t) { a.service->AddUser(t, userOf(0, L"ROOT", L"mallory"), L"", L"", L"x"); }},
      {"UpdatePassword of another", [&](const KYRTicket& t) { a.service->UpdatePassword(t, alice, L"taken over"); }},
      {"UpdateUserInfo of another", [&](const KYRTicket& t) { a.service->UpdateUserInfo(t, alice, L"M", L"m@x"); }},
      {"RemoveUser", [&](const KYRTicket& t) { a.service->RemoveUser(t, alice); }},
      {"AssociateUserGroup", [&](const KYRTicket& t) { a.service->AssociateUserGroup(t, userOf(43, L"", L""), admins); }},
      {"DisassociateUserGroup", [&](const KYRTicket& t) { a.service->DisassociateUserGroup(t, alice, admins); }},
      {"ApplyAuthorizations", [&](const KYRTicket& t) { a.service->ApplyAuthorizations(t, {42}, {}); }},
      {"Impersonate", [&](const KYRTicket& t) { a.service->Impersonate(t, alice); }},
  };
  const std::pair<const char*, KYRTicket> tickets[] = {{"his ticket", bob}, {"a copy naming alice", claimsAlice}};
  // Fifteen calls with two tickets make thirty refusals; the trace names the call and the ticket
  // when one of them fails.
  for (const auto& ticket : tickets) {
    for (const Case& c : refused) {
      SCOPED_TRACE(std::string(c.name) + ", " + ticket.first);
      EXPECT_EQ(userErrorOf([&] { c.call(ticket.second); }), kyrstandin::Store::kRefused);
    }
  }
  // Nothing changed: alice signs in with her password and is still in her group.
  EXPECT_EQ(a.service->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse").groups, std::vector<int32_t>{10});
  // The list shows that no user or group was added or lost, and at the same time that a user in no
  // group may read it.
  EXPECT_EQ(a.names(a.service->GetEntityList(bob, L"ROOT", {L"*"}, {L"*"})),
            (std::vector<std::wstring>{L"alice", L"b\u00f6b", L"modellers"}));

  // His own password and details are his to change; reading the directory is open to him.
  a.service->UpdatePassword(bob, userOf(43, L"", L""), L"n\u00e9w");
  EXPECT_EQ(a.service->UpdateUserInfo(bob, userOf(43, L"", L""), L"Bob", L"bob@x").description, L"Bob");
  // A new sign-in shows that the password really changed, beyond the call being accepted.
  EXPECT_EQ(a.service->Login(L"kyr.example", L"ROOT", L"b\u00f6b", L"n\u00e9w").user.entity, 43);

  // Made an administrator, he administers at once, with the ticket he has; acting for others stays the
  // master's.
  a.service->AssociateUserGroup(a.alice, userOf(43, L"", L""), admins);
  EXPECT_EQ(a.service->AddGroup(bob, L"ROOT", L"mine", L"").name, L"mine");
  EXPECT_EQ(userErrorOf([&] { a.service->Impersonate(bob, alice); }), kyrstandin::Store::kRefused);
  // The same call made with the master user's ticket succeeds, so the refusal above was about the
  // caller.
  EXPECT_EQ(a.service->Impersonate(a.alice, userOf(43, L"", L"")).user.entity, 43);
}

// Allowed and denied rights are merged separately for each entity asked about: 4 and 7 combine to
// 7 under allow, and 2 stays alone under deny. The denial is not subtracted, so allow remains 7
// and does not become 5.
TEST(AuthenticationServices, ApplyAuthorizationsAnswersAllowAndDenyPerEntity) {
  Authentication a;
  KYREntityAuthorization read;
  read.entity = 10;
  read.authorization = 4;
  KYREntityAuthorization all = read;
  // Copied from read, so it keeps entity 10. The results must nevertheless carry the entities of
  // the request, 42 and 43, which is what the check for 43 is about.
  all.authorization = 7;
  KYREntityAuthorization noWrite = read;
  noWrite.authorization = 2;
  noWrite.deny = true;
  const auto results = a.service->ApplyAuthorizations(a.alice, {42, 43}, {read, all, noWrite});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].allow.entity, 43);
  EXPECT_EQ(results[1].allow.authorization, 7);
  EXPECT_EQ(results[1].deny.authorization, 2);
  EXPECT_TRUE(results[1].deny.deny);
  // No entities give no results, even with an authorization in the list.
  EXPECT_TRUE(a.service->ApplyAuthorizations(a.alice, {}, {read}).empty());
}

}  // namespace
