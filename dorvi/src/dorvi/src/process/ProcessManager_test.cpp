// The process manager: the registration environment of spawned programs, cookies, and the gateway flow end
// to end between three processes (this test program as the client, a gateway program and the helper it
// starts; testpeer/dorvi_child.cpp).

#include "ProcessManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../testpeer/PeerObject.h"
#include "../testpeer/StartInfo.h"
#include "ChildTestSupport.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/IConnection.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IProcessManager.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/ISpawnedProcess.h"
#include "RandomText.h"
#include "TwoProcessTestSupport.h"
#include "testing/LogCapture.h"

namespace {

using namespace DORVI;
using childtest::awaitLine;
using childtest::childProgram;

const std::regex kTokenLayout("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}");

Common::SmartPtr<ICore> managerCore() {
  Common::SmartPtr<IConfig> config(ICore::standardConfig());
  config->setInvocationTimeout(5000);
  config->setConnectTimeout(5000);
  return Common::SmartPtr<ICore>(ICore::createInstance(nullptr, config.get()));
}

// Spawned programs get the manager's register server and their own cookie, over entries of the same names
// in the start info; the user's entries are applied by their modes (5 counts as Set) on an empty
// environment when the start info does not inherit.
TEST(ProcessManagerTest, SpawnedProgramsGetTheRegistrationEnvironment) {
  kyrtest::TempDir dir;
  Common::SmartPtr<ICore> core = managerCore();
  IProcessManager* manager = core->getProcessManager();
  std::vector<std::string> cookies, servers;
  for (int k = 0; k < 2; ++k) {
    const std::string out = dir.file("spawned" + std::to_string(k) + ".out");
    Common::SmartPtr<dorvipeer::StartInfo> info(new dorvipeer::StartInfo(
        {childProgram(), "--out", out, "--print-env", "_DORVI_REGISTER_COOKIE", "--print-env",
         "_DORVI_REGISTER_SERVER", "--print-env", "KYRTEST_LIST", "--print-env", "KYRTEST_FIVE", "--print-env", "HOME"},
        false));
    info->add("_DORVI_REGISTER_COOKIE", "forged");
    info->add("_DORVI_REGISTER_SERVER", "tcp://127.0.0.1:1", IProcessStartInfo::Append);
    info->add("KYRTEST_LIST", "middle", IProcessStartInfo::Set);
    info->add("KYRTEST_LIST", "first", IProcessStartInfo::Prepend);
    info->add("KYRTEST_LIST", "last", IProcessStartInfo::Append);
    info->add("KYRTEST_FIVE", "five", 5);
    Common::SmartPtr<ISpawnedProcess> process(manager->spawnProcess(info.get()));
    ASSERT_TRUE(process);
    const std::string cookie = process->getCookie();
    EXPECT_TRUE(std::regex_match(cookie, kTokenLayout)) << cookie;
    EXPECT_EQ(cookie, awaitLine(out, "ENV _DORVI_REGISTER_COOKIE="));
    const std::string server = awaitLine(out, "ENV _DORVI_REGISTER_SERVER=");
    EXPECT_EQ(0u, server.rfind("tcp://localhost:", 0)) << server;
    EXPECT_EQ("first:middle:last", awaitLine(out, "ENV KYRTEST_LIST="));
    EXPECT_EQ("five", awaitLine(out, "ENV KYRTEST_FIVE="));
    EXPECT_EQ("ENV HOME unset", "ENV HOME" + awaitLine(out, "ENV HOME"));
    cookies.push_back(cookie);
    servers.push_back(server);
  }
  EXPECT_NE(cookies[0], cookies[1]);
  EXPECT_EQ(servers[0], servers[1]);  // one listen service for every child
  core->shutdown(true);
  EXPECT_TRUE(childtest::noZombieChildren());
}

// Registration credentials are 128 random bits: no position of the text is fixed, not even the two that a
// version-4 UUID fixes.
TEST(ProcessManagerTest, RegistrationTokensAreFullyRandom) {
  std::set<std::string> seen;
  std::vector<std::set<char>> digits(36);
  for (int k = 0; k < 256; ++k) {
    const std::string token = registrationToken();
    ASSERT_TRUE(std::regex_match(token, kTokenLayout)) << token;
    seen.insert(token);
    for (size_t i = 0; i < token.size(); ++i) digits[i].insert(token[i]);
  }
  EXPECT_EQ(256u, seen.size());
  for (size_t i : {14u, 19u}) EXPECT_GT(digits[i].size(), 8u) << "position " << i;
}

// A client asks the gateway program for "/helper"; the gateway's resolver spawns the helper program through
// its process manager and parks the request under the helper's cookie; the helper registers at the gateway
// and the forwarded connection carries the client's calls to the helper and the helper's call back to the
// client. The cookie reaches no log line of any of the three processes.
TEST(ProcessManagerTest, GatewayFlowAcrossThreeProcesses) {
  childtest::SubreaperScope adopt;  // the helper outlives its gateway by a moment; it is reaped here
  kyrtest::TempDir dir;
  const std::string gatewayLog = dir.file("gateway.log");
  twoproc::ChildProcess gateway({childProgram(), "--gateway", "--log-file", gatewayLog});
  const std::string gatewayURI = gateway.line("LISTEN ");
  ASSERT_FALSE(gatewayURI.empty()) << gateway.seen();

  kyrtest::LogCapture log;
  Common::SmartPtr<ICore> client = managerCore();
  Common::SmartPtr<dorvipeer::PeerObjectSkeleton> own(new dorvipeer::PeerObjectSkeleton());
  client->activate(own.get(), __FILE__, __LINE__);
  {
    std::string base = gatewayURI;
    if (!base.empty() && base.back() == '/') base.pop_back();
    Common::SmartPtr<IObjectRegister> helper(client->getRemoteObjectRegister((base + "/helper").c_str(), ""));
    Common::SmartPtr<IRemoteObject> remote(helper->lookupRemoteObject("PeerObject"));
    ASSERT_TRUE(remote);
    dorvipeer::PeerObjectStub peer(remote.get());
    EXPECT_EQ(42, peer.add(20, 22));
    EXPECT_EQ(5, peer.relay(own.get(), 2, 3));  // helper -> client over the forwarded connection
  }
  std::string cookie = gateway.line("SPAWNED ");
  std::reverse(cookie.begin(), cookie.end());
  ASSERT_TRUE(std::regex_match(cookie, kTokenLayout)) << cookie;
  const pid_t helperPid = static_cast<pid_t>(std::stoi(gateway.line("HELPER ")));

  client->deactivate(own.get());
  client->shutdown(true);
  gateway.closeInput();  // the helper shares the gateway's input and ends with it
  EXPECT_TRUE(gateway.sawLine("BYE")) << gateway.seen();
  EXPECT_EQ(0, gateway.finish());
  // Reaped by the gateway's waiter, or adopted and reaped here when the gateway ended first.
  EXPECT_TRUE(childtest::gone(helperPid, 5000)) << "helper state " << childtest::processState(helperPid);

  // Every line of every log, at TRACE, is free of the cookie.
  size_t lines = 0;
  for (const std::string& file : {gatewayLog, gatewayLog + ".helper"}) {
    const std::vector<std::string> logged = childtest::lines(file);
    EXPECT_FALSE(logged.empty()) << file;
    lines += logged.size();
    for (const std::string& line : logged) EXPECT_EQ(std::string::npos, line.find(cookie)) << file << ": " << line;
  }
  for (const auto& e : log.events()) EXPECT_EQ(std::string::npos, e.message.find(cookie)) << e.message;
  EXPECT_GT(lines, 20u);
  EXPECT_TRUE(childtest::noZombieChildren());
}

}  // namespace
