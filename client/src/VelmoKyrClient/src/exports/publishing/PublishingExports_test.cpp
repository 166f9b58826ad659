// The publishing exports, driven through the stand-in modelling system against the stand-in KYR server
// started from the administration fixture: releases 25.1.2 (client id client-25.1.2, server id server-25.1.2,
// alice allowed 7, entity 12 denied 10) and 24.0; applications Planner 2.1 (on 25.1.2, attributes owner and
// region, existing 1) and demo 1.0 (on 24.0, existing 0).

#include "ClientTestSupport.h"
#include "SetTestSupport.h"

namespace {

using namespace clienttest;

// Adds to the signed-in base the means to look at what reached the server: the arguments of the
// latest call and a count of served calls. Tests use them to show that a refusal happened before
// anything was sent.
class PublishingExportsTest : public SignedInTest {
protected:
  PublishingExportsTest() : SignedInTest(adminFile()) {}
  // Without a recorded call this gives a null JSON value, so a comparison fails as an ordinary
  // expectation instead of reading the back of an empty vector.
  nlohmann::json lastCall(const std::string& method) {
    const auto found = calls(method);
    return found.empty() ? nlohmann::json() : found.back()["arguments"];
  }
  // Calls the server served, leaving out the link's own keep-alive and version checks.
  size_t servedCalls() {
    // Heartbeats and version checks can arrive between two readings at any moment, so counting
    // them would make before and after comparisons unstable.
    size_t n = 0;
    for (const auto& e : server->journal()) {
      // A journal entry without a method reads as the empty text and is therefore counted.
      const std::string method = e.value("method", "");
      if (method != "heartbeat" && method != "getVersion") ++n;
    }
    return n;
  }
  // Builds the expected last error for a missing or empty argument: "id" gives code 2000 with
  // "Argument id with invalid value [error 2000]."
  std::pair<int, std::string> invalid(const std::string& name) {
    return {2000, "Argument " + name + " with invalid value [error 2000]."};
  }
};

// The outputs start as "old", so each expected text proves that the export wrote it. The fixture
// gives the release different client and server ids, which shows that the client's one is
// returned.
TEST_F(PublishingExportsTest, ReleaseInformationFillsItsOutputsWithTheClientsStoredId) {
  const int description = host().defineString("descr", "old");
  const int storedID = host().defineString("storedID", "old");
  const int authorization = host().defineString("authorization", "old");
  ASSERT_EQ(1, host().call("KYRP_GetVelmoVersionInfo",
                           {text("25.1.2"), number(description), number(storedID), number(authorization)}));
  EXPECT_EQ("current", host().stringValue(description));
  EXPECT_EQ("client-25.1.2", host().stringValue(storedID));
  // Rights 10 are written as one lower-case digit.
  EXPECT_EQ("#7+42#a-12", host().stringValue(authorization));
  EXPECT_EQ("25.1.2", lastCall("GetVelmoVersionInfo")["velmo"]);

  // The same identifier as description and storedID ends with the description, which is written last.
  ASSERT_EQ(1, host().call("KYRP_GetVelmoVersionInfo",
                           {text("25.1.2"), number(description), number(description), null()}));
  EXPECT_EQ("current", host().stringValue(description));
  // Without outputs the server is still asked.
  ASSERT_EQ(1, host().call("KYRP_GetVelmoVersionInfo", {text("24.0"), number(0), number(0), number(0)}));
  // The three calls are the full one, the one with a shared handle and the one without outputs.
  EXPECT_EQ(3u, calls("GetVelmoVersionInfo").size());
  // Success is also visible in the last error, which reads as code 0 with an empty text.
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

TEST_F(PublishingExportsTest, ModelInformationFillsEveryOutputAndTheExistingFlag) {
  // The array follows the order of the text outputs in the export. The flag sits between the
  // fourth and the fifth, which is why intOut appears before the last handle in the call.
  const int outs[] = {host().defineString("descr", "old"), host().defineString("velmoVersion", "old"),
                      host().defineString("attributes", "old"), host().defineString("storedID", "old"),
                      host().defineString("authorization", "old")};
  std::vector<int> existing;
  ASSERT_EQ(1, host().call("KYRP_GetModelInfo", {text("Planner"), text("2.1"), number(outs[0]), number(outs[1]),
                                                 number(outs[2]), number(outs[3]), intOut(), number(outs[4])},
                           &existing));
  EXPECT_EQ(std::vector<int>{1}, existing);
  EXPECT_EQ("plans", host().stringValue(outs[0]));
  EXPECT_EQ("25.1.2", host().stringValue(outs[1]));
  EXPECT_EQ("##owner=finance##region=north", host().stringValue(outs[2]));
  EXPECT_EQ("stored-planner", host().stringValue(outs[3]));
  EXPECT_EQ("#3+10", host().stringValue(outs[4]));
  // The whole key is compared, so this also pins down the empty serviceName that goes out when
  // only name and version are set.
  EXPECT_EQ(nlohmann::json({{"name", "Planner"}, {"version", "2.1"}, {"serviceName", ""}}),
            lastCall("GetProjectInfo")["project"]);

  // No place for the flag; an application without attributes or authorizations gives empty texts.
  ASSERT_EQ(1, host().call("KYRP_GetModelInfo", {text("demo"), text("1.0"), number(outs[0]), number(outs[1]),
                                                 number(outs[2]), number(outs[3]), null(), number(outs[4])}));
  EXPECT_EQ("24.0", host().stringValue(outs[1]));
  EXPECT_EQ("", host().stringValue(outs[2]));
  EXPECT_EQ("", host().stringValue(outs[4]));
}

// Covers two moments of failure: after all outputs are bound, when the server refuses, and during
// binding, when one handle has the wrong type. In the first case each bound output is emptied, in
// the second only those bound earlier.
TEST_F(PublishingExportsTest, AFailedOrRefusedInformationCallEmptiesTheOutputsBoundBeforeIt) {
  const int description = host().defineString("descr", "old");
  const int storedID = host().defineString("storedID", "old");
  const int numeric = host().defineNumber("numeric");

  // Refused by the server: every bound output is written with the empty text.
  EXPECT_EQ(0, host().call("KYRP_GetVelmoVersionInfo", {text("9.9"), number(description), number(storedID), null()}));
  EXPECT_EQ(404, lastError().first);
  EXPECT_EQ("", host().stringValue(description));
  EXPECT_EQ("", host().stringValue(storedID));

  // A number where a text goes: refused before the call; the output bound before it is emptied, the one
  // after it is left alone.
  const size_t before = calls("GetProjectInfo").size();
  const int later = host().defineString("later", "kept");
  // This call and the next prepare known, non-empty values: "#3+10" in later and "plans" in
  // description. Without them the refusal below could not show which output it empties and which
  // it leaves.
  host().call("KYRP_GetModelInfo", {text("Planner"), text("2.1"), number(description), number(0), number(0),
                                    number(0), null(), number(later)});
  ASSERT_EQ("#3+10", host().stringValue(later));
  host().call("KYRP_GetModelInfo", {text("Planner"), text("2.1"), number(description), number(0), number(0),
                                    number(0), null(), number(0)});
  ASSERT_EQ("plans", host().stringValue(description));
  EXPECT_EQ(0, host().call("KYRP_GetModelInfo", {text("Planner"), text("2.1"), number(description), number(numeric),
                                                 number(0), number(0), null(), number(later)}));
  // The message names the argument velmoVersion, not the host's parameter, which is called
  // "numeric".
  EXPECT_EQ(std::make_pair(2000, std::string("Argument velmoVersion with wrong type: expecting string [error 2000].")),
            lastError());
  EXPECT_EQ("", host().stringValue(description));
  EXPECT_EQ("#3+10", host().stringValue(later));
  // Only the two preparing calls reached the server; the refused third one did not.
  EXPECT_EQ(before + 2, calls("GetProjectInfo").size());
}

// Several rows hold more than one bad argument and expect the first to be reported: with id and
// description both empty, the answer names id. Moving a check in an export would therefore change
// the result here.
TEST_F(PublishingExportsTest, RequiredTextsAreCheckedInArgumentOrderBeforeAnythingIsSent) {
  struct Case {
    const char* exportName;
    std::vector<velmohost::Argument> arguments;
    const char* reported;
  };
  // In the rows for KYRP_UpdateModelInfo the bad argument moves from projectID to projectVersion
  // to velmoVersionID, with those before it made valid each time.
  const Case cases[] = {
      {"KYRP_UpdateVelmoVersionInfo", {text(""), text(""), text("")}, "id"},
      {"KYRP_UpdateVelmoVersionInfo", {text("25.1.2"), null(), text("#7+12")}, "description"},
      {"KYRP_GetVelmoVersionInfo", {null(), number(0), number(0), number(0)}, "id"},
      {"KYRP_DeleteVelmoVersion", {text("")}, "id"},
      {"KYRP_UpdateModelInfo", {text(""), text(""), text("d"), text(""), text(""), text("")}, "projectID"},
      {"KYRP_UpdateModelInfo", {text("demo"), text(""), text("d"), text(""), text(""), text("")}, "projectVersion"},
      {"KYRP_UpdateModelInfo", {text("demo"), text("1.0"), text("d"), text(""), text(""), text("")}, "velmoVersionID"},
      {"KYRP_GetModelInfo", {text("demo"), null(), number(0), number(0), number(0), number(0), null(), number(0)},
       "projectVersion"},
      {"KYRP_DeleteModel", {text(""), text("1.0")}, "projectID"},
      {"KYRP_RetrieveVelmoVersionListInSet", {number(0), number(0), number(0), number(0)}, "setHandle"},
      {"KYRP_RetrieveModelListInSet",
       {number(0), number(0), number(0), number(0), number(0), number(0), number(0), number(0), number(0)},
       "setHandle"},
  };
  // Taken after signing in, so the comparison at the end covers the refused calls alone.
  const size_t before = servedCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exportName) + " " + c.reported);
    EXPECT_EQ(0, host().call(c.exportName, c.arguments));
    EXPECT_EQ(invalid(c.reported), lastError());
  }
  EXPECT_EQ(before, servedCalls());
}

// Reads the requests as the server received them, then asks for the application again to see what
// was kept.
TEST_F(PublishingExportsTest, UpdatesSendTheKeyTheListsAndTheUnchangedCategory) {
  // Alice is entity 42: an empty authorization text leaves her alone with every right.
  ASSERT_EQ(1, host().call("KYRP_UpdateVelmoVersionInfo", {text("24.0"), text("patched"), text("")}));
  nlohmann::json sent = lastCall("UpdateVelmoVersionInfo");
  EXPECT_EQ("24.0", sent["velmo"]);
  EXPECT_EQ("patched", sent["description"]);
  // The entry names entity 42 with rights 7, added by the client although the authorization text
  // was empty.
  EXPECT_EQ(nlohmann::json({entry(42, 7, false)}), sent["auth"]);

  struct Case {
    std::string attributes;
    nlohmann::json pairs;
  };
  // The first row lacks the leading "##" and so sends no pairs, yet the update succeeds. The last
  // row has to stay empty, because the values read back after the loop are those of the final
  // update.
  const Case cases[] = {
      {"region=north", nlohmann::json::array()},
      {"##region=north##owner=finance",
       {{{"key", "region"}, {"value", "north"}}, {{"key", "owner"}, {"value", "finance"}}}},
      {"", nlohmann::json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    ASSERT_EQ(1, host().call("KYRP_UpdateModelInfo", {text("Planner"), text("2.1"), text(""), text("24.0"),
                                                      text(c.attributes), text("#7+12")}));
    sent = lastCall("UpdateProjectInfo");
    EXPECT_EQ(c.pairs, sent["attributes"]);
    // An empty description is accepted for an application, although the release update refuses
    // one.
    EXPECT_EQ("", sent["description"]);
    EXPECT_EQ("24.0", sent["velmoVersionId"]);
    // "#7+12" yields entity 12 with rights 7, and the owner, entity 42, is added behind it.
    EXPECT_EQ(nlohmann::json({entry(12, 7, false), entry(42, 7, false)}), sent["auth"]);
    EXPECT_EQ("<!--DO NOT CHANGE CATEGORY-->", sent["categoryId"]);
  }
  // What the server keeps is what was sent.
  const int velmo = host().defineString("velmo", "");
  const int attributes = host().defineString("attributes", "");
  ASSERT_EQ(1, host().call("KYRP_GetModelInfo", {text("Planner"), text("2.1"), number(0), number(velmo),
                                                 number(attributes), number(0), null(), number(0)}));
  EXPECT_EQ("24.0", host().stringValue(velmo));
  // The fixture gave Planner two attributes, so the empty text shows that an update replaces the
  // list instead of merging into it.
  EXPECT_EQ("", host().stringValue(attributes));
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
}

// Separates an answer of 0, which the exports ignore, from an error reported by the server, which
// they must pass on.
TEST_F(PublishingExportsTest, DeletionsIgnoreTheServersCountButNotItsRefusal) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The second round finds nothing to delete: the server answers 0, which is no failure.
    EXPECT_EQ(1, host().call("KYRP_DeleteVelmoVersion", {text("24.0")}));
    EXPECT_EQ(1, host().call("KYRP_DeleteModel", {text("demo"), text("1.0")}));
  }
  EXPECT_EQ("24.0", lastCall("DeleteVelmoVersion")["velmo"]);
  EXPECT_EQ(nlohmann::json({{"name", "demo"}, {"version", "1.0"}, {"serviceName", ""}}),
            lastCall("DeleteProject")["project"]);
  EXPECT_EQ(std::make_pair(0, std::string()), lastError());
  // From here the server answers DeleteProject with an error. The application is already gone, so
  // the same call that just succeeded now fails for this reason alone.
  server->control({{"fault", {{"service", "KYRPublishingService"}, {"method", "DeleteProject"}, {"kind", "error"},
                              {"code", 403}, {"text", "not the owner"}}}});
  EXPECT_EQ(0, host().call("KYRP_DeleteModel", {text("demo"), text("1.0")}));
  EXPECT_EQ(403, lastError().first);
  // The server's text is searched for within the message, so wording around it does not matter.
  EXPECT_NE(std::string::npos, lastError().second.find("not the owner"));
}

// Adds two sets for the listing tests. The first starts with the element "stale", whose presence
// afterwards tells whether an export replaced the contents or left them alone.
class PublishingListTest : public PublishingExportsTest {
protected:
  // Overriding replaces the inherited set-up, so it has to be called explicitly before the sets
  // are defined.
  void SetUp() override {
    PublishingExportsTest::SetUp();
    models = defineSet("models", {"stale"});
    other = defineSet("other");
  }
  // Takes the handles in the export's own order; 0 leaves a parameter out. Tests can then vary one
  // handle without spelling out the argument list.
  int listModels(int set, int name, int version, int description, int velmo, int attributes, int storage, int exists,
                 int authorization) {
    return host().call("KYRP_RetrieveModelListInSet",
                       {number(set), number(name), number(version), number(description), number(velmo),
                        number(attributes), number(storage), number(exists), number(authorization)});
  }
  int models = 0;
  int other = 0;
};

// Runs the same listing for both kinds of number parameter. The second pass meets a set that is
// already filled, so finding two elements again shows that listings do not pile up.
TEST_F(PublishingListTest, ModelsBecomeNamedElementsWithTheirValuesAndIntegerOrDoubleExistence) {
  // Kind 4 stands for text parameters in these tests, and 1 and 2 for the numeric ones. The third
  // argument names the set the parameter is indexed over, which the export compares with the set
  // it fills.
  const int name = defineIndexed("name", 4, "models");
  const int version = defineIndexed("version", 4, "models");
  const int description = defineIndexed("descriptions", 4, "models");
  const int velmo = defineIndexed("velmo", 4, "models");
  const int attributes = defineIndexed("attributes", 4, "models");
  const int storage = defineIndexed("storage", 4, "models");
  const int authorization = defineIndexed("authorization", 4, "models");
  for (int kind : {2, 1}) {
    SCOPED_TRACE(kind);
    // The kind becomes part of the name, so each pass defines a parameter of its own, exists2 and
    // then exists1.
    const int exists = defineIndexed("exists" + std::to_string(kind), kind, "models");
    ASSERT_EQ(1, listModels(models, name, version, description, velmo, attributes, storage, exists, authorization));
    EXPECT_EQ((std::vector<std::string>{"Planner 2.1", "demo 1.0"}), elementsOf(models));
    // Elements count from 1 in the order of the server's answer, so 1 is Planner 2.1 and 2 is demo
    // 1.0.
    EXPECT_EQ("Planner", valueAt(name, 1, 4));
    EXPECT_EQ("2.1", valueAt(version, 1, 4));
    EXPECT_EQ("plans", valueAt(description, 1, 4));
    EXPECT_EQ("25.1.2", valueAt(velmo, 1, 4));
    EXPECT_EQ("##owner=finance##region=north", valueAt(attributes, 1, 4));
    EXPECT_EQ("stored-planner", valueAt(storage, 1, 4));
    EXPECT_EQ("#3+10", valueAt(authorization, 1, 4));
    // Read back as the storage holds it: an integer written into a double parameter would read as 0.
    EXPECT_EQ("1", valueAt(exists, 1, kind));
    EXPECT_EQ("0", valueAt(exists, 2, kind));
    EXPECT_EQ("24.0", valueAt(velmo, 2, 4));
  }
  // Parameters left out still fill the set.
  ASSERT_EQ(1, listModels(models, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(2u, elementsOf(models).size());
}

// Checks that "stale" disappears, that elements follow the server's order and that the client's id
// is stored, then repeats the listing when no releases are left.
TEST_F(PublishingListTest, ReleasesBecomeElementsWithDescriptionClientIdAndAuthorization) {
  const int releases = defineSet("releases", {"stale"});
  const int description = defineIndexed("descriptions", 4, "releases");
  const int storage = defineIndexed("storage", 4, "releases");
  const int authorization = defineIndexed("authorization", 4, "releases");
  ASSERT_EQ(1, host().call("KYRP_RetrieveVelmoVersionListInSet",
                           {number(releases), number(description), number(storage), number(authorization)}));
  EXPECT_EQ((std::vector<std::string>{"25.1.2", "24.0"}), elementsOf(releases));
  EXPECT_EQ("current", valueAt(description, 1, 4));
  EXPECT_EQ("client-25.1.2", valueAt(storage, 1, 4));
  EXPECT_EQ("#7+42#a-12", valueAt(authorization, 1, 4));
  // Release 24.0 has no authorizations, which gives an empty text and not an error.
  EXPECT_EQ("", valueAt(authorization, 2, 4));

  // An empty answer leaves the set empty.
  for (const char* id : {"25.1.2", "24.0"}) ASSERT_EQ(1, host().call("KYRP_DeleteVelmoVersion", {text(id)}));
  ASSERT_EQ(1, host().call("KYRP_RetrieveVelmoVersionListInSet", {number(releases), number(0), number(0), number(0)}));
  EXPECT_TRUE(elementsOf(releases).empty());
}

// Each row fails at a different point: the type of a number handle, the index set of a text
// handle, and the request itself. In all three the set must still hold only "stale".
TEST_F(PublishingListTest, RefusedHandlesAndAFailedListingLeaveTheSetAsItWas) {
  const int text4 = defineIndexed("texts", 4, "models");
  const int elsewhere = defineIndexed("elsewhere", 4, "other");
  struct Case {
    const char* name;
    // Only these two handles differ between the rows; the other parameters are left out.
    int attributes, exists;
    int code;  // -1: the server's
    std::string text;
  };
  const Case cases[] = {
      {"text for existence", 0, text4, 2000, "Argument existHandle with wrong type: expecting number [error 2000]."},
      {"indexed over another set", elsewhere, 0, 2000,
       "Argument attrHandle with wrong index: expecting models, got other [error 2000]."},
      {"listing refused by the server", 0, 0, 500, ""},
  };
  // The fault is in place for the whole loop, but the first two rows are refused before any
  // request, so only the third meets it.
  server->control({{"fault", {{"service", "KYRPublishingService"}, {"method", "RetrieveProjectList"},
                              {"kind", "error"}, {"code", 500}, {"text", "listing broke"}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row keeps the count of ERROR events separate.
    kyrtest::LogCapture log;
    EXPECT_EQ(0, listModels(models, 0, 0, 0, 0, c.attributes, 0, c.exists, 0));
    EXPECT_EQ(std::vector<std::string>{"stale"}, elementsOf(models));
    // An empty text marks the row whose message comes from the server, where only the code is
    // compared.
    if (c.text.empty()) {
      EXPECT_EQ(c.code, lastError().first);
    } else {
      EXPECT_EQ(std::make_pair(c.code, c.text), lastError());
    }
    // Recorded once, by whichever frame failed.
    EXPECT_EQ(1u, log.events("KYR.Client.Library", "ERROR").size());
  }
  // One request in total confirms that both handle refusals came before the server was asked.
  EXPECT_EQ(1u, calls("RetrieveProjectList").size());
}

// Full argument lists are passed, yet they have no influence on the answer. The result is 0, code
// 2000 and one ERROR event, with no request sent.
TEST_F(PublishingExportsTest, UnsupportedExportsRecordWhyAndReachNoServer) {
  struct Case {
    const char* exportName;
    std::vector<velmohost::Argument> arguments;
    // Kept apart from the last error because the two differ for the manifest export: its refusal
    // arrives as an exception, so the log event starts with "Exception: " while the last error
    // does not.
    std::string error;  // the ERROR event
  };
  const Case cases[] = {
      {"KYRP_PublishVelmoVersion", {text("25.9"), text("d"), text("/tmp/x.7z"), text("")},
       "KYRP_PublishVelmoVersion is no longer supported"},
      {"KYRP_PublishModel",
       {text("m"), text("1"), text("d"), text("/tmp/m.7z"), text("25.1.2"), text(""), text(""), number(1), text("")},
       "KYRP_PublishModel is no longer supported"},
      {"KYRP_GetVelmoVersionPackManifestInfo", {text("25.1.2"), text("x"), number(0)},
       "Exception: KYRP_GetVelmoVersionPackManifestInfo is no longer supported"},
  };
  const size_t before = servedCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exportName);
    kyrtest::LogCapture log;
    EXPECT_EQ(0, host().call(c.exportName, c.arguments));
    const std::string text = std::string(c.exportName) + " is no longer supported";
    EXPECT_EQ(std::make_pair(2000, text), lastError());
    const auto errors = log.events("KYR.Client.Library", "ERROR");
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(c.error, errors[0].message);
  }
  EXPECT_EQ(before, servedCalls());
}

// Covers the levels in use: INFO for changes, DEBUG for reading one item and TRACE for filling a
// set.
TEST_F(PublishingExportsTest, EachExportLogsItsNameAloneFirst) {
  const int set = defineSet("set");
  struct Case {
    const char* exportName;
    std::vector<velmohost::Argument> arguments;
    const char* level;
  };
  // The KYRP_UpdateModelInfo row has an empty release and is refused, but its name must still be
  // logged, since the entry event comes before the argument checks. For that reason the results of
  // the calls are not tested.
  const Case cases[] = {
      {"KYRP_UpdateVelmoVersionInfo", {text("24.0"), text("secret description"), text("")}, "INFO"},
      {"KYRP_GetVelmoVersionInfo", {text("24.0"), number(0), number(0), number(0)}, "DEBUG"},
      {"KYRP_UpdateModelInfo", {text("demo"), text("1.0"), text(""), text(""), text(""), text("")}, "INFO"},
      {"KYRP_GetModelInfo", {text("demo"), text("1.0"), number(0), number(0), number(0), number(0), null(), number(0)},
       "DEBUG"},
      {"KYRP_RetrieveVelmoVersionListInSet", {number(set), number(0), number(0), number(0)}, "TRACE"},
      {"KYRP_DeleteModel", {text("demo"), text("1.0")}, "INFO"},
  };
  // Has to live until the end of the loop, so that TRACE and DEBUG events reach the capture.
  const AllLevels allLevels;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exportName);
    kyrtest::LogCapture log;
    host().call(c.exportName, c.arguments);
    const auto events = log.events("KYR.Client.Library");
    ASSERT_FALSE(events.empty());
    // Only the first event is compared, because more can follow: a set listing also logs the name
    // of its inner listing, and a refused call logs its error.
    EXPECT_EQ(c.exportName, events[0].message);
    EXPECT_EQ(c.level, events[0].level);
    // The description in the first row is a marker text; finding it in the log would mean that an
    // argument value was written there.
    EXPECT_FALSE(log.contains("secret description"));
  }
}

}  // namespace
