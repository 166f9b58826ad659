/*
 * Gives access to the statistics of a core, remote or local. For a remote one, update fetches a
 * snapshot into the cache and get reads only that cache, so values are as old as the last update.
 * createStatistics picks the kind by whether a uri is given.
 */
#include "RemoteStatistics.h"

#include "Core.h"
#include "LocaleText.h"
#include "DORVI/Exception.h"
#include "StatisticsPrioSingleton.h"

namespace DORVI {

RemoteStatistics::RemoteStatistics(internals::IStatisticsService* service) : service_(service) {}

RemoteStatistics::~RemoteStatistics() = default;

void RemoteStatistics::update(const char* filter) {
  const internals::StatisticsSnapshot snapshot = service_->getSnapshot(localeWiden(filter).c_str());
  // Cleared only after the fetch, so a failed call leaves the earlier values in place.
  cache_.clear();
  // Keys the locale cannot convert share the empty key, where the last one wins.
  for (const internals::SnapShotKeyValue& pair : snapshot.data) cache_[localeNarrow(pair.key.c_str()).value_or(std::string())] = pair.value;
}

AnyW RemoteStatistics::get(const char* key) {
  auto it = cache_.find(key ? key : "");
  return it == cache_.end() ? AnyW() : it->second;
}

std::map<std::string, AnyW> RemoteStatistics::getStatistics(const char* filter) {
  update(filter);
  return cache_;
}

RemoteStatistics* RemoteStatistics::connect(ICore* core, const char* uri, const char* options) {
  if (!core) throw InvalidUseException("IRemoteStatistics::getRemoteCoreStatistics: argument 'core' should not be null", true);
  Common::SmartPtr<StatisticsPrioSingleton> singleton(
      new StatisticsPrioSingleton(core, uri ? uri : "", options ? options : ""));
  // Forces the lookup now, so an unreachable core raises here and not at the first update.
  singleton->heartbeat();
  return new RemoteStatistics(singleton.get());
}

IRemoteStatistics* IRemoteStatistics::getRemoteCoreStatistics(ICore* core, const char* uri, const char* options) {
  return RemoteStatistics::connect(core, uri, options);
}

}  // namespace DORVI

DORVI::IStatistics* createStatistics(DORVI::ICore* core, const char* uri, const char* options) {
  if (uri && *uri) return DORVI::RemoteStatistics::connect(core, uri, options);
  // The cast also gives null for a null core, which is refused the same way.
  auto* own = dynamic_cast<DORVI::Core*>(core);
  if (!own) throw DORVI::InvalidUseException("createStatistics: argument 'core' should be a core of this library", true);
  return new DORVI::LocalStatistics(own);
}
