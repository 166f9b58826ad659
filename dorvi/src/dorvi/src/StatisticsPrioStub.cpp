/*
 * Turns heartbeat, getVersion and getSnapshot into remote invocations through callRemote. A
 * completion handler on the stack fills the local result from the reply, so callRemote has to be
 * finished with the handler before the method returns.
 */
#include "DORVI/StatisticsPrioStub.h"

#include "DORVI/RemoteObject.h"
#include "DORVI/StubCall.h"

namespace DORVI {

using M = internals::StatisticsServiceMethods;

StatisticsPrioStub::StatisticsPrioStub(IRemoteObject* remoteObject) : remote_(remoteObject) {}

StatisticsPrioStub::~StatisticsPrioStub() = default;

const int& StatisticsPrioStub::objectId() const { return remote_->objectId(); }

// Two stubs are the same when their remote objects say so; null or another kind of object fails
// the cast and gives false.
bool StatisticsPrioStub::isSameObject(IObject* other) {
  auto* stub = dynamic_cast<StatisticsPrioStub*>(other);
  return stub && remote_->isSameObject(stub->remote_.get());
}

void StatisticsPrioStub::heartbeat() {
  Async_StatisticsService_heartbeat_CompletionHandler handler;
  callRemote(remote_.get(), M::heartbeat, &handler, 0, M::noMembers);
}

std::wstring StatisticsPrioStub::getVersion() {
  std::wstring result;
  Async_StatisticsService_getVersion_CompletionHandler handler(&result);
  callRemote(remote_.get(), M::getVersion, &handler, 0, M::noMembers);
  return result;
}

internals::StatisticsSnapshot StatisticsPrioStub::getSnapshot(const wchar_t* filter) {
  internals::StatisticsSnapshot result;
  // A null filter goes out as an empty string; the lambda reads this copy by reference.
  const std::wstring text = filter ? filter : L"";
  Async_StatisticsService_getSnapshot_CompletionHandler handler(&result);
  callRemote(remote_.get(), M::getSnapshot, &handler, RemoteObject::kPriorityTimeout, M::getSnapshotArguments,
             [&](IPacketInserter& i) { i.insertWString(0, text); });
  return result;
}

}  // namespace DORVI
