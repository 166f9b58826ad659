/*
 * Keeps the time of a core's last activity and reports how long it has been idle. noteActivity
 * moves the one atomic time forward, and getSnapshot subtracts it from the current time.
 * LocalStatistics turns that snapshot into a map with narrow keys, while StatisticsProvider
 * returns it whole for a wide filter.
 */
#include "DORVI/Statistics.h"

#include <chrono>
#include <cstdlib>

#include "Core.h"
#include "LocaleText.h"

namespace DORVI {

// Counts in units of 100 ns since the system clock's epoch, so one second is 10000000.
int64_t Statistics::now() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Statistics::Statistics() : lastActivity_(now()) {}

Statistics::~Statistics() = default;

// Relaxed order is enough: no other data is published through this time.
void Statistics::noteActivity() { lastActivity_.store(now(), std::memory_order_relaxed); }

void Statistics::getSnapshot(const std::string& filter, internals::StatisticsSnapshot& snapshot) const {
  const int64_t current = now();
  snapshot.data.clear();
  snapshot.dateTime = current;
  if (filter.empty() || filter == "idleTime") {
    internals::SnapShotKeyValue pair;
    pair.key = L"idleTime";
    // 10000 ticks make a millisecond and the fraction is cut off: 1509999 ticks give 150.
    pair.value = AnyW(static_cast<int64_t>(static_cast<double>(current - lastActivity()) / 10000.0));
    snapshot.data.push_back(std::move(pair));
  }
}

LocalStatistics::LocalStatistics(Core* core) : core_(core) {}

LocalStatistics::LocalStatistics(Statistics* statistics) : statistics_(statistics) {}

LocalStatistics::~LocalStatistics() = default;

std::map<std::string, AnyW> LocalStatistics::getStatistics(const char* filter) {
  internals::StatisticsSnapshot snapshot;
  // With a core, its statistics are asked for anew on each call.
  Statistics* statistics = core_ ? core_->getStatistics() : statistics_.get();
  statistics->getSnapshot(filter ? filter : "", snapshot);
  std::map<std::string, AnyW> values;
  for (const auto& pair : snapshot.data) {
    values[localeNarrow(pair.key.c_str()).value_or(std::string())] = pair.value;
  }
  return values;
}

StatisticsProvider::StatisticsProvider(Statistics* statistics) : statistics_(statistics) {}

StatisticsProvider::~StatisticsProvider() = default;

internals::StatisticsSnapshot StatisticsProvider::getSnapshot(const wchar_t* filter) {
  // A filter the locale cannot convert selects nothing, like any other unknown filter.
  const std::string narrow = localeNarrow(filter).value_or("\x01");
  internals::StatisticsSnapshot snapshot;
  statistics_->getSnapshot(narrow, snapshot);
  return snapshot;
}

}  // namespace DORVI
