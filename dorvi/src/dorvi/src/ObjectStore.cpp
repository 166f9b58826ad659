/*
 * Carries the calls of an object store over a connection. On the calling side the stub writes the
 * arguments as a record of named members and gives them to callRemote with a completion handler,
 * which reads the answer into a local of the stub. On the serving side invoke picks the method by
 * number, and the invoke_ method unpacks the arguments, calls the implementation and writes the
 * answer. Both sides use the method numbers and member lists defined at the top, so a change there
 * affects both.
 */
#include "DORVI/ObjectStore.h"


#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/MethodNotServedError.h"
#include "DORVI/SkeletonSupport.h"
#include "DORVI/StubCall.h"

namespace internals {

// The numbers are those invoke switches on, so renumbering a method here means moving its case
// there; the names are the keys of methodTable().
const DORVI::MethodInfo ObjectStoreMethods::heartbeat = {0, "heartbeat"};
const DORVI::MethodInfo ObjectStoreMethods::getVersion = {1, "getVersion"};
const DORVI::MethodInfo ObjectStoreMethods::getObjectId = {2, "getObjectId"};
// A member list ends with an empty string, so a list without members is that string alone. The
// index passed to an insert or extract call is the position in the list.
const char* ObjectStoreMethods::noMembers[] = {""};
const char* ObjectStoreMethods::returnValue[] = {"returnValue", ""};
const char* ObjectStoreMethods::getObjectIdArguments[] = {"objectName", ""};
const char* const ObjectStoreMethods::interfaceName = "ObjectStore";
const wchar_t* const ObjectStoreMethods::version = L"8d77413993898bdbeb43d1e0dd872278438a1ee9";

namespace {
using M = ObjectStoreMethods;
// Builds the table during static initialisation instead of at the first lookup by name. It stands
// below the constants because the table reads their names.
[[maybe_unused]] const bool tableReady = (ObjectStoreSkeleton::methodTable(), true);
}  // namespace

const std::map<std::string, const DORVI::MethodInfo*>& ObjectStoreSkeleton::methodTable() {
  static const std::map<std::string, const DORVI::MethodInfo*> table = {
      {M::heartbeat.name, &M::heartbeat}, {M::getVersion.name, &M::getVersion}, {M::getObjectId.name, &M::getObjectId}};
  return table;
}

void ObjectStoreSkeleton::invoke_heartbeat(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  DORVI::invokeHeartbeat(*this, e, i);
}

void ObjectStoreSkeleton::invoke_getVersion(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  DORVI::invokeGetVersion(*this, e, i);
}

void ObjectStoreSkeleton::invoke_getObjectId(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  std::wstring objectName;
  e.beginRecord(M::getObjectIdArguments);
  e.extractWString(0, objectName);
  e.endRecord();
  // The arguments are read to the end before the call and the answer is begun after it, so an
  // exception from getObjectId leaves no half-written record.
  const int result = getObjectId(objectName.c_str());
  i.beginRecord(M::returnValue);
  i.insertInt(0, result);
  i.endRecord();
}

const char* ObjectStoreSkeleton::getInterfaceName() const { return M::interfaceName; }

void ObjectStoreSkeleton::invoke(const int& methodId, DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  switch (methodId) {
    case 0: invoke_heartbeat(e, i); break;
    case 1: invoke_getVersion(e, i); break;
    case 2: invoke_getObjectId(e, i); break;
    default: throw DORVI::MethodNotServedError(methodId);
  }
}

// No method here is one-way, so even the numbers 0 to 2, which invoke serves, are refused.
void ObjectStoreSkeleton::notify(const int& methodId, DORVI::IPacketExtractor&) {
  throw DORVI::MethodNotServedError(methodId);
}

int ObjectStoreSkeleton::methodIdByName(const char* methodName) { return DORVI::methodIdIn(methodTable(), methodName); }

const int& ObjectStoreSkeleton::objectId() const { return DORVI::BaseSkeletonObject::objectId(); }

void ObjectStoreSkeleton::heartbeat() {}

bool ObjectStoreSkeleton::isSameObject(DORVI::IObject* other) {
  return other && dynamic_cast<ObjectStoreSkeleton*>(other) == this;
}

std::wstring ObjectStoreSkeleton::getVersion() { return M::version; }

IObjectStore* ObjectStoreStub::create(DORVI::IRemoteObject* remoteObject) {
  return remoteObject ? new ObjectStoreStub(remoteObject) : nullptr;
}

ObjectStoreStub::ObjectStoreStub(DORVI::IRemoteObject* remoteObject) : remote_(remoteObject) {}

ObjectStoreStub::~ObjectStoreStub() = default;

const int& ObjectStoreStub::objectId() const { return remote_->objectId(); }

bool ObjectStoreStub::isSameObject(DORVI::IObject* other) {
  auto* stub = dynamic_cast<ObjectStoreStub*>(other);
  // Two stubs can be different objects and still stand for the same remote one, so the remote
  // objects are compared, not the stubs.
  return stub && remote_->isSameObject(stub->remote_.get());
}

void ObjectStoreStub::heartbeat() {
  Async_ObjectStore_heartbeat_CompletionHandler handler;
  DORVI::callRemote(remote_.get(), M::heartbeat, &handler, 0, M::noMembers);
}

std::wstring ObjectStoreStub::getVersion() {
  std::wstring result;
  Async_ObjectStore_getVersion_CompletionHandler handler(&result);
  DORVI::callRemote(remote_.get(), M::getVersion, &handler, 0, M::noMembers);
  return result;
}

int ObjectStoreStub::getObjectId(const wchar_t* objectName) {
  int result = 0;
  // A null name is sent as an empty one. The copy lives until the call returns, as the lambda
  // below refers to it.
  const std::wstring name = objectName ? objectName : L"";
  // The handler writes through this pointer, so result has its value only once callRemote has
  // returned.
  Async_ObjectStore_getObjectId_CompletionHandler handler(&result);
  DORVI::callRemote(remote_.get(), M::getObjectId, &handler, 0, M::getObjectIdArguments,
                    [&](DORVI::IPacketInserter& i) { i.insertWString(0, name); });
  return result;
}

void Async_ObjectStore_heartbeat_CompletionHandler::onResult(DORVI::IPacketExtractor& e) {
  e.beginRecord(M::noMembers);
  e.endRecord();
}

void Async_ObjectStore_getVersion_CompletionHandler::onResult(DORVI::IPacketExtractor& e) {
  e.beginRecord(M::returnValue);
  e.extractWString(0, *result_);
  e.endRecord();
}

void Async_ObjectStore_getObjectId_CompletionHandler::onResult(DORVI::IPacketExtractor& e) {
  e.beginRecord(M::returnValue);
  e.extractInt(0, *result_);
  e.endRecord();
}

}  // namespace internals
