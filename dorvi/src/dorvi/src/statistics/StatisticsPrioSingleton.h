#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "DORVI/Export.h"
#include "DORVI/ICore.h"
#include "DORVI/StatisticsPrioStub.h"
#include "DORVI/StatisticsService.h"
#include "common/RefCnt.h"

namespace DORVI {

// The statistics service of one remote core, reconnecting when needed: it looks "@DORVI.Statistics" up
// in the remote core's object store on first use, and again once after a call fails with a lost
// connection or a time-out.
//
// Ownership: holds the core and the current stub (and so its connection). Thread: any; the mutex guards
// only the choice and creation of the stub, calls run outside it on a reference of their own.
class DORVI_API StatisticsPrioSingleton : public virtual internals::IStatisticsService {
public:
  StatisticsPrioSingleton(ICore* core, const std::string& uri, const std::string& options);

  // The held stub, or with `force` (or none held) a new one. Raises InvalidUseException
  // "unable to retrieve '@DORVI.Statistics' at remote '<uri>'" when the remote core has no such object,
  // and what the core raises for the connection.
  Common::SmartPtr<StatisticsPrioStub> getStub(bool force);

  // The stub's id; 0 when there is no stub to be had.
  const int& objectId() const override;
  void heartbeat() override;
  bool isSameObject(IObject* other) override;
  std::wstring getVersion() override;
  internals::StatisticsSnapshot getSnapshot(const wchar_t* filter) override;

private:
  ~StatisticsPrioSingleton() override;
  // Runs `call` on the stub; once more on a fresh stub when the connection was lost or the call timed out.
  template <class Call>
  auto withRetry(Call call) -> decltype(call(std::declval<StatisticsPrioStub&>()));

  Common::SmartPtr<ICore> core_;
  const std::string uri_;
  const std::string options_;
  mutable std::recursive_mutex mutex_;
  Common::SmartPtr<StatisticsPrioStub> stub_;
  // objectId hands out a reference that must outlive a replaced stub: each id it reported keeps a slot.
  mutable std::deque<int> ids_;
};

}  // namespace DORVI
