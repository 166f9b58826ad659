// The bucket exports, driven through the stand-in modelling system against the stand-in KYR server
// process (seeded buckets: projects, projects/demo, private, shared with two objects).

#include "ClientTestSupport.h"
#include "SetTestSupport.h"

namespace {

using namespace clienttest;

// Adds access to recorded server calls to the signed-in fixture, so that tests can compare what
// was sent and not only what came back.
class BucketExportsTest : public SignedInTest {
protected:
  // Gives the arguments of the latest recorded call of that method. The empty case is handled
  // apart because back() must not be used on an empty list; the result is then a null value.
  nlohmann::json lastCall(const std::string& method) {
    const auto found = calls(method);
    return found.empty() ? nlohmann::json() : found.back()["arguments"];
  }
};

// Alice is entity 42: she keeps every right unless the text names her.
TEST_F(BucketExportsTest, CreateSendsTheParentsSegmentsTheLabelAndTheAuthorizationWithItsOwner) {
  struct Case {
    std::string path;
    std::string label;
    std::string authorization;
    nlohmann::json parentPath;
    nlohmann::json auth;
  };
  // In an authorization text the number after # is the rights, the sign sets the entry's flag
  // (true for a minus) and the last number is the entity. So "#3+10#1-43" gives 10 with rights 3,
  // 43 with rights 1 and the flag, and then the owner 42 with rights 7. In the second row the text
  // names 42 itself, so no entry is added. The paths show that doubled, leading and trailing
  // separators make no empty segments and that "C:" is dropped.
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
    // The separator passed is "|", which occurs in none of the paths, yet they are split at
    // slashes and backslashes: the split does not depend on this argument.
    EXPECT_EQ(1, host().call("KYRS_CreateBucket", {text(c.path), text("|"), text(c.label), text(c.authorization)}));
    const nlohmann::json sent = lastCall("CreateBucket");
    EXPECT_EQ(c.parentPath, sent["parentPath"]);
    // Only the label of 2000 characters is shortened by substr; the one-letter and three-letter
    // labels pass through whole.
    EXPECT_EQ(c.label.substr(0, 1023), sent["bucketName"]);
    EXPECT_EQ(c.auth, sent["auth"]);
  }
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

TEST_F(BucketExportsTest, AnAuthorizationTextThatDoesNotReadIsRefusedBeforeAnythingIsSent) {
  // "#7+12" is accepted in the test above, so it is the trailing letters that get the whole text
  // refused, not just cut off.
  EXPECT_EQ(0, host().call("KYRS_CreateBucket", {text("projects"), text("/"), text("x"), text("#7+12abc")}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument authorization with invalid value [error 2000].")), lastError());
  EXPECT_TRUE(calls("CreateBucket").empty());
}

TEST_F(BucketExportsTest, UpdateAndDeleteReachTheBucketAndNeedAPath) {
  // The text does not name entity 42, so the update is expected to carry the owner's entry after
  // the one for 10, just as a creation does.
  ASSERT_EQ(1, host().call("KYRS_UpdateBucket", {text("private"), text("/"), text("#3+10")}));
  EXPECT_EQ(nlohmann::json({"private"}), lastCall("UpdateBucket")["bucketPath"]);
  EXPECT_EQ(nlohmann::json({entry(10, 3, false), entry(42, 7, false)}), lastCall("UpdateBucket")["auth"]);

  // A backslash splits the path although "/" is passed as the separator.
  ASSERT_EQ(1, host().call("KYRS_DeleteBucket", {text("projects\\demo"), text("/")}));
  EXPECT_EQ(nlohmann::json({"projects", "demo"}), lastCall("DeleteBucket")["bucketPath"]);
  std::vector<int> outs;
  // Asks the server again, so the deletion is confirmed by its effect and not only by the return
  // value.
  ASSERT_EQ(1, host().call("KYRS_ExistsBucket", {text("projects/demo"), intOut()}, &outs));
  EXPECT_EQ(std::vector<int>{0}, outs);

  for (const char* name : {"KYRS_UpdateBucket", "KYRS_DeleteBucket"}) {
    SCOPED_TRACE(name);
    kyrtest::LogCapture log;
    // The two exports take different numbers of arguments. One gets a null path and the other an
    // empty one, so both forms of a missing path are shown to end in the same error.
    const std::vector<velmohost::Argument> arguments =
        std::string(name) == "KYRS_UpdateBucket"
            ? std::vector<velmohost::Argument>{null(), text("/"), text("")}
            : std::vector<velmohost::Argument>{text(""), text("/")};
    EXPECT_EQ(0, host().call(name, arguments));
    EXPECT_EQ(std::make_pair(2000, std::string("Argument path with invalid value [error 2000].")), lastError());
    // Their INFO line comes first of all.
    EXPECT_TRUE(log.contains(name));
  }
  // The single call of each kind is the successful one from the start of the test, so the refused
  // calls sent nothing.
  EXPECT_EQ(1u, calls("UpdateBucket").size());
  EXPECT_EQ(1u, calls("DeleteBucket").size());
}

TEST_F(BucketExportsTest, ExistenceIsStoredAsOneOrZeroAndAMissingOneIsNoFailure) {
  struct Case {
    const char* exportName;
    std::string path;
    int exists;
  };
  // The rows with 0 still expect a return value of 1: absence is an answer, not an error.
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
    EXPECT_EQ(1, host().call(c.exportName, {text(c.path), intOut()}, &outs));
    EXPECT_EQ(std::vector<int>{c.exists}, outs);
  }
  // Without a place for the answer the call is still made and succeeds.
  EXPECT_EQ(1, host().call("KYRS_ExistsBucket", {text("shared"), null()}));
  // Three rows of the table ask for a bucket and the call without an output is the fourth; the
  // object rows are recorded under ExistsObject.
  EXPECT_EQ(4u, calls("ExistsBucket").size());
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

TEST_F(BucketExportsTest, InformationFillsTheCountTheAuthorizationAndTheDate) {
  // Both strings start as "old", so an output that was never written would be noticed.
  const int authorization = host().defineString("authorization", "old");
  const int date = host().defineString("date", "old");
  std::vector<int> outs;
  ASSERT_EQ(1, host().call("KYRS_GetBucketInfo", {text(""), text("/"), text("shared"), intOut(), number(authorization),
                                                   number(date)},
                           &outs));
  EXPECT_EQ(std::vector<int>{2}, outs);
  EXPECT_EQ("#6+10#4+43", host().stringValue(authorization));
  EXPECT_FALSE(host().stringValue(date).empty());
  EXPECT_NE("old", host().stringValue(date));
  // The empty path arrives as an empty list, and the one label as a list with one element.
  EXPECT_EQ(nlohmann::json::array(), lastCall("GetBucketInfo")["path"]);
  EXPECT_EQ(nlohmann::json({"shared"}), lastCall("GetBucketInfo")["label"]);

  // A failed call empties both outputs bound before it failed.
  EXPECT_EQ(0, host().call("KYRS_GetBucketInfo", {text("nowhere"), text("/"), text("shared"), intOut(),
                                                   number(authorization), number(date)}));
  EXPECT_EQ("", host().stringValue(authorization));
  EXPECT_EQ("", host().stringValue(date));
  // The code is chosen by the server here, so the test asks only that there is one.
  EXPECT_NE(0, lastError().first);
}

TEST_F(BucketExportsTest, InformationRefusesAnOutputOfTheWrongKindBeforeAnythingIsSent) {
  const int numeric = host().defineNumber("numeric");
  const int date = host().defineString("date", "old");
  // The handles are crossed on purpose: the string named date stands in the authorization's place
  // and the numeric variable in the date's place. That is why the error speaks of the date, while
  // the check below finds the authorization's empty text in the string named date.
  EXPECT_EQ(0, host().call("KYRS_GetBucketInfo",
                           {text(""), text("/"), text("shared"), null(), number(date), number(numeric)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument date with wrong type: expecting string [error 2000].")),
            lastError());
  // The authorization output was bound before the date's check failed: it is written with its empty text.
  EXPECT_EQ("", host().stringValue(date));
  EXPECT_TRUE(calls("GetBucketInfo").empty());
}

// projects holds demo (seeded, no authorization of its own) and the two buckets each test makes.
class BucketListTest : public BucketExportsTest {
protected:
  // The base fixture comes first because the buckets are created through its signed-in session.
  // They are made as beta, then alpha, so a listing in alphabetical order cannot be mistaken for
  // the order of creation. The element "stale" shows whether a call has emptied the set.
  void SetUp() override {
    BucketExportsTest::SetUp();
    for (const char* label : {"beta", "alpha"})
      ASSERT_EQ(1, host().call("KYRS_CreateBucket", {text("projects"), text("/"), text(label), text("")}));
    buckets = defineSet("buckets", {"stale"});
    other = defineSet("other");
  }
  // Passes its arguments on in the export's own order with "/" as the separator. A 0 for objects,
  // auth or date leaves that output out.
  int list(const std::string& path, int maxKeys, int offset, int set, int objects, int auth, int date) {
    return host().call("KYRS_ListBucketsInSet", {text(path), text("/"), number(maxKeys), number(offset), number(set),
                                                 number(objects), number(auth), number(date)});
  }
  int buckets = 0;
  int other = 0;
};

TEST_F(BucketListTest, OnePageOfBucketsBecomesTheSetWithCountsAuthorizationsAndDates) {
  // The second argument is the kind of storage: these tests use 4 for texts and 1 and 2 for
  // numbers. The index set has to be the one being filled, otherwise the handle is refused.
  const int auth = defineIndexed("auth", 4, "buckets");
  const int date = defineIndexed("date", 4, "buckets");
  // Runs the listing once for each numeric kind, with a new parameter each time. The second pass
  // fills a set that already holds the same three labels, so it also shows that the elements are
  // replaced and not added again.
  for (int storage : {1, 2}) {
    SCOPED_TRACE(storage);
    const int objects = defineIndexed("objects" + std::to_string(storage), storage, "buckets");
    ASSERT_EQ(1, list("projects", 10, 0, buckets, objects, auth, date));
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta", "demo"}), elementsOf(buckets));
    EXPECT_EQ("0", valueAt(objects, 1, storage));
    // Element 1 is alpha, created with an empty authorization text, so it carries just the owner's
    // entry. Element 3 is demo, which has no authorization and gives an empty text.
    EXPECT_EQ("#7+42", valueAt(auth, 1, 4));
    EXPECT_EQ("", valueAt(auth, 3, 4));
    EXPECT_NE("-", valueAt(date, 2, 4));
    EXPECT_NE("", valueAt(date, 2, 4));
  }
  // The top: "/" is a path without segments. shared holds two objects.
  const int count = defineIndexed("count", 2, "buckets");
  // The date handle is 0 here, so the set is filled with one output left out.
  ASSERT_EQ(1, list("/", 10, 0, buckets, count, auth, 0));
  EXPECT_EQ((std::vector<std::string>{"private", "projects", "shared"}), elementsOf(buckets));
  EXPECT_EQ(nlohmann::json::array(), calls("ListBuckets").back()["arguments"]["path"]);
  EXPECT_EQ("2", valueAt(count, 3, 2));
  EXPECT_EQ("#6+10#4+43", valueAt(auth, 3, 4));
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

TEST_F(BucketListTest, PagingAndTheOutputsLeftOutStillFillTheSet) {
  // Of alpha, beta and demo, offset 1 skips alpha and the page of two takes the rest.
  ASSERT_EQ(1, list("projects", 2, 1, buckets, 0, 0, 0));
  EXPECT_EQ((std::vector<std::string>{"beta", "demo"}), elementsOf(buckets));
  const nlohmann::json sent = calls("ListBuckets").back()["arguments"];
  EXPECT_EQ(2, sent["maxKeys"]);
  EXPECT_EQ(1, sent["offset"]);
  // Negative values reach the server as they are; what it answers for them is its own affair.
  list("projects", -1, -5, buckets, 0, 0, 0);
  EXPECT_EQ(-1, calls("ListBuckets").back()["arguments"]["maxKeys"]);
  EXPECT_EQ(-5, calls("ListBuckets").back()["arguments"]["offset"]);
  // An empty page empties the set; the labels are still asked for.
  ASSERT_EQ(1, list("projects", 10, 50, buckets, 0, 0, 0));
  EXPECT_TRUE(elementsOf(buckets).empty());
  EXPECT_EQ(nlohmann::json::array(), calls("GetBucketInfo").back()["arguments"]["label"]);
}

TEST_F(BucketListTest, RefusedArgumentsAndAFailedListingLeaveTheSetAsItWas) {
  // One variable for each way a handle can be wrong: a text where a number belongs, a number where
  // a text belongs, a parameter over another set and a string without an index.
  const int text4 = defineIndexed("texts", 4, "buckets");
  const int number1 = defineIndexed("numbers", 1, "buckets");
  const int elsewhere = defineIndexed("elsewhere", 4, "other");
  const int scalar = host().defineString("scalar", "");
  struct Case {
    const char* name;
    std::string path;
    int set, objects, auth, date;
    int code;  // -1: the server's
    std::string text;
  };
  // Each row has one thing wrong and leaves the other outputs at 0, so the expected message shows
  // which check refused the call. The last row passes the checks and fails at the server.
  const Case cases[] = {
      {"no path", "", buckets, 0, 0, 0, 2000, "Argument path with invalid value [error 2000]."},
      {"no set", "projects", 0, 0, 0, 0, 2000, "Argument setHandle with invalid value [error 2000]."},
      {"text for the count", "projects", buckets, text4, 0, 0, 2000,
       "Argument objContHandle with wrong type: expecting number [error 2000]."},
      {"number for the authorization", "projects", buckets, 0, number1, 0, 2000,
       "Argument authHandle with wrong type: expecting string [error 2000]."},
      {"scalar for the date", "projects", buckets, 0, 0, scalar, 2000,
       "Argument dateHandle with wrong dimension: expecting 1 [error 2000]."},
      {"indexed over another set", "projects", buckets, 0, 0, elsewhere, 2000,
       "Argument dateHandle with wrong index: expecting buckets, got other [error 2000]."},
      {"listing refused by the server", "nowhere", buckets, 0, 0, 0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so the count of ERROR events below belongs to this one call. The
    // listing row matters most there, because its failure passes through two nested frames.
    kyrtest::LogCapture log;
    EXPECT_EQ(0, list(c.path, 10, 0, c.set, c.objects, c.auth, c.date));
    // The rows share one set, so a single row that emptied it would also make the later ones fail.
    EXPECT_EQ(std::vector<std::string>{"stale"}, elementsOf(buckets));
    const auto error = lastError();
    if (c.code < 0) {
      EXPECT_NE(0, error.first);
      // 2000 is the code of the client's own argument checks; any other non-zero code shows that
      // the refusal came from elsewhere.
      EXPECT_NE(2000, error.first);
    } else {
      EXPECT_EQ(std::make_pair(c.code, c.text), error);
    }
    // Recorded once, by whichever frame failed.
    EXPECT_EQ(1u, log.events("KYR.Client.Library", "ERROR").size());
  }
  // Only the last row got as far as the server, and its failed listing ended the call before any
  // records were asked for.
  EXPECT_EQ(1u, calls("ListBuckets").size());
  EXPECT_TRUE(calls("GetBucketInfo").empty());
}

}  // namespace
