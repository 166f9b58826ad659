#pragma once

// What every generated stub and skeleton of the KYR services does the same way: the request frame with the
// caller's span context, the reading of it on the served side, and binding a stub to a named service.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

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
#include "tellum/ISpan.h"
#include "tellum/IToken.h"
#include "tellum/ITracer.h"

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

// A call that failed because its connection had ended before the request was made: nothing reached the
// server, so a caller may send it again on a new connection whatever the method does there. Caught as
// DORVI::ConnectionLostException by everyone else.
class KYR_EXPORT RequestNotSentException : public DORVI::ConnectionLostException {
public:
  explicit RequestNotSentException(const char* text) : DORVI::ConnectionLostException(text, false) {}
};

// The request of one call, made on `remote`; a connection that has ended raises RequestNotSentException.
KYR_EXPORT DORVI::IRemoteRequest* createRequest(DORVI::IRemoteObject* remote, const DORVI::MethodInfo& method,
                                                DORVI::ICompletionHandler* handler);

// One remote call: the request for `method`, the arguments written by `write` under `argumentNames`, the
// telemetry group unless `withTelemetry` is false (heartbeat and getVersion), then execute. With a handler
// the call waits for the reply and the handler's exceptions pass to the caller; without one it is one-way
// and only a time-out is hidden. The invocation time-out is the core's (0).
template <class WriteArguments>
void callRemote(DORVI::IRemoteObject* remote, const DORVI::MethodInfo& method, DORVI::ICompletionHandler* handler,
                const char* const* argumentNames, bool withTelemetry, WriteArguments write) {
  try {
    Common::SmartPtr<DORVI::IRemoteRequest> request(createRequest(remote, method, handler));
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

// The names of the spans of one method of a traced interface: "Dispatchable2/idleTime",
// "dispatchable.Dispatchable2", "idleTime".
struct SpanNames {
  const char* span;
  const char* service;
  const char* method;
};

// The tracers of every traced stub and of every traced handler, taken once from the telemetry provider on
// first use ("an-dorvi-api", "1.0"): start telemetry before the first traced call, or its spans go nowhere.
KYR_EXPORT tellum::ITracer& stubTracer();
KYR_EXPORT tellum::ITracer& handlerTracer();

// The client span of one traced call. submit makes it the active span, writes its context as the request's
// telemetry group, sends the request and marks the span with the outcome.
class KYR_EXPORT ClientSpan {
public:
  ClientSpan() = default;
  ClientSpan(const ClientSpan&) = delete;
  ClientSpan& operator=(const ClientSpan&) = delete;
  void start(const SpanNames& names);
  void submit(DORVI::IRemoteRequest& request);

private:
  std::shared_ptr<tellum::ISpan> span_;
};

// One call of an interface whose calls travel under spans: a two-way call opens its client span before the
// request is made, a one-way call after. The arguments, written by `write` under `argumentNames`, come
// before the telemetry group, which every method sends, heartbeat and getVersion included. A failure to
// make the request or write the arguments leaves the span unmarked. Without a handler the call is one-way
// and only a time-out is hidden.
template <class WriteArguments>
void callTraced(DORVI::IRemoteObject* remote, const DORVI::MethodInfo& method, DORVI::ICompletionHandler* handler,
                const char* const* argumentNames, const SpanNames& names, WriteArguments write) {
  try {
    ClientSpan span;
    if (handler) span.start(names);
    Common::SmartPtr<DORVI::IRemoteRequest> request(createRequest(remote, method, handler));
    if (!handler) span.start(names);
    DORVI::IPacketInserter& inserter = request->getPacketInserter();
    inserter.beginRecord(const_cast<const char**>(argumentNames));
    write(inserter);
    inserter.endRecord();
    span.submit(*request);
  } catch (const DORVI::TimeOutException&) {
    if (handler) throw;
  }
}

// The server span of one served call of a traced interface, read after the arguments: a child of the
// caller's span when the request's telemetry group names one, else of whatever is active on the thread.
// It is the active span until it goes. run calls the method and marks the span with its outcome.
class KYR_EXPORT ServerSpan {
public:
  ServerSpan(DORVI::IPacketExtractor& extractor, const SpanNames& names);
  ~ServerSpan();
  ServerSpan(const ServerSpan&) = delete;
  ServerSpan& operator=(const ServerSpan&) = delete;

  template <class Method>
  auto run(Method method) -> decltype(method()) {
    try {
      if constexpr (std::is_void_v<decltype(method())>) {
        method();
        finished();
      } else {
        auto result = method();
        finished();
        return result;
      }
    } catch (...) {
      failed();
      throw;
    }
  }

private:
  void finished() noexcept;
  void failed() noexcept;

  std::shared_ptr<tellum::ISpan> span_;
  std::unique_ptr<tellum::IScope> scope_;
};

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
