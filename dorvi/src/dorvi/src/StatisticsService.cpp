/*
 * Serves the statistics interface to remote callers and defines the method ids and member lists
 * that both ends share. invoke picks a method by id, and for getSnapshot its helper reads the
 * argument, runs the call and writes the reply; the completion handlers read replies back at the
 * caller. StatisticsProvider answers getSnapshot from a Statistics object. Member lists and
 * indexes must match between writer and reader.
 */
#include "DORVI/StatisticsService.h"

#include <cstdlib>

#include "DORVI/IPacketExtractor.h"
#include "LocaleText.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/MethodNotServedError.h"
#include "DORVI/SkeletonSupport.h"

namespace internals {

// The ids are repeated as case labels in invoke, so a change here has to be made there too.
const DORVI::MethodInfo StatisticsServiceMethods::heartbeat = {0, "heartbeat"};
const DORVI::MethodInfo StatisticsServiceMethods::getVersion = {1, "getVersion"};
const DORVI::MethodInfo StatisticsServiceMethods::getSnapshot = {2, "getSnapshot"};
const char* StatisticsServiceMethods::noMembers[] = {""};
const char* StatisticsServiceMethods::returnValue[] = {"returnValue", ""};
const char* StatisticsServiceMethods::getSnapshotArguments[] = {"filter", ""};
const char* const StatisticsServiceMethods::interfaceName = "StatisticsService";
const wchar_t* const StatisticsServiceMethods::version = L"ba473abf4da98f3ee1e574a084a21649aede0357";

namespace {
using M = StatisticsServiceMethods;
// Calling methodTable here builds its function-local static while this file's globals are
// initialized, not at the first lookup. It stands below the method definitions because the table
// copies their names.
[[maybe_unused]] const bool tableReady = (StatisticsServiceSkeleton::methodTable(), true);
}  // namespace

const std::map<std::string, const DORVI::MethodInfo*>& StatisticsServiceSkeleton::methodTable() {
  static const std::map<std::string, const DORVI::MethodInfo*> table = {
      {M::heartbeat.name, &M::heartbeat}, {M::getVersion.name, &M::getVersion}, {M::getSnapshot.name, &M::getSnapshot}};
  return table;
}

void StatisticsServiceSkeleton::invoke_heartbeat(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  DORVI::invokeHeartbeat(*this, e, i);
}

void StatisticsServiceSkeleton::invoke_getVersion(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  DORVI::invokeGetVersion(*this, e, i);
}

// Reads the argument record to its end before the call, then wraps the snapshot as member 0 of a
// returnValue record, the shape the getSnapshot completion handler expects.
void StatisticsServiceSkeleton::invoke_getSnapshot(DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  std::wstring filter;
  e.beginRecord(M::getSnapshotArguments);
  e.extractWString(0, filter);
  e.endRecord();
  const StatisticsSnapshot result = getSnapshot(filter.c_str());
  i.beginRecord(M::returnValue);
  i.insertRecord(0, result);
  i.endRecord();
}

const char* StatisticsServiceSkeleton::getInterfaceName() const { return M::interfaceName; }

void StatisticsServiceSkeleton::invoke(const int& methodId, DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) {
  switch (methodId) {
    case 0: invoke_heartbeat(e, i); break;
    case 1: invoke_getVersion(e, i); break;
    case 2: invoke_getSnapshot(e, i); break;
    default: throw DORVI::MethodNotServedError(methodId);
  }
}

// Nothing here is served as a notification, so even the ids that invoke accepts are refused.
void StatisticsServiceSkeleton::notify(const int& methodId, DORVI::IPacketExtractor&) {
  throw DORVI::MethodNotServedError(methodId);
}

int StatisticsServiceSkeleton::methodIdByName(const char* methodName) { return DORVI::methodIdIn(methodTable(), methodName); }

const int& StatisticsServiceSkeleton::objectId() const { return DORVI::BaseSkeletonObject::objectId(); }

void StatisticsServiceSkeleton::heartbeat() {}

// The cast brings the other object to this type before the addresses are compared; an object of an
// unrelated type gives false.
bool StatisticsServiceSkeleton::isSameObject(DORVI::IObject* other) {
  return other && dynamic_cast<StatisticsServiceSkeleton*>(other) == this;
}

std::wstring StatisticsServiceSkeleton::getVersion() { return M::version; }

}  // namespace internals

namespace DORVI {

using M = internals::StatisticsServiceMethods;

void Async_StatisticsService_heartbeat_CompletionHandler::onResult(IPacketExtractor& e) {
  e.beginRecord(M::noMembers);
  e.endRecord();
}

void Async_StatisticsService_getVersion_CompletionHandler::onResult(IPacketExtractor& e) {
  e.beginRecord(M::returnValue);
  e.extractWString(0, *result_);
  e.endRecord();
}

// Loads straight into the snapshot behind result_, which must still exist when the reply arrives.
void Async_StatisticsService_getSnapshot_CompletionHandler::onResult(IPacketExtractor& e) {
  e.beginRecord(M::returnValue);
  e.extractRecord(0, *result_);
  e.endRecord();
}

StatisticsProvider::StatisticsProvider(Statistics* statistics) : statistics_(statistics) {}

StatisticsProvider::~StatisticsProvider() = default;

// The fallback for a failed conversion must not be empty, because Statistics::getSnapshot takes an
// empty filter to mean everything.
internals::StatisticsSnapshot StatisticsProvider::getSnapshot(const wchar_t* filter) {
  // A filter the locale cannot convert selects nothing, like any other unknown filter.
  const std::string narrow = localeNarrow(filter).value_or("\x01");
  internals::StatisticsSnapshot snapshot;
  statistics_->getSnapshot(narrow, snapshot);
  return snapshot;
}

}  // namespace DORVI
