// The object listing exports, driven through the stand-in modelling system against the stand-in KYR
// server process, over a fixture bucket whose objects each carry one kind of authorization list.

#include "ClientTestSupport.h"
#include "SetTestSupport.h"

namespace {

using namespace clienttest;

class ObjectListTest : public SignedInTest {
protected:
  ObjectListTest() : SignedInTest(effectiveRightsFile()) {}
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    objects = defineSet("objects", {"stale"});
  }
  int list(const char* name, int maxKeys, int offset, int fileName, int type, int versions, int auth) {
    return host().call(name, {text("rights"), text("/"), number(maxKeys), number(offset), number(objects),
                              number(fileName), number(type), number(versions), number(auth)});
  }
  int objects = 0;
};

// Alice (entity 42, member of group 10) is judged by each object's own list: rights its entries allow her,
// less those they deny her.
struct RightsCase {
  const char* label;
  int rights;
};
const RightsCase kRights[] = {
    {"a-own", 5},                   // her own entry
    {"b-group", 6},                 // her group's entry
    {"c-everyone-less-denied", 4},  // hers (4) and everyone's (6), less everyone's denial (2)
    {"d-someone-else", 4},          // another user's entry gives her nothing
    {"e-no-entries", 0},            // a list without entries gives nothing
    {"f-no-rights-entry", 4},       // an entry of no rights counts for nothing
    {"g-own-environment-deny", 7},  // a denial of the environment's own entity does not bind it
};

TEST_F(ObjectListTest, EffectiveRightsFollowTheAuthorizationListsForTheSignedInUser) {
  for (int storage : {1, 2}) {
    SCOPED_TRACE(storage);
    const int rights = defineIndexed("rights" + std::to_string(storage), storage, "objects");
    ASSERT_EQ(1, list("KYRS_ListObjectsEffectiveAuth", 20, 0, 0, 0, 0, rights));
    const std::vector<std::string> elements = elementsOf(objects);
    ASSERT_EQ(std::size(kRights), elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      SCOPED_TRACE(kRights[i].label);
      EXPECT_EQ(kRights[i].label, elements[i]);
      EXPECT_EQ(std::to_string(kRights[i].rights), valueAt(rights, static_cast<std::int32_t>(i + 1), storage));
    }
  }
  // One object at a time gives the same.
  for (const RightsCase& c : kRights) {
    SCOPED_TRACE(c.label);
    std::vector<int> outs;
    ASSERT_EQ(1, host().call("KYRS_GetEffectiveObjectInfo",
                             {text("rights"), text("/"), text(c.label), number(0), number(0), intOut(), intOut(),
                              number(0)},
                             &outs));
    EXPECT_EQ((std::vector<int>{1, c.rights}), outs);
  }
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

TEST_F(ObjectListTest, TheListingWritesFileNameTypeVersionsAndAuthorizationText) {
  const int fileName = defineIndexed("fileName", 4, "objects");
  const int type = defineIndexed("type", 4, "objects");
  const int versions = defineIndexed("versions", 2, "objects");
  const int auth = defineIndexed("auth", 4, "objects");
  ASSERT_EQ(1, list("KYRS_ListObjectsInSet", 2, 2, fileName, type, versions, auth));
  EXPECT_EQ((std::vector<std::string>{"c-everyone-less-denied", "d-someone-else"}), elementsOf(objects));
  EXPECT_EQ("d-someone-else", valueAt(fileName, 2, 4));
  EXPECT_EQ("file", valueAt(type, 1, 4));
  EXPECT_EQ("1", valueAt(versions, 1, 2));
  EXPECT_EQ("#4+42#6+16777087#2-16777087", valueAt(auth, 1, 4));
  const nlohmann::json sent = calls("ListObjects").back()["arguments"];
  EXPECT_EQ(2, sent["maxKeys"]);
  EXPECT_EQ(2, sent["offset"]);

  // A text output where the effective rights want a number is refused before anything is sent.
  EXPECT_EQ(0, list("KYRS_ListObjectsEffectiveAuth", 20, 0, 0, 0, 0, auth));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument authHandle with wrong type: expecting number [error 2000].")),
            lastError());
  EXPECT_EQ(1u, calls("ListObjects").size());
}

TEST_F(ObjectListTest, InformationOfAnObjectFillsItsOutputsAndAMissingOneFails) {
  const int fileName = host().defineString("fileName", "old");
  const int type = host().defineString("type", "old");
  const int last = host().defineString("last", "old");
  std::vector<int> outs;
  ASSERT_EQ(1, host().call("KYRS_GetEffectiveObjectInfo", {text("rights"), text("/"), text("a-own"), number(fileName),
                                                           number(type), intOut(), intOut(), number(last)},
                           &outs));
  EXPECT_EQ((std::vector<int>{1, 5}), outs);
  EXPECT_EQ("own.cas", host().stringValue(fileName));
  EXPECT_EQ("file", host().stringValue(type));
  EXPECT_FALSE(host().stringValue(last).empty());

  EXPECT_EQ(0, host().call("KYRS_GetEffectiveObjectInfo", {text("rights"), text("/"), text("z-none"),
                                                           number(fileName), number(type), intOut(), intOut(),
                                                           number(last)}));
  EXPECT_EQ(std::make_pair(2000, std::string("ObjectInfo for z-none not found [error 2000].")), lastError());
  EXPECT_EQ("", host().stringValue(fileName));
  EXPECT_EQ("", host().stringValue(last));
}

TEST_F(ObjectListTest, ObjectVersionListAndInformationDescribeTheSameVersion) {
  const int fileName = host().defineString("fileName", "");
  const int type = host().defineString("type", "");
  const int auth = host().defineString("auth", "");
  const int last = host().defineString("last", "");
  std::vector<int> outs;
  ASSERT_EQ(1, host().call("KYRS_GetObjectInfo", {text("rights"), text("/"), text("a-own"), number(fileName),
                                                  number(type), intOut(), number(auth), number(last)},
                           &outs));
  EXPECT_EQ(std::vector<int>{1}, outs);
  EXPECT_EQ("own.cas", host().stringValue(fileName));
  EXPECT_EQ("file", host().stringValue(type));
  EXPECT_EQ("#5+42", host().stringValue(auth));
  const std::string version = host().stringValue(last);
  ASSERT_FALSE(version.empty());

  const int versions = defineSet("versions", {"stale"});
  const int date = defineIndexed("date", 4, "versions");
  for (int storage : {1, 2}) {
    SCOPED_TRACE(storage);
    const int size = defineIndexed("size" + std::to_string(storage), storage, "versions");
    ASSERT_EQ(1, host().call("KYRS_ListVersionsInSet", {text("rights"), text("/"), text("a-own"), number(10),
                                                        number(0), number(versions), number(size), number(date)}));
    EXPECT_EQ(std::vector<std::string>{version}, elementsOf(versions));
    EXPECT_EQ("1", valueAt(size, 1, storage));
    EXPECT_NE("", valueAt(date, 1, 4));
  }

  const int path = host().defineString("path", "old");
  const int bucket = host().defineString("bucket", "");
  const int label = host().defineString("label", "");
  const int created = host().defineString("created", "");
  outs.clear();
  ASSERT_EQ(1, host().call("KYRS_GetVersionInfo", {text(version), number(path), number(bucket), number(label),
                                                   intOut(), number(created)},
                           &outs));
  EXPECT_EQ(std::vector<int>{1}, outs);
  // A bucket at the top: nothing before it.
  EXPECT_EQ("", host().stringValue(path));
  EXPECT_EQ("rights", host().stringValue(bucket));
  EXPECT_EQ("a-own", host().stringValue(label));
  EXPECT_EQ(valueAt(date, 1, 4), host().stringValue(created));
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());

  // An object the server does not know fails, and the bound outputs are emptied.
  EXPECT_EQ(0, host().call("KYRS_GetObjectInfo", {text("rights"), text("/"), text("z-none"), number(fileName),
                                                  number(type), intOut(), number(auth), number(last)}));
  EXPECT_EQ(std::make_pair(2000, std::string("ObjectInfo for z-none not found [error 2000].")), lastError());
  EXPECT_EQ("", host().stringValue(auth));
  // The versions listing needs its set before anything is sent.
  EXPECT_EQ(0, host().call("KYRS_ListVersionsInSet", {text("rights"), text("/"), text("a-own"), number(10),
                                                      number(0), number(0), number(0), number(0)}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument setHandle with invalid value [error 2000].")), lastError());
  EXPECT_EQ(2u, calls("ListVersions").size());
}

}  // namespace
