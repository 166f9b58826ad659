#pragma once

#include <map>
#include <string>

#include "DORVI/Export.h"
#include "DORVI/IRemoteStatistics.h"
#include "DORVI/Statistics.h"
#include "DORVI/StatisticsService.h"
#include "common/RefCnt.h"

namespace DORVI {

// The statistics of a remote core with a cache of the last snapshot's values.
//
// Ownership: holds the service (the reconnecting singleton, and so the connection). Thread: one caller at
// a time. Failure: the service's exceptions; the cache is replaced only by a snapshot that arrived.
class DORVI_API RemoteStatistics : public virtual IRemoteStatistics, public virtual IStatistics {
public:
  explicit RemoteStatistics(internals::IStatisticsService* service);

  void update(const char* filter) override;
  AnyW get(const char* key) override;
  // update with the filter, then the whole cache.
  std::map<std::string, AnyW> getStatistics(const char* filter) override;

  // Connects to the core at `uri` through `core` and makes one heartbeat call, then the statistics over
  // it (no reference taken for the caller).
  static RemoteStatistics* connect(ICore* core, const char* uri, const char* options);

private:
  ~RemoteStatistics() override;
  Common::SmartPtr<internals::IStatisticsService> service_;
  std::map<std::string, AnyW> cache_;
};

}  // namespace DORVI
