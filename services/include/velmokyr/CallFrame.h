#pragma once

// What every generated stub and skeleton of the KYR services does the same way: the request frame with the
// caller's span context, the reading of it on the served side, and binding a stub to a named service.

#include <functional>
#include <memory>
#include <string>

#include "DORVI/Exception.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/IObject.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/IRemoteRequest.h"
#include "DORVI/MethodInfo.h"
#include "DORVI/StubCall.h"
#include "common/Export.h"
#include "common/RefCnt.h"
#include "tellum/IToken.h"

namespace velmokyr {

// The member-name tables of a request or reply without members and of a reply with a result.
KYR_EXPORT extern const char* const kNoMembers[];
KYR_EXPORT extern const char* const kReturnValue[];

// Appends the group "TelemetryContext" holding the calling thread's span-context identifier ("" without an
// active span), so that the served call continues the caller's trace.
KYR_EXPORT void writeTelemetryContext(DORVI::IPacketInserter& inserter);

// Reads what writeTelemetryContext wrote, after the arguments. A request without the group (an older or a
// foreign caller) is served all the same: a group that cannot be read gives "".
KYR_EXPORT std::string readTelemetryContext(DORVI::IPacketExtractor& extractor);

// Makes the caller's context (as read by readTelemetryContext) the current one on this thread until the
// token is dropped; an empty or malformed identifier leaves the current context as it is.
KYR_EXPORT std::unique_ptr<tellum::IToken> continueTrace(const std::string& identifier);

// One remote call: the request for `method`, the arguments written by `write` under `argumentNames`, the
// telemetry group unless `withTelemetry` is false (heartbeat and getVersion), then execute. With a handler
// the call waits for the reply and the handler's exceptions pass to the caller; without one it is one-way
// and only a time-out is hidden. The invocation time-out is the core's (0).
template <class WriteArguments>
void callRemote(DORVI::IRemoteObject* remote, const DORVI::MethodInfo& method, DORVI::ICompletionHandler* handler,
                const char* const* argumentNames, bool withTelemetry, WriteArguments write) {
  try {
    Common::SmartPtr<DORVI::IRemoteRequest> request(remote->createRequest(method, handler, 0));
    DORVI::IPacketInserter& inserter = request->getPacketInserter();
    inserter.beginRecord(const_cast<const char**>(argumentNames));
    write(inserter);
    inserter.endRecord();
    if (withTelemetry) writeTelemetryContext(inserter);
    request->execute();
  } catch (const DORVI::TimeOutException&) {
    if (handler) throw;
  }
}

// A text argument as the stub sends it (null as the empty text), and the reading of object references:
// as the core's own stubs do.
using DORVI::readObjectReference;
using DORVI::readRemoteObject;
using DORVI::textArgument;

// Writes an object reference under `index`: its object id, 0 for none (the inserter refuses a skeleton
// not activated, and a stub). A served object of this process handed over a connection takes calls from that
// connection only, so that another peer cannot reach a caller's listener or file by guessing its id.
KYR_EXPORT void writeObjectReference(DORVI::IPacketInserter& inserter, int index, DORVI::IObject* object);
template <class T>
void writeObjectReference(DORVI::IPacketInserter& inserter, int index, const Common::SmartPtr<T>& object) {
  velmokyr::writeObjectReference(inserter, index, object.get());
}

// Checks that `getVersion` answers `tag` exactly (case included); raises VersionMismatchException with the
// mismatch, or with the reason the version could not be read, naming the service `registryName`.
KYR_EXPORT void checkVersion(const char* registryName, const wchar_t* tag,
                             const std::function<std::wstring()>& getVersion);

// Binds a stub to the service that the server's object register knows under the stub's registry name,
// after the version check. An unknown name gives null without an exception.
template <class Stub>
Common::SmartPtr<typename Stub::Interface> bindService(DORVI::IObjectRegister& objects) {
  Common::SmartPtr<DORVI::IRemoteObject> remote(objects.lookupRemoteObject(Stub::registryName));
  if (!remote) return {};
  Common::SmartPtr<typename Stub::Interface> stub(Stub::create(remote.get()));
  checkVersion(Stub::registryName, Stub::versionTag, [&] { return stub->getVersion(); });
  return stub;
}

}  // namespace velmokyr
