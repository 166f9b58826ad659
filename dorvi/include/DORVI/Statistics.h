#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DORVI/BasicAny.h"
#include "DORVI/Export.h"
#include "DORVI/IRecord.h"
#include "DORVI/StatisticsService.h"
#include "common/RefCnt.h"

namespace DORVI {

class Core;

// How long a core has been idle: the time since its packet handler last handled a packet that counts as
// activity (answers, and calls to objects other than 0 that are not priority calls).
//
// Thread: the packet-handler thread writes, any thread reads; the time is one atomic value.
class DORVI_API Statistics : public virtual Common::IRefCnt {
public:
  // The activity time starts at the creation time: a core that has handled nothing yet has been idle
  // since it was made, not since 1970.
  Statistics();

  // Records the current time as the last activity.
  void noteActivity();
  int64_t lastActivity() const { return lastActivity_.load(std::memory_order_relaxed); }

  // Fills the snapshot: its time, and for the filter "" or "idleTime" the pair "idleTime" with the
  // milliseconds since the last activity (Long); other filters give no pairs.
  void getSnapshot(const std::string& filter, internals::StatisticsSnapshot& snapshot) const;

  // The system clock in 100-nanosecond intervals since 1970-01-01 00:00 UTC.
  static int64_t now();

private:
  ~Statistics() override;
  std::atomic<int64_t> lastActivity_;
};

// Read access to the statistics of a core.
class DORVI_API IStatistics : public virtual Common::IRefCnt {
public:
  // The values of the keys the filter selects (null: the empty filter).
  virtual std::map<std::string, AnyW> getStatistics(const char* filter) = 0;
};

// The statistics of this process's core, read directly.
class DORVI_API LocalStatistics : public virtual IStatistics {
public:
  // Over a core: each query asks the core for its statistics, so after the core's shutdown it raises
  // InvalidUseException "core was already deinitialized" as the core does.
  explicit LocalStatistics(Core* core);
  // Over statistics without a core (their owner keeps them).
  explicit LocalStatistics(Statistics* statistics);
  std::map<std::string, AnyW> getStatistics(const char* filter) override;

private:
  ~LocalStatistics() override;
  Common::SmartPtr<Core> core_;
  Common::SmartPtr<Statistics> statistics_;
};

// Serves the core's statistics (the records and the interface are generated from StatisticsService.json).
//
// Ownership: holds the statistics. Thread: runs on the "Priority" pool's thread.
class DORVI_API StatisticsProvider : public virtual internals::StatisticsServiceSkeleton {
public:
  explicit StatisticsProvider(Statistics* statistics);
  // The snapshot for the filter (narrowed in the process's locale; an unconvertible filter selects nothing).
  internals::StatisticsSnapshot getSnapshot(const wchar_t* filter) override;

private:
  ~StatisticsProvider() override;
  Common::SmartPtr<Statistics> statistics_;
};

}  // namespace DORVI
