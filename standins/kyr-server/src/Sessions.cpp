#include "Sessions.h"

#include <algorithm>
#include <chrono>

#include "Basics.h"
#include "DORVI/Exception.h"
#include "Text.h"

namespace kyrstandin {

namespace {

bool active(int32_t status) { return status >= Sessions::kQueued && status <= Sessions::kClosing; }

}  // namespace

Sessions::Seeded Sessions::fromJson(const nlohmann::json& entry) {
  Seeded seeded;
  const nlohmann::json& owner = entry.at("owner");
  seeded.owner.entity = owner.at("entity").get<int32_t>();
  seeded.owner.environment = fromUtf8(owner.at("environment").get<std::string>());
  seeded.owner.username = fromUtf8(owner.at("username").get<std::string>());
  const nlohmann::json project = entry.value("project", nlohmann::json::object());
  seeded.project.name = fromUtf8(project.value("name", std::string()));
  seeded.project.version = fromUtf8(project.value("version", std::string()));
  for (const auto& item : entry.value("auth", nlohmann::json::array())) {
    velmokyr::authentication::KYREntityAuthorization auth;
    auth.entity = item.at("entity").get<int32_t>();
    auth.authorization = item.at("authorization").get<int32_t>();
    auth.deny = item.value("deny", false);
    seeded.auth.push_back(auth);
  }
  seeded.status = entry.value("status", 0);
  seeded.createdSecondsAgo = entry.value("createdSecondsAgo", int64_t{0});
  seeded.id = fromUtf8(entry.value("id", std::string()));
  if (seeded.status < kNew || seeded.status > kFailed) throw std::invalid_argument("a seeded session's status");
  return seeded;
}

velmokyr::session::KYRSession Sessions::create(const velmokyr::authentication::KYRTicket& owner,
                                               const velmokyr::publishing::KYRProject& project, const Auth& auth,
                                               const std::wstring& clientQueue, const std::wstring& workerQueue,
                                               int32_t status, int64_t createdSecondsAgo, const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sessions_.size() >= kMaxSessions) fail(507, "too many sessions");
  Held held;
  held.entry.session.sessionID = id.empty() ? L"s" + std::to_wstring(next_++) : id;
  if (sessions_.count(held.entry.session.sessionID) != 0) fail(409, "the session exists");
  held.entry.session.clientQueueID = clientQueue;
  held.entry.session.workerQueueID = workerQueue;
  held.entry.owner = owner.user;
  held.entry.project.project = project;
  held.entry.authorization = auth;
  held.entry.status = status;
  held.created = secondsNow() - createdSecondsAgo;
  held.entry.createTime = dateText(held.created);
  const velmokyr::session::KYRSession session = held.entry.session;
  sessions_[session.sessionID] = std::move(held);
  return session;
}

bool Sessions::may(const velmokyr::authentication::KYRTicket& caller, const Held& held, int32_t right) const {
  if (caller.user.entity == held.entry.owner.entity) return true;
  return (Store::rightsFrom(held.entry.authorization, Store::callerOf(caller)) & right) == right;
}

Sessions::Held& Sessions::held(const velmokyr::authentication::KYRTicket& caller,
                               const velmokyr::session::KYRSession& session, int32_t right) {
  const auto found = sessions_.find(session.sessionID);
  if (found == sessions_.end()) fail(404, "no such session");
  if (!may(caller, found->second, right)) fail(Store::kRefused, "access denied");
  return found->second;
}

void Sessions::move(const velmokyr::authentication::KYRTicket& caller, const velmokyr::session::KYRSession& session,
                    int32_t state, const std::vector<int32_t>& from, const std::wstring& message) {
  if (state < kNew || state > kFailed) fail(400, "no such state");
  std::lock_guard<std::mutex> lock(mutex_);
  Held& found = held(caller, session, Store::kWrite);
  if (!from.empty() && std::find(from.begin(), from.end(), found.entry.status) == from.end()) {
    fail(409, "the session's state does not allow this");
  }
  const int64_t at = secondsNow();
  if (state == kQueued) found.started = at;
  if (state == kInitializing && found.started != 0) {
    found.entry.queueTime = static_cast<int32_t>(at - found.started);
  }
  if (!active(state) && active(found.entry.status) && found.started != 0) {
    found.entry.runTime = static_cast<int32_t>(at - found.started) - found.entry.queueTime;
  }
  found.entry.status = state;
  found.message = message;
}

int32_t Sessions::state(const velmokyr::authentication::KYRTicket& caller,
                        const velmokyr::session::KYRSession& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  return held(caller, session, Store::kRead).entry.status;
}

velmokyr::session::KYRRequestInfo Sessions::requestInfo(const velmokyr::authentication::KYRTicket& caller,
                                                        const velmokyr::session::KYRSession& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  return held(caller, session, Store::kRead).entry.requestInfo;
}

void Sessions::setRequestInfo(const velmokyr::authentication::KYRTicket& caller,
                              const velmokyr::session::KYRSession& session,
                              const velmokyr::session::KYRRequestInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  held(caller, session, Store::kWrite).entry.requestInfo = info;
}

std::wstring Sessions::lastMessage(const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? std::wstring() : found->second.message;
}

std::vector<velmokyr::session::KYRSessionListEntry> Sessions::byIds(const velmokyr::authentication::KYRTicket& caller,
                                                                    const std::vector<std::wstring>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<velmokyr::session::KYRSessionListEntry> out;
  for (const auto& id : ids) {
    const auto found = sessions_.find(id);
    if (found != sessions_.end() && may(caller, found->second, Store::kRead)) out.push_back(found->second.entry);
  }
  return out;
}

bool Sessions::matches(const Held& held, const velmokyr::authentication::KYRUser& user,
                       const velmokyr::publishing::KYRProject& project) {
  const auto& owner = held.entry.owner;
  const auto& mine = held.entry.project.project;
  const bool anyUser = user.entity == -1;
  return (anyUser || owner.entity == user.entity) && (project.name.empty() || project.name == mine.name) &&
         (project.version.empty() || project.version == mine.version);
}

std::vector<velmokyr::session::KYRSessionListEntry> Sessions::find(const velmokyr::authentication::KYRTicket& caller,
                                                                   const velmokyr::authentication::KYRUser& user,
                                                                   const velmokyr::publishing::KYRProject& project,
                                                                   Filter filter, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const Held*> found;
  for (const auto& entry : sessions_) {
    const Held& held = entry.second;
    if (!matches(held, user, project) || !may(caller, held, Store::kRead)) continue;
    const bool wanted = filter == Filter::SinceDate ? held.created >= value
                        : filter == Filter::Active  ? active(held.entry.status)
                                                    : held.entry.status == value;
    if (wanted) found.push_back(&held);
  }
  // Oldest first, as a listing by date reads.
  std::stable_sort(found.begin(), found.end(), [](const Held* a, const Held* b) { return a->created < b->created; });
  std::vector<velmokyr::session::KYRSessionListEntry> out;
  for (const Held* held : found) out.push_back(held->entry);
  return out;
}

std::vector<velmokyr::session::KYRSessionStatisticsEntry> Sessions::statistics(
    const velmokyr::authentication::KYRTicket& caller, const velmokyr::authentication::KYRUser& user,
    const velmokyr::publishing::KYRProject& project, int64_t begin, int64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::pair<int32_t, std::pair<std::wstring, std::wstring>>, velmokyr::session::KYRSessionStatisticsEntry> groups;
  for (const auto& entry : sessions_) {
    const Held& held = entry.second;
    if (!matches(held, user, project) || !may(caller, held, Store::kRead)) continue;
    if (held.created < begin || held.created > end) continue;
    const auto& p = held.entry.project.project;
    auto& stats = groups[{held.entry.owner.entity, {p.name, p.version}}];
    const double queue = held.entry.queueTime;
    const double run = held.entry.runTime;
    if (stats.submitted == 0) {
      stats.user = held.entry.owner;
      stats.project = p;
      stats.period = dateText(begin) + L"/" + dateText(end);
      stats.queueTime.min = stats.queueTime.max = queue;
      stats.runTime.min = stats.runTime.max = run;
    }
    const double n = stats.submitted;
    stats.queueTime.min = std::min(stats.queueTime.min, queue);
    stats.queueTime.max = std::max(stats.queueTime.max, queue);
    stats.queueTime.avg = (stats.queueTime.avg * n + queue) / (n + 1);
    stats.runTime.min = std::min(stats.runTime.min, run);
    stats.runTime.max = std::max(stats.runTime.max, run);
    stats.runTime.avg = (stats.runTime.avg * n + run) / (n + 1);
    ++stats.submitted;
  }
  std::vector<velmokyr::session::KYRSessionStatisticsEntry> out;
  for (auto& entry : groups) out.push_back(std::move(entry.second));
  return out;
}

int32_t Sessions::clear(const velmokyr::authentication::KYRTicket& caller, const std::vector<std::wstring>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& id : ids) {
    const auto found = sessions_.find(id);
    if (found != sessions_.end() && !may(caller, found->second, Store::kDelete)) fail(Store::kRefused, "access denied");
  }
  int32_t cleared = 0;
  for (const auto& id : ids) cleared += static_cast<int32_t>(sessions_.erase(id));
  return cleared;
}

}  // namespace kyrstandin
