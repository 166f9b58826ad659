#include "exports/service/ServiceStart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "ClientTestSupport.h"
#include "exports/ExportFrame.h"
#include "LaunchTestSupport.h"
#include "testing/Eventually.h"

namespace {

using namespace clienttest;

const char kLaunchRecord[] =
    R"({"serviceId": "svc-1", "image": {"name": "solver-image", "tag": "2.1"},
        "appConfig": {"argv": ["--fast"], "env": [{"name": "MODE", "value": "test"}], "listenPort": 8080}})";

// One stand-in for the suite, started with the fixture's scripted service starts ("solver" answers its URI,
// "broken" an error, "silent" never) and scripted further through its control line.
class ServiceStartTest : public ClientTest {
protected:
  static void SetUpTestSuite() {
    shared_ = new velmohost::StandInProcess(KYR_STANDIN_PROGRAM, seedFile());
    shared_->control({{"serviceStart", {{"service", "zero"}, {"errorCode", 0}, {"errorMessage", "failed quietly"}}}});
    shared_->control({{"serviceStart", {{"service", "svc-1"}, {"listenUri", "tcp://127.0.0.1:5001"}}}});
    shared_->control({{"serviceStart", {{"service", "svc-silent"}, {"answer", false}}}});
  }
  static void TearDownTestSuite() { delete shared_; }
  void SetUp() override {
    freshModel();
    environment = host().defineString("environment", "ROOT");
    userName = host().defineString("userName", "alice");
    description = host().defineString("description", "");
    uri = host().defineString("uri", "before");
    ASSERT_EQ(1, initialize("correct horse", shared_->uri()));
  }

  int start(const std::string& service, const std::string& image = "image") {
    return host().call("KYR_Service_StartService",
                       {text(service), text(image), text("1.0"), text("8080"), text("run"), number(uri)});
  }
  int launch(const std::string& record, int timeout, const std::string& storedApp = "app") {
    return host().call("KYR_Service_LaunchServiceV2",
                       {text(record), text(storedApp), number(30), number(10), number(timeout), text(""), number(uri)});
  }
  size_t journaled(const std::string& method) {
    size_t n = 0;
    for (const auto& e : shared_->journal())
      if (e.value("method", "") == method) ++n;
    return n;
  }

  static velmohost::StandInProcess* shared_;
  int uri = 0;
};

velmohost::StandInProcess* ServiceStartTest::shared_ = nullptr;

std::string connectionTrouble() { return KYRCommon::wideStringToUtf8(velmokyr::client::connectionTroubleText()); }

// The URI of a start reaches the output; an error answer becomes the last error with its code (666 for 0) and
// empties the output.
TEST_F(ServiceStartTest, StartWritesTheUriOrTheServersError) {
  const struct {
    const char* service;
    int result;
    const char* uri;
    int code;
    const char* text;
  } cases[] = {
      {"solver", 1, "tcp://127.0.0.1:4711", 0, ""},
      {"broken", 0, "", 12, "no capacity"},
      {"zero", 0, "", 666, "failed quietly"},
      {"nothing", 0, "", 404, "no such service: nothing"},
  };
  const size_t before = journaled("obtainServiceUri");
  for (const auto& c : cases) {
    EXPECT_EQ(start(c.service), c.result) << c.service;
    EXPECT_EQ(host().stringValue(uri), c.uri) << c.service;
    if (c.result == 0) {
      EXPECT_EQ(lastError(), std::make_pair(c.code, std::string(c.text))) << c.service;
    }
  }
  // The answer can reach the client before the server has journaled the call it answers.
  EXPECT_TRUE(kyrtest::eventually([&] { return journaled("obtainServiceUri") == before + 4; }));
}

// A required text that is empty fails before anything is sent or bound.
TEST_F(ServiceStartTest, EmptyRequiredTextIsRefusedBeforeSending) {
  const size_t before = journaled("obtainServiceUri");
  EXPECT_EQ(0, start("solver", ""));
  const auto error = lastError();
  EXPECT_EQ(error.first, 2000);
  EXPECT_NE(error.second.find("imageName"), std::string::npos) << error.second;
  EXPECT_EQ(host().stringValue(uri), "before");
  EXPECT_EQ(journaled("obtainServiceUri"), before);
}

// The container's launch record as text and as a ".json" file; a name ending in ".JSON" is text (and no valid one).
TEST_F(ServiceStartTest, LaunchTakesTheContainerRecordAsTextOrFile) {
  const size_t earlier = journaled("launchContainer");
  ASSERT_EQ(1, launch(kLaunchRecord, 5));
  EXPECT_EQ(host().stringValue(uri), "tcp://127.0.0.1:5001");
  std::ofstream(temp.file("launch.json")) << kLaunchRecord;
  ASSERT_EQ(1, host().call("KYR_Service_LaunchService",
                           {text(temp.file("launch.json")), text(""), number(30), number(10), text("large"), number(uri)}));
  EXPECT_EQ(host().stringValue(uri), "tcp://127.0.0.1:5001");
  EXPECT_TRUE(kyrtest::eventually([&] { return journaled("launchContainer") == earlier + 2; }));
  std::vector<nlohmann::json> mine;
  for (const auto& e : shared_->journal())
    if (e.value("method", "") == "launchContainer") mine.push_back(e["arguments"]);
  ASSERT_EQ(mine.size(), earlier + 2);
  // The stand-in journals each call on the thread that serves it, so the two may be journaled in either order:
  // the launch by text is the one that names the stored application.
  const bool inOrder = mine[mine.size() - 2]["storedApp"] == "app";
  const auto& first = inOrder ? mine[mine.size() - 2] : mine.back();
  const auto& second = inOrder ? mine.back() : mine[mine.size() - 2];
  EXPECT_EQ(first["serviceId"], "svc-1");
  EXPECT_EQ(first["image"], "solver-image");
  EXPECT_EQ(first["storedApp"], "app");
  EXPECT_EQ(first["maxRuntime"], 30);
  EXPECT_EQ(first["performanceProfile"], "");
  EXPECT_EQ(second["storedApp"], "");
  EXPECT_EQ(second["performanceProfile"], "large");

  std::ofstream(temp.file("upper.JSON")) << kLaunchRecord;
  const size_t before = journaled("launchContainer");
  EXPECT_EQ(0, launch(temp.file("upper.JSON"), 5));
  EXPECT_EQ(lastError().first, 2000);
  EXPECT_EQ(journaled("launchContainer"), before);
  EXPECT_TRUE(launchtest::raisedErrors().empty());
}

// A ".json" file that cannot be read is raised in the model; the last error stays as the earlier failure
// left it and nothing is sent.
TEST_F(ServiceStartTest, UnreadableContainerRecordFileIsRaisedInTheModel) {
  ASSERT_EQ(0, start("broken"));
  const size_t before = journaled("launchContainer");
  const std::string missing = temp.file("missing.json");
  EXPECT_EQ(0, launch(missing, 5));
  const auto raised = launchtest::raisedErrors();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].text, "could not read json config file '" + missing + "'");
  EXPECT_EQ(raised[0].category, "(none)");
  EXPECT_EQ(lastError(), std::make_pair(12, std::string("no capacity")));
  EXPECT_EQ(journaled("launchContainer"), before);
}

// No answer within the wait: the lost-connection outcome once the wait is over, also at once for a wait of
// 0; the output is emptied.
TEST_F(ServiceStartTest, NoAnswerEndsAfterTheWait) {
  std::string record = kLaunchRecord;
  record.replace(record.find("svc-1"), 5, "svc-silent");
  for (int timeout : {1, 0}) {
    uri = host().defineString("uri" + std::to_string(timeout), "before");
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(0, launch(record, timeout));
    const auto waited = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(waited, std::chrono::seconds(timeout));
    EXPECT_LT(waited, std::chrono::seconds(timeout + 3));
    EXPECT_EQ(lastError(), std::make_pair(2000, connectionTrouble()));
    EXPECT_EQ(host().stringValue(uri), "");
  }
}

// A start nobody answers ends with the lost-connection outcome once its wait is over, the output emptied. The
// wait is the minute of the field; shortened here, as the variable allows, the outcome is the same.
TEST_F(ServiceStartTest, StartWithoutAnswerEndsAfterItsWait) {
  struct ShortWait {
    ShortWait() { ::setenv("KYR_TEST_SERVICE_START_WAIT_SECONDS", "2", 1); }
    ~ShortWait() { ::unsetenv("KYR_TEST_SERVICE_START_WAIT_SECONDS"); }
  } shortWait;
  const size_t before = journaled("obtainServiceUri");
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(0, start("silent"));
  const auto waited = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LT(waited, std::chrono::seconds(2 + 5));
  EXPECT_EQ(lastError(), std::make_pair(2000, connectionTrouble()));
  EXPECT_EQ(host().stringValue(uri), "");
  EXPECT_TRUE(kyrtest::eventually([&] { return journaled("obtainServiceUri") == before + 1; }));
}

// The wait is the full minute unless the variable holds a whole number of seconds that shortens it.
TEST(ServiceStartWait, OnlyAWholeNumberFromOneToSixtyShortensTheMinute) {
  const struct {
    const char* value;
    int seconds;
  } cases[] = {
      {nullptr, 60}, {"2", 2}, {"1", 1}, {"59", 59}, {"60", 60}, {"0", 60}, {"61", 60}, {"3600", 60},
      {"-5", 60},    {"", 60}, {"2s", 60}, {" 2", 60}, {"abc", 60}, {"99999999999999999999", 60},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("KYR_TEST_SERVICE_START_WAIT_SECONDS");
    } else {
      ::setenv("KYR_TEST_SERVICE_START_WAIT_SECONDS", c.value, 1);
    }
    EXPECT_EQ(velmokyr::client::serviceStartWaitSeconds(), c.seconds) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("KYR_TEST_SERVICE_START_WAIT_SECONDS");
}

}  // namespace
