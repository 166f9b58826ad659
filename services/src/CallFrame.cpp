/*
 * Holds the steps that surround a remote call on both sides: carrying the trace identifier,
 * keeping the spans, checking versions and sending object references. On the client, createRequest
 * makes the request, and ClientSpan::submit writes the telemetry group and executes it; start must
 * have run before, as submit uses the span it made. On the server, ServerSpan reads the group back
 * and keeps a span under the caller's active until it is destroyed.
 */
#include "velmokyr/CallFrame.h"

#include "DORVI/IConnection.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "DORVI/ISkeletonObject.h"
#include "tellum/ITelemetryProvider.h"
#include "tellum/SpanContextPropagator.h"
#include "velmokyr/telemetry/Records.h"

namespace velmokyr {

// Lists of member names end with an empty text, so a record without members is that end mark
// alone.
const char* const kNoMembers[] = {""};
const char* const kReturnValue[] = {"returnValue", ""};

namespace {
const char* kTelemetryGroup[] = {"TelemetryContext", ""};
}  // namespace

// The group is written even when no trace is active, with an empty identifier in it.
void writeTelemetryContext(DORVI::IPacketInserter& inserter) {
  tellum::DorviTelemetryContext context;
  context.traceparent = tellum::SpanContextPropagator::getCurrentSpanContextIdentifier();
  inserter.beginRecord(kTelemetryGroup);
  inserter.insertRecord(0, context);
  inserter.endRecord();
}

std::string readTelemetryContext(DORVI::IPacketExtractor& extractor) {
  tellum::DorviTelemetryContext context;
  try {
    extractor.beginRecord(kTelemetryGroup);
    extractor.extractRecord(0, context);
    extractor.endRecord();
  } catch (...) {
    // A caller without the group is still served: a failure in any of the three reads counts as no
    // trace.
    return std::string();
  }
  return context.traceparent;
}

std::unique_ptr<tellum::IToken> continueTrace(const std::string& identifier) {
  return tellum::SpanContextPropagator::activateRemoteContextFromIdentifier(identifier);
}

DORVI::IRemoteRequest* createRequest(DORVI::IRemoteObject* remote, const DORVI::MethodInfo& method,
                                     DORVI::ICompletionHandler* handler) {
  try {
    return remote->createRequest(method, handler, 0);
  } catch (const RequestNotSentException&) {
    // Passed on as it is; the next handler would wrap it a second time.
    throw;
  } catch (const DORVI::ConnectionLostException& e) {
    // The loss came before execute, so the method cannot have run. The separate type lets a caller
    // tell this from a loss during the call.
    throw RequestNotSentException(e.what());
  }
}

namespace {
const char kTracerName[] = "an-dorvi-api";
const char kTracerVersion[] = "1.0";

void startSpan(std::shared_ptr<tellum::ISpan>& span, tellum::ITracer& tracer, const SpanNames& names, int kind,
               const tellum::SpanContext& parent) {
  tellum::StartSpanOptions options;
  options.kind = kind;
  options.parent = parent;
  span = tracer.StartSpan(names.span,
                          {{"rpc.system", "dorvi"}, {"rpc.service", names.service}, {"rpc.method", names.method}},
                          options);
}
}  // namespace

tellum::ITracer& stubTracer() {
  // Made once, on the first call, even when several threads arrive together. The static pointer
  // keeps the tracer alive behind the returned reference.
  static const std::shared_ptr<tellum::ITracer> tracer =
      tellum::ITelemetryProvider::instance().getTracer(kTracerName, kTracerVersion);
  return *tracer;
}

tellum::ITracer& handlerTracer() {
  static const std::shared_ptr<tellum::ITracer> tracer =
      tellum::ITelemetryProvider::instance().getTracer(kTracerName, kTracerVersion);
  return *tracer;
}

void ClientSpan::start(const SpanNames& names) { startSpan(span_, stubTracer(), names, 2, tellum::SpanContext()); }

void ClientSpan::submit(DORVI::IRemoteRequest& request) {
  // The telemetry group names this call's own span, not the one that was active before it.
  const std::unique_ptr<tellum::IScope> scope = tellum::ITracer::WithActiveSpan(span_);
  // Writing the group and executing share one handler: a failure in either marks the span and goes
  // on to the caller unchanged.
  try {
    writeTelemetryContext(request.getPacketInserter());
    request.execute();
    span_->AddEvent("Finished submitting the request");
    span_->SetStatus(1, "");
  } catch (...) {
    span_->AddEvent("Submitting the request failed");
    span_->SetStatus(2, "");
    throw;
  }
}

ServerSpan::ServerSpan(DORVI::IPacketExtractor& extractor, const SpanNames& names) {
  // An identifier that is missing, unreadable or malformed names no parent: the thread's active span is.
  const std::string caller = readTelemetryContext(extractor);
  tellum::SpanContext parent;
  if (!caller.empty()) parent = tellum::SpanContextPropagator::setSpanContextFromIdentifier(caller);
  startSpan(span_, handlerTracer(), names, 1, parent);
  scope_ = tellum::ITracer::WithActiveSpan(span_);
}

ServerSpan::~ServerSpan() {
  // The scope goes first, so that this span is no longer the active one when it is released.
  scope_.reset();
  span_.reset();
}

void ServerSpan::finished() noexcept {
  span_->AddEvent("Finished processing the request");
  span_->SetStatus(1, "");
}

void ServerSpan::failed() noexcept {
  span_->AddEvent("Processing the request failed");
  span_->SetStatus(2, "");
}

void checkVersion(const char* registryName, const wchar_t* tag, const std::function<std::wstring()>& getVersion) {
  const std::string name = registryName;
  std::wstring version;
  try {
    // A time-out is caught ahead of other exceptions so that the message can name its type; for
    // object S it reads "Unable to determine version for object 'S', due to TimeOutException
    // '...'".
    version = getVersion();
  } catch (const DORVI::TimeOutException& e) {
    throw DORVI::VersionMismatchException(
        ("Unable to determine version for object '" + name + "', due to TimeOutException '" + e.what() + "'").c_str(),
        true);
  } catch (const std::exception& e) {
    throw DORVI::VersionMismatchException(
        ("Unable to determine version for object '" + name + "', due to exception '" + e.what() + "'").c_str(), true);
  }
  if (version != tag) {
    // Registry names are ASCII, so widening them character by character keeps them.
    const std::wstring wideName(name.begin(), name.end());
    throw DORVI::VersionMismatchException((L"Remote version ('" + version + L"') for object '" + wideName +
                                           L"' does not match the expected version '" + tag + L"'")
                                              .c_str(),
                                          true);
  }
}

void writeObjectReference(DORVI::IPacketInserter& inserter, int index, DORVI::IObject* object) {
  // Written first: an object that is refused here raises before anything is bound to the
  // connection.
  inserter.insertObject(index, object);
  auto* skeleton = dynamic_cast<DORVI::ISkeletonObject*>(object);
  if (skeleton == nullptr) return;  // null, or a stub: a reference to another process's object
  DORVI::IPacket* packet = inserter.getPacket();
  DORVI::IConnection* connection = packet != nullptr ? packet->getConnection() : nullptr;
  auto* core = dynamic_cast<DORVI::ICore2*>(skeleton->getCore());
  // Without a connection or a core that offers ICore2 the binding is left out silently; the
  // reference has been written by then.
  if (connection != nullptr && core != nullptr) core->bindToConnection(skeleton, connection);
}

}  // namespace velmokyr
