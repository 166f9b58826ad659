#pragma once

#include <string>

#include "DORVI/BasicAny.h"
#include "DORVI/Export.h"
#include "DORVI/Statistics.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICore;

// The statistics of another process's core, read through its "@DORVI.Statistics" object as priority
// calls, which do not count as activity there: reading the idle time does not reset it.
//
// Thread: one thread at a time (the cache is not locked); callers that share one lock around update and
// get. Failure: connection and call exceptions; a broken connection or a time-out is retried once on a
// fresh connection.
class DORVI_API IRemoteStatistics : public virtual Common::IRefCnt {
public:
  // Fetches a new snapshot for `filter` (null: all keys) and replaces the cache with it.
  virtual void update(const char* filter) = 0;
  // The cached value of `key`, or an empty value when the last snapshot did not hold it.
  virtual AnyW get(const char* key) = 0;

  // Statistics of the core at `uri` (no reference taken for the caller), reached through `core` with the
  // option string `options` (null: ""). Connects and makes one heartbeat call first: an unreachable core,
  // or one without "@DORVI.Statistics", raises here.
  static IRemoteStatistics* getRemoteCoreStatistics(ICore* core, const char* uri, const char* options);
};

}  // namespace DORVI

// Statistics for the caller (no reference taken): of `core` itself when `uri` is null or empty, otherwise
// of the core at `uri` as getRemoteCoreStatistics makes them.
extern "C" DORVI_API DORVI::IStatistics* createStatistics(DORVI::ICore* core, const char* uri, const char* options);
