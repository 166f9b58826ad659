#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Catalogue.h"
#include "ConfigurationServices.h"
#include "StandInTestSupport.h"
#include "Text.h"
#include "State.h"
#include "Store.h"
#include "velmokyr/configuration/Services.h"

namespace {

using namespace standintest;
using velmokyr::configuration::AdSettings;
using velmokyr::configuration::ConfigurationServiceStub;
using velmokyr::configuration::CustomizationConfig;
using velmokyr::configuration::IConfigurationService;
using velmokyr::configuration::IPRangeConfig;
using velmokyr::configuration::QueuePriority;
using velmokyr::configuration::TunnelConfig;

// Seeded as the directory password and later searched for in the journal's text, so it has to be a
// string that could not turn up there by chance.
constexpr const char* kBindPassword = "bind-pass-never-shown";

// alice (in group 10) may do everything to the settings; b\u00f6b (no groups) nothing.
kyrstandin::Options settingsOptions() {
  kyrstandin::Options options = fixtureOptions();
  options.archiveFolder = KYR_STANDIN_TESTDATA;
  nlohmann::json& configuration = options.seed["configuration"];
  // The outer braces make an array with one object in it; with one level fewer, as for adSettings
  // below, nlohmann::json builds a plain object. The value 7 is 4 + 2 + 1, so group 10 passes the
  // read, save and delete checks.
  configuration["authorization"] = {{{"entity", 10}, {"authorization", 7}}};
  configuration["adSettings"] = {{"domain", "corp.example.invalid"}, {"username", "bind"}, {"password", kBindPassword}};
  configuration["customization"] = {{"contactTitle", "Help desk"},
                                    {"loginImage", "login.png"},
                                    {"profile", {{"profileName", "plain"}, {"canEditLoginImage", true}}}};
  configuration["loginPageBackground"] = "login-background.svg";
  configuration["ipRanges"] = {{{"id", 3}, {"ipRange", "10.0.0.0/8"}, {"ipRangeDescription", "office"}}};
  configuration["queuePriorities"] = {{{"id", 4}, {"priority", 2}, {"user", "alice"}, {"appName", "demo"}}};
  // Replaces any tunnels the base fixture has, so 7 is the highest id at the start and the first
  // tunnel a test adds gets 8.
  options.seed["tunnels"] = {{{"id", 7}, {"context", "webui/app"}, {"socketAddress", "127.0.0.1:8080"}}};
  return options;
}

// One stand-in for the suite: each test works on ids of its own.
class ConfigurationSettings : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Both logins happen here once, so the tests reuse the same two tickets and the journal keeps
    // growing across the suite.
    run_ = new TwoUsersWith(settingsOptions());
  }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }

  // Member order matters: the client needs the running server's address, so standIn is constructed
  // first. Destruction runs in reverse, releasing the stub and the client before the server goes
  // away.
  struct TwoUsersWith {
    explicit TwoUsersWith(const kyrstandin::Options& options) : standIn(options), client(standIn.uri()) {
      auto authentication = client.authentication();
      alice = authentication->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
      bob = authentication->Login(L"kyr.example", L"ROOT", L"b\u00f6b", L"p\u00e4ss");
      // One stub is enough for both users, because the ticket travels as an argument of each call
      // and is not bound to the connection.
      configuration = velmokyr::bindService<ConfigurationServiceStub>(*client.objects);
    }
    kyrstandin::StandIn standIn;
    Client client;
    KYRTicket alice;
    KYRTicket bob;
    Common::SmartPtr<IConfigurationService> configuration;
  };

  IConfigurationService& service() { return *run_->configuration; }
  // Returned by const reference to the shared ticket; a test that wants an altered one takes a
  // copy first.
  const KYRTicket& alice() { return run_->alice; }
  const KYRTicket& bob() { return run_->bob; }

  // The journal's entries for a method once one is there (bounded wait: the entry is written as the call
  // ends, so it may trail the answer by a moment).
  std::vector<nlohmann::json> journalOf(const std::string& method) {
    std::vector<nlohmann::json> out;
    // Up to 100 looks with 99 pauses of 10 ms, so about a second before giving up with an empty
    // result. It stops at the first look that finds a match, and the entries can come from earlier
    // tests in the suite too.
    for (int k = 0; k < 100 && out.empty(); ++k) {
      if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const auto& entry : run_->standIn.journal().entries()) {
        if (entry["service"] == "ConfigurationService" && entry["method"] == method) out.push_back(entry);
      }
    }
    return out;
  }

  static TwoUsersWith* run_;
};

ConfigurationSettings::TwoUsersWith* ConfigurationSettings::run_ = nullptr;

// Every ticketed method refuses a dead ticket (200) and a caller without the right (403), also one whose copy of
// the ticket claims a group it is not in, and every method taking an id answers 404 for one that is not there.
// Refused saves and deletes change nothing.
TEST_F(ConfigurationSettings, RefusedCallersAndUnknownIds) {
  IConfigurationService& config = service();
  TunnelConfig tunnel;
  tunnel.context = L"refused/tunnel";
  tunnel.socketAddress = L"127.0.0.1:1";
  IPRangeConfig range;
  range.ipRange = L"192.0.2.0/24";
  QueuePriority priority;
  priority.appName = L"refused";
  AdSettings ad;
  ad.domain = L"evil.example.invalid";
  CustomizationConfig look;
  look.contactTitle = L"defaced";
  const int64_t kUnknown = 999;
  // bob's own ticket, its copy edited to name alice's group.
  KYRTicket bobClaimingAdmins = bob();
  // Only the copy's groups change; its hash is still the one issued to bob. The server judges by
  // its own record of the ticket, so the claimed group must not help.
  bobClaimingAdmins.groups = {10};
  // Takes the record by value, so the shared tunnel, range and priority keep id 0 and each call
  // gets a fresh copy with its own id.
  auto withId = [](auto record, int64_t id) {
    record.id = id;
    return record;
  };

  struct Case {
    const char* method;
    std::function<void(const KYRTicket&, int64_t)> call;
    int64_t knownId;  // 0: the method takes no id
  };
  // The nonzero ids are those seeded in settingsOptions. A save or delete that wrongly got through
  // would therefore hit a real record and show up in the reads after the loop.
  const std::vector<Case> cases = {
      {"GetAdSettings", [&](const KYRTicket& t, int64_t) { config.GetAdSettings(t); }, 0},
      {"SaveAdSettings", [&](const KYRTicket& t, int64_t) { config.SaveAdSettings(t, ad); }, 0},
      {"SaveCustomizationConfig", [&](const KYRTicket& t, int64_t) { config.SaveCustomizationConfig(t, look); }, 0},
      {"SaveTunnelConfig", [&](const KYRTicket& t, int64_t id) { config.SaveTunnelConfig(t, withId(tunnel, id)); }, 7},
      {"DeleteTunnelConfig", [&](const KYRTicket& t, int64_t id) { config.DeleteTunnelConfig(t, id); }, 7},
      {"GetIPRangeConfig", [&](const KYRTicket& t, int64_t id) { config.GetIPRangeConfig(t, id); }, 3},
      {"SaveIPRangeConfig",
       [&](const KYRTicket& t, int64_t id) { config.SaveIPRangeConfig(t, withId(range, id), L"192.0.2.7"); }, 3},
      {"DeleteIPRangeConfig", [&](const KYRTicket& t, int64_t id) { config.DeleteIPRangeConfig(t, id, L"192.0.2.7"); }, 3},
      {"GetAllQueuePriorities", [&](const KYRTicket& t, int64_t) { config.GetAllQueuePriorities(t); }, 0},
      {"GetQueuePriority", [&](const KYRTicket& t, int64_t id) { config.GetQueuePriority(t, id); }, 4},
      {"SaveQueuePriority",
       [&](const KYRTicket& t, int64_t id) { config.SaveQueuePriority(t, withId(priority, id)); }, 4},
      {"DeleteQueuePriority", [&](const KYRTicket& t, int64_t id) { config.DeleteQueuePriority(t, id); }, 4},
      {"SaveJobRetentionTime", [&](const KYRTicket& t, int64_t) { config.SaveJobRetentionTime(t, L"1"); }, 0},
      {"SetDefaultQueuePriority", [&](const KYRTicket& t, int64_t) { config.SetDefaultQueuePriority(t, L"1"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A known id, so that only the caller is wrong.
    EXPECT_EQ(userErrorOf([&] { c.call(KYRTicket(), c.knownId); }), kyrstandin::State::kTicketRefused);
    EXPECT_EQ(userErrorOf([&] { c.call(bob(), c.knownId); }), kyrstandin::Store::kRefused);
    EXPECT_EQ(userErrorOf([&] { c.call(bobClaimingAdmins, c.knownId); }), kyrstandin::Store::kRefused);
    if (c.knownId != 0) {
      // Alice has every right, so only the id can be at fault. For the saves this also shows that
      // 999 is not taken as a request to add: only id 0 is.
      EXPECT_EQ(userErrorOf([&] { c.call(alice(), kUnknown); }), kyrstandin::Catalogue::kNoSuchEntry);
    }
    // The journal also holds the entries of the dead ticket and of alice for this method, so bob's
    // refusal is picked out by outcome and ticket fingerprint together.
    bool bobJournaled = false;
    for (const auto& entry : journalOf(c.method)) {
      bobJournaled = bobJournaled || (entry["outcome"] == "error 403" &&
                                      entry["ticket"] == kyrstandin::ticketFingerprint(bob().ticketHash));
    }
    EXPECT_TRUE(bobJournaled);
  }
  // Compared with the refused value and not the seeded one, because the password test legitimately
  // changes the domain and may have run before.
  EXPECT_NE(config.GetAdSettings(alice()).domain, L"evil.example.invalid");
  EXPECT_EQ(config.GetCustomizationConfig(L"").contactTitle, L"Help desk");
  EXPECT_EQ(config.GetTunnelConfig(alice(), 7).context, L"webui/app");
  EXPECT_EQ(config.GetIPRangeConfig(alice(), 3).ipRange, L"10.0.0.0/8");
  EXPECT_EQ(config.GetQueuePriority(alice(), 4).appName, L"demo");
}

// Records saved with id 0 are added under new ids, saved again replace, and are gone once deleted; what one
// connection saves another sees. Tunnels saved here are the ones the tunnel check and relay use.
TEST_F(ConfigurationSettings, SavedRecordsAreSeenAndDeleted) {
  IConfigurationService& config = service();
  // A second connection with its own stub. Alice's ticket was issued over the first one and is
  // accepted here as well.
  Client other(run_->standIn.uri());
  auto again = velmokyr::bindService<ConfigurationServiceStub>(*other.objects);
  ASSERT_TRUE(again);

  TunnelConfig tunnel;
  tunnel.context = L"reports/live";
  tunnel.socketAddress = L"127.0.0.1:9090";
  config.SaveTunnelConfig(alice(), tunnel);
  const auto tunnels = again->GetAllTunnelConfigs(L"kyr.example");
  ASSERT_EQ(tunnels.size(), 2u);
  // The seeded tunnel keeps its place in front and the new one follows under the next id, 7 + 1.
  EXPECT_EQ(tunnels[1].id, 8);
  EXPECT_EQ(again->getTunnelDestination(alice(), L"reports/live"), L"127.0.0.1:9090");
  tunnel.id = 8;
  tunnel.socketAddress = L"127.0.0.1:9091";
  // Alice is not in group 99, so the tunnel's destination is now closed to her, while reading its
  // record with GetTunnelConfig still works: that depends on the settings' access list.
  tunnel.userGroups = L"99";
  config.SaveTunnelConfig(alice(), tunnel);
  EXPECT_EQ(again->GetTunnelConfig(alice(), 8).socketAddress, L"127.0.0.1:9091");
  EXPECT_EQ(userErrorOf([&] { again->getTunnelDestination(alice(), L"reports/live"); }),
            kyrstandin::Catalogue::kNotAllowed);
  tunnel.id = 0;  // a second tunnel for a context path already served
  EXPECT_EQ(userErrorOf([&] { config.SaveTunnelConfig(alice(), tunnel); }), 409);
  // The context is still a duplicate at this point, so getting 400 instead of 409 shows that a
  // malformed record is rejected before the clash is looked at.
  tunnel.socketAddress.clear();
  EXPECT_EQ(userErrorOf([&] { config.SaveTunnelConfig(alice(), tunnel); }), 400);
  config.DeleteTunnelConfig(alice(), 8);
  EXPECT_EQ(userErrorOf([&] { again->GetTunnelConfig(alice(), 8); }), kyrstandin::Catalogue::kNoSuchEntry);
  EXPECT_EQ(userErrorOf([&] { again->getTunnelDestination(alice(), L"reports/live"); }),
            kyrstandin::Catalogue::kNoSuchEntry);

  IPRangeConfig range;
  range.ipRange = L"198.51.100.0/24";
  range.ipRangeDescription = L"lab";
  range.ipRangeUser = L"someone else";
  config.SaveIPRangeConfig(alice(), range, L"198.51.100.9");
  const auto ranges = again->GetAllIPRangeConfigs(L"");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].ipRange, L"10.0.0.0/8");
  // The id is taken from the list, not assumed, and the seeded range is expected to stay first.
  const IPRangeConfig added = again->GetIPRangeConfig(alice(), ranges[1].id);
  EXPECT_EQ(added.ipRange, L"198.51.100.0/24");
  EXPECT_EQ(added.ipRangeUser, L"alice");  // the server stamps who and when
  EXPECT_NEAR(clientDate(added.ipRangeTimestamp), secondsNow(), 5) << kyrstandin::toUtf8(added.ipRangeTimestamp);
  // Starting from the stored record carries its id along, which makes the next save a replacement;
  // the original with id 0 would add another range.
  range = added;
  range.ipRangeDescription = L"lab, moved";
  config.SaveIPRangeConfig(alice(), range, L"198.51.100.9");
  EXPECT_EQ(again->GetIPRangeConfig(alice(), added.id).ipRangeDescription, L"lab, moved");
  range.ipRange.clear();
  EXPECT_EQ(userErrorOf([&] { config.SaveIPRangeConfig(alice(), range, L""); }), 400);
  config.DeleteIPRangeConfig(alice(), added.id, L"198.51.100.9");
  // Back to the seeded range alone, which also confirms that the second save replaced: had it
  // added a record, two would be left.
  EXPECT_EQ(again->GetAllIPRangeConfigs(L"").size(), 1u);

  QueuePriority priority;
  priority.priority = 8;
  priority.user = L"b\u00f6b";
  priority.appName = L"Planner";
  priority.appVersion = L"2.1";
  config.SaveQueuePriority(alice(), priority);
  const auto priorities = again->GetAllQueuePriorities(alice());
  ASSERT_EQ(priorities.size(), 2u);
  EXPECT_EQ(priorities[1].user, L"b\u00f6b");
  priority.id = priorities[1].id;
  priority.priority = 1;
  config.SaveQueuePriority(alice(), priority);
  EXPECT_EQ(again->GetQueuePriority(alice(), priority.id).priority, 1);
  config.DeleteQueuePriority(alice(), priority.id);
  EXPECT_EQ(userErrorOf([&] { again->GetQueuePriority(alice(), priority.id); }), kyrstandin::Catalogue::kNoSuchEntry);

  // Changes a record read from the server, so the untouched members go back as they came. The
  // contact title has to stay as seeded, since the refusal test compares it.
  CustomizationConfig look = again->GetCustomizationConfig(L"kyr.example");
  EXPECT_TRUE(look.profile.canEditLoginImage);
  look.contactDetails = L"+1 555 0100";
  look.rightLogo = L"logo.svg";
  config.SaveCustomizationConfig(alice(), look);
  const CustomizationConfig seen = again->GetCustomizationConfig(L"kyr.example");
  EXPECT_EQ(seen.contactDetails, L"+1 555 0100");
  EXPECT_EQ(seen.rightLogo, L"logo.svg");
  EXPECT_EQ(seen.profile.profileName, L"plain");
}

// The directory-service password is write-only: neither the seeded nor a saved one is handed back or
// journaled, and the journal shows the save by user and ticket.
TEST_F(ConfigurationSettings, DirectoryPasswordNeverLeaves) {
  IConfigurationService& config = service();
  AdSettings ad = config.GetAdSettings(alice());
  EXPECT_EQ(ad.username, L"bind");
  EXPECT_TRUE(ad.password.empty());
  ad.domain = L"corp2.example.invalid";
  ad.password = L"new-bind-secret";
  config.SaveAdSettings(alice(), ad);
  ad.password.clear();  // a save of the other members
  ad.username = L"bind2";
  config.SaveAdSettings(alice(), ad);
  // The domain comes from the first save and the username from the second, so both saves took
  // effect.
  const AdSettings seen = config.GetAdSettings(alice());
  EXPECT_EQ(seen.domain, L"corp2.example.invalid");
  EXPECT_EQ(seen.username, L"bind2");
  EXPECT_TRUE(seen.password.empty());

  const auto saves = journalOf("SaveAdSettings");
  // Refused saves from another test may stand earlier in the list, so the two made here are
  // counted from the end: size - 2 carried the new password, size - 1 the empty one.
  ASSERT_GE(saves.size(), 2u);
  const nlohmann::json& first = saves[saves.size() - 2];
  EXPECT_EQ(first["arguments"]["settings"]["password"], "****");
  EXPECT_EQ(first["arguments"]["ticket"]["username"], "alice");
  EXPECT_EQ(first["ticket"], kyrstandin::ticketFingerprint(alice().ticketHash));
  // Searches the full text of the journal so far, not just the saves, so a password leaking
  // through another method or member would be found too.
  std::string all;
  for (const auto& entry : run_->standIn.journal().entries()) all += entry.dump();
  EXPECT_EQ(all.find("new-bind-secret"), std::string::npos);
  EXPECT_EQ(all.find(kBindPassword), std::string::npos);
}

// The sign-in page's background comes as a retriever without a ticket; a stand-in without one answers a
// null retriever.
TEST_F(ConfigurationSettings, LoginPageBackground) {
  Common::SmartPtr<velmokyr::storage::IFileRetriever> background = service().RetrieveLoginPageBackground(L"");
  ASSERT_TRUE(background);
  EXPECT_EQ(background->GetName(), L"login-background.svg");
  const std::string bytes = pull(*background);
  // With a start position of 0, rfind can match only at the very beginning, so this tests a prefix
  // without scanning the content.
  EXPECT_EQ(bytes.rfind("<svg", 0), 0u);
  // Opening at the end makes tellg the file's size. If the file cannot be opened tellg gives -1,
  // which no size equals, so the check fails instead of passing on nothing.
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), std::ifstream(testData("login-background.svg"), std::ios::ate).tellg());
  EXPECT_FALSE(journalOf("RetrieveLoginPageBackground").empty());

  // Needs a server of its own, as the shared one is seeded with a background and an IP range.
  kyrstandin::StandIn plain(fixtureOptions());
  Client client(plain.uri());
  auto config = velmokyr::bindService<ConfigurationServiceStub>(*client.objects);
  EXPECT_FALSE(config->RetrieveLoginPageBackground(L"kyr.example"));
  EXPECT_TRUE(config->GetAllIPRangeConfigs(L"kyr.example").empty());
}

// A fixture the settings cannot hold stops the start.
TEST(ConfigurationFixture, RefusesWhatItCannotHold) {
  // Each entry is a complete configuration object with a single key, so nothing but that key can
  // cause the throw.
  const std::vector<std::pair<const char*, nlohmann::json>> cases = {
      {"repeated id", {{"ipRanges", {{{"id", 1}, {"ipRange", "a"}}, {{"id", 1}, {"ipRange", "b"}}}}}},
      {"id 0", {{"queuePriorities", {{{"id", 0}, {"appName", "demo"}}}}}},
      {"file outside the folder", {{"loginPageBackground", "../seed.json"}}},
      {"missing file", {{"loginPageBackground", "no-such-background.png"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_THROW(kyrstandin::Settings(c.second, KYR_STANDIN_TESTDATA), std::invalid_argument);
  }
  // Every key is optional, and with no background named the empty archive folder does no harm.
  EXPECT_NO_THROW(kyrstandin::Settings(nlohmann::json::object(), ""));
}

}  // namespace
