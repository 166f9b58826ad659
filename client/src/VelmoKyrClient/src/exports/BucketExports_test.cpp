// The bucket exports, driven through the stand-in modelling system against the stand-in KYR server
// process (seeded buckets: projects, projects/demo, private, shared with two objects).

#include "exports/ClientTestSupport.h"

namespace {

using namespace clienttest;

// Asks the host for an integer output; the value the export stores there comes back through the
// outs vector of host().call.
velmohost::Argument intOut() {
  velmohost::Argument a;
  a.kind = velmohost::Argument::IntOut;
  return a;
}
velmohost::Argument null() {
  velmohost::Argument a;
  a.kind = velmohost::Argument::Null;
  return a;
}

// Every test starts signed in. If initialize fails, the fatal assertion in SetUp keeps the test
// body from running.
class BucketExportsTest : public ClientTest {
protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_EQ(1, initialize("correct horse"));
  }
  nlohmann::json lastCall(const std::string& method) {
    const auto found = calls(method);
    // With no such call recorded the result is a null JSON value, so a following lookup by key
    // yields null and the comparison fails as an ordinary mismatch instead of reading past an
    // empty list.
    return found.empty() ? nlohmann::json() : found.back()["arguments"];
  }
};

// One authorization entry as the server receives it; rights 7 with deny false is the full access
// an owner keeps.
nlohmann::json entry(int entity, int rights, bool deny) {
  return {{"entity", entity}, {"authorization", rights}, {"deny", deny}};
}

// Alice is entity 42: she keeps every right unless the text names her.
TEST_F(BucketExportsTest, CreateSendsTheParentsSegmentsTheLabelAndTheAuthorizationWithItsOwner) {
  struct Case {
    std::string path;
    std::string label;
    std::string authorization;
    nlohmann::json parentPath;
    nlohmann::json auth;
  };
  // Each row pairs the texts given with the segments and entries expected. Slashes and backslashes
  // both split, empty segments vanish and a drive prefix is dropped, so "projects//demo\" gives
  // projects, demo. In the authorization text a plus allows and a minus denies: "#1-42" already
  // names entity 42, so no owner entry is added, while "#7+12" gets entry 42 with rights 7
  // appended.
  const Case cases[] = {
      {"", "top", "", nlohmann::json::array(), {entry(42, 7, false)}},
      {"projects//demo\\", "a", "#1-42", {"projects", "demo"}, {entry(42, 1, true)}},
      {"/projects", "b", "#7+12", {"projects"}, {entry(12, 7, false), entry(42, 7, false)}},
      {"C:/projects", "c", "#3+10#1-43", {"projects"}, {entry(10, 3, false), entry(43, 1, true), entry(42, 7, false)}},
      // A text longer than the conversion's room is used as its first 1023 characters.
      {"projects", std::string(2000, 'x'), "", {"projects"}, {entry(42, 7, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.authorization);
    // The separator passed is "|", yet the expected segments are split at slashes and backslashes.
    EXPECT_EQ(1, host().call("KYRS_CreateBucket", {text(c.path), text("|"), text(c.label), text(c.authorization)}));
    const nlohmann::json sent = lastCall("CreateBucket");
    EXPECT_EQ(c.parentPath, sent["parentPath"]);
    // For short labels substr returns the whole text, so only the row of 2000 characters is cut,
    // to 1023.
    EXPECT_EQ(c.label.substr(0, 1023), sent["bucketName"]);
    EXPECT_EQ(c.auth, sent["auth"]);
  }
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

TEST_F(BucketExportsTest, AnAuthorizationTextThatDoesNotReadIsRefusedBeforeAnythingIsSent) {
  // The text starts like the valid "#7+12", but the letters after the number make the whole text
  // invalid; the readable part is not used.
  EXPECT_EQ(0, host().call("KYRS_CreateBucket", {text("projects"), text("/"), text("x"), text("#7+12abc")}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument authorization with invalid value [error 2000].")), lastError());
  EXPECT_TRUE(calls("CreateBucket").empty());
}

TEST_F(BucketExportsTest, UpdateAndDeleteReachTheBucketAndNeedAPath) {
  // The text names only entity 10, so the list sent must end with the owner entry for 42, just as
  // when a bucket is created.
  ASSERT_EQ(1, host().call("KYRS_UpdateBucket", {text("private"), text("/"), text("#3+10")}));
  EXPECT_EQ(nlohmann::json({"private"}), lastCall("UpdateBucket")["bucketPath"]);
  EXPECT_EQ(nlohmann::json({entry(10, 3, false), entry(42, 7, false)}), lastCall("UpdateBucket")["auth"]);

  ASSERT_EQ(1, host().call("KYRS_DeleteBucket", {text("projects\\demo"), text("/")}));
  EXPECT_EQ(nlohmann::json({"projects", "demo"}), lastCall("DeleteBucket")["bucketPath"]);
  std::vector<int> outs;
  // The deletion is confirmed by asking the server again: the call itself succeeds with 1 and the
  // stored answer is 0.
  ASSERT_EQ(1, host().call("KYRS_ExistsBucket", {text("projects/demo"), intOut()}, &outs));
  EXPECT_EQ(std::vector<int>{0}, outs);

  for (const char* name : {"KYRS_UpdateBucket", "KYRS_DeleteBucket"}) {
    SCOPED_TRACE(name);
    kyrtest::LogCapture log;
    // The two exports take different argument lists, and between them they cover both forms of a
    // missing path: null for the update, an empty text for the deletion.
    const std::vector<velmohost::Argument> arguments =
        std::string(name) == "KYRS_UpdateBucket"
            ? std::vector<velmohost::Argument>{null(), text("/"), text("")}
            : std::vector<velmohost::Argument>{text(""), text("/")};
    EXPECT_EQ(0, host().call(name, arguments));
    EXPECT_EQ(std::make_pair(2000, std::string("Argument path with invalid value [error 2000].")), lastError());
    // Their INFO line comes first of all.
    EXPECT_TRUE(log.contains(name));
  }
  // The one call counted for each method is the successful one above, so neither refused call
  // reached the server.
  EXPECT_EQ(1u, calls("UpdateBucket").size());
  EXPECT_EQ(1u, calls("DeleteBucket").size());
}

TEST_F(BucketExportsTest, ExistenceIsStoredAsOneOrZeroAndAMissingOneIsNoFailure) {
  struct Case {
    const char* exportName;
    std::string path;
    int exists;
  };
  const Case cases[] = {
      {"KYRS_ExistsBucket", "shared", 1},
      {"KYRS_ExistsBucket", "/projects/demo", 1},
      {"KYRS_ExistsBucket", "nowhere", 0},
      {"KYRS_ExistsObject", "shared/readme.txt", 1},
      {"KYRS_ExistsObject", "shared/unread.txt", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<int> outs;
    // The return value says whether the question could be asked, the output holds the answer; a
    // missing bucket therefore gives 1 and stores 0.
    EXPECT_EQ(1, host().call(c.exportName, {text(c.path), intOut()}, &outs));
    EXPECT_EQ(std::vector<int>{c.exists}, outs);
  }
  // Without a place for the answer the call is still made and succeeds.
  EXPECT_EQ(1, host().call("KYRS_ExistsBucket", {text("shared"), null()}));
  // Three table rows ask about buckets and the call without an output makes the fourth; the two
  // object rows do not count under this method.
  EXPECT_EQ(4u, calls("ExistsBucket").size());
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

TEST_F(BucketExportsTest, InformationFillsTheCountTheAuthorizationAndTheDate) {
  // Both outputs start as "old", so a value that was never written can be told from one that was
  // written empty.
  const int authorization = host().defineString("authorization", "old");
  const int date = host().defineString("date", "old");
  std::vector<int> outs;
  ASSERT_EQ(1, host().call("KYRS_GetBucketInfo", {text(""), text("/"), text("shared"), intOut(), number(authorization),
                                                   number(date)},
                           &outs));
  EXPECT_EQ(std::vector<int>{2}, outs);
  EXPECT_EQ("#3+10#1+43", host().stringValue(authorization));
  // No exact date is pinned; it is enough that the old text was replaced by something that is not
  // empty.
  EXPECT_FALSE(host().stringValue(date).empty());
  EXPECT_NE("old", host().stringValue(date));
  // An empty path is sent as an empty list of segments, and the label travels as a list too.
  EXPECT_EQ(nlohmann::json::array(), lastCall("GetBucketInfo")["path"]);
  EXPECT_EQ(nlohmann::json({"shared"}), lastCall("GetBucketInfo")["label"]);

  // A failed call empties both outputs bound before it failed.
  EXPECT_EQ(0, host().call("KYRS_GetBucketInfo", {text("nowhere"), text("/"), text("shared"), intOut(),
                                                   number(authorization), number(date)}));
  EXPECT_EQ("", host().stringValue(authorization));
  EXPECT_EQ("", host().stringValue(date));
  // Only a code other than 0 is required here, without pinning which one the failure carries.
  EXPECT_NE(0, lastError().first);
}

TEST_F(BucketExportsTest, InformationRefusesAnOutputOfTheWrongKindBeforeAnythingIsSent) {
  const int numeric = host().defineNumber("numeric");
  const int date = host().defineString("date", "old");
  // The string variable named date is passed in the authorization position, and the numeric one in
  // the date position. The first binds, the second is refused, and the error names the date
  // argument.
  EXPECT_EQ(0, host().call("KYRS_GetBucketInfo",
                           {text(""), text("/"), text("shared"), null(), number(date), number(numeric)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument date with wrong type: expecting string [error 2000].")),
            lastError());
  // The authorization output was bound before the date's check failed: it is written with its empty text.
  EXPECT_EQ("", host().stringValue(date));
  // The wrong kind is found while the outputs are bound, which comes before the remote call.
  EXPECT_TRUE(calls("GetBucketInfo").empty());
}

}  // namespace
