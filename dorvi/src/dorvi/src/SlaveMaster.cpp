/*
 * Carries the calls between a master and its slaves over a connection, with a skeleton for the
 * serving side and a stub for the calling side of each interface. A slave registers by calling the
 * master's stub with its own object and an id; the master's skeleton turns that object into a
 * slave stub and passes it to the implementation. Through this stub the master can later call the
 * slave back, for example to terminate it. Calls with an answer go through invoke and a completion
 * handler, while terminate is one-way and goes through notify.
 */
#include "DORVI/SlaveMaster.h"

#include "Core.h"
#include "DORVI/Exception.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/MethodNotServedError.h"
#include "DORVI/SkeletonSupport.h"
#include "DORVI/StubCall.h"

namespace SlaveMaster {

// The ids are matched by the switch in SlaveSkeleton::invoke and, for terminate, by the test in
// notify; a changed number has to be changed there too.
const DORVI::MethodInfo SlaveMethods::heartbeat = {0, "heartbeat"};
const DORVI::MethodInfo SlaveMethods::getVersion = {1, "getVersion"};
const DORVI::MethodInfo SlaveMethods::terminate = {2, "terminate"};
const char* const SlaveMethods::interfaceName = "Slave";
const wchar_t* const SlaveMethods::version = L"bf32435467829789d1752ca354bab6815f201f74";

// Numbers count per interface: 2 is registerSlave here but terminate for a slave.
const DORVI::MethodInfo MasterMethods::heartbeat = {0, "heartbeat"};
const DORVI::MethodInfo MasterMethods::getVersion = {1, "getVersion"};
const DORVI::MethodInfo MasterMethods::registerSlave = {2, "registerSlave"};
const DORVI::MethodInfo MasterMethods::unregisterSlave = {3, "unregisterSlave"};
// The order fixes the indexes used on both sides: the stub inserts the slave at 0 and the id at 1,
// and invoke_registerSlave extracts them at the same places.
const char* MasterMethods::registerSlaveArguments[] = {"slave", "slaveId", ""};
const char* MasterMethods::unregisterSlaveArguments[] = {"slaveId", ""};
const char* const MasterMethods::interfaceName = "Master";
const wchar_t* const MasterMethods::version = L"029dc229f73131ecc851176cd2aa0d1334454e23";

namespace {

using DORVI::skeleton_detail::noMembers;
using DORVI::skeleton_detail::returnValue;

// Builds both tables during static initialisation, so a lookup by name finds them ready.
[[maybe_unused]] const bool tablesReady = (SlaveSkeleton::methodTable(), MasterSkeleton::methodTable(), true);

// Even a call or answer without members is a record on the wire, so it is opened and closed like a
// full one.
void readEmpty(DORVI::IPacketExtractor& e) {
  e.beginRecord(noMembers);
  e.endRecord();
}

void writeEmpty(DORVI::IPacketInserter& i) {
  i.beginRecord(noMembers);
  i.endRecord();
}

}  // namespace

// ---- slave skeleton

const DORVI::MethodTable& SlaveSkeleton::methodTable() {
  using M = SlaveMethods;
  static const DORVI::MethodTable table = {
      {M::heartbeat.name, &M::heartbeat}, {M::getVersion.name, &M::getVersion}, {M::terminate.name, &M::terminate}};
  return table;
}

void SlaveSkeleton::invoke_heartbeat(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  DORVI::invokeHeartbeat(*this, e, i);
}

void SlaveSkeleton::invoke_getVersion(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  DORVI::invokeGetVersion(*this, e, i);
}

// Takes no inserter because the caller of a one-way method gets no answer. The empty record is
// read first, so a malformed packet that makes the extractor throw does not reach terminate().
void SlaveSkeleton::invoke_terminate(DORVI::IPacketExtractor& e) {
  readEmpty(e);
  terminate();
}

const char* SlaveSkeleton::getInterfaceName() const { return SlaveMethods::interfaceName; }

void SlaveSkeleton::invoke(const int& methodId, DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  switch (methodId) {
    case 0: invoke_heartbeat(e, i); break;
    case 1: invoke_getVersion(e, i); break;
    // terminate, number 2, ends here as well: it is served by notify only, as there would be no
    // answer to write.
    default: throw DORVI::MethodNotServedError(methodId);
  }
}

void SlaveSkeleton::notify(const int& methodId, DORVI::IPacketExtractor& e) {
  if (methodId != SlaveMethods::terminate.id) throw DORVI::MethodNotServedError(methodId);
  invoke_terminate(e);
}

int SlaveSkeleton::methodIdByName(const char* methodName) { return DORVI::methodIdIn(methodTable(), methodName); }
const int& SlaveSkeleton::objectId() const { return DORVI::BaseSkeletonObject::objectId(); }
void SlaveSkeleton::heartbeat() {}
// Compares identity within this process. A stub for this very slave is not a SlaveSkeleton, so it
// gives false, as does null.
bool SlaveSkeleton::isSameObject(DORVI::IObject* other) {
  return other && dynamic_cast<SlaveSkeleton*>(other) == this;
}
std::wstring SlaveSkeleton::getVersion() { return SlaveMethods::version; }

// ---- master skeleton

const DORVI::MethodTable& MasterSkeleton::methodTable() {
  using M = MasterMethods;
  static const DORVI::MethodTable table = {{M::heartbeat.name, &M::heartbeat},
                                           {M::getVersion.name, &M::getVersion},
                                           {M::registerSlave.name, &M::registerSlave},
                                           {M::unregisterSlave.name, &M::unregisterSlave}};
  return table;
}

void MasterSkeleton::invoke_heartbeat(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  DORVI::invokeHeartbeat(*this, e, i);
}

void MasterSkeleton::invoke_getVersion(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  DORVI::invokeGetVersion(*this, e, i);
}

// Builds the proxy of the registering slave, hands it to the implementation and then answers with
// an empty record. An exception from registerSlave, such as the one for a duplicate id in
// MasterImpl, leaves before the answer is written.
void MasterSkeleton::invoke_registerSlave(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  Common::SmartPtr<ISlave> slave;
  std::wstring slaveId;
  e.beginRecord(MasterMethods::registerSlaveArguments);
  // The proxy talks back over the connection the registration came through.
  auto* core = dynamic_cast<DORVI::Core*>(getCore());
  // Only a Core can turn the packet's member into a remote object, so without one the call ends
  // before the table is touched.
  if (!core) throw DORVI::InternalException("registerSlave: the master is not activated", true);
  Common::SmartPtr<DORVI::IRemoteObject> remote(core->extractRemoteObject(e, 0));
  // The local pointer holds the stub during the call only; an implementation that wants the slave
  // afterwards has to keep a reference of its own, as MasterImpl's table does.
  if (remote) slave = new SlaveStub(remote.get());
  e.extractWString(1, slaveId);
  e.endRecord();
  registerSlave(slave.get(), slaveId.c_str());
  writeEmpty(i);
}

// The answer is written after unregisterSlave returns, so a slave that has received it knows its
// id was already handled.
void MasterSkeleton::invoke_unregisterSlave(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  std::wstring slaveId;
  e.beginRecord(MasterMethods::unregisterSlaveArguments);
  e.extractWString(0, slaveId);
  e.endRecord();
  unregisterSlave(slaveId.c_str());
  writeEmpty(i);
}

const char* MasterSkeleton::getInterfaceName() const { return MasterMethods::interfaceName; }

void MasterSkeleton::invoke(const int& methodId, DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  switch (methodId) {
    case 0: invoke_heartbeat(e, i); break;
    case 1: invoke_getVersion(e, i); break;
    case 2: invoke_registerSlave(e, i); break;
    case 3: invoke_unregisterSlave(e, i); break;
    default: throw DORVI::MethodNotServedError(methodId);
  }
}

// All four methods of the master have an answer, so a one-way call is refused whatever its number.
void MasterSkeleton::notify(const int& methodId, DORVI::IPacketExtractor&) {
  throw DORVI::MethodNotServedError(methodId);
}

int MasterSkeleton::methodIdByName(const char* methodName) { return DORVI::methodIdIn(methodTable(), methodName); }
const int& MasterSkeleton::objectId() const { return DORVI::BaseSkeletonObject::objectId(); }
void MasterSkeleton::heartbeat() {}
bool MasterSkeleton::isSameObject(DORVI::IObject* other) {
  return other && dynamic_cast<MasterSkeleton*>(other) == this;
}
std::wstring MasterSkeleton::getVersion() { return MasterMethods::version; }

// ---- stubs

SlaveStub::SlaveStub(DORVI::IRemoteObject* remoteObject) : remote_(remoteObject) {}
SlaveStub::~SlaveStub() = default;

const int& SlaveStub::objectId() const { return remote_->objectId(); }

void SlaveStub::heartbeat() {
  Async_Slave_heartbeat_CompletionHandler handler;
  DORVI::callRemote(remote_.get(), SlaveMethods::heartbeat, &handler, 0, noMembers);
}

// True for two separate stubs of one remote object; null or an object of another class fails the
// cast and gives false.
bool SlaveStub::isSameObject(DORVI::IObject* other) {
  auto* stub = dynamic_cast<SlaveStub*>(other);
  return stub && remote_->isSameObject(stub->remote_.get());
}

std::wstring SlaveStub::getVersion() {
  std::wstring result;
  // The handler fills result through this pointer while callRemote runs, so both locals must
  // outlive the call.
  Async_Slave_getVersion_CompletionHandler handler(&result);
  DORVI::callRemote(remote_.get(), SlaveMethods::getVersion, &handler, 0, noMembers);
  return result;
}

// The null handler goes with a one-way call: no answer is read, so a return from here does not
// tell that the slave has ended.
void SlaveStub::terminate() { DORVI::callRemote(remote_.get(), SlaveMethods::terminate, nullptr, 0, noMembers); }

MasterStub::MasterStub(DORVI::IRemoteObject* remoteObject) : remote_(remoteObject) {}
MasterStub::~MasterStub() = default;

// A null remote object gives a null stub, so the methods below can use remote_ without a check.
IMaster* MasterStub::create(DORVI::IRemoteObject* remoteObject) {
  return remoteObject ? new MasterStub(remoteObject) : nullptr;
}

const int& MasterStub::objectId() const { return remote_->objectId(); }

void MasterStub::heartbeat() {
  Async_Master_heartbeat_CompletionHandler handler;
  DORVI::callRemote(remote_.get(), MasterMethods::heartbeat, &handler, 0, noMembers);
}

bool MasterStub::isSameObject(DORVI::IObject* other) {
  auto* stub = dynamic_cast<MasterStub*>(other);
  return stub && remote_->isSameObject(stub->remote_.get());
}

std::wstring MasterStub::getVersion() {
  std::wstring result;
  Async_Master_getVersion_CompletionHandler handler(&result);
  DORVI::callRemote(remote_.get(), MasterMethods::getVersion, &handler, 0, noMembers);
  return result;
}

void MasterStub::registerSlave(ISlave* slave, const wchar_t* slaveId) {
  // A null id is sent as an empty string, the same value MasterImpl makes of null. The lambda
  // refers to this copy, so it has to stay alive until callRemote returns.
  const std::wstring id = slaveId ? slaveId : L"";
  Async_Master_registerSlave_CompletionHandler handler;
  DORVI::callRemote(remote_.get(), MasterMethods::registerSlave, &handler, 0, MasterMethods::registerSlaveArguments,
                    [&](DORVI::IPacketInserter& i) {
                      // Sends the slave as an object rather than as data, which lets the master's
                      // side extract a remote object and call back.
                      i.insertObject(0, slave);
                      i.insertWString(1, id);
                    });
}

void MasterStub::unregisterSlave(const wchar_t* slaveId) {
  const std::wstring id = slaveId ? slaveId : L"";
  Async_Master_unregisterSlave_CompletionHandler handler;
  // Returns after the empty answer has been read; an id unknown to MasterImpl gets that same
  // answer, since it is only logged there.
  DORVI::callRemote(remote_.get(), MasterMethods::unregisterSlave, &handler, 0,
                    MasterMethods::unregisterSlaveArguments, [&](DORVI::IPacketInserter& i) { i.insertWString(0, id); });
}

// ---- completion handlers

void Async_Slave_heartbeat_CompletionHandler::onResult(DORVI::IPacketExtractor& e) { readEmpty(e); }

// Reads the one member of the answer straight into the string of the waiting stub method, at index
// 0 of the returnValue list.
void Async_Slave_getVersion_CompletionHandler::onResult(DORVI::IPacketExtractor& e) {
  e.beginRecord(returnValue);
  e.extractWString(0, *result_);
  e.endRecord();
}

void Async_Master_heartbeat_CompletionHandler::onResult(DORVI::IPacketExtractor& e) { readEmpty(e); }

void Async_Master_getVersion_CompletionHandler::onResult(DORVI::IPacketExtractor& e) {
  e.beginRecord(returnValue);
  e.extractWString(0, *result_);
  e.endRecord();
}

// Nothing is returned by a registration, but its empty record is still read, matching the
// writeEmpty that ends invoke_registerSlave.
void Async_Master_registerSlave_CompletionHandler::onResult(DORVI::IPacketExtractor& e) { readEmpty(e); }

void Async_Master_unregisterSlave_CompletionHandler::onResult(DORVI::IPacketExtractor& e) { readEmpty(e); }

}  // namespace SlaveMaster
