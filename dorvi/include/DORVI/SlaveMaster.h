#pragma once

// The two remote interfaces between a process that starts slaves and each of its slaves: the slave calls
// the master to register and unregister itself and watches it with heartbeats; the master calls the slave
// to end it. Written the way generated code is: interfaces, skeletons, stubs and completion handlers.

#include <map>
#include <string>

#include "DORVI/BaseSkeletonObject.h"
#include "DORVI/Export.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/IObject.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/MethodInfo.h"
#include "common/RefCnt.h"

namespace DORVI {
class IPacketExtractor;
class IPacketInserter;
}  // namespace DORVI

namespace SlaveMaster {

class DORVI_API ISlave : public virtual DORVI::IObject {
public:
  virtual std::wstring getVersion() = 0;
  // One-way: the slave's run ends and unregisters.
  virtual void terminate() = 0;
};

class DORVI_API IMaster : public virtual DORVI::IObject {
public:
  virtual std::wstring getVersion() = 0;
  virtual void registerSlave(ISlave* slave, const wchar_t* slaveId) = 0;
  virtual void unregisterSlave(const wchar_t* slaveId) = 0;
};

struct DORVI_API SlaveMethods {
  static const DORVI::MethodInfo heartbeat;
  static const DORVI::MethodInfo getVersion;
  static const DORVI::MethodInfo terminate;
  static const char* const interfaceName;  // "Slave"
  static const wchar_t* const version;
};

struct DORVI_API MasterMethods {
  static const DORVI::MethodInfo heartbeat;
  static const DORVI::MethodInfo getVersion;
  static const DORVI::MethodInfo registerSlave;
  static const DORVI::MethodInfo unregisterSlave;
  static const char* registerSlaveArguments[];    // "slave", "slaveId"
  static const char* unregisterSlaveArguments[];  // "slaveId"
  static const char* const interfaceName;         // "Master"
  static const wchar_t* const version;
};

// Serves ISlave; the serving class implements terminate. invoke serves ids 0 and 1, notify id 2; other ids
// raise MethodNotServedError before anything is read.
class DORVI_API SlaveSkeleton : public virtual ISlave, public virtual DORVI::BaseSkeletonObject {
public:
  static const DORVI::MethodTable& methodTable();

  virtual void invoke_heartbeat(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);
  virtual void invoke_getVersion(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);
  virtual void invoke_terminate(DORVI::IPacketExtractor& extractor);

  const char* getInterfaceName() const override;
  void invoke(const int& methodId, DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) override;
  void notify(const int& methodId, DORVI::IPacketExtractor& extractor) override;
  int methodIdByName(const char* methodName) override;
  const int& objectId() const override;
  void heartbeat() override;
  bool isSameObject(DORVI::IObject* other) override;
  std::wstring getVersion() override;
};

// Serves IMaster; the serving class implements registerSlave and unregisterSlave. The "slave" member is
// read as a proxy on the connection the call came through (null for id 0). notify serves nothing.
class DORVI_API MasterSkeleton : public virtual IMaster, public virtual DORVI::BaseSkeletonObject {
public:
  static const DORVI::MethodTable& methodTable();

  virtual void invoke_heartbeat(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);
  virtual void invoke_getVersion(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);
  virtual void invoke_registerSlave(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);
  virtual void invoke_unregisterSlave(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);

  const char* getInterfaceName() const override;
  void invoke(const int& methodId, DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) override;
  void notify(const int& methodId, DORVI::IPacketExtractor& extractor) override;
  int methodIdByName(const char* methodName) override;
  const int& objectId() const override;
  void heartbeat() override;
  bool isSameObject(DORVI::IObject* other) override;
  std::wstring getVersion() override;
};

// Calls a slave. Every call uses the configured InvocationTimeout; terminate is one-way and hides only a
// time-out. Ownership: holds the remote object (and so its connection). Thread: any number of callers.
class DORVI_API SlaveStub : public virtual ISlave {
public:
  explicit SlaveStub(DORVI::IRemoteObject* remoteObject);

  const int& objectId() const override;
  void heartbeat() override;
  bool isSameObject(DORVI::IObject* other) override;
  std::wstring getVersion() override;
  void terminate() override;
  DORVI::IRemoteObject* getRemoteObject() const { return remote_.get(); }

private:
  ~SlaveStub() override;
  Common::SmartPtr<DORVI::IRemoteObject> remote_;
};

// Calls a master. registerSlave sends the slave as an object reference, so the slave must be activated.
class DORVI_API MasterStub : public virtual IMaster {
public:
  explicit MasterStub(DORVI::IRemoteObject* remoteObject);
  // A new stub on the remote object (no reference taken for the caller), or null for null. No version check.
  static IMaster* create(DORVI::IRemoteObject* remoteObject);

  const int& objectId() const override;
  void heartbeat() override;
  bool isSameObject(DORVI::IObject* other) override;
  std::wstring getVersion() override;
  void registerSlave(ISlave* slave, const wchar_t* slaveId) override;
  void unregisterSlave(const wchar_t* slaveId) override;
  DORVI::IRemoteObject* getRemoteObject() const { return remote_.get(); }

private:
  ~MasterStub() override;
  Common::SmartPtr<DORVI::IRemoteObject> remote_;
};

class DORVI_API Async_Slave_heartbeat_CompletionHandler : public DORVI::ICompletionHandler {
public:
  void onResult(DORVI::IPacketExtractor& extractor) override;
};

class DORVI_API Async_Slave_getVersion_CompletionHandler : public DORVI::ICompletionHandler {
public:
  explicit Async_Slave_getVersion_CompletionHandler(std::wstring* result) : result_(result) {}
  void onResult(DORVI::IPacketExtractor& extractor) override;

private:
  std::wstring* result_;
};

class DORVI_API Async_Master_heartbeat_CompletionHandler : public DORVI::ICompletionHandler {
public:
  void onResult(DORVI::IPacketExtractor& extractor) override;
};

class DORVI_API Async_Master_getVersion_CompletionHandler : public DORVI::ICompletionHandler {
public:
  explicit Async_Master_getVersion_CompletionHandler(std::wstring* result) : result_(result) {}
  void onResult(DORVI::IPacketExtractor& extractor) override;

private:
  std::wstring* result_;
};

class DORVI_API Async_Master_registerSlave_CompletionHandler : public DORVI::ICompletionHandler {
public:
  void onResult(DORVI::IPacketExtractor& extractor) override;
};

class DORVI_API Async_Master_unregisterSlave_CompletionHandler : public DORVI::ICompletionHandler {
public:
  void onResult(DORVI::IPacketExtractor& extractor) override;
};

}  // namespace SlaveMaster
