#pragma once

#include <string>
#include <vector>

#include "DORVI/CoreLimits.h"
#include "DORVI/Export.h"
#include "DORVI/ICore.h"
#include "common/Lock.h"
#include "common/RefCnt.h"

namespace DORVI {

class ChildProcessFactory;
class ConnectionStore;
class HeartbeatMonitorThread;
class IConfig;
class IPacketExtractor;
class IPacketInserter;
class IPacketProtocol;
class IResourceResolver;
class LocalObjectStore;
class ObjectRegistry;
class PacketDispatcher;
class ProcessManager;
class RemoteObjectStoreManager;
class Statistics;
class StatisticsProvider;

// Everything a running core is made of. Copying takes a reference on every part that is there; the
// destructor releases them in the reverse order of the members.
struct CoreParts {
  Common::SmartPtr<PacketDispatcher> dispatcher;
  Common::SmartPtr<ObjectRegistry> registry;
  Common::SmartPtr<ConnectionStore> connectionStore;
  Common::SmartPtr<LocalObjectStore> localObjectStore;
  Common::SmartPtr<RemoteObjectStoreManager> remoteObjectStoreManager;
  Common::SmartPtr<IPacketProtocol> jsonProtocol;       // null when "JSONAllowed" is false
  Common::SmartPtr<IPacketProtocol> rapidJsonProtocol;  // always made
  Common::SmartPtr<IPacketProtocol> binaryProtocol;     // null when "BinaryAllowed" is false
  Common::SmartPtr<HeartbeatMonitorThread> heartbeatMonitorThread;
  Common::SmartPtr<IConfig> config;
  Common::SmartPtr<ProcessManager> processManager;
  Common::SmartPtr<ChildProcessFactory> childProcessFactory;
  Common::SmartPtr<StatisticsProvider> statisticsProvider;
  Common::SmartPtr<Statistics> statistics;
  Common::SmartPtr<ByteBudget> receiving;  // packets still being received, over every connection
};

// The root object of remote invocation in a process (see ICore). Made and started by ICore::createInstance.
//
// Ownership: the core owns its parts record; the registry, the connection store, the packet protocols, the
// remote object-store manager and every activated skeleton hold the core, so a core lives until shutdown
// and the release of its last outside reference. Thread: any thread, any operation; the core lock only
// guards the parts pointer and is never held while a part works: operations work on a copy of the record,
// so a concurrent shutdown never frees a part still in use. Failure: exceptions of the library's family;
// after shutdown "core was already deinitialized".
class DORVI_API Core : public ICore2 {
public:
  explicit Core(const CoreLimits& limits = CoreLimits());

  // Runs the start-up steps. A failing step stops and releases every part made before it, so no thread
  // is left behind, and its exception leaves. Called once, by createInstance, while it holds the core.
  void startup(IResourceResolver* resolver, IConfig* config);

  void shutdown(bool wait) override;
  IRemoteObject* uri2object(const char* szURI, const char* options) override;
  void activate(ISkeletonObject* hostedObj, const char* sourceFile, int line) override;
  void deactivate(ISkeletonObject* hostedObj) override;
  IConnectionService* startListenService(const char* szBindURI, const char* options) override;
  IConnectionService* getListenService(const char* szBindURI) override;
  void stopListenServices() override;
  IObjectRegister* getRemoteObjectRegister(const char* szURI, const char* options) override;
  IObjectRegistrar* getObjectRegistrar() override;
  IHeartbeatMonitor* addHeartbeatMonitor(IObject* localObject, IRemoteObject* remoteObject,
                                         IHeartbeatMonitorCallback* callback, void* userData) override;
  void storeRecord(const IRecord* record, std::vector<unsigned char>& out, const char* szPacketProtocol) override;
  void loadRecord(IRecord* record, const std::vector<unsigned char>& in, const char* szPacketProtocol) override;
  const IConfig* getConfig() override;
  void registerAtGateway() override;
  IProcessManager* getProcessManager() override;
  IChildProcessFactory* getChildProcessFactory() override;
  // Runs this process as a slave of the master its environment names (HBX_MASTER_URI, HBX_MASTER_NAME,
  // HBX_PROCID) until the master ends it (0) or is lost (-2); -1 when the master is not found by its name,
  // -4 when the registration fails, -3 for any other failure.
  int run(ISlaveProcess* slaveProcess) override;
  IRemoteObject* createRemoteObject(IConnection* connection, const int& objectId) override;

  void activateInPool(ISkeletonObject* hostedObj, const char* poolName, const char* sourceFile, int line) override;
  void bindToConnection(ISkeletonObject* hostedObj, IConnection* connection) override;
  void startThreadPool(const char* name, uint64_t threadCount) override;
  void stopThreadPool(const char* name) override;

  // A remote object for the object id read from the member, on the connection of the call the current
  // thread serves; null for id 0. Raises InvalidUseException on a thread that serves no call.
  virtual IRemoteObject* extractRemoteObject(IPacketExtractor& extractor, const int& memberIndex);
  // Writes the object's id, or 0 for null, as an Int member.
  virtual void insertSkeletonObject(IPacketInserter& inserter, const int& memberIndex, IObject* object);

  const CoreLimits& limits() const { return limits_; }

  // The core's statistics (no reference taken for the caller).
  Statistics* getStatistics();

  // Tests only: when set, the connection store loads this file (from the usual folder) in place of the
  // network module, so a start-up whose module cannot be loaded can be shown. Empty: the real module.
  static void setNetworkModuleFileForTests(const std::string& fileName);

private:
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The not-shut-down check: a copy of the parts, or InvalidUseException "core was already deinitialized".
  CoreParts parts();
  // Stops what a start-up or a shutdown finds running, in shutdown order; each step only where its part
  // exists. `trace` logs the shutdown texts.
  static void tearDown(CoreParts& parts, bool wait, bool trace);

  const CoreLimits limits_;
  Common::Lock lock_;
  CoreParts* parts_ = nullptr;
};

}  // namespace DORVI
