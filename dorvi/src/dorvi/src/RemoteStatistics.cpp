/*
 * Gives access to the statistics of a core by key, for a remote core through a cached snapshot.
 * update fetches a filtered snapshot from the service and replaces the cache, and get answers from
 * that cache without a remote call. The function at the end chooses between a remote core and one
 * in this process by whether a URI is given.
 */
#include "RemoteStatistics.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Core.h"
#include "DORVI/Exception.h"
#include "StatisticsPrioSingleton.h"

namespace DORVI {

namespace {

// The C library's conversions in the process's locale; a text they cannot convert becomes empty.
std::wstring widen(const char* text) {
  if (!text) return std::wstring();
  std::vector<wchar_t> out(std::strlen(text) + 1);
  const size_t n = std::mbstowcs(out.data(), text, out.size());
  if (n == static_cast<size_t>(-1)) return std::wstring();
  return std::wstring(out.data(), n);
}

std::string narrow(const std::wstring& text) {
  // The first pass only measures: the result is the byte count without the terminator, or -1 for
  // text that cannot be converted.
  const size_t size = std::wcstombs(nullptr, text.c_str(), 0);
  if (size == static_cast<size_t>(-1)) return std::string();
  std::string out(size, '\0');
  std::wcstombs(&out[0], text.c_str(), size + 1);
  return out;
}

}  // namespace

RemoteStatistics::RemoteStatistics(internals::IStatisticsService* service) : service_(service) {}

RemoteStatistics::~RemoteStatistics() = default;

void RemoteStatistics::update(const char* filter) {
  const internals::StatisticsSnapshot snapshot = service_->getSnapshot(widen(filter).c_str());
  // Cleared only after the snapshot has arrived, so an exception from the service leaves the
  // previous values in place.
  cache_.clear();
  for (const internals::SnapShotKeyValue& pair : snapshot.data) cache_[narrow(pair.key)] = pair.value;
}

AnyW RemoteStatistics::get(const char* key) {
  auto it = cache_.find(key ? key : "");
  // An unknown key gives an empty AnyW, and a null key is looked up as the empty string.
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
  // Called before the statistics object is made, so an exception from it reaches the caller of
  // connect.
  singleton->heartbeat();
  return new RemoteStatistics(singleton.get());
}

IRemoteStatistics* IRemoteStatistics::getRemoteCoreStatistics(ICore* core, const char* uri, const char* options) {
  return RemoteStatistics::connect(core, uri, options);
}

}  // namespace DORVI

DORVI::IStatistics* createStatistics(DORVI::ICore* core, const char* uri, const char* options) {
  // A null or empty URI means the given core itself, which must then be a Core of this library; a
  // null core fails the cast below and throws too.
  if (uri && *uri) return DORVI::RemoteStatistics::connect(core, uri, options);
  auto* own = dynamic_cast<DORVI::Core*>(core);
  if (!own) throw DORVI::InvalidUseException("createStatistics: argument 'core' should be a core of this library", true);
  return new DORVI::LocalStatistics(own);
}
