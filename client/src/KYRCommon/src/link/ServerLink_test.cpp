#include "ServerLink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/Exception.h"
#include "LinkTestSupport.h"
#include "testing/LogCapture.h"

namespace {

using namespace linktest;
using namespace std::chrono_literals;
using velmokyr::client::BindingMutex;

const std::string kAuthentication = velmokyr::authentication::KYRAuthenticationServiceStub::registryName;
const std::string kStorage = velmokyr::storage::KYRStorageServiceStub::registryName;
const std::string kDomain = velmokyr::authentication::KYRDomainAuthenticationServiceStub::registryName;

// Each getter of the link with the registry name it binds; the stub is handed back as a plain object.
struct Getter {
  std::string name;
  std::function<Common::SmartPtr<DORVI::IObject>(ServerLink&)> get;
};

template <class Pointer>
Common::SmartPtr<DORVI::IObject> asObject(const Pointer& stub) {
  return Common::SmartPtr<DORVI::IObject>(stub.get());
}

const std::vector<Getter>& getters() {
  static const std::vector<Getter> all = {
      {"KYRSessionManagerService", [](ServerLink& l) { return asObject(l.getSessionManagerService()); }},
      {"KYRMessagingService", [](ServerLink& l) { return asObject(l.getMessagingService()); }},
      {"KYRAuthenticationService", [](ServerLink& l) { return asObject(l.getAuthenticationService()); }},
      {"KYRConfigurationService", [](ServerLink& l) { return asObject(l.getConfigurationService()); }},
      {"KYRStorageService", [](ServerLink& l) { return asObject(l.getStorageService()); }},
      {"KYRPublishingService", [](ServerLink& l) { return asObject(l.getPublishingService()); }},
      {"KYRMeteringService", [](ServerLink& l) { return asObject(l.getMeteringService()); }},
      {"KYRServiceStarterService", [](ServerLink& l) { return asObject(l.getServiceStarterService()); }},
      {"KYRSessionsUsageService", [](ServerLink& l) { return asObject(l.getSessionsUsageService()); }},
      {"KYRAccountInfoService", [](ServerLink& l) { return asObject(l.getAccountInfoService()); }},
  };
  return all;
}

template <class Exception, class Call>
std::string failureOf(Call call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// The link over a scripted server with a client core the test made; the heartbeat runs at the real interval
// unless a test shortens it.
struct Linked {
  explicit Linked(const ClientTimes& times = ClientTimes(), const std::wstring& callerUri = std::wstring())
      : host(server.uri(), times, callerUri), link(new ServerLink(host)) {}
  ~Linked() { link.reset(); }

  ScriptedServer server;
  TestHost host;
  std::unique_ptr<ServerLink> link;
};

TEST(ServerLinkBinding, EachGetterBindsOnceWithOneLookupAndOneVersionQuery) {
  Linked t;
  for (const Getter& getter : getters()) {
    SCOPED_TRACE(getter.name);
    const Common::SmartPtr<DORVI::IObject> first = getter.get(*t.link);
    ASSERT_TRUE(first);
    const Common::SmartPtr<DORVI::IObject> second = getter.get(*t.link);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(t.host.counts.lookupsOf(getter.name), 1);
    EXPECT_EQ(t.server.versionQueries(getter.name), 1);
  }
  EXPECT_EQ(t.host.counts.registers(), 1);
  // The own core's register lookup started the watch on the authentication service.
  EXPECT_TRUE(t.link->hasHeartbeatMonitor());
}

TEST(ServerLinkBinding, TwoThreadsBindingAtOnceMakeOneLookupAndOneVersionQuery) {
  Linked t;
  t.link->getObjectRegister();
  // The version answer comes late, so that every thread asks while the first one binds.
  t.server.setVersionDelay(kStorage, 300ms);
  constexpr int kThreads = 8;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<Common::SmartPtr<DORVI::IObject>>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      return asObject(t.link->getStorageService());
    }));
  }
  go.set_value();
  std::vector<Common::SmartPtr<DORVI::IObject>> stubs;
  for (auto& result : results) stubs.push_back(result.get());
  for (const auto& stub : stubs) EXPECT_EQ(stub.get(), stubs.front().get());
  EXPECT_EQ(t.host.counts.lookupsOf(kStorage), 1);
  EXPECT_EQ(t.server.versionQueries(kStorage), 1);
}

TEST(ServerLinkBinding, VersionMismatchIsReportedAndTheNextCallBindsOnceTheServerAgrees) {
  const std::wstring expected = velmokyr::storage::KYRStorageServiceStub::versionTag;
  std::wstring upper = expected;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  const struct {
    const char* what;
    std::wstring answer;
  } cases[] = {
      {"different", L"0000000000000000000000000000000000000000"},
      {"letter case only", upper},
      {"one character longer", expected + L"0"},
      {"one character shorter", expected.substr(0, expected.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Linked t;
    t.server.setVersion(kStorage, c.answer);
    const std::string narrowAnswer(c.answer.begin(), c.answer.end());
    const std::string narrowExpected(expected.begin(), expected.end());
    EXPECT_EQ(failureOf<DORVI::VersionMismatchException>([&] { t.link->getStorageService(); }),
              "Remote version ('" + narrowAnswer + "') for object 'KYRStorageService' does not match the expected "
              "version '" + narrowExpected + "'");
    // Nothing was kept: the next call asks again, and binds once the server answers the expected version.
    t.server.setVersion(kStorage, expected);
    EXPECT_TRUE(t.link->getStorageService());
    EXPECT_EQ(t.host.counts.lookupsOf(kStorage), 2);
    EXPECT_EQ(t.server.versionQueries(kStorage), 2);
  }
}

TEST(ServerLinkBinding, VersionQueryTimingOutIsAVersionMismatchNamingTheTimeOut) {
  ClientTimes times;
  times.invocationMs = 300;
  Linked t(times);
  t.link->getObjectRegister();
  t.server.setVersionDelay(kStorage, 3000ms);
  const std::string text = failureOf<DORVI::VersionMismatchException>([&] { t.link->getStorageService(); });
  const std::string prefix = "Unable to determine version for object 'KYRStorageService', due to TimeOutException '";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_GT(text.size(), prefix.size() + 1) << "the time-out's own text is named";
  EXPECT_EQ(text.back(), '\'');
  t.server.setVersionDelay(kStorage, 0ms);
  EXPECT_TRUE(t.link->getStorageService());
}

TEST(ServerLinkBinding, UnregisteredServiceFailsAloneWithTheSingletonText) {
  Linked t;
  t.server.setRegistered(kStorage, false);
  EXPECT_EQ(failureOf<DORVI::RemoteNullPointerException>([&] { t.link->getStorageService(); }),
            "could not bind to singleton 'KYRStorageService'");
  EXPECT_EQ(t.server.versionQueries(kStorage), 0);
  EXPECT_TRUE(t.link->getConfigurationService());
  t.server.setRegistered(kStorage, true);
  EXPECT_TRUE(t.link->getStorageService());
}

TEST(ServerLinkBinding, DomainAuthenticationIsLookedUpAfreshEachTime) {
  Linked t;
  EXPECT_TRUE(t.link->lookupDomainAuthenticationService());
  EXPECT_TRUE(t.link->lookupDomainAuthenticationService());
  EXPECT_EQ(t.host.counts.lookupsOf(kDomain), 2);
  EXPECT_EQ(t.server.versionQueries(kDomain), 2);
  t.server.setRegistered(kDomain, false);
  EXPECT_EQ(failureOf<DORVI::RemoteNullPointerException>([&] { t.link->lookupDomainAuthenticationService(); }),
            "could not bind to singleton 'KYRDomainAuthenticationService'");
}

TEST(ServerLinkBinding, UnreachableServerGivesTheRegisterTextAndKeepsNothing) {
  ClientTimes times;
  Linked t(times);
  const std::string uri = t.server.uri();
  t.server.stop();
  EXPECT_EQ(failureOf<DORVI::RemoteNullPointerException>([&] { t.link->getStorageService(); }),
            "could not bind to remote ObjectRegister");
  EXPECT_FALSE(t.link->hasHeartbeatMonitor());
  t.server.restart();
  ASSERT_EQ(t.server.uri(), uri);
  EXPECT_TRUE(t.link->getStorageService());
}

TEST(ServerLinkBinding, AfterAResetEveryGetterBindsAgain) {
  Linked t;
  for (const Getter& getter : getters()) getter.get(*t.link);
  t.link->resetConnection();
  EXPECT_FALSE(t.link->hasHeartbeatMonitor());
  for (const Getter& getter : getters()) {
    SCOPED_TRACE(getter.name);
    EXPECT_TRUE(getter.get(*t.link));
    EXPECT_EQ(t.host.counts.lookupsOf(getter.name), 2);
    EXPECT_EQ(t.server.versionQueries(getter.name), 2);
  }
  EXPECT_EQ(t.host.counts.registers(), 2);
  EXPECT_TRUE(t.link->hasHeartbeatMonitor());
}

TEST(ServerLinkBinding, CallerCoreWithItsUriStartsNoHeartbeatMonitor) {
  ScriptedServer server;
  const std::string uri = server.uri();
  TestHost host("tcp://127.0.0.1:1", ClientTimes(), std::wstring(uri.begin(), uri.end()));
  ServerLink link(host);
  EXPECT_TRUE(link.getStorageService());
  EXPECT_FALSE(link.hasHeartbeatMonitor());
  EXPECT_EQ(host.counts.lookupsOf(kAuthentication), 0);
}

// -- heartbeat and reconnection --

ClientTimes fastHeartbeat() {
  ClientTimes times;
  times.pollMs = 50;
  times.heartbeatTimeoutMs = 500;
  return times;
}

TEST(ServerLinkHeartbeat, SingleMissesChangeNothingAndTwoInARowResetAndRebind) {
  Linked t(fastHeartbeat());
  t.link->getStorageService();
  Script& watched = t.server.script(kAuthentication);
  // Every other check is missed: a success always comes between two misses.
  t.server.setHeartbeats(Script::Heartbeats::Alternate);
  const int before = watched.heartbeats;
  ASSERT_TRUE(waitFor([&] { return watched.heartbeats >= before + 8; }, 10s));
  EXPECT_EQ(t.host.counts.registers(), 1);
  EXPECT_EQ(t.host.counts.lookupsOf(kStorage), 1);

  t.server.setHeartbeats(Script::Heartbeats::Refuse);
  ASSERT_TRUE(waitFor([&] { return t.host.counts.registers() >= 2; }, 10s));
  t.server.setHeartbeats(Script::Heartbeats::Answer);
  // The rebinding looked the register and the authentication service up again and watches anew; the other
  // bindings were dropped and bind again on their next use.
  ASSERT_TRUE(waitFor([&] { return t.host.counts.lookupsOf(kAuthentication) >= 2; }, 10s));
  EXPECT_TRUE(waitFor([&] { return t.link->hasHeartbeatMonitor(); }, 10s));
  EXPECT_TRUE(t.link->getStorageService());
  EXPECT_EQ(t.host.counts.lookupsOf(kStorage), 2);
}

// The watch notices the lost link at its second miss and resets it; the rebinding that follows finds the
// restarted server, or, while it is still down, fails and leaves the link dropped until the next call.
TEST(ServerLinkHeartbeat, ServerRestartedOnTheSamePortIsFoundAgain) {
  for (const bool downWhileRebinding : {false, true}) {
    SCOPED_TRACE(downWhileRebinding ? "down while rebinding" : "restarted at once");
    Linked t(fastHeartbeat());
    Common::SmartPtr<velmokyr::storage::IKYRStorageService> before = t.link->getStorageService();
    const int registersBefore = t.host.counts.registers();
    if (downWhileRebinding) {
      kyrtest::LogCapture log;
      t.server.stop();
      ASSERT_TRUE(waitFor([&] { return t.host.counts.registers() > registersBefore; }, 10s));
      // The failed rebinding runs under the binding mutex; once it is over, no watch runs.
      EXPECT_FALSE(t.link->hasHeartbeatMonitor());
      EXPECT_TRUE(log.contains("Shutting down connection due to heartbeat fail"));
      EXPECT_TRUE(log.contains("resetting all connection related stuff"));
      EXPECT_TRUE(log.contains("restart connection attempt failed: could not bind to remote ObjectRegister"));
      t.server.startAgain();
    } else {
      t.server.restart();
      ASSERT_TRUE(waitFor([&] { return t.host.counts.registers() > registersBefore; }, 10s));
    }
    Common::SmartPtr<velmokyr::storage::IKYRStorageService> after = t.link->getStorageService();
    EXPECT_NE(before.get(), after.get());
    EXPECT_EQ(after->getVersion(), velmokyr::storage::KYRStorageServiceStub::versionTag);
    EXPECT_TRUE(t.link->hasHeartbeatMonitor());
  }
}

TEST(ServerLinkHeartbeat, WithoutAWatchALostCallResetsAndTheRepeatedCallSucceeds) {
  ScriptedServer server;
  const std::string uri = server.uri();
  TestHost host(uri, ClientTimes(), std::wstring(uri.begin(), uri.end()));
  ServerLink link(host);
  link.getStorageService();
  server.restart();
  // What every export does: a lost connection resets the link and the call is made once more.
  std::wstring version;
  for (int attempt = 0; attempt < 2 && version.empty(); ++attempt) {
    try {
      version = link.getStorageService()->getVersion();
    } catch (const DORVI::ConnectionLostException&) {
      link.resetConnection();
    }
  }
  EXPECT_EQ(version, velmokyr::storage::KYRStorageServiceStub::versionTag);
  EXPECT_EQ(host.counts.registers(), 2);
}

// A reset made while a failing check waits for the binding mutex must not wait for that check: the monitor
// is stopped only once the mutex is free, and the check, finding its monitor gone, gives nothing up.
TEST(ServerLinkHeartbeat, ResetMeetingAFailingCheckDoesNotDeadlock) {
  Linked t(fastHeartbeat());
  t.link->getStorageService();
  Script& watched = t.server.script(kAuthentication);
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread resetter([&] {
    {
      std::lock_guard<BindingMutex> hold(t.link->bindingMutex());
      t.server.setHeartbeats(Script::Heartbeats::Refuse);
      const int before = watched.heartbeats;
      // The second miss in a row now waits for the mutex this thread holds.
      waitFor([&] { return watched.heartbeats >= before + 2; }, 10s);
      std::this_thread::sleep_for(100ms);
      t.link->resetConnection();
    }
    finished.set_value();
  });
  if (done.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "reset and failing heartbeat wait for each other\n");
    std::_Exit(1);
  }
  resetter.join();
  t.server.setHeartbeats(Script::Heartbeats::Answer);
  EXPECT_FALSE(t.link->hasHeartbeatMonitor());
  // The check of the monitor taken out did not bind again on its own.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(t.host.counts.registers(), 1);
  EXPECT_TRUE(t.link->getStorageService());
  EXPECT_EQ(t.host.counts.registers(), 2);
}

// -- server URI and host name --

TEST(ServerLinkUri, HostNameOfTheServerUri) {
  const struct {
    const wchar_t* uri;
    const wchar_t* host;
    const char* warning;  // "" for none
  } cases[] = {
      {L"wss://kyr.example.com:443/ws-proxy/kyr", L"kyr.example.com", ""},
      {L"wss://kyr.example.com/ws-proxy", L"kyr.example.com", ""},
      {L"tcp://127.0.0.1:4711", L"tcp://127.0.0.1:4711",
       "Unable to find '/ws-proxy' in backend-uri 'tcp://127.0.0.1:4711'"},
      {L"kyr.example.com/ws-proxy", L"kyr.example.com", "Unable to find '://' in base-uri 'kyr.example.com'"},
      {L"wss://[::1]:8443/ws-proxy", L"::1", ""},
      {L"wss://user:secret@kyr.example.com:443/ws-proxy", L"kyr.example.com", ""},
      {L"wss://kyr.example.com/base/ws-proxy", L"kyr.example.com/base", ""},
      {L"", L"", "Unable to find '/ws-proxy' in backend-uri ''"},
  };
  for (const auto& c : cases) {
    const std::string narrow(c.uri, c.uri + std::wcslen(c.uri));
    SCOPED_TRACE(narrow);
    TestHost host(narrow, ClientTimes());
    ServerLink link(host);
    EXPECT_EQ(link.getServerUri(), c.uri);
    kyrtest::LogCapture log;
    EXPECT_EQ(link.getEndPointHostName(), c.host);
    const auto warnings = log.events("KYR.Client.DLLInstanceData", "WARN");
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning);
    }
  }
}

TEST(ServerLinkUri, TheCallerUriComesBeforeTheEndPoint) {
  TestHost host("wss://endpoint.example.com/ws-proxy", ClientTimes(), L"wss://given.example.com:1/ws-proxy");
  ServerLink link(host);
  EXPECT_EQ(link.getServerUri(), L"wss://given.example.com:1/ws-proxy");
  EXPECT_EQ(link.getServerUriNarrow(), "wss://given.example.com:1/ws-proxy");
  EXPECT_EQ(link.getEndPointHostName(), L"given.example.com");
}

}  // namespace
