/*
 * Checks a configuration service through a client stub: arguments must reach the service object
 * unchanged, and results or errors must come back to the caller. Served brings up one service and
 * one stub for the encoding named by the test parameter. The service adds a line of text to a
 * locked list for each call it accepts, and answers with fixed values or values taken from the
 * arguments. The first test compares that list with a script, so the order of its calls and of the
 * script must agree. The second expects refused calls to raise an error and leave the list empty.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "ServedService.h"
#include "velmokyr/configuration/Services.h"
#include "velmokyr/storage/Services.h"

namespace {

using namespace velmokyr::configuration;
using servicetest::narrow;
using velmokyr::authentication::KYRTicket;

// Serves as the object behind the retriever that RetrieveLoginPageBackground returns. The tests
// look at its object id and its name, so the name must match the one expected there.
class BackgroundImage : public velmokyr::storage::FileRetrieverSkeleton {
public:
  int64_t GetSize() override { return 3; }
  std::wstring GetName() override { return L"login.png"; }
  std::vector<unsigned char> NextBytes() override { return {}; }
  void Close() override {}
};

// Notes every call with the arguments it received, and answers from them. A ticket whose hash is "denied"
// is refused with code 403, by the methods without a result as by the others.
class TestConfigurationService : public ConfigurationServiceSkeleton {
public:
  // Kept as a member so that the test can activate the very object the service hands out, and
  // compare object ids afterwards.
  Common::SmartPtr<BackgroundImage> background{new BackgroundImage()};

  AdSettings GetAdSettings(const KYRTicket& ticket) override {
    // who() is evaluated before note() is entered, so a refused ticket throws here and leaves no
    // entry. The other methods that take a ticket rely on the same order.
    note("GetAdSettings " + who(ticket));
    AdSettings settings;
    settings.domain = L"corp";
    // Echoes the user from the ticket, so the caller can tell from the result alone that the
    // ticket arrived.
    settings.username = ticket.user.username;
    return settings;
  }
  void SaveAdSettings(const KYRTicket& ticket, const AdSettings& settings) override {
    note("SaveAdSettings " + who(ticket) + " " + narrow(settings.domain) + " " + narrow(settings.username));
  }
  std::wstring GetJobRetentionTime(const KYRTicket& ticket) override {
    note("GetJobRetentionTime " + who(ticket));
    return L"30d";
  }
  void SaveJobRetentionTime(const KYRTicket& ticket, const wchar_t* newValue) override {
    note("SaveJobRetentionTime " + who(ticket) + " " + narrow(newValue));
  }
  CustomizationConfig GetCustomizationConfig(const wchar_t* dnsName) override {
    note("GetCustomizationConfig " + narrow(dnsName));
    CustomizationConfig config;
    config.contactTitle = L"Help";
    config.profile.profileName = dnsName;
    config.profile.canEditLoginImage = true;
    return config;
  }
  void SaveCustomizationConfig(const KYRTicket& ticket, const CustomizationConfig& settings) override {
    // The flag is written as a word, so the script shows its value: a config saved with the flag
    // unset is recorded as "fixed".
    note("SaveCustomizationConfig " + who(ticket) + " " + narrow(settings.rightLogo) + " " +
         (settings.profile.canEditLoginImage ? "edit" : "fixed"));
  }
  std::vector<TunnelConfig> GetAllTunnelConfigs(const wchar_t* dnsName) override {
    note("GetAllTunnelConfigs " + narrow(dnsName));
    // The DNS name picks the length of the reply, which lets one method cover both an empty list
    // and a list of three. The comparison goes through std::wstring because comparing the bare
    // pointers would compare addresses.
    std::vector<TunnelConfig> configs(std::wstring(dnsName) == L"empty" ? 0 : 3);
    for (size_t k = 0; k < configs.size(); ++k) {
      // Ids start at 1 << 33, which is 8589934592, and go up to 3 << 33. None fits in 32 bits, so
      // an id cut short on the way would not match.
      configs[k].id = static_cast<int64_t>(k + 1) << 33;
      configs[k].context = L"/t" + std::to_wstring(k);
    }
    return configs;
  }
  TunnelConfig GetTunnelConfig(const KYRTicket& ticket, const int64_t& id) override {
    note("GetTunnelConfig " + who(ticket) + " " + std::to_string(id));
    TunnelConfig config;
    config.id = id;
    config.socketAddress = L"127.0.0.1:5432";
    return config;
  }
  void SaveTunnelConfig(const KYRTicket& ticket, const TunnelConfig& config) override {
    // Records the id and the user groups. Other fields of the config leave no trace in the list,
    // so checking one of them means adding it here and to the script.
    note("SaveTunnelConfig " + who(ticket) + " " + std::to_string(config.id) + " " + narrow(config.userGroups));
  }
  void DeleteTunnelConfig(const KYRTicket& ticket, const int64_t& id) override {
    note("DeleteTunnelConfig " + who(ticket) + " " + std::to_string(id));
  }
  std::vector<IPRangeConfig> GetAllIPRangeConfigs(const wchar_t* dnsName) override {
    note("GetAllIPRangeConfigs " + narrow(dnsName));
    std::vector<IPRangeConfig> ranges(2);
    ranges[0].ipRange = L"10.0.0.0/8";
    ranges[1].ipRange = L"192.168.0.0/16";
    return ranges;
  }
  IPRangeConfig GetIPRangeConfig(const KYRTicket& ticket, const int64_t& id) override {
    note("GetIPRangeConfig " + who(ticket) + " " + std::to_string(id));
    IPRangeConfig range;
    range.id = id;
    range.ipRangeTimestamp = L"2026-12-17";
    return range;
  }
  void SaveIPRangeConfig(const KYRTicket& ticket, const IPRangeConfig& config, const wchar_t* clientIP) override {
    note("SaveIPRangeConfig " + who(ticket) + " " + narrow(config.ipRange) + " " + narrow(clientIP));
  }
  void DeleteIPRangeConfig(const KYRTicket& ticket, const int64_t& id, const wchar_t* clientIP) override {
    note("DeleteIPRangeConfig " + who(ticket) + " " + std::to_string(id) + " " + narrow(clientIP));
  }
  std::wstring getTunnelDestination(const KYRTicket& ticket, const wchar_t* context) override {
    note("getTunnelDestination " + who(ticket) + " " + narrow(context));
    // Two contexts give two kinds of answer: "/db" yields a destination, while an unknown context
    // yields an empty string rather than an error.
    return std::wstring(context) == L"/db" ? L"db:5432" : L"";
  }
  std::vector<std::wstring> GetWorkerProfiles(const KYRTicket& ticket) override {
    note("GetWorkerProfiles " + who(ticket));
    // Decided after the call is noted, so the empty reply for "nobody" still appears in the
    // script.
    if (ticket.user.username == L"nobody") return {};
    // The last name holds two letters outside ASCII, so a text conversion that handles plain ASCII
    // alone would be caught.
    return {L"small", L"large", L"gr\u00f6\u00dfer"};
  }
  Common::SmartPtr<velmokyr::storage::IFileRetriever> RetrieveLoginPageBackground(const wchar_t* dnsName) override {
    note("RetrieveLoginPageBackground " + narrow(dnsName));
    // Returns an empty pointer, which the caller must receive as a null retriever and not as an
    // error.
    if (std::wstring(dnsName) == L"plain") return {};
    return Common::SmartPtr<velmokyr::storage::IFileRetriever>(background.get());
  }
  std::wstring GetClientProfile(const KYRTicket& ticket) override {
    note("GetClientProfile " + who(ticket));
    return L"desktop";
  }
  std::wstring GetInstance(const KYRTicket& ticket) override {
    note("GetInstance " + who(ticket));
    return L"eu-1";
  }
  std::vector<QueuePriority> GetAllQueuePriorities(const KYRTicket& ticket) override {
    note("GetAllQueuePriorities " + who(ticket));
    std::vector<QueuePriority> priorities(2);
    // Priorities go from 9 down to -1, so sorting them in ascending order would swap the entries
    // and fail the test. The negative value also shows that the sign is kept.
    priorities[0].priority = 9;
    priorities[0].appName = L"first";
    priorities[1].priority = -1;
    priorities[1].appName = L"second";
    return priorities;
  }
  QueuePriority GetQueuePriority(const KYRTicket& ticket, const int64_t& id) override {
    note("GetQueuePriority " + who(ticket) + " " + std::to_string(id));
    QueuePriority priority;
    priority.id = id;
    priority.priority = 4;
    return priority;
  }
  void SaveQueuePriority(const KYRTicket& ticket, const QueuePriority& priority) override {
    note("SaveQueuePriority " + who(ticket) + " " + std::to_string(priority.priority) + " " +
         narrow(priority.appVersion));
  }
  void DeleteQueuePriority(const KYRTicket& ticket, const int64_t& id) override {
    note("DeleteQueuePriority " + who(ticket) + " " + std::to_string(id));
  }
  int32_t GetDefaultQueuePriority(const KYRTicket& ticket) override {
    note("GetDefaultQueuePriority " + who(ticket));
    return 5;
  }
  void SetDefaultQueuePriority(const KYRTicket& ticket, const wchar_t* newValue) override {
    // The new default travels as text, although GetDefaultQueuePriority returns a number, so the
    // argument is recorded as a string.
    note("SetDefaultQueuePriority " + who(ticket) + " " + narrow(newValue));
  }

  // Takes the recorded calls and leaves the list empty, by swapping under the lock. A second call
  // returns just what was noted since the first, so each test should read the list once, after its
  // last call.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> taken;
    taken.swap(calls_);
    return taken;
  }

private:
  // Gives the user name for the entry, or refuses the call. Throwing from here puts the check in
  // every method that names its caller, without a separate step in each.
  std::string who(const KYRTicket& ticket) {
    if (ticket.ticketHash == L"denied") throw DORVI::UserException(403, "not an administrator", false);
    return narrow(ticket.user.username);
  }
  void note(const std::string& call) {
    // Shares its lock with calls(), so an entry can be added while another thread takes the list.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

using Served = servicetest::ServedService<TestConfigurationService, ConfigurationServiceStub>;

// Fills the two fields that who() reads. Pass "denied" as the hash to get a ticket that the
// service refuses.
KYRTicket ticketOf(const wchar_t* user, const wchar_t* hash = L"") {
  KYRTicket ticket;
  ticket.user.username = user;
  ticket.ticketHash = hash;
  return ticket;
}

// The parameter is the name of an encoding and goes straight to Served, so each test body runs
// once per encoding with a service of its own.
class ConfigurationService : public ::testing::TestWithParam<std::string> {};

// Every method from id 2 on, bound by name: its arguments arrive as sent (the four that take the DNS name
// take no ticket) and its result comes back, lists in the order of the reply.
TEST_P(ConfigurationService, EveryMethodCarriesItsArgumentsAndItsResult) {
  Served served(GetParam());
  // Stops the test here if there is no stub, because the next lines use it through a reference.
  ASSERT_TRUE(served.stub);
  // The background object must be active before RetrieveLoginPageBackground is called, since the
  // test then calls methods on the retriever it gets back.
  served.server->activate(served.service->background.get(), __FILE__, __LINE__);
  IConfigurationService& config = *served.stub;
  // Has no entry in the script below, because the service class does not override it to take a
  // note.
  config.heartbeat();
  const KYRTicket admin = ticketOf(L"admin");

  EXPECT_EQ(config.GetAdSettings(admin).username, L"admin");
  AdSettings ad;
  ad.domain = L"corp";
  ad.username = L"svc";
  config.SaveAdSettings(admin, ad);
  EXPECT_EQ(config.GetJobRetentionTime(admin), L"30d");
  config.SaveJobRetentionTime(admin, L"7d");
  const CustomizationConfig custom = config.GetCustomizationConfig(L"kyr.example");
  EXPECT_EQ(custom.contactTitle, L"Help");
  EXPECT_EQ(custom.profile.profileName, L"kyr.example");
  EXPECT_TRUE(custom.profile.canEditLoginImage);
  CustomizationConfig saved;
  saved.rightLogo = L"logo";
  config.SaveCustomizationConfig(admin, saved);
  const std::vector<TunnelConfig> tunnels = config.GetAllTunnelConfigs(L"kyr.example");
  // A wrong size ends the test before the loop or an index reads the elements. The other list
  // checks do the same.
  ASSERT_EQ(tunnels.size(), 3u);
  for (size_t k = 0; k < tunnels.size(); ++k) {
    EXPECT_EQ(tunnels[k].id, static_cast<int64_t>(k + 1) << 33);
    EXPECT_EQ(tunnels[k].context, L"/t" + std::to_wstring(k));
  }
  EXPECT_TRUE(config.GetAllTunnelConfigs(L"empty").empty());
  // 1 << 40 is 1099511627776, the number the script expects in the entry for this call. It checks
  // a wide id as an argument, where the list above checked wide ids in a result.
  EXPECT_EQ(config.GetTunnelConfig(admin, int64_t{1} << 40).socketAddress, L"127.0.0.1:5432");
  TunnelConfig tunnel;
  tunnel.id = 12;
  tunnel.userGroups = L"ops";
  config.SaveTunnelConfig(admin, tunnel);
  config.DeleteTunnelConfig(admin, 12);
  const std::vector<IPRangeConfig> ranges = config.GetAllIPRangeConfigs(L"kyr.example");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].ipRange, L"10.0.0.0/8");
  EXPECT_EQ(ranges[1].ipRange, L"192.168.0.0/16");
  EXPECT_EQ(config.GetIPRangeConfig(admin, 3).ipRangeTimestamp, L"2026-12-17");
  IPRangeConfig range;
  range.ipRange = L"10.1.0.0/16";
  config.SaveIPRangeConfig(admin, range, L"10.1.2.3");
  config.DeleteIPRangeConfig(admin, 3, L"10.1.2.3");
  EXPECT_EQ(config.getTunnelDestination(admin, L"/db"), L"db:5432");
  EXPECT_EQ(config.getTunnelDestination(admin, L"/other"), L"");
  EXPECT_EQ(config.GetWorkerProfiles(admin), (std::vector<std::wstring>{L"small", L"large", L"gr\u00f6\u00dfer"}));
  EXPECT_TRUE(config.GetWorkerProfiles(ticketOf(L"nobody")).empty());
  Common::SmartPtr<velmokyr::storage::IFileRetriever> background = config.RetrieveLoginPageBackground(L"kyr.example");
  ASSERT_TRUE(background);
  // Equal ids show that the retriever refers to the service's own background object. The next line
  // then calls a method through it.
  EXPECT_EQ(background->objectId(), served.service->background->objectId());
  EXPECT_EQ(background->GetName(), L"login.png");
  EXPECT_FALSE(config.RetrieveLoginPageBackground(L"plain"));
  EXPECT_EQ(config.GetClientProfile(admin), L"desktop");
  EXPECT_EQ(config.GetInstance(admin), L"eu-1");
  const std::vector<QueuePriority> priorities = config.GetAllQueuePriorities(admin);
  ASSERT_EQ(priorities.size(), 2u);
  EXPECT_EQ(priorities[0].appName, L"first");
  EXPECT_EQ(priorities[1].priority, -1);
  EXPECT_EQ(config.GetQueuePriority(admin, 8).priority, 4);
  QueuePriority priority;
  priority.priority = 2;
  priority.appVersion = L"1.0";
  config.SaveQueuePriority(admin, priority);
  config.DeleteQueuePriority(admin, 8);
  EXPECT_EQ(config.GetDefaultQueuePriority(admin), 5);
  config.SetDefaultQueuePriority(admin, L"7");

  // Holds one entry per call, in the order made above: 25 methods, four of them called twice, give
  // 29 entries. A call added, removed or moved above needs the same change here.
  const std::vector<std::string> expected = {
      "GetAdSettings admin",
      "SaveAdSettings admin corp svc",
      "GetJobRetentionTime admin",
      "SaveJobRetentionTime admin 7d",
      "GetCustomizationConfig kyr.example",
      "SaveCustomizationConfig admin logo fixed",
      "GetAllTunnelConfigs kyr.example",
      "GetAllTunnelConfigs empty",
      "GetTunnelConfig admin 1099511627776",
      "SaveTunnelConfig admin 12 ops",
      "DeleteTunnelConfig admin 12",
      "GetAllIPRangeConfigs kyr.example",
      "GetIPRangeConfig admin 3",
      "SaveIPRangeConfig admin 10.1.0.0/16 10.1.2.3",
      "DeleteIPRangeConfig admin 3 10.1.2.3",
      "getTunnelDestination admin /db",
      "getTunnelDestination admin /other",
      "GetWorkerProfiles admin",
      "GetWorkerProfiles nobody",
      "RetrieveLoginPageBackground kyr.example",
      "RetrieveLoginPageBackground plain",
      "GetClientProfile admin",
      "GetInstance admin",
      "GetAllQueuePriorities admin",
      "GetQueuePriority admin 8",
      "SaveQueuePriority admin 2 1.0",
      "DeleteQueuePriority admin 8",
      "GetDefaultQueuePriority admin",
      "SetDefaultQueuePriority admin 7",
  };
  EXPECT_EQ(served.service->calls(), expected);
  // Lets go of the retriever while the object behind it is still active, and then deactivates that
  // object.
  background = nullptr;
  served.server->deactivate(served.service->background.get());
}

// The methods without a result wait for the reply all the same, and raise the server's error.
TEST_P(ConfigurationService, MethodsWithoutAResultRaiseTheServersError) {
  Served served(GetParam());
  IConfigurationService& config = *served.stub;
  const KYRTicket denied = ticketOf(L"eve", L"denied");
  // The lambdas capture by reference, so config and denied must outlive the list. The last entry
  // does return a value, and its refusal is expected to look the same to the caller.
  const std::vector<std::function<void()>> calls = {
      [&] { config.SaveAdSettings(denied, AdSettings()); },
      [&] { config.SaveJobRetentionTime(denied, L"1d"); },
      [&] { config.SaveCustomizationConfig(denied, CustomizationConfig()); },
      [&] { config.SaveTunnelConfig(denied, TunnelConfig()); },
      [&] { config.DeleteTunnelConfig(denied, 1); },
      [&] { config.SaveIPRangeConfig(denied, IPRangeConfig(), L"::1"); },
      [&] { config.DeleteIPRangeConfig(denied, 1, L"::1"); },
      [&] { config.SaveQueuePriority(denied, QueuePriority()); },
      [&] { config.DeleteQueuePriority(denied, 1); },
      [&] { config.SetDefaultQueuePriority(denied, L"1"); },
      [&] { config.getTunnelDestination(denied, L"/db"); },
  };
  for (size_t k = 0; k < calls.size(); ++k) {
    // Adds the index to failure messages, since the lambdas have no names: 4, for example, points
    // to DeleteTunnelConfig.
    SCOPED_TRACE(k);
    try {
      calls[k]();
      // Reached when the call returns normally. The failure is recorded without leaving the loop,
      // so the remaining methods are still tried.
      ADD_FAILURE() << "no error raised";
    } catch (const DORVI::UserException& e) {
      // Both the code and the text must match what who() threw, so an error of the same type
      // raised for another reason does not pass.
      EXPECT_EQ(e.getErrorCode(), 403);
      EXPECT_STREQ(e.what(), "not an administrator");
    }
  }
  // Stays empty because who() throws before note() can add an entry, which shows that the service
  // turned the calls down before recording them.
  EXPECT_TRUE(served.service->calls().empty());
}

// Runs both tests for three encodings, six runs in all. The lambda uses the encoding as the suffix
// of the test name, so a new value must consist of letters, digits or underscores and be unique.
INSTANTIATE_TEST_SUITE_P(Encodings, ConfigurationService, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
