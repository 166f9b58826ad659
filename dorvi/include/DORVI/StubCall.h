#pragma once

#include <string>

#include "DORVI/Export.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/IObject.h"
#include "DORVI/IPacketExtractor.h"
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

// A text argument as a stub sends it: a null pointer is sent as the empty text rather than read.
inline std::wstring textArgument(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// Writes an object reference under `index`: its object id, 0 for none (the inserter refuses a skeleton
// that is not activated, and a stub).
inline void writeObjectReference(IPacketInserter& inserter, int index, IObject* object) {
  inserter.insertObject(index, object);
}
template <class T>
void writeObjectReference(IPacketInserter& inserter, int index, const Common::SmartPtr<T>& object) {
  DORVI::writeObjectReference(inserter, index, object.get());
}

// The remote object that the id under `index` designates on the connection that delivered the packet, so
// that calls on it go back the way the reference came; null for the id 0, and for any id read without a
// connection (a record loaded on its own refers to nothing).
DORVI_API Common::SmartPtr<IRemoteObject> readRemoteObject(IPacketExtractor& extractor, int index);

// An object reference read as a new stub of the referenced interface (null stays null).
template <class Stub>
Common::SmartPtr<typename Stub::Interface> readObjectReference(IPacketExtractor& extractor, int index) {
  const Common::SmartPtr<IRemoteObject> remote = readRemoteObject(extractor, index);
  return Common::SmartPtr<typename Stub::Interface>(Stub::create(remote.get()));
}

}  // namespace DORVI
