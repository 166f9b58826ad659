/*
 * Holds the service's configuration in memory and answers the remote calls that read and change
 * it. The settings object is filled once from the JSON fixture, and afterwards its methods take
 * one mutex and hand out copies, so a result stays valid once the lock is gone. A served call
 * first writes its arguments to the call note, so a refused call is noted too. If it takes a
 * ticket it then passes admit, and only after that does it reach the settings, or the catalogue
 * for tunnels. The mutex is not recursive: the rights check and the access after it lock one after
 * the other, never nested.
 */
#include "ConfigurationServices.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "AccountServices.h"
#include "Basics.h"
#include "DORVI/Exception.h"
#include "ServiceNotes.h"
#include "Text.h"
#include "common/Mask.h"

namespace kyrstandin {

namespace {

using velmokyr::configuration::CustomizationProfile;

// A missing key gives an empty string, but a key that is present with another type, null included,
// makes the JSON library throw.
std::wstring wide(const nlohmann::json& entry, const char* name) {
  return fromUtf8(entry.value(name, std::string()));
}

// The entry of `id` in an id-keyed list, or null.
template <class Record>
Record* entryOf(std::vector<Record>& list, int64_t id) {
  // The pointer leads into the vector itself, so it holds only until the list grows or shrinks;
  // saveEntry uses it at once, under its caller's lock.
  for (Record& entry : list) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Returns a copy, because the caller's lock ends with the call and a reference could then see a
// later change. There is no return after fail, so this relies on fail throwing.
template <class Record>
Record found(const std::vector<Record>& list, int64_t id, const char* what) {
  for (const Record& entry : list) {
    if (entry.id == id) return entry;
  }
  fail(Catalogue::kNoSuchEntry, what);
}

// Id 0 adds under the next free id; a known id replaces; another id is not there to replace.
template <class Record>
void saveEntry(std::vector<Record>& list, Record record, const char* what) {
  // A negative id also takes this path and is refused, since stored ids start at 1: checkSeeded
  // rejects lower ones and new ids count up from there.
  if (record.id != 0) {
    Record* known = entryOf(list, record.id);
    if (known == nullptr) fail(Catalogue::kNoSuchEntry, what);
    *known = std::move(record);
    return;
  }
  // The limit is tested only when adding, so entries of a full list can still be replaced.
  if (list.size() >= Settings::kMaxEntries) fail(507, "the list is full");
  // Counts from the highest id present, not from the list's size, so gaps cause no clash: ids 1, 3
  // and 7 give 8, and an empty list gives 1. Once 7 is removed, the next entry added gets 4, so an
  // id can come back for a different entry.
  int64_t highest = 0;
  for (const Record& entry : list) highest = std::max(highest, entry.id);
  record.id = highest + 1;
  list.push_back(std::move(record));
}

// The first match is the only one, as ids are distinct, and the order of the remaining entries is
// kept. An unknown id is an error, so removing the same entry twice fails the second time.
template <class Record>
void removeEntry(std::vector<Record>& list, int64_t id, const char* what) {
  const auto at = std::find_if(list.begin(), list.end(), [&](const Record& entry) { return entry.id == id; });
  if (at == list.end()) fail(Catalogue::kNoSuchEntry, what);
  list.erase(at);
}

// Establishes what the functions above depend on: 0 stays free to mean "add", and an id names one
// entry. With ids 1, 2, 2 the third insert reports that the value is already in the set, and the
// fixture is rejected.
template <class Record>
void checkSeeded(const std::vector<Record>& list, const char* what) {
  if (list.size() > Settings::kMaxEntries) throw std::invalid_argument(std::string("too many ") + what);
  std::set<int64_t> ids;
  for (const Record& entry : list) {
    if (entry.id <= 0 || !ids.insert(entry.id).second) {
      throw std::invalid_argument(std::string(what) + " need distinct ids above 0");
    }
  }
}

nlohmann::json tunnelNote(const TunnelConfig& config) {
  return {{"id", config.id},
          {"context", toUtf8(config.context)},
          {"socketAddress", toUtf8(config.socketAddress)},
          {"userGroups", toUtf8(config.userGroups)}};
}

// The user and timestamp of the entry are left out, since saveIpRange overwrites whatever the
// caller sent in them. The description is free text, so it goes through the secret mask first.
nlohmann::json ipRangeNote(const IPRangeConfig& config) {
  return {{"id", config.id},
          {"ipRange", toUtf8(config.ipRange)},
          {"ipRangeDescription", Common::maskSecrets(toUtf8(config.ipRangeDescription))}};
}

nlohmann::json priorityNote(const QueuePriority& priority) {
  return {{"id", priority.id},
          {"priority", priority.priority},
          {"user", toUtf8(priority.user)},
          {"appName", toUtf8(priority.appName)},
          {"appVersion", toUtf8(priority.appVersion)}};
}

}  // namespace

// --- the settings ---

Settings::Settings(const nlohmann::json& configuration, const std::string& archiveFolder) {
  if (!configuration.is_object()) throw std::invalid_argument("the configuration is not a JSON object");
  // The presence of the key decides, not its content: an empty list still turns the rights check
  // on, while a missing key leaves the configuration open to any ticket that admit accepts.
  guarded_ = configuration.contains("authorization");
  auth_ = authorizationsOf(configuration.value("authorization", nlohmann::json::array()));
  const nlohmann::json ad = configuration.value("adSettings", nlohmann::json::object());
  ad_.domain = wide(ad, "domain");
  ad_.username = wide(ad, "username");
  ad_.password = wide(ad, "password");
  const nlohmann::json customization = configuration.value("customization", nlohmann::json::object());
  customization_.contactDetails = wide(customization, "contactDetails");
  customization_.contactTitle = wide(customization, "contactTitle");
  customization_.loginImage = wide(customization, "loginImage");
  customization_.rightLogo = wide(customization, "rightLogo");
  const nlohmann::json profile = customization.value("profile", nlohmann::json::object());
  customization_.profile.profileName = wide(profile, "profileName");
  customization_.profile.canEditLoginImage = profile.value("canEditLoginImage", false);
  for (const auto& entry : configuration.value("ipRanges", nlohmann::json::array())) {
    IPRangeConfig range;
    // Here at() makes "id" and "ipRange" mandatory, whereas the fields read through wide may be
    // missing and are then empty.
    range.id = entry.at("id").get<int64_t>();
    range.ipRange = fromUtf8(entry.at("ipRange").get<std::string>());
    range.ipRangeDescription = wide(entry, "ipRangeDescription");
    range.ipRangeUser = wide(entry, "ipRangeUser");
    range.ipRangeTimestamp = wide(entry, "ipRangeTimestamp");
    ipRanges_.push_back(std::move(range));
  }
  // Runs after the whole list is read, because duplicates and the size limit concern the list and
  // not a single entry.
  checkSeeded(ipRanges_, "IP ranges");
  for (const auto& entry : configuration.value("queuePriorities", nlohmann::json::array())) {
    QueuePriority priority;
    priority.id = entry.at("id").get<int64_t>();
    priority.priority = entry.value("priority", 0);
    priority.user = wide(entry, "user");
    priority.appName = fromUtf8(entry.at("appName").get<std::string>());
    priority.appVersion = wide(entry, "appVersion");
    priorities_.push_back(std::move(priority));
  }
  checkSeeded(priorities_, "queue priorities");
  const std::string background = configuration.value("loginPageBackground", std::string());
  if (!background.empty()) {
    background_.id = L"login-page-background";
    // Keeps the part after the last slash: for "img/login.png" rfind gives 3 and substr(4) yields
    // "login.png". Without a slash rfind gives npos, which wraps to 0 when 1 is added, so the
    // whole name is kept.
    background_.fileName = fromUtf8(background.substr(background.rfind('/') + 1));
    background_.label = background_.fileName;
    // Content is set only when the fixture names a background; RetrieveLoginPageBackground tests
    // it to tell whether there is one.
    background_.content = readFixtureFile(archiveFolder, background, kMaxBackgroundBytes);
    background_.created = secondsNow();
  }
}

void Settings::require(const KYRTicket& ticket, int32_t right) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!guarded_) return;
  // All bits of the wanted right must be held, not just one of them: a wanted 6 against a held 2
  // leaves 2, which differs from 6, and the call is refused.
  if ((Store::rightsFrom(auth_, Store::callerOf(ticket)) & right) != right) {
    fail(Store::kRefused, "the caller may not do this to the configuration");
  }
}

AdSettings Settings::adSettings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The password is cleared in the copy, so the stored one stays usable while the reader gets an
  // empty field.
  AdSettings out = ad_;
  out.password.clear();
  return out;
}

void Settings::saveAdSettings(const AdSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty password means "unchanged". This pairs with adSettings: a client that reads the
  // settings, edits the domain and saves them back sends an empty password and must not wipe the
  // stored one. It has to be copied before the assignment overwrites it. As a result, this call
  // can replace the password but not remove it.
  const std::wstring kept = ad_.password;
  ad_ = settings;
  if (ad_.password.empty()) ad_.password = kept;
}

CustomizationConfig Settings::customization() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return customization_;
}

void Settings::saveCustomization(const CustomizationConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the record as a whole, profile included, so a field the caller leaves empty becomes
  // empty here.
  customization_ = config;
}

std::vector<IPRangeConfig> Settings::ipRanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ipRanges_;
}

IPRangeConfig Settings::ipRange(int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return found(ipRanges_, id, "no such IP range");
}

void Settings::saveIpRange(IPRangeConfig config, const std::wstring& user) {
  if (config.ipRange.empty()) fail(400, "an IP range entry needs its range");
  // Set on the server's side for additions and replacements alike, so the entry shows who saved it
  // last and when, whatever the caller put in these fields.
  config.ipRangeUser = user;
  config.ipRangeTimestamp = dateText(secondsNow());
  std::lock_guard<std::mutex> lock(mutex_);
  saveEntry(ipRanges_, std::move(config), "no such IP range");
}

void Settings::removeIpRange(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  removeEntry(ipRanges_, id, "no such IP range");
}

std::vector<QueuePriority> Settings::queuePriorities() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return priorities_;
}

QueuePriority Settings::queuePriority(int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return found(priorities_, id, "no such queue priority");
}

void Settings::saveQueuePriority(const QueuePriority& priority) {
  // Only the application is required; an entry with an empty user or version is accepted.
  if (priority.appName.empty()) fail(400, "a queue priority names its application");
  std::lock_guard<std::mutex> lock(mutex_);
  saveEntry(priorities_, priority, "no such queue priority");
}

void Settings::removeQueuePriority(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  removeEntry(priorities_, id, "no such queue priority");
}

Store::Version Settings::background() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return background_;
}

// --- the service's methods over them ---

namespace {

// The ticket is live and its user has `right` on the settings, judged by the user and groups the ticket was
// issued to rather than those the caller's copy names.
void admit(Context& context, Settings& settings, const KYRTicket& ticket, int32_t right) {
  // The ticket is looked up before require runs, so one that the lookup rejects ends the call even
  // when no access list guards the configuration.
  settings.require(context.state.issuedTicket(ticket), right);
}

}  // namespace

AdSettings ConfigurationServed::GetAdSettings(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  admit(context_, catalogue_.settings(), ticket, Store::kRead);
  return catalogue_.settings().adSettings();
}

void ConfigurationServed::SaveAdSettings(const KYRTicket& ticket, const AdSettings& settings) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  // The bind password is noted only as given or not.
  note.value("settings", {{"domain", toUtf8(settings.domain)},
                          {"username", Common::maskSecrets(toUtf8(settings.username))},
                          {"password", settings.password.empty() ? "" : Common::kSecretMask}});
  admit(context_, catalogue_.settings(), ticket, Store::kWrite);
  catalogue_.settings().saveAdSettings(settings);
}

// Takes no ticket and checks no right. The DNS name goes into the note but does not select
// anything: every name gets the same customization.
CustomizationConfig ConfigurationServed::GetCustomizationConfig(const wchar_t* dnsName) {
  arguments().text("dnsName", text(dnsName));
  return catalogue_.settings().customization();
}

void ConfigurationServed::SaveCustomizationConfig(const KYRTicket& ticket, const CustomizationConfig& settings) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  // The note leaves out contactDetails, although the field is saved with the rest.
  note.value("settings", {{"contactTitle", toUtf8(settings.contactTitle)},
                          {"loginImage", toUtf8(settings.loginImage)},
                          {"rightLogo", toUtf8(settings.rightLogo)},
                          {"profileName", toUtf8(settings.profile.profileName)},
                          {"canEditLoginImage", settings.profile.canEditLoginImage}});
  admit(context_, catalogue_.settings(), ticket, Store::kWrite);
  catalogue_.settings().saveCustomization(settings);
}

void ConfigurationServed::SaveTunnelConfig(const KYRTicket& ticket, const TunnelConfig& config) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("config", tunnelNote(config));
  admit(context_, catalogue_.settings(), ticket, Store::kWrite);
  // Tunnels are kept by the catalogue, not by the settings, hence the field-by-field copy into its
  // own type. The right to change them still comes from the configuration's access list.
  Catalogue::Tunnel tunnel;
  tunnel.id = config.id;
  tunnel.context = config.context;
  tunnel.socketAddress = config.socketAddress;
  tunnel.userGroups = config.userGroups;
  catalogue_.saveTunnel(std::move(tunnel));
}

void ConfigurationServed::DeleteTunnelConfig(const KYRTicket& ticket, const int64_t& id) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("id", id);
  // Deleting asks for a right of its own, so a caller who may only write can save tunnels but not
  // remove them. The same split applies to IP ranges and queue priorities.
  admit(context_, catalogue_.settings(), ticket, Store::kDelete);
  catalogue_.removeTunnel(id);
}

// Returns the full list without a ticket, while reading a single range by id needs the read right.
// The DNS name does not filter the list.
std::vector<IPRangeConfig> ConfigurationServed::GetAllIPRangeConfigs(const wchar_t* dnsName) {
  arguments().text("dnsName", text(dnsName));
  return catalogue_.settings().ipRanges();
}

IPRangeConfig ConfigurationServed::GetIPRangeConfig(const KYRTicket& ticket, const int64_t& id) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("id", id);
  admit(context_, catalogue_.settings(), ticket, Store::kRead);
  return catalogue_.settings().ipRange(id);
}

void ConfigurationServed::SaveIPRangeConfig(const KYRTicket& ticket, const IPRangeConfig& config,
                                            const wchar_t* clientIP) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("config", ipRangeNote(config));
  note.text("clientIP", text(clientIP));
  admit(context_, catalogue_.settings(), ticket, Store::kWrite);
  // The user name is taken from the ticket as issued, not from the caller's copy, so the entry
  // cannot be saved under another name. The client's IP address is only noted and has no part in
  // the check.
  catalogue_.settings().saveIpRange(config, context_.state.issuedTicket(ticket).user.username);
}

void ConfigurationServed::DeleteIPRangeConfig(const KYRTicket& ticket, const int64_t& id, const wchar_t* clientIP) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("id", id);
  note.text("clientIP", text(clientIP));
  admit(context_, catalogue_.settings(), ticket, Store::kDelete);
  catalogue_.settings().removeIpRange(id);
}

Common::SmartPtr<velmokyr::storage::IFileRetriever> ConfigurationServed::RetrieveLoginPageBackground(
    const wchar_t* dnsName) {
  arguments().text("dnsName", text(dnsName));
  Store::Version background = catalogue_.settings().background();
  // With no background configured the caller gets an empty pointer rather than an error.
  if (!background.content) return {};
  return context_.retrievers.open(context_, std::move(background));
}

std::vector<QueuePriority> ConfigurationServed::GetAllQueuePriorities(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  admit(context_, catalogue_.settings(), ticket, Store::kRead);
  // The list is not narrowed to the caller: whoever has the read right sees the priorities of all
  // users.
  return catalogue_.settings().queuePriorities();
}

QueuePriority ConfigurationServed::GetQueuePriority(const KYRTicket& ticket, const int64_t& id) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("id", id);
  admit(context_, catalogue_.settings(), ticket, Store::kRead);
  return catalogue_.settings().queuePriority(id);
}

void ConfigurationServed::SaveQueuePriority(const KYRTicket& ticket, const QueuePriority& priority) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("priority", priorityNote(priority));
  admit(context_, catalogue_.settings(), ticket, Store::kWrite);
  catalogue_.settings().saveQueuePriority(priority);
}

void ConfigurationServed::DeleteQueuePriority(const KYRTicket& ticket, const int64_t& id) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("id", id);
  // The right is checked before the id is looked up, so a caller without it gets the same refusal
  // whether or not the entry exists.
  admit(context_, catalogue_.settings(), ticket, Store::kDelete);
  catalogue_.settings().removeQueuePriority(id);
}

}  // namespace kyrstandin
