#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IChildProcessFactory;
class IConfig;
class IConnection;
class IConnectionService;
class IHeartbeatMonitor;
class IHeartbeatMonitorCallback;
class IObject;
class IObjectRegister;
class IObjectRegistrar;
class IProcessManager;
class IRecord;
class IRemoteObject;
class IResourceResolver;
class ISkeletonObject;
class ISlaveProcess;
class IVersion;
struct CoreLimits;

// The public surface of a remote-invocation core. Objects returned by the operations are handed out
// without a reference taken for the caller, who holds them in Common::SmartPtr as long as needed.
//
// Failure: after shutdown every operation raises InvalidUseException "core was already deinitialized",
// except run and createRemoteObject; a required argument that is null raises InvalidUseException naming it.
class DORVI_API ICore : public virtual Common::IRefCnt {
public:
  // A new core over the configuration, which it keeps (not a copy). A null resolver gets the default one.
  static ICore* createInstance(IResourceResolver* resolver, IConfig* config);
  // The same with the bounds of what peers may make the core hold (CoreLimits.h); a field of 0 raises
  // InvalidUseException naming it.
  static ICore* createInstance(IResourceResolver* resolver, IConfig* config, const CoreLimits& limits);
  // A new configuration holding the defaults.
  static IConfig* standardConfig();
  static IVersion* version();

  virtual void shutdown(bool wait) = 0;
  virtual IRemoteObject* uri2object(const char* szURI, const char* options) = 0;
  virtual void activate(ISkeletonObject* hostedObj, const char* sourceFile, int line) = 0;
  virtual void deactivate(ISkeletonObject* hostedObj) = 0;
  virtual IConnectionService* startListenService(const char* szBindURI, const char* options) = 0;
  virtual IConnectionService* getListenService(const char* szBindURI) = 0;
  virtual void stopListenServices() = 0;
  virtual IObjectRegister* getRemoteObjectRegister(const char* szURI, const char* options) = 0;
  virtual IObjectRegistrar* getObjectRegistrar() = 0;
  virtual IHeartbeatMonitor* addHeartbeatMonitor(IObject* localObject, IRemoteObject* remoteObject,
                                                 IHeartbeatMonitorCallback* callback, void* userData) = 0;
  virtual void storeRecord(const IRecord* record, std::vector<unsigned char>& out,
                           const char* szPacketProtocol) = 0;
  virtual void loadRecord(IRecord* record, const std::vector<unsigned char>& in,
                          const char* szPacketProtocol) = 0;
  virtual const IConfig* getConfig() = 0;
  virtual void registerAtGateway() = 0;
  virtual IProcessManager* getProcessManager() = 0;
  virtual IChildProcessFactory* getChildProcessFactory() = 0;
  virtual int run(ISlaveProcess* slaveProcess) = 0;
  virtual IRemoteObject* createRemoteObject(IConnection* connection, const int& objectId) = 0;
};

class DORVI_API ICore2 : public virtual ICore {
public:
  virtual void activateInPool(ISkeletonObject* hostedObj, const char* poolName, const char* sourceFile,
                              int line) = 0;
  virtual void startThreadPool(const char* name, uint64_t threadCount) = 0;
  virtual void stopThreadPool(const char* name) = 0;
  // Limits the activated object to calls that arrive on the connections it has been bound to: a call for
  // it from any other connection is answered as for an unknown object. An object handed to a peer as a
  // reference is bound to the connection that carried it, so that no other peer can call it by its id.
  // An object never bound takes calls from every connection. Raises InvalidUseException when the object
  // is not activated here or is bound to kMaxBoundConnections connections already; binding to a
  // connection it is bound to changes nothing. The bindings end with the activation.
  virtual void bindToConnection(ISkeletonObject* hostedObj, IConnection* connection) = 0;
  static constexpr size_t kMaxBoundConnections = 16;
};

}  // namespace DORVI
