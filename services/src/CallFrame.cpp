#include "velmokyr/CallFrame.h"

#include "DORVI/IConnection.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "DORVI/ISkeletonObject.h"
#include "tellum/SpanContextPropagator.h"
#include "velmokyr/telemetry/Records.h"

namespace velmokyr {

const char* const kNoMembers[] = {""};
const char* const kReturnValue[] = {"returnValue", ""};

namespace {
const char* kTelemetryGroup[] = {"TelemetryContext", ""};
}  // namespace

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
    return std::string();
  }
  return context.traceparent;
}

std::unique_ptr<tellum::IToken> continueTrace(const std::string& identifier) {
  return tellum::SpanContextPropagator::activateRemoteContextFromIdentifier(identifier);
}

void checkVersion(const char* registryName, const wchar_t* tag, const std::function<std::wstring()>& getVersion) {
  const std::string name = registryName;
  std::wstring version;
  try {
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
  inserter.insertObject(index, object);
  auto* skeleton = dynamic_cast<DORVI::ISkeletonObject*>(object);
  if (skeleton == nullptr) return;  // null, or a stub: a reference to another process's object
  DORVI::IPacket* packet = inserter.getPacket();
  DORVI::IConnection* connection = packet != nullptr ? packet->getConnection() : nullptr;
  auto* core = dynamic_cast<DORVI::ICore2*>(skeleton->getCore());
  if (connection != nullptr && core != nullptr) core->bindToConnection(skeleton, connection);
}

}  // namespace velmokyr
