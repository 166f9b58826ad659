// Impersonated tasks with bearer tokens minted by python3-jwt and with API keys, against the stand-in KYR
// server in-process; and cloud detection.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <type_traits>

#include "ClientTestSupport.h"
#include "StandIn.h"
#include "StandInTestSupport.h"
#include "instance/ImpersonatedTasks.h"
#include "VelmoKyrClient/TaskExports.h"
#include "exports/sessions/TaskExports.h"
#include "auth/Jwt.h"

namespace {

using velmokyr::client::DLLInstanceData;

const char kKey[] = "task-key-0123456789abcdef0123456789";

// Tokens by case name, one python3-jwt run for all of them: signed with kKey (plus a line end where the name
// says so), for the task audience, expiring in an hour, unless the case says otherwise.
std::map<std::string, std::string> mintTokens() {
  const std::string script = std::string(R"(
import jwt, time, json
key = ")") + kKey + R"("
aud = ")" + velmokyr::client::kTaskTokenAudience + R"("
now = int(time.time())
good = {"aud": ["other", aud], "exp": now + 3600, "iat": now - 5, "nbf": now - 5,
        "account_fqdn": "kyr.example", "user_token": "alice-user-token"}
def without(name):
    c = dict(good); del c[name]; return c
def with_(**kw):
    c = dict(good); c.update(kw); return c
t = {
  "good": jwt.encode(good, key, algorithm="HS256"),
  "audience as string": jwt.encode(with_(aud=aud), key, algorithm="HS256"),
  "key with line end": jwt.encode(good, key + "\n", algorithm="HS256"),
  "alg none": jwt.encode(good, None, algorithm="none"),
  "alg HS384": jwt.encode(good, key, algorithm="HS384"),
  "other key": jwt.encode(good, key + "x", algorithm="HS256"),
  "other audience": jwt.encode(with_(aud=["other"]), key, algorithm="HS256"),
  "no audience": jwt.encode(without("aud"), key, algorithm="HS256"),
  "expired": jwt.encode(with_(exp=now - 2), key, algorithm="HS256"),
  "no expiry": jwt.encode(without("exp"), key, algorithm="HS256"),
  "issued in the future": jwt.encode(with_(iat=now + 600), key, algorithm="HS256"),
  "not yet valid": jwt.encode(with_(nbf=now + 600), key, algorithm="HS256"),
  "no account": jwt.encode(without("account_fqdn"), key, algorithm="HS256"),
  "no user token": jwt.encode(without("user_token"), key, algorithm="HS256"),
  "user token a number": jwt.encode(with_(user_token=7), key, algorithm="HS256"),
  "unknown user token": jwt.encode(with_(user_token="nobody"), key, algorithm="HS256"),
}
g = t["good"].split(".")
t["payload changed"] = g[0] + "." + jwt.encode(with_(account_fqdn="evil.example"), key, algorithm="HS256").split(".")[1] + "." + g[2]
print(json.dumps(t))
)";
  std::map<std::string, std::string> tokens;
  FILE* pipe = ::popen(("/usr/bin/python3 -c '" + script + "'").c_str(), "r");
  if (pipe == nullptr) return tokens;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_object())
    for (const auto& item : parsed.items()) tokens[item.key()] = item.value().get<std::string>();
  return tokens;
}

class ImpersonatedTasks : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    standIn_ = new kyrstandin::StandIn(standintest::fixtureOptions());
    tokens_ = new std::map<std::string, std::string>(mintTokens());
  }
  static void TearDownTestSuite() {
    delete standIn_;
    delete tokens_;
  }
  void SetUp() override {
    ASSERT_FALSE(tokens_->empty()) << "python3-jwt did not mint the tokens";
    core = clienttest::shortTimeoutCore();
    instance = Common::SmartPtr<DLLInstanceData>(new DLLInstanceData());
    clienttest::connectAsAlice(*instance, core.get(), standIn_->uri());
    writeSecret(std::string(kKey) + "\r\n", 0600);
    instance->setTaskSecretFile(dir.file("AUTHORIZATION-TOKEN"));
    own = instance->getTicket(false);
  }
  void TearDown() override {
    instance.reset();
    core->shutdown(true);
  }
  void writeSecret(const std::string& content, mode_t mode) {
    const std::string path = dir.file("AUTHORIZATION-TOKEN");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  bool start(const std::string& name) {
    return instance->StartImpersonatingTask(L"Bearer " + KYRCommon::utf8StringToWide(tokens_->at(name)));
  }
  bool impersonating() { return instance->getTicket(false).ticketHash != own.ticketHash; }
  std::vector<nlohmann::json> calls(const std::string& method) {
    std::vector<nlohmann::json> found;
    for (const auto& e : standIn_->journal().entries())
      if (e.value("method", "") == method) found.push_back(e);
    return found;
  }

  static kyrstandin::StandIn* standIn_;
  static std::map<std::string, std::string>* tokens_;
  kyrtest::TempDir dir;
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DLLInstanceData> instance;
  velmokyr::authentication::KYRTicket own;
};

kyrstandin::StandIn* ImpersonatedTasks::standIn_ = nullptr;
std::map<std::string, std::string>* ImpersonatedTasks::tokens_ = nullptr;

TEST_F(ImpersonatedTasks, ABearerTokenBecomesTheTicketHandedOutFirst) {
  writeSecret(kKey, 0600);
  kyrtest::LogCapture log;
  const size_t before = calls("GetTicketByToken").size();
  ASSERT_TRUE(start("good"));
  ASSERT_TRUE(impersonating());
  const auto byToken = calls("GetTicketByToken");
  ASSERT_EQ(before + 1, byToken.size());
  EXPECT_EQ("kyr.example", byToken.back()["arguments"]["dnsName"]);
  EXPECT_TRUE(log.contains("StartImpersonatingTask: Using authorization token"));
  // A forced refresh is the user's own; the impersonation stays.
  const auto refreshed = instance->getTicket(true);
  EXPECT_NE(instance->getTicket(false).ticketHash, refreshed.ticketHash);
  own = refreshed;
  EXPECT_TRUE(impersonating());
  // Neither the token, the key nor a claim reaches the log.
  EXPECT_FALSE(log.contains(tokens_->at("good").substr(0, 40)));
  EXPECT_FALSE(log.contains(kKey));
  EXPECT_FALSE(log.contains("alice-user-token"));
  ASSERT_TRUE(start("audience as string"));
  EXPECT_TRUE(instance->StopImpersonatingTask());
  EXPECT_FALSE(impersonating());
  EXPECT_TRUE(log.contains("StopImpersonatingTask"));
  // A stop without a start.
  EXPECT_TRUE(instance->StopImpersonatingTask());
}

// Each refused token gives false, an ERROR line, and ends an impersonation that ran before it.
TEST_F(ImpersonatedTasks, RefusedTokensEndTheImpersonation) {
  // The key file ends with a line end (read as LF), which is part of the key.
  ASSERT_TRUE(start("key with line end"));
  for (const char* name : {"good", "alg none", "alg HS384", "other key", "other audience", "no audience", "expired",
                           "no expiry", "issued in the future", "not yet valid", "no account", "no user token",
                           "user token a number", "payload changed", "unknown user token"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(start("key with line end"));
    kyrtest::LogCapture log;
    EXPECT_FALSE(start(name));
    EXPECT_FALSE(impersonating());
    EXPECT_TRUE(log.contains("StartImpersonatingTask: "));
  }
  // "Bearer " with nothing after it is a token that fails the check.
  EXPECT_FALSE(instance->StartImpersonatingTask(L"Bearer "));
}

TEST_F(ImpersonatedTasks, TheKeyFileMustBeThereAndTheOwnersAlone) {
  writeSecret(kKey, 0600);
  EXPECT_TRUE(start("good"));
  const struct {
    const char* name;
    std::string content;
    mode_t mode;
  } cases[] = {{"empty", "", 0600}, {"readable by the group", kKey, 0640}, {"readable by all", kKey, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSecret(c.content, c.mode);
    kyrtest::LogCapture log;
    EXPECT_FALSE(start("good"));
    EXPECT_FALSE(impersonating());
    EXPECT_TRUE(log.contains("StartImpersonatingTask: the task secret"));
  }
  instance->setTaskSecretFile(dir.file("missing"));
  EXPECT_FALSE(start("good"));
}

// Without a path given by the host, the setting names the key file; unset, the built-in path stands.
TEST_F(ImpersonatedTasks, TheKeyFileIsASetting) {
  writeSecret(kKey, 0600);
  instance->setTaskSecretFile("");
  ::unsetenv("KYR_TASK_SECRET_FILE");
  EXPECT_EQ(velmokyr::client::taskSecretFile(), velmokyr::client::kTaskSecretFile);
  ::setenv("KYR_TASK_SECRET_FILE", dir.file("AUTHORIZATION-TOKEN").c_str(), 1);
  EXPECT_TRUE(start("good"));
  ::setenv("KYR_TASK_SECRET_FILE", dir.file("missing").c_str(), 1);
  EXPECT_FALSE(start("good"));
  ::unsetenv("KYR_TASK_SECRET_FILE");
}

TEST_F(ImpersonatedTasks, AnApiKeyIsFilledInByTheServer) {
  kyrtest::LogCapture log;
  ASSERT_TRUE(instance->StartImpersonatingTask(L"alice-api-key"));
  EXPECT_TRUE(impersonating());
  EXPECT_TRUE(log.contains("StartImpersonatingTask: Using API key"));
  EXPECT_FALSE(log.contains("alice-api-key"));
  const auto filled = calls("FillAPIKeyTicket");
  ASSERT_FALSE(filled.empty());
  EXPECT_EQ(KYRCommon::wideStringToUtf8(instance->getDnsName()), filled.back()["arguments"]["dnsName"]);
  // The key and the DNS name alone: nothing of the user's own ticket goes with them.
  EXPECT_EQ(nlohmann::json({"dnsName", "apiKey"}), filled.back()["arguments"]["filledIn"]);
  // Six characters are no bearer prefix: "Bearer" is an API key, which the server does not know.
  EXPECT_FALSE(instance->StartImpersonatingTask(L"Bearer"));
  EXPECT_FALSE(impersonating());
  EXPECT_GT(calls("FillAPIKeyTicket").size(), filled.size());
}

// An empty credential never reaches the server, and a failed start also ends an earlier impersonation.
TEST_F(ImpersonatedTasks, AnEmptyCredentialIsRefusedWithoutAskingTheServer) {
  ASSERT_TRUE(instance->StartImpersonatingTask(L"alice-api-key"));
  const size_t filled = calls("FillAPIKeyTicket").size();
  const size_t byToken = calls("GetTicketByToken").size();
  kyrtest::LogCapture log;
  EXPECT_FALSE(instance->StartImpersonatingTask(std::wstring()));
  EXPECT_FALSE(impersonating());
  EXPECT_TRUE(log.contains("StartImpersonatingTask: no credential was given"));
  EXPECT_EQ(filled, calls("FillAPIKeyTicket").size());
  EXPECT_EQ(byToken, calls("GetTicketByToken").size());
}

// The exports take the credential as a C++ string and answer with a bool.
static_assert(std::is_same<decltype(&::StartImpersonatingTask), bool (*)(const std::wstring&)>::value,
              "StartImpersonatingTask(const std::wstring&) -> bool");
static_assert(std::is_same<decltype(&::StopImpersonatingTask), bool (*)()>::value, "StopImpersonatingTask() -> bool");

// The exports make the process-wide instance when there is none; a start with a credential the server does
// not take (no server is reachable) gives false and leaves no impersonation.
TEST(TaskExports, WorkOnTheProcessWideInstance) {
  ASSERT_FALSE(DLLInstanceData::findInstance());
  EXPECT_TRUE(velmokyr::client::stopImpersonatingTask());
  ASSERT_TRUE(DLLInstanceData::findInstance());
  DLLInstanceData::getInstance()->setConnection(nullptr, L"tcp://127.0.0.1:1");
  kyrtest::LogCapture log;
  EXPECT_FALSE(velmokyr::client::startImpersonatingTask(L"some-api-key"));
  EXPECT_TRUE(log.contains("StartImpersonatingTask: "));
  DLLInstanceData::releaseInstance();
}

TEST(CloudDetection, ReadOnceAnyNonEmptyValueIsTheCloud) {
  const struct {
    const char* value;  // null: not set
    bool cloud;
  } cases[] = {{nullptr, false}, {"", false}, {"0", true}, {"false", true}, {"1", true}};
  const char* old = std::getenv("RUNNING_IN_CLOUD");
  const std::string saved = old != nullptr ? old : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("RUNNING_IN_CLOUD");
    } else {
      ::setenv("RUNNING_IN_CLOUD", c.value, 1);
    }
    Common::SmartPtr<DLLInstanceData> instance(new DLLInstanceData());
    kyrtest::LogCapture log;
    EXPECT_EQ(c.cloud, instance->isRunningInCloud());
    // A later change makes no difference to this instance.
    ::setenv("RUNNING_IN_CLOUD", c.cloud ? "" : "1", 1);
    EXPECT_EQ(c.cloud, instance->isRunningInCloud());
    const std::string line = c.cloud ? "running in cloud environment" : "running in on-premise environment";
    size_t lines = 0;
    for (const auto& e : log.events("KYR.Client.DLLInstanceData", "INFO")) lines += e.message == line;
    EXPECT_EQ(1u, lines);
  }
  if (old != nullptr) {
    ::setenv("RUNNING_IN_CLOUD", saved.c_str(), 1);
  } else {
    ::unsetenv("RUNNING_IN_CLOUD");
  }
}

}  // namespace
