// The object version exports that move no file, driven through the stand-in modelling system against the
// stand-in KYR server process over the fixture bucket "rights" (alice may write b-group and delete a-own and
// g-own-environment-deny).

#include "ClientTestSupport.h"

namespace {

using namespace clienttest;

// Runs each test signed in over the rights fixture, and adds a probe that asks through the export
// itself whether an object is there.
class ObjectVersionTest : public SignedInTest {
protected:
  ObjectVersionTest() : SignedInTest(effectiveRightsFile()) {}
  int exists(const std::string& path) {
    std::vector<int> outs;
    EXPECT_EQ(1, host().call("KYRS_ExistsObject", {text(path), intOut()}, &outs));
    // Without an output the result is -1, which matches neither 0 nor 1, so the caller's own check
    // fails too.
    return outs.empty() ? -1 : outs[0];
  }
};

TEST_F(ObjectVersionTest, UpdateReplacesTheListKeepingTheOwnersRights) {
  ASSERT_EQ(1, host().call("KYRS_UpdateObject", {text("rights"), text("/"), text("b-group"), text("#3+10")}));
  // Taken from the server's record of the call, so it shows the list after the client parsed it,
  // not the text the export was given.
  const nlohmann::json sent = calls("UpdateObject").back()["arguments"];
  EXPECT_EQ(nlohmann::json({"rights"}), sent["path"]);
  EXPECT_EQ("b-group", sent["label"]);
  // The text names only entity 10 with rights 3; the entry for 42 with all three bits (1 + 2 + 4 =
  // 7) is the one the client added.
  EXPECT_EQ(nlohmann::json({{{"entity", 10}, {"authorization", 3}, {"deny", false}},
                            {{"entity", 42}, {"authorization", 7}, {"deny", false}}}),
            sent["auth"]);
  std::vector<int> outs;
  ASSERT_EQ(1, host().call("KYRS_GetEffectiveObjectInfo", {text("rights"), text("/"), text("b-group"), number(0),
                                                           number(0), intOut(), intOut(), number(0)},
                           &outs));
  // The outputs are the number of versions, then the effective rights: the update made no new
  // version, and the added entry for 42 yields 7.
  EXPECT_EQ((std::vector<int>{1, 7}), outs);
}

TEST_F(ObjectVersionTest, DeletingOneVersionOrAllReachesTheServer) {
  // The version id is chosen by the server, so the info export first writes it into this string
  // and the delete then passes it back.
  const int last = host().defineString("last", "");
  ASSERT_EQ(1, host().call("KYRS_GetEffectiveObjectInfo", {text("rights"), text("/"), text("a-own"), number(0),
                                                           number(0), intOut(), intOut(), number(last)}));
  const std::string version = host().stringValue(last);
  // An empty id would be refused as an argument, and the delete below would fail without testing
  // the server call.
  ASSERT_FALSE(version.empty());
  ASSERT_EQ(1, host().call("KYRS_DeleteObjectVersion", {text(version)}));
  EXPECT_EQ(nlohmann::json({version}), calls("DeleteObjectVersion").back()["arguments"]["id"]);

  // Seen present first, so that the 0 after the delete cannot come from an object that was never
  // there.
  ASSERT_EQ(1, exists("rights/g-own-environment-deny"));
  ASSERT_EQ(1, host().call("KYRS_DeleteObjectAllVersions", {text("rights"), text("/"), text("g-own-environment-deny")}));
  EXPECT_EQ(0, exists("rights/g-own-environment-deny"));
  // A success does not clear the last error, so this pair shows that none of the calls above
  // recorded one, not even the look-up of the deleted object.
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

TEST_F(ObjectVersionTest, MissingArgumentsAndRefusalsAreRecorded) {
  struct Case {
    const char* exportName;
    std::vector<velmohost::Argument> arguments;
    int code;
    std::string text;
  };
  // Each row has one bad argument. An empty authorization text is not an error in itself, as the
  // last call of this test shows, so the row with an empty label fails for the label alone.
  const Case cases[] = {
      {"KYRS_DeleteObjectVersion", {text("")}, 2000, "Argument versionID with invalid value [error 2000]."},
      {"KYRS_DeleteObjectAllVersions", {text(""), text("/"), text("x")}, 2000,
       "Argument path with invalid value [error 2000]."},
      {"KYRS_DeleteObjectAllVersions", {text("rights"), text("/"), text("")}, 2000,
       "Argument label with invalid value [error 2000]."},
      {"KYRS_UpdateObject", {text("rights"), text("/"), text(""), text("")}, 2000,
       "Argument label with invalid value [error 2000]."},
      {"KYRS_UpdateObject", {text("rights"), text("/"), text("a-own"), text("#7+4x2")}, 2000,
       "Argument authorization with invalid value [error 2000]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(0, host().call(c.exportName, c.arguments));
    EXPECT_EQ(std::make_pair(c.code, c.text), lastError());
  }
  // Must come before the next call, whose UpdateObject does reach the server.
  EXPECT_TRUE(calls("DeleteObjectVersion").empty());
  EXPECT_TRUE(calls("DeleteObjectAllVersions").empty());
  EXPECT_TRUE(calls("UpdateObject").empty());
  // The store refuses alice a write on an object whose list gives her read and delete only.
  EXPECT_EQ(0, host().call("KYRS_UpdateObject", {text("rights"), text("/"), text("a-own"), text("")}));
  EXPECT_EQ(403, lastError().first);
}

}  // namespace
