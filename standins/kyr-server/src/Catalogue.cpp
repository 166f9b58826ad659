#include "Catalogue.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "Basics.h"
#include "DORVI/Exception.h"
#include "Text.h"

namespace kyrstandin {

namespace {

// Decides whether one of the user's groups is in a comma-separated list. With "10, 12" and groups
// {12}, the items are "10" and " 12", and the second matches because stoi skips the leading blank.
// A list of nothing but blanks and commas admits everybody.
bool groupsAdmit(const std::wstring& allowed, const std::vector<int32_t>& groups) {
  if (allowed.find_first_not_of(L" ,") == std::wstring::npos) return true;
  std::wistringstream list(allowed);
  std::wstring item;
  while (std::getline(list, item, L',')) {
    try {
      // stoi throws for an empty item, for text and for a number out of range; the catch passes
      // over that item, so "x,12" still admits group 12 while "x" alone admits nobody.
      const int32_t group = std::stoi(item);
      for (int32_t mine : groups) {
        if (mine == group) return true;
      }
    } catch (const std::exception&) {
    }
  }
  return false;
}

// A missing key gives an empty string, but a value of another type makes the JSON library throw,
// which the constructor turns into its own error.
std::wstring wideValue(const nlohmann::json& entry, const char* name) {
  return fromUtf8(entry.value(name, std::string()));
}

// Name and version together identify an application, so two versions of one name are separate
// entries. The serviceName plays no part.
bool sameProject(const velmokyr::publishing::KYRProject& a, const velmokyr::publishing::KYRProject& b) {
  return a.name == b.name && a.version == b.version;
}

// An entry without an access list is open to everyone. Otherwise every bit asked for must be held:
// a caller with 4 does not pass for 6, since 4 & 6 is 4.
bool hasRight(const Auth& list, const Store::Caller& caller, int32_t right) {
  return list.empty() || (Store::rightsFrom(list, caller) & right) == right;
}

// Called before the first assignment or erase, so that a refused call leaves the entry as it was.
void requireRight(const Auth& list, const Store::Caller& caller, int32_t right) {
  if (!hasRight(list, caller, right)) {
    throw DORVI::UserException(Catalogue::kNotAllowed, "the caller may not change this entry", false);
  }
}

}  // namespace

// Reads the whole fixture in one go and throws std::invalid_argument for anything that does not
// fit, JSON errors included, so there is never a half-filled catalogue. Sections and fields read
// with value() may be left out; those read with at() are required. Archives are only noted by name
// here, and their files are not opened until storeArchives.
Catalogue::Catalogue(const nlohmann::json& seed, std::string archiveFolder) : archiveFolder_(std::move(archiveFolder)) {
  try {
    if (!seed.is_object()) throw std::invalid_argument("the fixture is not a JSON object");
    for (const auto& entry : seed.value("tunnels", nlohmann::json::array())) {
      // Tested before the tunnel is added, so exactly kMaxTunnels are allowed. The other limited
      // lists below do the same.
      if (tunnels_.size() >= kMaxTunnels) throw std::invalid_argument("too many tunnels");
      Tunnel tunnel;
      // A tunnel without an id takes its place in the list, counted from 1.
      tunnel.id = entry.value("id", static_cast<int64_t>(tunnels_.size() + 1));
      tunnel.context = fromUtf8(entry.at("context").get<std::string>());
      tunnel.socketAddress = fromUtf8(entry.at("socketAddress").get<std::string>());
      tunnel.userGroups = fromUtf8(entry.value("userGroups", std::string()));
      tunnels_.push_back(std::move(tunnel));
    }
    const nlohmann::json configuration = seed.value("configuration", nlohmann::json::object());
    // A name the fixture leaves out stays out of values_, and value() then answers with an empty
    // string.
    for (const char* name : {"jobRetentionTime", "clientProfile", "instance"}) {
      if (configuration.contains(name)) values_[name] = fromUtf8(configuration.at(name).get<std::string>());
    }
    for (const auto& profile : configuration.value("workerProfiles", nlohmann::json::array())) {
      workerProfiles_.push_back(fromUtf8(profile.get<std::string>()));
    }
    defaultQueuePriority_ = configuration.value("defaultQueuePriority", 0);
    // Passes the member and not the parameter, which was moved from in the initialiser list.
    settings_ = std::make_unique<Settings>(configuration, archiveFolder_);
    const nlohmann::json worker = seed.value("worker", nlohmann::json::object());
    worker_.workspace = wideValue(worker, "workspace");
    worker_.projectDllPath = wideValue(worker, "projectDllPath");
    worker_.velmoKyrLibrary = wideValue(worker, "velmoKyrLibrary");
    worker_.velmoConfigFolder = wideValue(worker, "velmoConfigFolder");
    worker_.velmoServiceDllPath = wideValue(worker, "velmoServiceDllPath");
    for (const auto& item : seed.value("velmoReleases", nlohmann::json::array())) {
      if (releases_.size() >= kMaxEntries) throw std::invalid_argument("too many releases");
      Release release;
      release.entry.velmo.name = fromUtf8(item.at("name").get<std::string>());
      release.entry.velmo.serviceName = wideValue(item, "serviceName");
      release.entry.description = wideValue(item, "description");
      release.entry.architecture = fromUtf8(item.value("architecture", std::string("x64")));
      release.entry.datePublish = wideValue(item, "datePublish");
      release.entry.clientStoredID = wideValue(item, "clientStoredID");
      release.entry.storedID = wideValue(item, "storedID");
      release.entry.authorization = authorizationsOf(item.value("authorization", nlohmann::json::array()));
      release.archive = item.value("archive", std::string());
      releases_.push_back(std::move(release));
    }
    for (const auto& item : seed.value("applications", nlohmann::json::array())) {
      if (applications_.size() >= kMaxEntries) throw std::invalid_argument("too many applications");
      Application application;
      application.entry.project.name = fromUtf8(item.at("name").get<std::string>());
      application.entry.project.version = wideValue(item, "version");
      application.entry.project.serviceName = wideValue(item, "serviceName");
      application.entry.description = wideValue(item, "description");
      // Only the release's name is known at this point; storeArchives replaces this field with the
      // whole record.
      application.entry.velmo.velmo.name = wideValue(item, "velmo");
      application.entry.existing = item.value("existing", 1);
      application.entry.storedID = wideValue(item, "storedID");
      application.entry.authorization = authorizationsOf(item.value("authorization", nlohmann::json::array()));
      const nlohmann::json category = item.value("category", nlohmann::json::object());
      application.entry.category.id = wideValue(category, "id");
      application.entry.category.value = wideValue(category, "value");
      // Held in a named variable because items() only refers to its JSON value; called on a
      // temporary, the loop would run over something already destroyed. accountInfo below is kept
      // for the same reason.
      const nlohmann::json attributes = item.value("attributes", nlohmann::json::object());
      for (const auto& attribute : attributes.items()) {
        velmokyr::server::KeyValuePair pair;
        pair.key = fromUtf8(attribute.key());
        pair.value = fromUtf8(attribute.value().get<std::string>());
        application.entry.attributes.push_back(std::move(pair));
      }
      application.archive = item.value("archive", std::string());
      application.patchArchive = item.value("webuiResourcePatch", std::string());
      application.arguments = wideValue(item, "arguments");
      const nlohmann::json limits = item.value("limits", nlohmann::json::object());
      application.limits.memory = limits.value("memory", 0);
      application.limits.cpu = limits.value("cpu", 0);
      applications_.push_back(std::move(application));
    }
    const nlohmann::json version = seed.value("kyrVersion", nlohmann::json::object());
    kyrVersion_.majorVersion = version.value("majorVersion", 1);
    kyrVersion_.minorVersion = version.value("minorVersion", 0);
    kyrVersion_.patch = version.value("patch", 0);
    kyrVersion_.revision = version.value("revision", 0);
    kyrVersion_.clientLibraryVersion = wideValue(version, "clientLibraryVersion");
    clientLibraryArchive_ = version.value("clientLibraryArchive", std::string());
    const nlohmann::json accountInfo = seed.value("accountInfo", nlohmann::json::object());
    for (const auto& item : accountInfo.items()) {
      velmokyr::server::KeyValuePair pair;
      pair.key = fromUtf8(item.key());
      pair.value = fromUtf8(item.value().get<std::string>());
      accountInfo_.push_back(std::move(pair));
    }
    for (const auto& item : seed.value("sessionsUsage", nlohmann::json::array())) {
      if (sessionsUsage_.size() >= kMaxEntries) throw std::invalid_argument("too many sessions-usage records");
      velmokyr::session::SessionUsage usage;
      usage.sessionId = wideValue(item, "sessionId");
      usage.sessionType = wideValue(item, "sessionType");
      usage.accountName = wideValue(item, "accountName");
      usage.environment = wideValue(item, "environment");
      usage.username = wideValue(item, "username");
      usage.appName = wideValue(item, "appName");
      usage.appVersion = wideValue(item, "appVersion");
      usage.startedAt = item.value("startedAt", int64_t{0});
      usage.peakMemory = item.value("peakMemory", int64_t{0});
      usage.duration = item.value("duration", int64_t{0});
      sessionsUsage_.push_back(std::move(usage));
    }
    // Read as a signed int and checked before the cast, since a negative number would turn into a
    // huge size_t.
    const int pageSize = seed.value("sessionsUsagePageSize", 100);
    if (pageSize < 1 || pageSize > 10000) throw std::invalid_argument("sessionsUsagePageSize is 1 to 10000");
    sessionsUsagePageSize_ = static_cast<size_t>(pageSize);
    sessionsUsageRepeatsToken_ = seed.value("sessionsUsageRepeatsToken", false);
    sessionsUsageEndless_ = seed.value("sessionsUsageEndless", false);
    const nlohmann::json domain = seed.value("domain", nlohmann::json::object());
    domain_.environment = fromUtf8(domain.value("environment", std::string()));
    domain_.username = fromUtf8(domain.value("username", std::string()));
    domain_.legs = domain.value("legs", 2);
    domain_.result = domain.value("result", 2);
    // Checked after both defaults are applied, so a fixture without a domain section passes with 2
    // legs.
    if (domain_.legs < 1 || domain_.legs > 16) throw std::invalid_argument("domain legs are between 1 and 16");
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("fixture: ") + e.what());
  }
}

std::vector<Catalogue::Tunnel> Catalogue::tunnels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tunnels_;
}

// The first tunnel with the context decides. If its groups do not admit the user the call is
// refused at once, which keeps "not open to you" apart from "no such tunnel".
std::wstring Catalogue::tunnelDestination(const std::wstring& context, const std::vector<int32_t>& groups) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Tunnel& tunnel : tunnels_) {
    if (tunnel.context != context) continue;
    if (!groupsAdmit(tunnel.userGroups, groups)) {
      throw DORVI::UserException(kNotAllowed, "the tunnel is not open to this user", false);
    }
    return tunnel.socketAddress;
  }
  throw DORVI::UserException(kNoSuchEntry, "no tunnel for this context path", false);
}

// Adds a tunnel when its id is 0 and otherwise replaces the one with that id. An unknown id is
// refused, so a tunnel removed in the meantime is not brought back by a late change.
void Catalogue::saveTunnel(Tunnel tunnel) {
  if (tunnel.context.empty() || tunnel.socketAddress.empty()) {
    throw DORVI::UserException(400, "a tunnel needs a context path and a socket address", false);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Points into tunnels_, which holds good because nothing is inserted or erased before it is
  // used.
  Tunnel* same = nullptr;
  int64_t highest = 0;
  for (Tunnel& known : tunnels_) {
    highest = std::max(highest, known.id);
    // The tunnel being replaced is exempt from the clash test and may keep its own context. The
    // loop goes on after finding it, because a later tunnel could still hold the context now asked
    // for.
    if (tunnel.id != 0 && known.id == tunnel.id) {
      same = &known;
    } else if (known.context == tunnel.context) {
      throw DORVI::UserException(409, "another tunnel has this context path", false);
    }
  }
  if (same != nullptr) {
    *same = std::move(tunnel);
    return;
  }
  // Reached only when no tunnel had the given id.
  if (tunnel.id != 0) throw DORVI::UserException(kNoSuchEntry, "no such tunnel", false);
  if (tunnels_.size() >= kMaxTunnels) throw DORVI::UserException(507, "too many tunnels", false);
  // One above the highest id in use, leaving gaps alone: with ids 1 and 3 the new tunnel becomes
  // 4.
  tunnel.id = highest + 1;
  tunnels_.push_back(std::move(tunnel));
}

// Returns straight after the erase, which invalidates the iterator.
void Catalogue::removeTunnel(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = tunnels_.begin(); it != tunnels_.end(); ++it) {
    if (it->id == id) {
      tunnels_.erase(it);
      return;
    }
  }
  throw DORVI::UserException(kNoSuchEntry, "no such tunnel", false);
}

// A name that was never set and one set to an empty string look the same to the caller.
std::wstring Catalogue::value(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = values_.find(name);
  return found == values_.end() ? std::wstring() : found->second;
}

// Accepts any name, not only those the constructor looks for.
void Catalogue::setValue(const std::string& name, const std::wstring& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[name] = value;
}

std::vector<std::wstring> Catalogue::workerProfiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workerProfiles_;
}

int32_t Catalogue::defaultQueuePriority() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return defaultQueuePriority_;
}

void Catalogue::setDefaultQueuePriority(int32_t priority) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultQueuePriority_ = priority;
}

// Has to run after construction and before clients ask for stored ids. The mutex is not recursive
// and stays locked during the file reads and store calls, so nothing reached from here may call
// back into the catalogue. Releases are stored before the last loop copies their records, because
// those copies must already contain the new storedID.
void Catalogue::storeArchives(State& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<std::wstring> bucket = {L"published"};
  // The server itself stores them: a caller with no entity, in a bucket without an access list.
  const Store::Caller server;
  auto store = [&](const std::string& archive, const std::wstring& label) {
    // The bucket is created with the first archive, so a fixture that names none leaves the store
    // without it.
    if (!state.store().bucketExists(server, bucket)) state.store().createBucket(server, {}, bucket[0], {});
    // Takes what follows the last slash: "apps/demo.zip" becomes "demo.zip". Without a slash rfind
    // gives npos, adding 1 wraps to 0, and the whole name is kept.
    const std::string fileName = archive.substr(archive.rfind('/') + 1);
    return state.store().putVersion(server, bucket, label, fromUtf8(fileName), {},
                                    readFixtureFile(archiveFolder_, archive, kMaxArchiveBytes));
  };
  for (Release& release : releases_) {
    // A release without an archive keeps the storedID the fixture gave it.
    if (!release.archive.empty()) release.entry.storedID = store(release.archive, release.entry.velmo.name);
  }
  for (Application& application : applications_) {
    if (application.archive.empty()) continue;
    // The label joins name and version, so demo in version 1.2 is stored as demo-1.2 and its
    // patch, if it has one, as demo-1.2-webui.
    application.entry.storedID =
        store(application.archive, application.entry.project.name + L"-" + application.entry.project.version);
    if (!application.patchArchive.empty()) {
      application.patchId = store(application.patchArchive, application.entry.project.name + L"-" +
                                                                application.entry.project.version + L"-webui");
    }
  }
  if (!clientLibraryArchive_.empty()) {
    // The id of the stored archive takes the place of any version text from the fixture.
    kyrVersion_.clientLibraryVersion = store(clientLibraryArchive_, L"client-library");
  }
  // An application names its release by name; the entry carries the release's whole record.
  for (Application& application : applications_) {
    for (const Release& release : releases_) {
      if (release.entry.velmo.name == application.entry.velmo.velmo.name) application.entry.velmo = release.entry;
    }
  }
}

std::vector<velmokyr::publishing::KYRVelmoEntry> Catalogue::releases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<velmokyr::publishing::KYRVelmoEntry> out;
  for (const Release& release : releases_) out.push_back(release.entry);
  return out;
}

std::vector<velmokyr::publishing::KYRProjectEntry> Catalogue::applications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<velmokyr::publishing::KYRProjectEntry> out;
  for (const Application& application : applications_) out.push_back(application.entry);
  return out;
}

velmokyr::publishing::KYRVelmoEntry Catalogue::release(const std::wstring& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Release& release : releases_) {
    if (release.entry.velmo.name == name) return release.entry;
  }
  throw DORVI::UserException(kNoSuchEntry, "no such release", false);
}

velmokyr::publishing::KYRProjectEntry Catalogue::application(const velmokyr::publishing::KYRProject& project) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Application& application : applications_) {
    if (sameProject(application.entry.project, project)) return application.entry;
  }
  throw DORVI::UserException(kNoSuchEntry, "no such application", false);
}

// The arguments are kept beside the published entry and not in it, so application() does not show
// them.
std::wstring Catalogue::argumentsOf(const velmokyr::publishing::KYRProject& project) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Application& application : applications_) {
    if (sameProject(application.entry.project, project)) return application.arguments;
  }
  throw DORVI::UserException(kNoSuchEntry, "no such application", false);
}

// Starts from a copy of the worker settings common to all applications and adds what belongs to
// this one. The patch id stays empty unless storeArchives stored a patch.
velmokyr::publishing::KYRWorkerSetup Catalogue::workerSetupOf(const velmokyr::publishing::KYRProject& project) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Application& application : applications_) {
    if (!sameProject(application.entry.project, project)) continue;
    velmokyr::publishing::KYRWorkerSetup setup = worker_;
    setup.project = application.entry;
    setup.projectArguments = application.arguments;
    setup.webuiResourcePatchId = application.patchId;
    return setup;
  }
  throw DORVI::UserException(kNoSuchEntry, "no such application", false);
}

velmokyr::publishing::KYRSessionLimits Catalogue::limitsOf(const velmokyr::publishing::KYRProject& project) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Application& application : applications_) {
    if (sameProject(application.entry.project, project)) return application.limits;
  }
  throw DORVI::UserException(kNoSuchEntry, "no such application", false);
}

// Replaces the application with the same name and version, or adds a new one. A replacement
// changes only the published entry: arguments, limits and patch id stay as they were, while a new
// application starts with their defaults. Adding needs no right, since there is no access list yet
// to check.
void Catalogue::publish(const Store::Caller& caller, const velmokyr::publishing::KYRProjectEntry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Application& application : applications_) {
    if (sameProject(application.entry.project, entry.project)) {
      // Goes by the list on the existing entry and not the one being sent, so a caller cannot
      // grant itself the right in the same call.
      requireRight(application.entry.authorization, caller, Store::kWrite);
      application.entry = entry;
      return;
    }
  }
  // The limit applies to additions only; with the catalogue full, existing applications can still
  // be published again.
  if (applications_.size() >= kMaxEntries) throw DORVI::UserException(507, "too many applications", false);
  Application application;
  application.entry = entry;
  applications_.push_back(std::move(application));
}

// Works as for applications, but a release is identified by its name alone. An existing one needs
// the write right under its old access list.
void Catalogue::publish(const Store::Caller& caller, const velmokyr::publishing::KYRVelmoEntry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Release& release : releases_) {
    if (release.entry.velmo.name == entry.velmo.name) {
      requireRight(release.entry.authorization, caller, Store::kWrite);
      release.entry = entry;
      return;
    }
  }
  if (releases_.size() >= kMaxEntries) throw DORVI::UserException(507, "too many releases", false);
  Release release;
  release.entry = entry;
  releases_.push_back(std::move(release));
}

// Answers false when there is no such application, where the lookups above throw. The delete right
// is checked only once an entry is found, so a missing one is never reported as forbidden.
bool Catalogue::remove(const Store::Caller& caller, const velmokyr::publishing::KYRProject& project) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = applications_.begin(); it != applications_.end(); ++it) {
    if (sameProject(it->entry.project, project)) {
      requireRight(it->entry.authorization, caller, Store::kDelete);
      applications_.erase(it);
      return true;
    }
  }
  return false;
}

// Does not ask whether an application still uses the release; applications hold their own copy of
// the record and keep it.
bool Catalogue::remove(const Store::Caller& caller, const velmokyr::publishing::KYRVelmo& velmo) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = releases_.begin(); it != releases_.end(); ++it) {
    if (it->entry.velmo.name == velmo.name) {
      requireRight(it->entry.authorization, caller, Store::kDelete);
      releases_.erase(it);
      return true;
    }
  }
  return false;
}

// Replaces the description and the whole access list, with no merging, and leaves the rest of the
// record alone. The right is judged by the old list, so a caller may shut itself out with this
// change but not let itself in.
velmokyr::publishing::KYRVelmoEntry Catalogue::updateRelease(
    const Store::Caller& caller, const velmokyr::publishing::KYRVelmo& velmo, const std::wstring& description,
    const std::vector<velmokyr::authentication::KYREntityAuthorization>& authorization) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Release& release : releases_) {
    if (release.entry.velmo.name != velmo.name) continue;
    requireRight(release.entry.authorization, caller, Store::kWrite);
    release.entry.description = description;
    release.entry.authorization = authorization;
    // Applications carry a copy of their release's record.
    for (Application& application : applications_) {
      if (application.entry.velmo.velmo.name == velmo.name) application.entry.velmo = release.entry;
    }
    return release.entry;
  }
  throw DORVI::UserException(kNoSuchEntry, "no such release", false);
}

// Changes the details of a published application and can move it to another release. Both things
// that can fail, the caller's right and the search for the release, come before the first
// assignment, so a refused call changes nothing.
velmokyr::publishing::KYRProjectEntry Catalogue::updateApplication(
    const Store::Caller& caller, const velmokyr::publishing::KYRProject& project, const std::wstring& description,
    const std::wstring& velmoVersionId, const std::vector<velmokyr::server::KeyValuePair>& attributes,
    const std::vector<velmokyr::authentication::KYREntityAuthorization>& authorization,
    const std::wstring& categoryId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Application& application : applications_) {
    if (!sameProject(application.entry.project, project)) continue;
    requireRight(application.entry.authorization, caller, Store::kWrite);
    const Release* uses = nullptr;
    for (const Release& release : releases_) {
      // The release can be given by its name or by the id of its stored archive. Releases without
      // a storedID are left out of the second comparison, or an empty argument would match the
      // first one that has no archive.
      if (release.entry.velmo.name == velmoVersionId ||
          (!release.entry.storedID.empty() && release.entry.storedID == velmoVersionId)) {
        uses = &release;
      }
    }
    if (uses == nullptr) throw DORVI::UserException(kNoSuchEntry, "no such release", false);
    velmokyr::publishing::KYRProjectEntry& entry = application.entry;
    entry.description = description;
    // A copy of the record as it is now; updateRelease refreshes it when the release changes
    // later.
    entry.velmo = uses->entry;
    entry.attributes = attributes;
    entry.authorization = authorization;
    // kKeepCategory leaves the category untouched. Any other id, an empty one included, replaces
    // it, and the value is cleared because it belonged to the previous id.
    if (categoryId != kKeepCategory) {
      entry.category.id = categoryId;
      entry.category.value.clear();
    }
    return entry;
  }
  throw DORVI::UserException(kNoSuchEntry, "no such application", false);
}

// Removes the releases that no application names and returns how many went. One the caller may not
// delete is passed over without an error, so the count can be lower than the number of unused
// releases.
int32_t Catalogue::removeUnusedReleases(const Store::Caller& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto unused = [&](const Release& release) {
    if (!hasRight(release.entry.authorization, caller, Store::kDelete)) return false;
    for (const Application& application : applications_) {
      // Compares names, so an application counts as a user of the release even when its copy of
      // the record differs.
      if (application.entry.velmo.velmo.name == release.entry.velmo.name) return false;
    }
    return true;
  };
  // remove_if moves the releases to keep to the front and returns the end of that part. With five
  // releases of which two are unused, kept points at index 3 and removed is 2; the count has to be
  // taken before erase invalidates the iterator.
  const auto kept = std::remove_if(releases_.begin(), releases_.end(), unused);
  const auto removed = static_cast<int32_t>(releases_.end() - kept);
  releases_.erase(kept, releases_.end());
  return removed;
}

velmokyr::publishing::KYRVersion Catalogue::kyrVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kyrVersion_;
}

std::vector<velmokyr::server::KeyValuePair> Catalogue::accountInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accountInfo_;
}

// Takes begin in and leaves end out: for 100 to 200 a session started at 100 is listed and one at
// 200 is not. Adjoining periods therefore never report a session twice.
std::vector<velmokyr::session::SessionUsage> Catalogue::sessionsUsage(int64_t begin, int64_t end) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<velmokyr::session::SessionUsage> out;
  for (const auto& usage : sessionsUsage_) {
    if (usage.startedAt >= begin && usage.startedAt < end) out.push_back(usage);
  }
  return out;
}

// Adds the record first and then drops the oldest if there is one too many, so the newest is
// always kept and the memory used stays bounded over a long run.
void Catalogue::meter(const nlohmann::json& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  metering_.push_back(record);
  if (metering_.size() > kMaxMeteringRecords) metering_.pop_front();
}

// Copies the queue into a vector, oldest record first.
std::vector<nlohmann::json> Catalogue::metering() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<nlohmann::json>(metering_.begin(), metering_.end());
}

Catalogue::Domain Catalogue::domain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return domain_;
}

}  // namespace kyrstandin
