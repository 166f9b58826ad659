#pragma once

// The platform settings the configuration service keeps beside the catalogue's values and tunnels: the
// directory-service settings, the sign-in page's customization and background, the IP ranges and the queue
// priorities. Seeded from the fixture's "configuration" object, every key optional:
//
//   "configuration": {"authorization": [{"entity": 10, "authorization": 7}],
//                     "adSettings": {"domain": "corp.example.invalid", "username": "bind", "password": "..."},
//                     "customization": {"contactDetails": "...", "contactTitle": "...", "loginImage": "...",
//                                       "rightLogo": "...", "profile": {"profileName": "...",
//                                                                       "canEditLoginImage": true}},
//                     "loginPageBackground": "background.svg",
//                     "ipRanges": [{"id": 1, "ipRange": "10.0.0.0/8", "ipRangeDescription": "...",
//                                   "ipRangeUser": "alice", "ipRangeTimestamp": "..."}],
//                     "queuePriorities": [{"id": 1, "priority": 3, "user": "alice", "appName": "demo",
//                                          "appVersion": "1.0"}]}
//
// "authorization" is an access list over the settings, read as the store reads one (4 read, 2 write,
// 1 delete) against the user and groups the ticket was issued to: reading a setting with a ticket needs 4,
// saving 2, deleting 1; without a list every signed-in caller has every right. The methods that take a DNS name instead of a ticket serve the sign-in page and
// are open to anyone.
//
// The directory-service password is write-only: it is kept for the run but never handed back (reads show
// it empty), and saving an empty one keeps the one there, so that a read, change and save of the other
// members does not wipe it. The background is a file in the archive folder (see Catalogue.h), read once at
// start and bounded to kMaxBackgroundBytes; without one the service answers a null retriever.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Store.h"
#include "velmokyr/configuration/Records.h"

namespace kyrstandin {

class Settings {
public:
  static constexpr size_t kMaxEntries = 10000;  // IP ranges, and queue priorities, each
  static constexpr int64_t kMaxBackgroundBytes = int64_t{16} << 20;

  // `configuration` is the fixture's object; throws std::invalid_argument (or nlohmann's exceptions) on one
  // it cannot read.
  Settings(const nlohmann::json& configuration, const std::string& archiveFolder);

  // DORVI::UserException Store::kRefused unless the access list gives the ticket's user `right`; `ticket` is
  // the server's own record of it (State::issuedTicket).
  void require(const velmokyr::authentication::KYRTicket& ticket, int32_t right) const;

  // Each throws DORVI::UserException: 400 for a malformed record, 404 for an unknown id, 507 when full.
  // A record saved with id 0 is added under a new id; one with a known id replaces it.
  velmokyr::configuration::AdSettings adSettings() const;
  void saveAdSettings(const velmokyr::configuration::AdSettings& settings);
  velmokyr::configuration::CustomizationConfig customization() const;
  void saveCustomization(const velmokyr::configuration::CustomizationConfig& config);

  std::vector<velmokyr::configuration::IPRangeConfig> ipRanges() const;
  velmokyr::configuration::IPRangeConfig ipRange(int64_t id) const;
  // The server stamps who saved it and when.
  void saveIpRange(velmokyr::configuration::IPRangeConfig config, const std::wstring& user);
  void removeIpRange(int64_t id);

  std::vector<velmokyr::configuration::QueuePriority> queuePriorities() const;
  velmokyr::configuration::QueuePriority queuePriority(int64_t id) const;
  void saveQueuePriority(const velmokyr::configuration::QueuePriority& priority);
  void removeQueuePriority(int64_t id);

  // The background as a stored version to hand out; its content is null when none is set.
  Store::Version background() const;

private:
  mutable std::mutex mutex_;
  bool guarded_ = false;
  Auth auth_;
  velmokyr::configuration::AdSettings ad_;
  velmokyr::configuration::CustomizationConfig customization_;
  std::vector<velmokyr::configuration::IPRangeConfig> ipRanges_;
  std::vector<velmokyr::configuration::QueuePriority> priorities_;
  Store::Version background_;
};

}  // namespace kyrstandin
