#pragma once

// What the stand-in holds beside users, tickets and storage (State): tunnel destinations, configuration
// values, modelling-system releases and published applications, metering records, sessions usage, account
// information and domain sign-in. Seeded from the same JSON fixture as State, from keys of its own:
//
//   "tunnels": [{"id": 1, "context": "webui/app", "socketAddress": "127.0.0.1:8080", "userGroups": ""}],
//   "configuration": {"jobRetentionTime": "30", "workerProfiles": ["small"], "clientProfile": "...",
//                     "instance": "...", "defaultQueuePriority": 5},
//   "velmoReleases": [{"name": "25.1.2", "serviceName": "velmo", "description": "...",
//                      "architecture": "x64", "archive": "velmo-25.1.2.7z"}],
//   "applications": [{"name": "demo", "version": "1.0", "serviceName": "", "description": "...",
//                     "velmo": "25.1.2", "archive": "demo-1.0.7z", "arguments": "",
//                     "attributes": {"key": "value"}}],
//   "accountInfo": {"name": "stand-in", "plan": "test"},
//   "sessionsUsage": [{"sessionId": "s1", "sessionType": "solver", "username": "alice", "appName": "demo",
//                      "appVersion": "1.0", "startedAt": 1700000000, "peakMemory": 1, "duration": 2}],
//   "domain": {"environment": "ROOT", "username": "alice"}
//
// An archive is named relative to the folder given to the constructor (the fixture's folder, or a folder a
// test fills at run time); it is read when asked for, bounded to kMaxArchiveBytes. userGroups is a list of
// group entity numbers separated by ","; empty admits every signed-in user.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "State.h"

namespace kyrstandin {

class Catalogue {
public:
  static constexpr size_t kMaxTunnels = 1000;
  static constexpr size_t kMaxEntries = 10000;
  static constexpr int64_t kMaxArchiveBytes = int64_t{256} << 20;
  static constexpr size_t kMaxMeteringRecords = 100000;
  static constexpr int kNoSuchEntry = 404;
  static constexpr int kNotAllowed = 403;

  // Throws std::invalid_argument on a fixture it cannot read.
  Catalogue(const nlohmann::json& seed, std::string archiveFolder);

  struct Tunnel {
    int64_t id = 0;
    std::wstring context;
    std::wstring socketAddress;
    std::wstring userGroups;
  };
  std::vector<Tunnel> tunnels() const;
  // The destination of a context path for a ticket's groups; UserException kNoSuchEntry for an unknown
  // context, kNotAllowed when the ticket's groups are not among the tunnel's.
  std::wstring tunnelDestination(const std::wstring& context, const std::vector<int32_t>& groups) const;

private:
  mutable std::mutex mutex_;
  std::string archiveFolder_;
  std::vector<Tunnel> tunnels_;
};

}  // namespace kyrstandin
