/*
 * Reports the time since the last noted activity, as key/value pairs in a snapshot that can travel
 * in a packet. noteActivity stamps a shared atomic time; getSnapshot compares it with the present
 * and fills in what its filter admits. LocalStatistics turns a snapshot into a map for callers in
 * the process, while the load and store methods move it through packet records, whose member
 * indexes must agree on both sides.
 */
#include "DORVI/Statistics.h"

#include <chrono>
#include <cstdlib>

#include "Core.h"
#include "LocaleText.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"

namespace internals {

namespace {
const char* kKeyValueNames[] = {"key", "value", ""};
const char* kSnapshotNames[] = {"dateTime", "data", ""};
}  // namespace

void SnapShotKeyValue::load(DORVI::IPacketExtractor& e) {
  e.beginRecord(kKeyValueNames);
  e.extractWString(0, key);
  e.extractAnyW(1, value);
  e.endRecord();
}
void SnapShotKeyValue::store(DORVI::IPacketInserter& i) const {
  i.beginRecord(kKeyValueNames);
  i.insertWString(0, key);
  i.insertAnyW(1, value);
  i.endRecord();
}
const char** SnapShotKeyValue::getMemberNames() const { return kKeyValueNames; }
SnapShotKeyValue::~SnapShotKeyValue() = default;

void StatisticsSnapshot::load(DORVI::IPacketExtractor& e) {
  e.beginRecord(kSnapshotNames);
  e.extractLong(0, dateTime);
  size_t count = 0;
  e.beginRecordVector(1, count);
  // Clearing before the resize makes a reused snapshot start from fresh pairs instead of loading
  // over old ones.
  data.clear();
  data.resize(count);
  for (SnapShotKeyValue& element : data) e.extractRecordElement(element);
  e.endRecord();
}
void StatisticsSnapshot::store(DORVI::IPacketInserter& i) const {
  i.beginRecord(kSnapshotNames);
  i.insertLong(0, dateTime);
  i.beginRecordVector(1, data.size());
  for (const SnapShotKeyValue& element : data) i.insertRecordElement(element);
  i.endRecord();
}
const char** StatisticsSnapshot::getMemberNames() const { return kSnapshotNames; }
StatisticsSnapshot::~StatisticsSnapshot() = default;

}  // namespace internals

namespace DORVI {

// Counts in ticks of 100 ns, 10,000,000 to the second.
int64_t Statistics::now() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Statistics::Statistics() : lastActivity_(now()) {}

Statistics::~Statistics() = default;

void Statistics::noteActivity() { lastActivity_.store(now(), std::memory_order_relaxed); }

// An empty filter admits everything; an unknown one leaves the data empty but still sets dateTime.
void Statistics::getSnapshot(const std::string& filter, internals::StatisticsSnapshot& snapshot) const {
  const int64_t current = now();
  snapshot.data.clear();
  snapshot.dateTime = current;
  if (filter.empty() || filter == "idleTime") {
    internals::SnapShotKeyValue pair;
    pair.key = L"idleTime";
    // 10,000 ticks make a millisecond, and the cast drops the fraction: 25,000 ticks give 2.5,
    // stored as 2.
    pair.value = AnyW(static_cast<int64_t>(static_cast<double>(current - lastActivity()) / 10000.0));
    snapshot.data.push_back(std::move(pair));
  }
}

LocalStatistics::LocalStatistics(Core* core) : core_(core) {}

LocalStatistics::LocalStatistics(Statistics* statistics) : statistics_(statistics) {}

LocalStatistics::~LocalStatistics() = default;

std::map<std::string, AnyW> LocalStatistics::getStatistics(const char* filter) {
  internals::StatisticsSnapshot snapshot;
  // With a core its statistics are used, otherwise the object given to the other constructor.
  Statistics* statistics = core_ ? core_->getStatistics() : statistics_.get();
  statistics->getSnapshot(filter ? filter : "", snapshot);
  std::map<std::string, AnyW> values;
  for (const auto& pair : snapshot.data) {
    values[localeNarrow(pair.key.c_str()).value_or(std::string())] = pair.value;
  }
  return values;
}

}  // namespace DORVI
