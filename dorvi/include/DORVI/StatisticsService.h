#pragma once

#include <map>
#include <string>

#include "DORVI/BaseSkeletonObject.h"
#include "DORVI/Export.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/IObject.h"
#include "DORVI/MethodInfo.h"
#include "DORVI/Statistics.h"

namespace DORVI {
class IPacketExtractor;
class IPacketInserter;
}  // namespace DORVI

// The remote interface through which other processes read a core's statistics; every core serves it under
// the name "@DORVI.Statistics" in its "Priority" pool.
namespace internals {

class DORVI_API IStatisticsService : public DORVI::IObject {
public:
  virtual std::wstring getVersion() = 0;
  virtual StatisticsSnapshot getSnapshot(const wchar_t* filter) = 0;
};

struct DORVI_API StatisticsServiceMethods {
  static const DORVI::MethodInfo heartbeat;
  static const DORVI::MethodInfo getVersion;
  static const DORVI::MethodInfo getSnapshot;
  static const char* noMembers[];
  static const char* returnValue[];
  static const char* getSnapshotArguments[];
  static const char* const interfaceName;
  static const wchar_t* const version;
};

// Serves IStatisticsService; the serving class implements getSnapshot. Unknown method ids raise
// MethodNotServedError before anything is read.
class DORVI_API StatisticsServiceSkeleton : public virtual IStatisticsService,
                                            public virtual DORVI::BaseSkeletonObject {
public:
  static const std::map<std::string, const DORVI::MethodInfo*>& methodTable();

  virtual void invoke_heartbeat(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);
  virtual void invoke_getVersion(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);
  virtual void invoke_getSnapshot(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);

  const char* getInterfaceName() const override;
  void invoke(const int& methodId, DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) override;
  void notify(const int& methodId, DORVI::IPacketExtractor& extractor) override;
  int methodIdByName(const char* methodName) override;
  const int& objectId() const override;
  void heartbeat() override;
  bool isSameObject(DORVI::IObject* other) override;
  std::wstring getVersion() override;
};

}  // namespace internals

namespace DORVI {

class DORVI_API Async_StatisticsService_heartbeat_CompletionHandler : public ICompletionHandler {
public:
  void onResult(IPacketExtractor& extractor) override;
};

class DORVI_API Async_StatisticsService_getVersion_CompletionHandler : public ICompletionHandler {
public:
  explicit Async_StatisticsService_getVersion_CompletionHandler(std::wstring* result) : result_(result) {}
  void onResult(IPacketExtractor& extractor) override;

private:
  std::wstring* result_;
};

class DORVI_API Async_StatisticsService_getSnapshot_CompletionHandler : public ICompletionHandler {
public:
  explicit Async_StatisticsService_getSnapshot_CompletionHandler(internals::StatisticsSnapshot* result)
      : result_(result) {}
  void onResult(IPacketExtractor& extractor) override;

private:
  internals::StatisticsSnapshot* result_;
};

// Serves the core's statistics.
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
