#pragma once

#include "DORVI/Export.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/StatisticsService.h"
#include "common/RefCnt.h"

namespace DORVI {

// Calls the statistics service of another core. getSnapshot travels as a priority call, so reading the
// idle time does not reset it; heartbeat and getVersion are ordinary calls.
//
// Ownership: holds the remote object (and so its connection). Thread: any number of callers at once.
class DORVI_API StatisticsPrioStub : public virtual internals::IStatisticsService {
public:
  explicit StatisticsPrioStub(IRemoteObject* remoteObject);

  const int& objectId() const override;
  void heartbeat() override;
  bool isSameObject(IObject* other) override;
  std::wstring getVersion() override;
  internals::StatisticsSnapshot getSnapshot(const wchar_t* filter) override;

private:
  ~StatisticsPrioStub() override;
  Common::SmartPtr<IRemoteObject> remote_;
};

}  // namespace DORVI
