#include "exports/service/SessionAccess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "ClientTestSupport.h"
#include "LaunchTestSupport.h"
#include "testing/LocalhostCertificate.h"

namespace {

using namespace clienttest;

class SessionAccessTest : public ClientTest {
protected:
  static void SetUpTestSuite() { shared_ = new velmohost::StandInProcess(KYR_STANDIN_PROGRAM, seedFile()); }
  static void TearDownTestSuite() { delete shared_; }
  void SetUp() override { freshModel(); }
  void freshModel() {
    clienttest::freshModel();
    environment = host().defineString("environment", "ROOT");
    userName = host().defineString("userName", "alice");
    description = host().defineString("description", "");
  }
  void TearDown() override {
    host().call("KYR_Finalize", {});
    unsetenv("RUNNING_IN_CLOUD");
  }
  int signIn() { return initialize("correct horse", shared_->uri()); }

  static velmohost::StandInProcess* shared_;
};

velmohost::StandInProcess* SessionAccessTest::shared_ = nullptr;

// RUNNING_IN_CLOUD decides, read once per instance: a change while the instance lives has no effect, the
// empty text is on premises. Without an instance the failure is raised and the answer is 1.
TEST_F(SessionAccessTest, CloudDetectionReadsTheEnvironmentOncePerInstance) {
  const struct {
    const char* value;  // null: unset
    int expected;
  } cases[] = {{nullptr, 0}, {"", 0}, {"yes", 1}};
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      setenv("RUNNING_IN_CLOUD", c.value, 1);
    } else {
      unsetenv("RUNNING_IN_CLOUD");
    }
    ASSERT_EQ(1, signIn());
    EXPECT_EQ(c.expected, host().call("KYR_IsRunningOnCloud", {})) << (c.value ? c.value : "(unset)");
    setenv("RUNNING_IN_CLOUD", c.expected ? "" : "changed", 1);
    EXPECT_EQ(c.expected, host().call("KYR_IsRunningOnCloud", {}));
    host().call("KYR_Finalize", {});
  }
  EXPECT_TRUE(launchtest::raisedErrors().empty());
  EXPECT_EQ(1, host().call("KYR_IsRunningOnCloud", {}));
  const auto raised = launchtest::raisedErrors();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].text.rfind("KYR not initialized", 0), 0u) << raised[0].text;
}

// The session id from the start-up arguments, the web-UI session's first; none is an empty success.
TEST_F(SessionAccessTest, SessionIdComesFromTheStartUpArguments) {
  const struct {
    std::map<std::string, std::string> arguments;
    const char* id;
  } cases[] = {
      {{}, ""},
      {{{"_kyr-session-id", "s-1"}}, "s-1"},
      {{{"_kyr-session-id", "s-1"}, {"_kyr-webui-session-id", "w-1"}}, "w-1"},
  };
  for (const auto& c : cases) {
    freshModel();
    host().setStartupArguments(startupArguments(c.arguments));
    ASSERT_EQ(1, signIn());
    const int id = host().defineString("id", "before");
    EXPECT_EQ(1, host().call("GetSessionId", {number(id)}));
    EXPECT_EQ(host().stringValue(id), c.id);
    host().call("KYR_Finalize", {});
  }
  EXPECT_TRUE(launchtest::raisedErrors().empty());
}

// A required output handle of 0, or an empty service name, is raised in the model before anything is
// asked; outputs bound before the failure are emptied, and the last error is left alone.
TEST_F(SessionAccessTest, ArgumentFailuresAreRaisedAndEmptyTheOutputs) {
  ASSERT_EQ(1, signIn());
  const int uri = host().defineString("uri", "before");
  const int token = host().defineString("token", "before");
  EXPECT_EQ(0, host().call("GetSessionId", {number(0)}));
  EXPECT_EQ(0, host().call("GetSessionOBOAuthorizationHeader", {number(0)}));
  EXPECT_EQ(0, host().call("GetServiceAccess", {text(""), number(uri), number(token)}));
  EXPECT_EQ(host().stringValue(uri), "before");
  EXPECT_EQ(0, host().call("GetServiceAccess", {text("webui"), number(uri), number(0)}));
  EXPECT_EQ(host().stringValue(uri), "");

  const auto raised = launchtest::raisedErrors();
  ASSERT_EQ(raised.size(), 4u);
  const char* names[] = {"sessionId", "bearerToken", "service", "bearerToken"};
  for (size_t i = 0; i < raised.size(); ++i) {
    EXPECT_EQ(raised[i].text.rfind(std::string("Argument ") + names[i] + " with invalid value", 0), 0u)
        << raised[i].text;
    EXPECT_EQ(raised[i].category, "(none)");
  }
  EXPECT_EQ(lastError().first, 0);
  EXPECT_EQ(1, host().call("KYR_MinimizeMainWindow", {}));
}

// A service that is none of the session's is raised before any exchange, and both outputs are emptied.
TEST_F(SessionAccessTest, UnknownServicesAreRaisedWithEmptyOutputs) {
  ASSERT_EQ(1, signIn());
  const struct {
    const char* service;
    const char* text;
  } cases[] = {
      {"abc", "Invalid service"},
      {"12011", "Service port has to be between 12000 and 12010"},
      {"11999", "Service port has to be between 12000 and 12010"},
  };
  for (const auto& c : cases) {
    const int uri = host().defineString(std::string("uri") + c.service, "before");
    const int token = host().defineString(std::string("token") + c.service, "before");
    EXPECT_EQ(0, host().call("GetServiceAccess", {text(c.service), number(uri), number(token)})) << c.service;
    EXPECT_EQ(host().stringValue(uri), "");
    EXPECT_EQ(host().stringValue(token), "");
    const auto raised = launchtest::raisedErrors();
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised.back().text.rfind(c.text, 0), 0u) << raised.back().text;
  }
  EXPECT_EQ(lastError().first, 0);
}

// The library's own instance finds the authentication server where the account has it, port 443 of its DNS
// name, here "localhost" from the end point; the run trusts the test certificate through SSL_CERT_FILE.
class OnBehalfThroughExports : public ClientTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(tls_.made);
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old != nullptr) oldCertFile_ = old;
    ::setenv("SSL_CERT_FILE", tls_.cert().c_str(), 1);
    ClientTest::SetUp();
    host().setStartupArguments(startupArguments({{"_kyr-session-id", "s-1"}}));
  }
  void TearDown() override {
    ClientTest::TearDown();
    host().setStartupArguments(startupArguments());
    if (oldCertFile_.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", oldCertFile_.c_str(), 1);
    }
  }
  // Null when port 443 cannot be had (taken, or no right to bind it).
  std::shared_ptr<velmohost::StandInProcess> startServer() override {
    try {
      return std::make_shared<velmohost::StandInProcess>(
          KYR_STANDIN_PROGRAM, seedFile(), "ws://127.0.0.1:0/ws-proxy/backend/",
          std::vector<std::string>{"--auth-listen", "https://127.0.0.1:443", "--certificate", tls_.cert(), "--key",
                                   tls_.key()});
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }
  std::vector<nlohmann::json> exchanges() {
    std::vector<nlohmann::json> found;
    for (const auto& e : server->journal())
      if (e.value("service", "") == "KYRAuthServer") found.push_back(e);
    return found;
  }

  kyrtest::LocalhostCertificate tls_;
  std::string oldCertFile_;
};

TEST_F(OnBehalfThroughExports, HeaderAndServiceAccessComeFromTheExchange) {
  if (!server) GTEST_SKIP() << "port 443 of 127.0.0.1 cannot be bound here";
  ASSERT_EQ("https://127.0.0.1:443", server->authUri());
  // The end point by name, as an account's is: its host is the DNS name the exchange goes to.
  std::string endPoint = server->uri();
  const size_t address = endPoint.find("127.0.0.1");
  if (address != std::string::npos) endPoint.replace(address, 9, "localhost");
  ASSERT_EQ(1, initialize("correct horse", endPoint));
  const int header = host().defineString("header", "before");
  ASSERT_EQ(1, host().call("GetSessionOBOAuthorizationHeader", {number(header)}));
  EXPECT_EQ(0u, host().stringValue(header).rfind("Bearer ", 0)) << host().stringValue(header);
  // From the cache the second time.
  ASSERT_EQ(1, host().call("GetSessionOBOAuthorizationHeader", {number(header)}));
  const int uri = host().defineString("uri", "before");
  const int token = host().defineString("token", "before");
  ASSERT_EQ(1, host().call("GetServiceAccess", {text("WebUI"), number(uri), number(token)}));
  EXPECT_EQ("https://localhost/session/12002@s-1", host().stringValue(uri));
  EXPECT_EQ(0u, host().stringValue(token).rfind("Bearer ", 0)) << host().stringValue(token);
  EXPECT_TRUE(launchtest::raisedErrors().empty());

  const auto seen = exchanges();
  ASSERT_EQ(2u, seen.size());
  const char* paths[] = {"/", "/session/12002@s-1"};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ("ok", seen[i]["outcome"]);
    EXPECT_EQ("localhost", seen[i]["arguments"]["host"]);
    EXPECT_EQ(paths[i], seen[i]["arguments"]["targetPath"]);
  }
}

}  // namespace
