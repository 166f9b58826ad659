#pragma once

// What the stand-in holds beside users, tickets and storage (State): tunnel destinations, configuration
// values, modelling-system releases and published applications, metering records, sessions usage, account
// information and domain sign-in. Seeded from the same JSON fixture as State, from keys of its own:
//
//   "tunnels": [{"id": 1, "context": "webui/app", "socketAddress": "127.0.0.1:8080", "userGroups": ""}],
//   "configuration": {"jobRetentionTime": "30", "workerProfiles": ["small"], "clientProfile": "...",
//                     "instance": "...", "defaultQueuePriority": 5},
//   "velmoReleases": [{"name": "25.1.2", "serviceName": "velmo", "description": "...",
//                      "architecture": "x64", "archive": "velmo-25.1.2.7z", "clientStoredID": "...",
//                      "storedID": "... (an entry without an archive)",
//                      "authorization": [{"entity": 42, "authorization": 7}]}],
//   "applications": [{"name": "demo", "version": "1.0", "serviceName": "", "description": "...",
//                     "velmo": "25.1.2", "archive": "demo-1.0.7z", "arguments": "",
//                     "attributes": {"key": "value"}, "existing": 1, "authorization": [...],
//                     "category": {"id": "c1", "value": "Planning"}, "webuiResourcePatch": "patch.7z"}],
//   "worker": {"workspace": "/w", "projectDllPath": "...", "velmoKyrLibrary": "...",
//              "velmoConfigFolder": "...", "velmoServiceDllPath": "..."},
//   "accountInfo": {"name": "stand-in", "plan": "test"},
//   "sessionsUsage": [{"sessionId": "s1", "sessionType": "solver", "username": "alice", "appName": "demo",
//                      "appVersion": "1.0", "startedAt": 1700000000, "peakMemory": 1, "duration": 2}],
//   "kyrVersion": {"majorVersion": 4, "minorVersion": 2, "patch": 0, "revision": 1,
//                  "clientLibraryVersion": "4.2.0.1", "clientLibraryArchive": "(optional) lib.7z"},
//   "domain": {"environment": "ROOT", "username": "alice", "legs": 2, "result": 2}
//
// The rest of "configuration" (directory-service settings, customization, IP ranges, queue priorities and
// the access list over them) is read by Settings (ConfigurationServices.h).
//
// Domain sign-in is password-less: the stand-in's acceptor (DomainAcceptor) takes any token, answers 1 with
// a token of its own until the negotiation of a key has had "legs" legs, then 2 with a ticket of the
// configured user ("result" other than 2 refuses at the last leg with that code). GssDomainAcceptor is the
// real SPNEGO one behind the same interface.
//
// An archive is named relative to the folder given to the constructor (the fixture's folder, or a folder a
// test fills at run time); it is read when asked for, bounded to kMaxArchiveBytes. userGroups is a list of
// group entity numbers separated by ","; empty admits every signed-in user.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ConfigurationServices.h"
#include "State.h"
#include "velmokyr/publishing/Records.h"
#include "velmokyr/server/Records.h"
#include "velmokyr/session/Records.h"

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
  // Adds a tunnel (id 0: under a new id) or replaces the one of its id. UserException 400 without a context
  // or socket address, kNoSuchEntry for an unknown id, 409 for a context another tunnel has, 507 when full.
  void saveTunnel(Tunnel tunnel);
  // UserException kNoSuchEntry for an unknown id.
  void removeTunnel(int64_t id);

  // Configuration values by name ("jobRetentionTime", "clientProfile", "instance"); empty when unset.
  std::wstring value(const std::string& name) const;
  void setValue(const std::string& name, const std::wstring& value);
  std::vector<std::wstring> workerProfiles() const;
  int32_t defaultQueuePriority() const;
  void setDefaultQueuePriority(int32_t priority);

  // Releases and applications, their archives in the store under the bucket ["published"] (storedID is the
  // version id). Call once, after construction.
  void storeArchives(State& state);
  std::vector<velmokyr::publishing::KYRVelmoEntry> releases() const;
  std::vector<velmokyr::publishing::KYRProjectEntry> applications() const;
  // UserException kNoSuchEntry when unknown.
  velmokyr::publishing::KYRVelmoEntry release(const std::wstring& name) const;
  velmokyr::publishing::KYRProjectEntry application(const velmokyr::publishing::KYRProject& project) const;
  std::wstring argumentsOf(const velmokyr::publishing::KYRProject& project) const;
  velmokyr::publishing::KYRSessionLimits limitsOf(const velmokyr::publishing::KYRProject& project) const;
  // The run details of a session of the application on the fixture's worker ("worker"), with the
  // application's stored web-UI patch.
  velmokyr::publishing::KYRWorkerSetup workerSetupOf(const velmokyr::publishing::KYRProject& project) const;
  // The changes below are the caller's: each needs its right on the entry's access list, read as the store
  // reads one (Store::kWrite to replace or update, Store::kDelete to remove); an entry without a list is open
  // to every signed-in caller. UserException kNotAllowed otherwise, and nothing changes.
  //
  // Adds or replaces an application, or a release, by name (and version); bounded by kMaxEntries.
  void publish(const Store::Caller& caller, const velmokyr::publishing::KYRProjectEntry& entry);
  void publish(const Store::Caller& caller, const velmokyr::publishing::KYRVelmoEntry& entry);
  // Whether the entry was there.
  bool remove(const Store::Caller& caller, const velmokyr::publishing::KYRProject& project);
  bool remove(const Store::Caller& caller, const velmokyr::publishing::KYRVelmo& velmo);
  // Replace what an owner may change of a release or an application and return the record as it is now;
  // UserException kNoSuchEntry for an unknown one (or an application naming an unknown release by name or
  // storedID). An application keeps its category when categoryId is kKeepCategory.
  static constexpr const wchar_t* kKeepCategory = L"<!--DO NOT CHANGE CATEGORY-->";
  velmokyr::publishing::KYRVelmoEntry updateRelease(
      const Store::Caller& caller, const velmokyr::publishing::KYRVelmo& velmo, const std::wstring& description,
      const std::vector<velmokyr::authentication::KYREntityAuthorization>& authorization);
  velmokyr::publishing::KYRProjectEntry updateApplication(
      const Store::Caller& caller, const velmokyr::publishing::KYRProject& project, const std::wstring& description,
      const std::wstring& velmoVersionId, const std::vector<velmokyr::server::KeyValuePair>& attributes,
      const std::vector<velmokyr::authentication::KYREntityAuthorization>& authorization,
      const std::wstring& categoryId);
  // Removes the releases no application uses and the caller may delete (the others stay); how many went.
  int32_t removeUnusedReleases(const Store::Caller& caller);
  velmokyr::publishing::KYRVersion kyrVersion() const;

  std::vector<velmokyr::server::KeyValuePair> accountInfo() const;
  // The records a page of sessions usage holds: the fixture's "sessionsUsagePageSize", 100 by default.
  size_t sessionsUsagePageSize() const { return sessionsUsagePageSize_; }
  // Records started within [begin, end), in fixture order.
  std::vector<velmokyr::session::SessionUsage> sessionsUsage(int64_t begin, int64_t end) const;
  // The fixture's "sessionsUsageRepeatsToken": a continued walk answers with the token it was given, as a
  // faulty server would, so that a client's walk never ends by itself.
  bool sessionsUsageRepeatsToken() const { return sessionsUsageRepeatsToken_; }
  // The fixture's "sessionsUsageEndless": a continued walk always answers with a token it never gave
  // before, past the last record too, as a server that pages without end would.
  bool sessionsUsageEndless() const { return sessionsUsageEndless_; }

  // Metering records as they came, newest kMaxMeteringRecords.
  void meter(const nlohmann::json& record);
  std::vector<nlohmann::json> metering() const;

  struct Domain {
    std::wstring environment;
    std::wstring username;
    int legs = 2;
    int result = 2;
  };
  Domain domain() const;

  Settings& settings() { return *settings_; }

private:
  mutable std::mutex mutex_;
  std::string archiveFolder_;
  std::vector<Tunnel> tunnels_;
  std::map<std::string, std::wstring> values_;
  std::vector<std::wstring> workerProfiles_;
  int32_t defaultQueuePriority_ = 0;
  struct Application {
    velmokyr::publishing::KYRProjectEntry entry;
    std::string archive;
    std::wstring arguments;
    velmokyr::publishing::KYRSessionLimits limits;
    std::string patchArchive;
    std::wstring patchId;
  };
  velmokyr::publishing::KYRWorkerSetup worker_;
  struct Release {
    velmokyr::publishing::KYRVelmoEntry entry;
    std::string archive;
  };
  std::vector<Release> releases_;
  std::vector<Application> applications_;
  velmokyr::publishing::KYRVersion kyrVersion_;
  std::string clientLibraryArchive_;  // stored at start; its stored id becomes clientLibraryVersion
  std::vector<velmokyr::server::KeyValuePair> accountInfo_;
  std::vector<velmokyr::session::SessionUsage> sessionsUsage_;
  size_t sessionsUsagePageSize_ = 100;
  bool sessionsUsageRepeatsToken_ = false;
  bool sessionsUsageEndless_ = false;
  std::deque<nlohmann::json> metering_;
  Domain domain_;
  std::unique_ptr<Settings> settings_;
};

}  // namespace kyrstandin
