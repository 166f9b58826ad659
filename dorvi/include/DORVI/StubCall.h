#pragma once

#include "DORVI/ICompletionHandler.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/IRemoteRequest.h"
#include "DORVI/Exception.h"
#include "DORVI/MethodInfo.h"
#include "common/RefCnt.h"

namespace DORVI {

// The one remote call of every generated stub method: a request for the method, the arguments written by
// `writeArguments` into a record with the member-name table `argumentNames`, then execute. With a handler
// the call waits for its answer (exceptions of the handler pass to the caller); without one it is one-way
// and only a time-out is hidden.
template <class WriteArguments>
void callRemote(IRemoteObject* remote, const MethodInfo& method, ICompletionHandler* handler, int timeout,
                const char** argumentNames, WriteArguments writeArguments) {
  try {
    Common::SmartPtr<IRemoteRequest> request(remote->createRequest(method, handler, timeout));
    IPacketInserter& inserter = request->getPacketInserter();
    inserter.beginRecord(argumentNames);
    writeArguments(inserter);
    inserter.endRecord();
    request->execute();
  } catch (const TimeOutException&) {
    if (handler) throw;
  }
}

// A method without arguments.
inline void callRemote(IRemoteObject* remote, const MethodInfo& method, ICompletionHandler* handler, int timeout,
                       const char** argumentNames) {
  callRemote(remote, method, handler, timeout, argumentNames, [](IPacketInserter&) {});
}

}  // namespace DORVI
