// The administration exports, driven through the stand-in modelling system against the stand-in KYR server
// started from the administration fixture: environments ROOT (id 1; domain, metadata URL, entity 12 allowed 7,
// entity 40 denied 1) and LAB (id 2); groups modellers (10, the administrators) and planners (15); users alice
// (42, the signed-in user, in 10 and 15), carol (43, in group 7, which the directory lacks) and dave (44, in LAB).

#include "ClientTestSupport.h"
#include "SetTestSupport.h"

namespace {

using namespace clienttest;

class AdminExportsTest : public SignedInTest {
protected:
  AdminExportsTest() : SignedInTest(adminFile()) {}
  // Arguments of the latest call of a method, or a null JSON value when there was none, so a
  // comparison fails instead of reading past an empty list.
  nlohmann::json lastCall(const std::string& method) {
    const auto found = calls(method);
    return found.empty() ? nlohmann::json() : found.back()["arguments"];
  }
  // Methods in journal order. Heartbeats and version queries are left out because they do not come
  // from the export under test and would disturb the comparisons. Calls made before the export
  // remain in the list, hence the tests compare its tail or its growth.
  std::vector<std::string> methodsCalled() {
    std::vector<std::string> out;
    for (const auto& e : server->journal()) {
      const std::string method = e.value("method", "");
      if (method != "heartbeat" && method != "getVersion") out.push_back(method);
    }
    return out;
  }
  // Arms the server to answer the method with this error once: the next call of the method is
  // served normally again, which the password test relies on when one case follows another.
  void fault(const std::string& method, int code, const std::string& text) {
    server->control({{"fault", {{"service", "KYRAuthenticationService"}, {"method", method}, {"kind", "error"},
                                {"code", code}, {"text", text}}}});
  }
};

// The user record as the client sends it: the number stays 0, since the exports name a user by
// environment and username.
nlohmann::json user(const std::string& environment, const std::string& name) {
  return {{"entity", 0}, {"environment", environment}, {"username", name}};
}
// Same shape as user(), but the name stands under "groupname".
nlohmann::json group(const std::string& environment, const std::string& name) {
  return {{"entity", 0}, {"environment", environment}, {"groupname", name}};
}

// A parameter of storage 1 or 2 over (users, groups), and its value at a pair of elements ("-" for none).
int defineMembership(const std::string& name, int storage, const std::string& domain) {
  // The domain lists the index sets in order, each name followed by a line break, as in
  // "users\ngroups\n". Tests also pass storage 4 or swap the two sets to get a parameter the
  // export must refuse.
  host().engineFunction<int(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>(
      "StandIn_DefineIdentifier")(name.c_str(), KYRCommon::utf8StringToWide(name).c_str(), 0, storage, 1);
  // Throws rather than asserts, because the function returns a value and gtest's fatal assertions
  // need a void function.
  if (host().engineFunction<int(const char*, const char*, std::int32_t, const char*)>("StandIn_SetIdentifierDomain")(
          name.c_str(), domain.c_str(), -1, nullptr) != 1)
    throw std::runtime_error("no domain " + domain);
  return handleOf(name);
}
std::string membershipAt(int parameter, std::int32_t user, std::int32_t group, int storage) {
  // The same order of indexes as the export writes: user element first, then group element.
  std::int32_t tuple[2] = {user, group};
  velmoifc_2_21::ValueRecordT<wchar_t> record{};
  auto retrieve = host().engineFunction<int(std::int32_t, const std::int32_t*, velmoifc_2_21::ValueRecordT<wchar_t>*)>(
      "VelmoValueRetrieveW");
  // An answer other than 1 means that nothing is stored at the pair; "-" keeps that apart from a
  // stored 0.
  if (retrieve(parameter, tuple, &record) != 1) return "-";
  // Reads the field that belongs to the storage. For storage 1 the text is that of a double, so a
  // membership reads "1.000000"; for storage 2 it is "1".
  return storage == 1 ? std::to_string(record.Double) : std::to_string(record.Int);
}

TEST_F(AdminExportsTest, DirectoryChangesSendTheTextsAsGivenAndIgnoreTheServersCount) {
  struct Case {
    const char* exportName;
    std::vector<velmohost::Argument> arguments;
    const char* method;
    // Compared as a whole object, so an additional or missing argument fails as well. The journal
    // shows a password as "****", even an empty one.
    nlohmann::json sent;  // the journal's arguments but the ticket
  };
  // The rows build on each other and must keep their order: LAB2 is added first, then its group,
  // user and membership, and these are taken away again before LAB2 is removed.
  const Case cases[] = {
      {"KYRA_AddEnvironment", {text("LAB2"), text("new"), text("#7+12#1-40")}, "AddEnvironment",
       {{"environment", "LAB2"}, {"description", "new"},
        {"auth", {entry(12, 7, false), entry(40, 1, true), entry(42, 7, false)}}}},
      // An entry naming alice, even a deny, is all that is sent.
      {"KYRA_AddEnvironment", {text("LAB3"), null(), text("#1-42")}, "AddEnvironment",
       {{"environment", "LAB3"}, {"description", ""}, {"auth", {entry(42, 1, true)}}}},
      {"KYRA_AddGroup", {text("LAB2"), text("analysts"), null()}, "AddGroup",
       {{"environment", "LAB2"}, {"group", "analysts"}, {"description", ""}}},
      // A name that carries an environment of its own is not split.
      {"KYRA_AddUser", {text("LAB2"), text("ROOT\\erin"), text(""), text(""), text("")}, "AddUser",
       {{"user", user("LAB2", "ROOT\\erin")}, {"fullname", ""}, {"email", ""}, {"password", "****"}}},
      {"KYRA_AssociateUserGroup", {text("LAB2"), text("ROOT\\erin"), text("LAB2"), text("analysts")},
       "AssociateUserGroup", {{"user", user("LAB2", "ROOT\\erin")}, {"group", group("LAB2", "analysts")}}},
      {"KYRA_DisassociateUserGroup", {text("LAB2"), text("ROOT\\erin"), text("LAB2"), text("analysts")},
       "DisassociateUserGroup", {{"user", user("LAB2", "ROOT\\erin")}, {"group", group("LAB2", "analysts")}}},
      {"KYRA_RemoveUser", {text("LAB2"), text("ROOT\\erin")}, "RemoveUser", {{"user", user("LAB2", "ROOT\\erin")}}},
      {"KYRA_RemoveGroup", {text("LAB2"), text("analysts")}, "RemoveGroup", {{"group", group("LAB2", "analysts")}}},
      {"KYRA_RemoveEnvironment", {text("LAB2")}, "RemoveEnvironment", {{"environment", "LAB2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exportName);
    // The removals and (dis)associations are answered 0, which is no failure.
    ASSERT_EQ(1, host().call(c.exportName, c.arguments));
    // A copy without the ticket, which belongs to the session and cannot be written into the
    // table.
    nlohmann::json sent = lastCall(c.method);
    sent.erase("ticket");
    EXPECT_EQ(c.sent, sent);
  }
  // Successful calls leave no error behind, also those the server answered with 0.
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
  // A refusal is the server's code and text.
  EXPECT_EQ(0, host().call("KYRA_AddGroup", {text("ROOT"), text("modellers"), text("")}));
  // The fixture already has a group modellers in ROOT, so the server reports a conflict, and its
  // code reaches the last error unchanged.
  EXPECT_EQ(409, lastError().first);
}

TEST_F(AdminExportsTest, RequiredArgumentsAreCheckedInOrderAfterTheNameIsLoggedAndBeforeAnyCall) {
  // A valid set for the rows in which a different argument is the one to be refused.
  const int set = defineSet("set");
  struct Case {
    const char* exportName;
    std::vector<velmohost::Argument> arguments;
    const char* reported;
  };
  // Several rows hold more than one unusable argument, which pins the order of the checks: the
  // first row has both environment and username empty and must report environment. Null and empty
  // texts are mixed, as both count as missing.
  const Case cases[] = {
      {"KYRA_AddUser", {text(""), text(""), text("f"), text("e"), text("p")}, "environment"},
      {"KYRA_AddUser", {text("ROOT"), null(), text("f"), text("e"), text("p")}, "username"},
      {"KYRA_AddEnvironment", {null(), text("d"), text("")}, "environment"},
      {"KYRA_AddGroup", {text("ROOT"), text(""), text("d")}, "group"},
      {"KYRA_AssociateUserGroup", {text("ROOT"), text("alice"), text(""), text("modellers")}, "groupEnv"},
      {"KYRA_DisassociateUserGroup", {text(""), text("alice"), text("ROOT"), text("modellers")}, "userEnv"},
      {"KYRA_RemoveEnvironment", {text("")}, "environment"},
      {"KYRA_RemoveGroup", {text("ROOT"), text("")}, "group"},
      {"KYRA_RemoveUser", {text(""), text("alice")}, "environment"},
      {"KYRA_UpdateEnvironment", {text(""), text("#7+12")}, "environment"},
      {"KYRA_UpdateUser", {text("ROOT"), text(""), text("f"), text("e"), text("p")}, "username"},
      {"KYRA_GetCurrentUserGroupListInSet", {number(0), number(0)}, "grpSetHandle"},
      {"KYRA_GetEnvironmentListInSet", {number(0), number(0), number(0), number(0)}, "setHandle"},
      {"KYRA_GetEntityListInSet", {text(""), number(set), number(set), number(0), number(0), number(0)},
       "environment"},
      {"KYRA_GetEntityListInSet", {text("ROOT"), number(0), number(set), number(0), number(0), number(0)},
       "grpSetHandle"},
      {"KYRA_GetEntityListInSet", {text("ROOT"), number(set), number(0), number(0), number(0), number(0)},
       "usrSetHandle"},
      {"KYR_RetrieveAccountInfo", {number(0), number(0)}, "setHandle"},
  };
  const AllLevels allLevels;
  // Taken before the loop, so calls made while signing in do not count.
  const size_t before = methodsCalled().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exportName) + " " + c.reported);
    // A new capture for each row, so that events[0] is the first event of this row's export.
    kyrtest::LogCapture log;
    EXPECT_EQ(0, host().call(c.exportName, c.arguments));
    EXPECT_EQ(std::make_pair(2000, "Argument " + std::string(c.reported) + " with invalid value [error 2000]."),
              lastError());
    const auto events = log.events("KYR.Client.Library");
    // Fatal, because the checks below read the first element.
    ASSERT_FALSE(events.empty());
    // The account information writes no entry event, only the failure's.
    if (std::string(c.exportName) == "KYR_RetrieveAccountInfo") {
      EXPECT_EQ("ERROR", events[0].level);
    } else {
      // The export's name is logged ahead of the argument checks, so it is present although the
      // call was refused at once.
      EXPECT_EQ(c.exportName, events[0].message);
    }
  }
  // No refused row has added a call to the journal.
  EXPECT_EQ(before, methodsCalled().size());
}

TEST_F(AdminExportsTest, AnEnvironmentUpdateChangesItsAuthorizationsAndSendsEveryOtherFieldBack) {
  // ROOT starts with entries for 12 and 40. The text names neither, so both have to disappear.
  ASSERT_EQ(1, host().call("KYRA_UpdateEnvironment", {text("ROOT"), text("#3+10")}));
  const std::vector<std::string> methods = methodsCalled();
  ASSERT_LE(2u, methods.size());
  // Just the last two calls are compared, because the journal may begin with those of the sign-in.
  EXPECT_EQ((std::vector<std::string>{"GetEnvironment", "UpdateEnvironment"}),
            std::vector<std::string>(methods.end() - 2, methods.end()));
  EXPECT_EQ("ROOT", lastCall("GetEnvironment")["environment"]);
  // Domain, metadata URL and default flag are not arguments of the export; they can be right only
  // if they were read from the server and sent back. The authorizations are 10 from the text and
  // 42, alice's own entry.
  const nlohmann::json expected = {{"id", 1},
                                   {"name", "ROOT"},
                                   {"description", "the stand-in's environment"},
                                   {"domain", "corp.example.invalid"},
                                   {"samlMetadataUrl", "https://idp.example.invalid/metadata"},
                                   {"isDefault", true},
                                   {"authorization", {entry(10, 3, false), entry(42, 7, false)}}};
  EXPECT_EQ(expected, lastCall("UpdateEnvironment")["environment"]);

  // A text without entries would leave alice alone on the environment: refused, nothing is asked.
  for (const char* empty : {"", "no entries"}) {
    // The second text is not empty but parses to no entry; both have to be refused alike.
    SCOPED_TRACE(empty);
    EXPECT_EQ(0, host().call("KYRA_UpdateEnvironment", {text("ROOT"), text(empty)}));
    EXPECT_EQ(std::make_pair(2000, std::string("Argument authorization with invalid value [error 2000].")),
              lastError());
  }
  // An environment the server does not know: nothing is written back.
  EXPECT_EQ(0, host().call("KYRA_UpdateEnvironment", {text("NOPE"), text("#7+12")}));
  EXPECT_EQ(404, lastError().first);
  // Two reads, one for ROOT and one for the unknown NOPE: the refused texts asked for nothing. The
  // single update is the one for ROOT.
  EXPECT_EQ(2u, calls("GetEnvironment").size());
  EXPECT_EQ(1u, calls("UpdateEnvironment").size());
}

TEST_F(AdminExportsTest, AUserUpdateSetsThePasswordFirstAndStopsWhenThatIsRefused) {
  struct Case {
    const char* name;
    std::string password;
    const char* refused;  // the method the server refuses, or ""
    std::vector<std::string> methods;
  };
  // The last column lists the calls expected in the journal, where a refused call appears as well.
  // That is why "password refused" still lists UpdatePassword but not the step after it.
  const Case cases[] = {
      {"both steps", "n3w-Zebra-92", "", {"UpdatePassword", "UpdateUserInfo"}},
      // Empty: the password stays as it is instead of becoming the empty one.
      {"no password", "", "", {"UpdateUserInfo"}},
      {"password refused", "n3w-Zebra-93", "UpdatePassword", {"UpdatePassword"}},
      {"details refused", "n3w-Zebra-94", "UpdateUserInfo", {"UpdatePassword", "UpdateUserInfo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Valid for one answer, so the fault of one row does not reach the next.
    if (*c.refused != '\0') fault(c.refused, 403, "not allowed");
    const size_t before = methodsCalled().size();
    const int result =
        host().call("KYRA_UpdateUser", {text("ROOT"), text("carol"), text(c.name), text(""), text(c.password)});
    const std::vector<std::string> all = methodsCalled();
    // Cuts off what earlier rows added, leaving the calls of this row in their order.
    EXPECT_EQ(c.methods, std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()));
    if (*c.refused == '\0') {
      EXPECT_EQ(1, result);
      // The row's name serves as the full name, so a record left over from an earlier row would be
      // noticed. The empty e-mail address must arrive as an empty text.
      EXPECT_EQ((nlohmann::json{{"user", user("ROOT", "carol")}, {"fullname", c.name}, {"email", ""}}),
                [&] {
                  nlohmann::json sent = lastCall("UpdateUserInfo");
                  sent.erase("ticket");
                  return sent;
                }());
    } else {
      EXPECT_EQ(0, result);
      EXPECT_EQ(403, lastError().first);
      // The server's own text has to be part of the message, not just its code.
      EXPECT_NE(std::string::npos, lastError().second.find("not allowed"));
    }
  }
  // The password step names the same user as the details step, by environment and name.
  EXPECT_EQ(user("ROOT", "carol"), lastCall("UpdatePassword")["user"]);
}

TEST_F(AdminExportsTest, NoPasswordReachesAnyLogLine) {
  const AllLevels allLevels;
  kyrtest::LogCapture log;
  // Different from one another, so that a failure shows which value got into the log.
  const std::string passwords[] = {"p@ss-Zebra-91", "n3w-Zebra-92", "n3w-Zebra-93", "n3w-Zebra-94"};
  EXPECT_EQ(1, host().call("KYRA_AddUser",
                           {text("ROOT"), text("erin"), text("Erin"), text("e@x"), text(passwords[0])}));
  EXPECT_EQ(1, host().call("KYRA_UpdateUser", {text("ROOT"), text("erin"), text("E"), text(""), text(passwords[1])}));
  // Failures log too: an argument refused, a server refusal, a lost connection.
  EXPECT_EQ(0, host().call("KYRA_UpdateUser", {text(""), text("erin"), text(""), text(""), text(passwords[2])}));
  fault("AddUser", 500, "refused");
  EXPECT_EQ(0, host().call("KYRA_AddUser", {text("ROOT"), text("fay"), text(""), text(""), text(passwords[3])}));
  // Dropped twice because a lost connection is tried again: both attempts have to fail for the
  // export to return 0.
  server->control({{"fault", {{"service", "KYRAuthenticationService"}, {"method", "UpdatePassword"},
                              {"kind", "drop"}, {"times", 2}}}});
  EXPECT_EQ(0, host().call("KYRA_UpdateUser", {text("ROOT"), text("erin"), text(""), text(""), text(passwords[3])}));
  // Without any events the search for passwords would succeed without having looked at anything.
  EXPECT_FALSE(log.events().empty());
  for (const std::string& password : passwords) EXPECT_FALSE(log.contains(password)) << password;
  // Entry events consist of the export's name alone; one with an argument appended would match
  // neither text.
  for (const auto& e : log.events("KYR.Client.Library", "INFO")) {
    if (e.message.rfind("KYRA_", 0) == 0) {
      EXPECT_TRUE(e.message == "KYRA_AddUser" || e.message == "KYRA_UpdateUser") << e.message;
    }
  }
}

TEST_F(AdminExportsTest, TheSignedInUsersGroupsAndTheEnvironmentsFillTheirSets) {
  // The stale element must be gone afterwards, which shows that the set is emptied rather than
  // added to.
  const int groups = defineSet("groups", {"stale"});
  const int groupNames = defineIndexed("groupNames", 4, "groups");
  ASSERT_EQ(1, host().call("KYRA_GetCurrentUserGroupListInSet", {number(groups), number(groupNames)}));
  EXPECT_EQ((std::vector<std::string>{"10", "15"}), elementsOf(groups));
  EXPECT_EQ("modellers", valueAt(groupNames, 1, 4));
  EXPECT_EQ("planners", valueAt(groupNames, 2, 4));
  // These are alice's groups as her ticket lists them, in the same order; the test passes no group
  // itself.
  EXPECT_EQ(nlohmann::json({10, 15}), lastCall("GetEntityInfo")["entities"]);
  // A name handle of 0 is accepted and the set is filled as before.
  ASSERT_EQ(1, host().call("KYRA_GetCurrentUserGroupListInSet", {number(groups), number(0)}));
  EXPECT_EQ((std::vector<std::string>{"10", "15"}), elementsOf(groups));

  const int environments = defineSet("environments", {"stale"});
  const int names = defineIndexed("names", 4, "environments");
  const int descriptions = defineIndexed("descriptions", 4, "environments");
  const int authorizations = defineIndexed("authorizations", 4, "environments");
  // Both environments of the fixture are expected, under their numbers 1 and 2.
  ASSERT_EQ(1, host().call("KYRA_GetEnvironmentListInSet",
                           {number(environments), number(names), number(descriptions), number(authorizations)}));
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), elementsOf(environments));
  EXPECT_EQ("ROOT", valueAt(names, 1, 4));
  EXPECT_EQ("nobody's", valueAt(descriptions, 2, 4));
  // An allow and a deny entry written back as text: 7 for entity 12, then 1 denied to entity 40.
  // LAB has no authorizations and gives an empty text.
  EXPECT_EQ("#7+12#1-40", valueAt(authorizations, 1, 4));
  EXPECT_EQ("", valueAt(authorizations, 2, 4));
  // Asked by DNS name alone, without the ticket.
  const auto asked = calls("GetEnvironmentList").back();
  // The fallback "x" would show up if the journal entry had no ticket field, so an empty result
  // means the field is there and empty.
  EXPECT_EQ("", asked.value("ticket", "x"));
  EXPECT_FALSE(asked["arguments"]["dnsName"].get<std::string>().empty());

  // Indexed by the groups, so the environments' element numbers do not fit it.
  const int elsewhere = defineIndexed("elsewhere", 4, "groups");
  EXPECT_EQ(0, host().call("KYRA_GetEnvironmentListInSet",
                           {number(environments), number(0), number(elsewhere), number(0)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument descrHandle with wrong index: expecting environments, got "
                                             "groups [error 2000].")),
            lastError());
  // Still the one call from above: the wrong index was found before the server was asked.
  EXPECT_EQ(1u, calls("GetEnvironmentList").size());
}

// Gives each test a user set that already holds 99 and an empty group set, so that adding can be
// told from replacing and element numbers from positions in the answer.
class EntityListTest : public AdminExportsTest {
protected:
  void SetUp() override {
    AdminExportsTest::SetUp();
    users = defineSet("users", {"99"});
    groups = defineSet("groups");
    userNames = defineIndexed("userNames", 4, "users");
    groupNames = defineIndexed("groupNames", 4, "groups");
  }
  // Returns the export's result; a membership of 0 asks for the sets and names without
  // memberships.
  int list(int membership) {
    return host().call("KYRA_GetEntityListInSet", {text("ROOT"), number(groups), number(users), number(groupNames),
                                                    number(userNames), number(membership)});
  }
  int users = 0, groups = 0, userNames = 0, groupNames = 0;
};

TEST_F(EntityListTest, UsersGroupsAndMembershipsAreAddedBesideWhatTheSetsHold) {
  // The second pass runs on sets the first has filled. Since the same elements are expected again,
  // it also shows that known names are not added twice.
  for (int storage : {2, 1}) {
    SCOPED_TRACE(storage);
    // A parameter of its own for each storage, so values from the first pass cannot satisfy the
    // second.
    const int membership = defineMembership("member" + std::to_string(storage), storage, "users\ngroups\n");
    ASSERT_EQ(1, list(membership));
    // 99 was there before and stays; users come first in the answer, so group 7 (no record of its own) and
    // 10 and 15 are first met as memberships.
    EXPECT_EQ((std::vector<std::string>{"99", "42", "43"}), elementsOf(users));
    // Alice's groups 10 and 15 come first and carol's 7 follows. Dave is missing from the users
    // because he belongs to LAB and ROOT was asked for.
    EXPECT_EQ((std::vector<std::string>{"10", "15", "7"}), elementsOf(groups));
    EXPECT_EQ("alice", valueAt(userNames, 2, 4));
    EXPECT_EQ("carol", valueAt(userNames, 3, 4));
    // A group's own record names it; one known only as a membership keeps its number.
    EXPECT_EQ("modellers", valueAt(groupNames, 1, 4));
    EXPECT_EQ("planners", valueAt(groupNames, 2, 4));
    EXPECT_EQ("7", valueAt(groupNames, 3, 4));
    const std::string one = storage == 1 ? std::to_string(1.0) : "1";
    // Element 1 of the users is 99, so alice is 2 and carol 3. The pairs read here are alice with
    // 10, alice with 15 and carol with 7.
    EXPECT_EQ(one, membershipAt(membership, 2, 1, storage));
    EXPECT_EQ(one, membershipAt(membership, 2, 2, storage));
    EXPECT_EQ(one, membershipAt(membership, 3, 3, storage));
    // Carol is not in 10, and a pair without membership stays unset instead of holding 0.
    EXPECT_EQ("-", membershipAt(membership, 3, 1, storage));
  }
  const nlohmann::json sent = lastCall("GetEntityList");
  EXPECT_EQ("ROOT", sent["environment"]);
  // Both filters are the wildcard, so the server returns users and groups in one list.
  EXPECT_EQ(nlohmann::json({"*"}), sent["users"]);
  EXPECT_EQ(nlohmann::json({"*"}), sent["groups"]);
}

TEST_F(EntityListTest, WithoutAMembershipParameterNoGroupIsLookedUp) {
  ASSERT_EQ(1, list(0));
  // Group 7 is absent: it has no record and would have been met only as carol's membership.
  EXPECT_EQ((std::vector<std::string>{"10", "15"}), elementsOf(groups));
  EXPECT_EQ((std::vector<std::string>{"99", "42", "43"}), elementsOf(users));
}

TEST_F(EntityListTest, AMembershipParameterOfTheWrongShapeIsRefusedBeforeTheCall) {
  // Three ways to be unsuitable: storage of strings, a single index, and the right two sets in the
  // wrong order.
  const int text2 = defineMembership("texts", 4, "users\ngroups\n");
  const int flat = defineIndexed("flat", 2, "users");
  const int swapped = defineMembership("swapped", 2, "groups\nusers\n");
  struct Case {
    int handle;
    std::string text;
  };
  const Case cases[] = {
      {text2, "Argument usrGrpHandle with wrong type: expecting number [error 2000]."},
      {flat, "Argument usrGrpHandle with wrong dimension: expecting 2 [error 2000]."},
      {swapped, "Argument usrGrpHandle with wrong index: expecting users, got groups [error 2000]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(0, list(c.handle));
    EXPECT_EQ(std::make_pair(2000, c.text), lastError());
  }
  // All three were refused before the request, and the user set still holds nothing but 99.
  EXPECT_TRUE(calls("GetEntityList").empty());
  EXPECT_EQ(std::vector<std::string>{"99"}, elementsOf(users));
}

TEST_F(AdminExportsTest, CurrentUserDetailsFillTheFullNameAndEMailAndLogThemOnlyForDebugging) {
  // Both start with an old value, so an output that is merely left alone cannot pass for one that
  // was filled or emptied.
  const int fullName = host().defineString("fullName", "old");
  const int email = host().defineString("email", "old");
  {
    kyrtest::LogCapture log;
    ASSERT_EQ(1, host().call("KYRA_GetCurrentUserDetails", {number(fullName), number(email)}));
    EXPECT_EQ("Alice Example", host().stringValue(fullName));
    EXPECT_EQ("alice@example.invalid", host().stringValue(email));
    // Alice's number comes from her ticket, as the export takes no user argument.
    EXPECT_EQ(nlohmann::json({42}), lastCall("GetEntityInfo")["entities"]);
    const auto debug = log.events("KYR.Client.Library", "DEBUG");
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ("KYRA_GetCurrentUserDetails", debug.front().message);
    EXPECT_EQ("Session is running on behalf of alice@ROOT (fullname='Alice Example', email='alice@example.invalid')",
              debug.back().message);
    // The debug event above does contain the address, so this search is limited to the INFO
    // events.
    for (const auto& e : log.events("", "INFO")) EXPECT_EQ(std::string::npos, e.message.find("alice@example"));
  }
  // Without outputs the server is still asked.
  ASSERT_EQ(1, host().call("KYRA_GetCurrentUserDetails", {number(0), number(0)}));
  EXPECT_EQ(2u, calls("GetEntityInfo").size());

  // The e-mail output refused: the full name, bound before it, is emptied and nothing is asked.
  const int numeric = host().defineNumber("numeric");
  EXPECT_EQ(0, host().call("KYRA_GetCurrentUserDetails", {number(fullName), number(numeric)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument email with wrong type: expecting string [error 2000].")),
            lastError());
  // It held "Alice Example" from the first call, so the empty text comes from the refused one.
  EXPECT_EQ("", host().stringValue(fullName));
  EXPECT_EQ(2u, calls("GetEntityInfo").size());

  // A refused call empties both.
  host().call("KYRA_GetCurrentUserDetails", {number(fullName), number(email)});
  // Armed after a successful call has filled both outputs again, so there is something to be
  // emptied.
  fault("GetEntityInfo", 500, "directory down");
  EXPECT_EQ(0, host().call("KYRA_GetCurrentUserDetails", {number(fullName), number(email)}));
  EXPECT_EQ(500, lastError().first);
  EXPECT_EQ("", host().stringValue(fullName));
  EXPECT_EQ("", host().stringValue(email));
}

// The administration fixture signed in as carol, who is in no administrators' group.
class AdminRefusalsTest : public ClientTest {
protected:
  // The name has to be set before initialize, which starts the session with it; that is why the
  // class derives from ClientTest and not from the fixture that signs alice in.
  void SetUp() override {
    ClientTest::SetUp();
    userName = host().defineString("carolsName", "carol");
    ASSERT_EQ(1, initialize("carol's own"));
  }
  // The same directory as for alice, so a refusal depends on who is signed in and not on different
  // data.
  std::string fixtureFile() const override { return adminFile(); }
};

// Each change to the directory is refused to her with the server's code and text, and a change of another
// user's password stops before the details; her own details and password are hers to change.
TEST_F(AdminRefusalsTest, AUserOutsideTheAdministratorsGetsTheServersRefusal) {
  struct Case {
    const char* exportName;
    std::vector<velmohost::Argument> arguments;
  };
  // The rows that change something existing name entries the fixture has, such as LAB, planners
  // and alice, so the answer is a refusal and not "not found".
  const Case cases[] = {
      {"KYRA_AddEnvironment", {text("LAB2"), text(""), text("")}},
      {"KYRA_UpdateEnvironment", {text("ROOT"), text("#7+43")}},
      {"KYRA_RemoveEnvironment", {text("LAB")}},
      {"KYRA_AddGroup", {text("ROOT"), text("mine"), text("")}},
      {"KYRA_RemoveGroup", {text("ROOT"), text("planners")}},
      {"KYRA_AddUser", {text("ROOT"), text("mallory"), text(""), text(""), text("x")}},
      {"KYRA_UpdateUser", {text("ROOT"), text("alice"), text("taken"), text(""), text("taken over")}},
      {"KYRA_RemoveUser", {text("ROOT"), text("alice")}},
      {"KYRA_AssociateUserGroup", {text("ROOT"), text("carol"), text("ROOT"), text("modellers")}},
      {"KYRA_DisassociateUserGroup", {text("ROOT"), text("alice"), text("ROOT"), text("modellers")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exportName);
    EXPECT_EQ(0, host().call(c.exportName, c.arguments));
    const auto error = lastError();
    EXPECT_EQ(403, error.first);
    // The text is the server's own: the client forwards the request and does not judge carol's
    // rights itself.
    EXPECT_NE(std::string::npos, error.second.find("administrators only")) << error.second;
  }
  // The row for alice carried a password, so the export stopped at that first step and her details
  // were never sent.
  EXPECT_TRUE(calls("UpdateUserInfo").empty());
  // The same export succeeds when carol names herself, with both the password and the details
  // step.
  ASSERT_EQ(1, host().call("KYRA_UpdateUser", {text("ROOT"), text("carol"), text("Carol C"), text(""), text("n3w")}))
      << lastError().second;
  // The journal's outcome confirms that the server accepted the details step.
  EXPECT_EQ(std::string("ok"), calls("UpdateUserInfo").back()["outcome"]);
}

TEST_F(AdminExportsTest, AccountInformationFillsTheSetAndTheMapWithoutAnEntryEvent) {
  // The stale element must give way to the keys of the account.
  const int keys = defineSet("keys", {"stale"});
  const int values = defineIndexed("values", 4, "keys");
  const AllLevels allLevels;
  kyrtest::LogCapture log;
  ASSERT_EQ(1, host().call("KYR_RetrieveAccountInfo", {number(keys), number(values)}));
  EXPECT_EQ((std::vector<std::string>{"name", "plan"}), elementsOf(keys));
  EXPECT_EQ("stand-in account", valueAt(values, 1, 4));
  EXPECT_EQ("test", valueAt(values, 2, 4));
  // Holds for a successful call: retrieveAccountInfo has no entry event, and only a failure would
  // be logged.
  EXPECT_TRUE(log.events("KYR.Client.Library").empty());
  // Without a map the keys alone are filled.
  ASSERT_EQ(1, host().call("KYR_RetrieveAccountInfo", {number(keys), number(0)}));
  EXPECT_EQ((std::vector<std::string>{"name", "plan"}), elementsOf(keys));
  // The call without a map reached the server as well, so the keys checked above come from a fresh
  // answer.
  EXPECT_EQ(2u, calls("RetrieveAccountInfo").size());
}

}  // namespace
