#pragma once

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

// The remote interface through which another process finds the id of a named object of this core; served
// by every core under the object id -1.
namespace internals {

class DORVI_API IObjectStore : public DORVI::IObject {
public:
  virtual std::wstring getVersion() = 0;
  // The id of the object registered under the name; 0 when there is none.
  virtual int getObjectId(const wchar_t* objectName) = 0;
};

// Method descriptors and member-name tables shared by the stub and the skeleton.
struct DORVI_API ObjectStoreMethods {
  static const DORVI::MethodInfo heartbeat;
  static const DORVI::MethodInfo getVersion;
  static const DORVI::MethodInfo getObjectId;
  static const char* noMembers[];
  static const char* returnValue[];
  static const char* getObjectIdArguments[];
  static const char* const interfaceName;
  static const wchar_t* const version;
};

// Serves IObjectStore; the serving class implements getObjectId.
//
// Thread: handlers run on the threads of the skeleton's pool, possibly several at once. Failure: invoke
// and notify raise MethodNotServedError for an id the interface does not have, before reading anything.
class DORVI_API ObjectStoreSkeleton : public virtual IObjectStore, public virtual DORVI::BaseSkeletonObject {
public:
  // Every method by name, "heartbeat" and "getVersion" included; filled when the library is loaded.
  static const std::map<std::string, const DORVI::MethodInfo*>& methodTable();

  virtual void invoke_heartbeat(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);
  virtual void invoke_getVersion(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);
  virtual void invoke_getObjectId(DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter);

  const char* getInterfaceName() const override;
  void invoke(const int& methodId, DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) override;
  void notify(const int& methodId, DORVI::IPacketExtractor& extractor) override;
  // Raises std::runtime_error "method name not found" for a name not in the table (exact, case-sensitive).
  int methodIdByName(const char* methodName) override;
  const int& objectId() const override;
  void heartbeat() override;
  bool isSameObject(DORVI::IObject* other) override;
  std::wstring getVersion() override;
};

// Calls IObjectStore of another core, each method one remote call with the configured time-out.
//
// Ownership: holds the remote object (and so its connection). Thread: any number of callers at once.
class DORVI_API ObjectStoreStub : public virtual IObjectStore {
public:
  // Null for null; otherwise a new stub with no reference taken.
  static IObjectStore* create(DORVI::IRemoteObject* remoteObject);

  const int& objectId() const override;
  void heartbeat() override;
  bool isSameObject(DORVI::IObject* other) override;
  std::wstring getVersion() override;
  int getObjectId(const wchar_t* objectName) override;
  DORVI::IRemoteObject* remoteObject() const { return remote_.get(); }

private:
  explicit ObjectStoreStub(DORVI::IRemoteObject* remoteObject);
  ~ObjectStoreStub() override;
  Common::SmartPtr<DORVI::IRemoteObject> remote_;
};

class DORVI_API Async_ObjectStore_heartbeat_CompletionHandler : public DORVI::ICompletionHandler {
public:
  void onResult(DORVI::IPacketExtractor& extractor) override;
};

class DORVI_API Async_ObjectStore_getVersion_CompletionHandler : public DORVI::ICompletionHandler {
public:
  explicit Async_ObjectStore_getVersion_CompletionHandler(std::wstring* result) : result_(result) {}
  void onResult(DORVI::IPacketExtractor& extractor) override;

private:
  std::wstring* result_;
};

class DORVI_API Async_ObjectStore_getObjectId_CompletionHandler : public DORVI::ICompletionHandler {
public:
  explicit Async_ObjectStore_getObjectId_CompletionHandler(int* result) : result_(result) {}
  void onResult(DORVI::IPacketExtractor& extractor) override;

private:
  int* result_;
};

}  // namespace internals
