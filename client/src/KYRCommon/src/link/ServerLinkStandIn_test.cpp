// The server link against the stand-in KYR server: heartbeats that go unanswered (real time-outs), a scripted
// version answer, a refused bind and a restart, each seen in the stand-in's journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "DORVI/Exception.h"
#include "LinkTestSupport.h"
#include "ServerLink.h"
#include "StandIn.h"

namespace {

using namespace linktest;
using namespace std::chrono_literals;

const std::string kStandInAuthentication = "KYRAuthenticationService";
const std::string kStandInStorage = "KYRStorageService";

int journaled(kyrstandin::StandIn& standIn, const std::string& service, const std::string& method,
              const std::string& outcome = std::string()) {
  const auto entries = standIn.journal().entries();
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const nlohmann::json& entry) {
    return entry["service"] == service && entry["method"] == method &&
           (outcome.empty() || entry["outcome"] == outcome);
  }));
}

struct OverStandIn {
  explicit OverStandIn(const ClientTimes& times) : standIn(kyrstandin::Options()), host(standIn.uri(), times) {
    link.reset(new ServerLink(host));
  }
  ~OverStandIn() { link.reset(); }

  kyrstandin::StandIn standIn;
  TestHost host;
  std::unique_ptr<ServerLink> link;
};

ClientTimes standInHeartbeat() {
  ClientTimes times;
  times.pollMs = 50;
  times.heartbeatTimeoutMs = 150;
  return times;
}

// Unanswered heartbeats time out: one alone is forgiven, two in a row give the link up and bind again, which
// the journal shows as a second version query of the authentication service.
TEST(ServerLinkStandIn, UnansweredHeartbeatsResetAtTheSecondMissInARow) {
  const struct {
    int unanswered;
    int versionQueries;
  } cases[] = {{1, 1}, {2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unanswered);
    OverStandIn t(standInHeartbeat());
    t.link->getStorageService();
    ASSERT_EQ(journaled(t.standIn, kStandInAuthentication, "getVersion"), 1);
    ASSERT_EQ(t.standIn.control({{"fault",
                                  {{"service", kStandInAuthentication},
                                   {"method", "heartbeat"},
                                   {"kind", "silent"},
                                   {"times", c.unanswered}}}})["ok"],
              true);
    // Enough answered checks after the unanswered ones for a rebinding to have shown.
    ASSERT_TRUE(waitFor(
        [&] { return journaled(t.standIn, kStandInAuthentication, "heartbeat", "ok") >= 4 &&
                     journaled(t.standIn, kStandInAuthentication, "getVersion") >= c.versionQueries; },
        10s));
    EXPECT_EQ(journaled(t.standIn, kStandInAuthentication, "heartbeat", "unanswered"), c.unanswered);
    EXPECT_EQ(journaled(t.standIn, kStandInAuthentication, "getVersion"), c.versionQueries);
    EXPECT_EQ(t.host.counts.registers(), c.versionQueries);
  }
}

TEST(ServerLinkStandIn, ScriptedVersionAndRefusedBindGiveTheirTexts) {
  OverStandIn t(ClientTimes{});
  ASSERT_EQ(t.standIn.control({{"version", {{"service", kStandInStorage}, {"text", "CF6F088F5BFB4FC05A1C9B1D990501BC55BE5DDC"}}}})
                ["ok"],
            true);
  try {
    t.link->getStorageService();
    ADD_FAILURE() << "bound in spite of the version";
  } catch (const DORVI::VersionMismatchException& e) {
    EXPECT_STREQ(e.what(),
                 "Remote version ('CF6F088F5BFB4FC05A1C9B1D990501BC55BE5DDC') for object 'KYRStorageService' does not "
                 "match the expected version 'cf6f088f5bfb4fc05a1c9b1d990501bc55be5ddc'");
  }
  ASSERT_EQ(t.standIn.control({{"version", {{"service", kStandInStorage}}}})["ok"], true);
  EXPECT_TRUE(t.link->getStorageService());
  EXPECT_EQ(journaled(t.standIn, kStandInStorage, "getVersion"), 2);

  t.link->resetConnection();
  ASSERT_EQ(t.standIn.control({{"unregister", kStandInStorage}})["ok"], true);
  try {
    t.link->getStorageService();
    ADD_FAILURE() << "bound an unregistered service";
  } catch (const DORVI::RemoteNullPointerException& e) {
    EXPECT_STREQ(e.what(), "could not bind to singleton 'KYRStorageService'");
  }
  EXPECT_TRUE(t.link->getAuthenticationService());
  EXPECT_EQ(journaled(t.standIn, kStandInStorage, "getVersion"), 2);
}

// The stand-in restarts on its port and cuts the connections made to it: the watch gives the link up and
// the next call binds to the restarted server and is answered.
TEST(ServerLinkStandIn, RestartedServerIsFoundAgainAndTheNextCallSucceeds) {
  OverStandIn t(standInHeartbeat());
  t.link->getStorageService();
  ASSERT_EQ(t.standIn.control({{"restart", {{"downtimeMs", 0}}}})["ok"], true);
  ASSERT_TRUE(waitFor([&] { return t.host.counts.registers() >= 2; }, 10s));
  velmokyr::client::ServerLink::StorageService storage = t.link->getStorageService();
  EXPECT_EQ(storage->getVersion(), velmokyr::storage::KYRStorageServiceStub::versionTag);
  EXPECT_GE(journaled(t.standIn, kStandInStorage, "getVersion"), 2);
  EXPECT_GE(journaled(t.standIn, kStandInAuthentication, "getVersion"), 2);
}

}  // namespace
