#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/IHeartbeatMonitor.h"
#include "DORVI/IRemoteObject.h"
#include "StandInTestSupport.h"
#include "Text.h"
#include "testing/LocalhostCertificate.h"

namespace {

using namespace standintest;
using Clock = std::chrono::steady_clock;

const char kStorage[] = "KYRStorageService";

nlohmann::json ok() { return {{"ok", true}}; }

// What a client sees of one call: "ok", "timeout", "lost" (the connection went), "error <code>", or
// "mismatch: <text>" for a refused version check.
std::string seenBy(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const DORVI::VersionMismatchException& e) {
    return std::string("mismatch: ") + e.what();
  } catch (const DORVI::TimeOutException&) {
    return "timeout";
  } catch (const DORVI::UserException& e) {
    return "error " + std::to_string(e.getErrorCode());
  } catch (const DORVI::Exception&) {
    return "lost";
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

std::vector<std::string> outcomesOf(kyrstandin::StandIn& standIn, const std::string& method) {
  std::vector<std::string> out;
  for (const auto& entry : standIn.journal().entries()) {
    if (entry["method"] == method) out.push_back(entry["outcome"]);
  }
  return out;
}

// An unregistered service is not found by its registry name, so the generated binding gives null, while the
// other services bind; registered again (or with every fault cleared) it binds as before.
TEST(StandInBindFaults, UnregisteredServiceFindsNothingUntilRegisteredAgain) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Client client(standIn.uri());
  ASSERT_TRUE(client.storage());
  ASSERT_EQ(standIn.control({{"unregister", kStorage}}), ok());
  EXPECT_FALSE(client.storage());
  EXPECT_FALSE(Common::SmartPtr<DORVI::IRemoteObject>(client.objects->lookupRemoteObject(kStorage)));
  EXPECT_TRUE(client.authentication());
  // Twice off is still off.
  ASSERT_EQ(standIn.control({{"unregister", kStorage}}), ok());
  EXPECT_FALSE(Client(standIn.uri()).storage());

  ASSERT_EQ(standIn.control({{"register", kStorage}}), ok());
  EXPECT_TRUE(client.storage());
  ASSERT_EQ(standIn.control({{"unregister", kStorage}}), ok());
  ASSERT_EQ(standIn.control({{"clear", true}}), ok());
  EXPECT_TRUE(client.storage());

  EXPECT_EQ(standIn.control({{"unregister", "KYRNoSuchService"}})["ok"], false);
  // Stopping with a service unregistered leaves nothing behind.
  ASSERT_EQ(standIn.control({{"unregister", kStorage}}), ok());
  standIn.stop();
}

struct VersionCase {
  const char* name;
  const char* command;   // switched for KYRStorageService; {tag} is its tag, {TAG} the same in capitals
  const char* seen;      // what the binding sees, as far as given; {tag} and {TAG} as above
  const char* journaled;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionAnswers : public ::testing::TestWithParam<VersionCase> {};

// A scripted version answer makes the generated binding's version check refuse the service, whether the tag
// differs in case, is one character longer, or never comes; the other services bind all the while, and once
// reset the service binds again.
std::string withTags(std::string text) {
  const std::string tag = kyrstandin::toUtf8(KYRStorageServiceStub::versionTag);
  std::string upper = tag;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& [from, to] : {std::make_pair(std::string("{tag}"), tag), std::make_pair(std::string("{TAG}"), upper)}) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  return text;
}

TEST_P(VersionAnswers, RefuseTheBindingUntilReset) {
  kyrstandin::StandIn standIn(fixtureOptions());
  const VersionCase& c = GetParam();
  nlohmann::json command = nlohmann::json::parse(withTags(c.command));
  (command.contains("version") ? command["version"] : command["fault"])["service"] = kStorage;
  ASSERT_EQ(standIn.control(command), ok());

  Client client(standIn.uri(), 500);
  const auto started = Clock::now();
  const std::string seen = seenBy([&] { client.storage(); });
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  const std::string expected = withTags(c.seen);
  EXPECT_EQ(seen.substr(0, expected.size()), expected);
  EXPECT_TRUE(client.authentication());

  ASSERT_EQ(standIn.control({{"version", {{"service", kStorage}}}}), ok());
  ASSERT_EQ(standIn.control({{"clear", true}}), ok());
  EXPECT_TRUE(client.storage());
  // A late answer is journaled once given, after the client has given up on it.
  const auto journaled = [&] {
    const auto outcomes = outcomesOf(standIn, "getVersion");
    return std::find(outcomes.begin(), outcomes.end(), c.journaled) != outcomes.end();
  };
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (!journaled() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(journaled());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionAnswers,
    ::testing::Values(
        VersionCase{"caseChanged", R"({"version": {"text": "{TAG}"}})", "mismatch: Remote version ('{TAG}')", "ok"},
        VersionCase{"oneLonger", R"({"version": {"text": "{tag}0"}})", "mismatch: Remote version ('{tag}0')", "ok"},
        VersionCase{"empty", R"({"version": {"text": ""}})", "mismatch: Remote version ('')", "ok"},
        VersionCase{"neverAnswers", R"({"fault": {"method": "getVersion", "kind": "silent", "times": -1}})",
                    "mismatch: Unable to determine version for object 'KYRStorageService', due to TimeOutException",
                    "unanswered"},
        VersionCase{"lateBeyondTimeOut", R"({"fault": {"method": "getVersion", "kind": "late", "delayMs": 1000}})",
                    "mismatch: Unable to determine version for object 'KYRStorageService', due to TimeOutException",
                    "late"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// With heartbeats stopped a client's heartbeat goes unanswered (or loses its connection) while every other
// call is answered; no dispatcher thread is held by the unanswered ones; switched back, heartbeats are
// answered again.
TEST(StandInHeartbeats, SilentHeartbeatsTimeOutWhileOtherCallsAreAnswered) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Client client(standIn.uri(), 300);
  auto service = client.authentication();
  ASSERT_TRUE(service);
  EXPECT_EQ(seenBy([&] { service->heartbeat(); }), "ok");

  ASSERT_EQ(standIn.control({{"heartbeats", "silent"}}), ok());
  // More unanswered heartbeats than the stand-in has dispatcher threads.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(seenBy([&] { service->heartbeat(); }), "timeout");
  const auto started = Clock::now();
  EXPECT_EQ(service->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse").user.entity, 42);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(300));
  // Every served object, not only the services.
  EXPECT_EQ(seenBy([&] { client.storage()->heartbeat(); }), "timeout");

  ASSERT_EQ(standIn.control({{"heartbeats", "answer"}}), ok());
  EXPECT_EQ(seenBy([&] { service->heartbeat(); }), "ok");
  const auto journaled = outcomesOf(standIn, "heartbeat");
  EXPECT_EQ(std::count(journaled.begin(), journaled.end(), "unanswered"), 6);
}

TEST(StandInHeartbeats, DroppedHeartbeatsCutTheConnection) {
  kyrstandin::StandIn standIn(fixtureOptions());
  ASSERT_EQ(standIn.control({{"heartbeats", "drop"}}), ok());
  {
    Client client(standIn.uri(), 2000);
    auto service = client.authentication();
    ASSERT_TRUE(service);
    EXPECT_EQ(seenBy([&] { service->heartbeat(); }), "lost");
  }
  ASSERT_EQ(standIn.control({{"clear", true}}), ok());
  Client client(standIn.uri(), 2000);
  EXPECT_EQ(seenBy([&] { client.authentication()->heartbeat(); }), "ok");
  EXPECT_EQ(standIn.control({{"heartbeats", "sometimes"}})["ok"], false);
}

// What a client's heartbeat monitor on the authentication service sees: successes, then failures in a row
// while heartbeats are stopped, then successes again.
TEST(StandInHeartbeats, MonitorSeesMissesWhileStoppedAndSuccessAfter) {
  kyrstandin::StandIn standIn(fixtureOptions());
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setHeartbeatPollDelay(50);
  config->setHeartbeatInvokeTimeout(150);
  Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
  {
    Common::SmartPtr<DORVI::IObjectRegister> objects(core->getRemoteObjectRegister(standIn.uri().c_str(), ""));
    auto service = velmokyr::bindService<KYRAuthenticationServiceStub>(*objects);
    ASSERT_TRUE(service);
    Common::SmartPtr<DORVI::IRemoteObject> remote(objects->lookupRemoteObject(KYRAuthenticationServiceStub::registryName));

    struct Callback : DORVI::IHeartbeatMonitorCallback {
      std::atomic<int> successes{0};
      std::atomic<int> failures{0};
      void heartbeatSuccess(DORVI::IObject*, void*) override { ++successes; }
      bool heartbeatFail(DORVI::IObject*, void*) override {
        ++failures;
        return true;
      }
    };
    Common::SmartPtr<Callback> callback(new Callback());
    Common::SmartPtr<DORVI::IHeartbeatMonitor> monitor(
        core->addHeartbeatMonitor(service.get(), remote.get(), callback.get(), nullptr));
    const auto waitFor = [](const std::function<bool()>& done) {
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return done();
    };
    EXPECT_TRUE(waitFor([&] { return callback->successes >= 2; }));
    ASSERT_EQ(standIn.control({{"heartbeats", "silent"}}), ok());
    const int before = callback->successes;
    EXPECT_TRUE(waitFor([&] { return callback->failures >= 2; }));
    ASSERT_EQ(standIn.control({{"heartbeats", "answer"}}), ok());
    EXPECT_TRUE(waitFor([&] { return callback->successes >= before + 3; }));
    monitor->cancel();
  }
  core->shutdown(true);
}

struct Transport {
  const char* name;
  const char* listen;
  bool tls;
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

// A free loopback port below the range the kernel hands out for outgoing connections. A port it chose for a
// listener lies inside that range: once the restart has let it go, a connection of any other test running
// meanwhile may get it as its own end, and the bind again fails. 0 when none is found.
int portOutsideEphemeralRange() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low <= 10001) return 0;
  std::mt19937 draw(std::random_device{}());
  std::uniform_int_distribution<int> port(10000, low - 1);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(port(draw)));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
    ::close(fd);
    if (bound) return ntohs(at.sin_port);
  }
  return 0;
}

class StandInRestart : public ::testing::TestWithParam<Transport> {
protected:
  kyrstandin::Options options() const {
    kyrstandin::Options options = fixtureOptions();
    options.listen = GetParam().listen;
    // A plain tcp or ssl listener is the one a restart binds again (behind the front door it is the core's
    // own, whose port the stand-in chooses).
    const std::string any = "127.0.0.1:0";
    const size_t at = options.listen.find(any);
    if (at != std::string::npos && options.listen.find("/ws-proxy/") == std::string::npos) {
      if (const int port = portOutsideEphemeralRange())
        options.listen.replace(at, any.size(), "127.0.0.1:" + std::to_string(port));
    }
    if (GetParam().tls) options.listenOptions = certificate_.listenOptions();
    return options;
  }
  // A client of the stand-in's URI that trusts the run's certificate.
  std::string clientOptions() const {
    return GetParam().tls ? "CAFile=" + certificate_.cert() + ";" : std::string();
  }
  kyrtest::LocalhostCertificate certificate_;
};

// A restart cuts the connections made before it; clients that connect again find the same end point and the
// same state (a ticket of before is still good), and the journal goes on. Behind the ws/wss front door the
// door stays where it was and the core behind it comes back.
TEST_P(StandInRestart, ListensAgainOnTheSamePortWithTheStateKept) {
  ASSERT_TRUE(certificate_.made);
  kyrstandin::StandIn standIn(options());
  const std::string uri = standIn.uri();
  Client before(uri, 2000, clientOptions());
  auto service = before.authentication();
  ASSERT_TRUE(service);
  const KYRTicket ticket = service->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");

  std::atomic<bool> restarted{false};
  nlohmann::json answer;
  std::thread restart([&] {
    // Long enough for the two clients below to meet it under the sanitizers on a busy machine.
    answer = standIn.control({{"restart", {{"downtimeMs", 2000}}}});
    restarted = true;
  });
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{restart};
  // During the downtime nobody answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(restarted);
  EXPECT_EQ(seenBy([&] { service->IsMFAEnabled(ticket); }), "lost");
  // Refused on connecting: nobody listens, or the front door answers 502 for the core behind it.
  const std::string refused = seenBy([&] { Client(uri, 500, clientOptions()).authentication(); });
  EXPECT_EQ(refused.rfind("failed: ", 0), 0u) << refused;
  restart.join();
  EXPECT_EQ(answer, nlohmann::json({{"ok", true}, {"uri", uri}}));
  EXPECT_EQ(standIn.uri(), uri);
  Client after(uri, 2000, clientOptions());
  auto again = after.authentication();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->IsMFAEnabled(ticket));
  EXPECT_EQ(again->RefreshTicket(ticket).sequenceNumber, ticket.sequenceNumber + 1);
  EXPECT_EQ(standIn.renewals(), 1u);

  EXPECT_EQ(standIn.control({{"restart", {{"downtimeMs", 30001}}}})["ok"], false);
  // Restarting twice in a row and without a downtime is as good.
  ASSERT_EQ(standIn.control({{"restart", true}})["ok"], true);
  EXPECT_TRUE(Client(uri, 2000, clientOptions()).authentication());
  standIn.stop();
  EXPECT_EQ(standIn.control({{"restart", true}})["ok"], false);
}

INSTANTIATE_TEST_SUITE_P(Transports, StandInRestart,
                         ::testing::Values(Transport{"tcp", "tcp://127.0.0.1:0", false},
                                           Transport{"ssl", "ssl://127.0.0.1:0", true},
                                           Transport{"ws", "ws://127.0.0.1:0/ws-proxy/backend/", false},
                                           Transport{"wss", "wss://127.0.0.1:0/ws-proxy/backend/", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
