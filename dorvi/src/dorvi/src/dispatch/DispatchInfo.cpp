/*
 * Reads and writes the header that tells what a packet is for: a type byte plus records for error,
 * result, notify and invoke, with calls addressed by method id or by name. Each record's load and
 * store use the same table of member names and pass positions in it, so the two must be changed
 * together. The DispatchInfo in internals handles all its records every time, while
 * DispatchInfoHack handles the type and only the record it selects. writeTo and readFrom wrap that
 * header as the first member of the packet record.
 */
#include "DORVI/DispatchInfo.h"

#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"

namespace {

// A number passed to an insert or extract call is a position in the matching table: 1 in
// kErrorNames is errorCode. Reordering a table without changing the calls would put values under
// the wrong names.
const char* kErrorNames[] = {"completionHandlerId", "errorCode", "errorMsg", ""};
const char* kResultNames[] = {"completionHandlerId", ""};
const char* kNotifyNames[] = {"objectId", "methodId", ""};
const char* kInvokeNames[] = {"objectId", "methodId", "completionHandlerId", ""};
const char* kNotifySNames[] = {"objectId", "methodName", ""};
const char* kInvokeSNames[] = {"objectId", "methodName", "completionHandlerId", ""};
const char* kInfoNames[] = {"type", "error", "result", "notify", "invoke", "notifyS", "invokeS", ""};
const char* kPacketNames[] = {"Dispatch", "Error", "Result", "Notify", "Invoke", ""};

// Positions in kInfoNames, so the order must match: kInvokeS is 6, the index of "invokeS".
enum InfoMember { kType = 0, kError, kResult, kNotify, kInvoke, kNotifyS, kInvokeS };

}  // namespace

namespace internals {

// Here and in the records below, members are read in the order store writes them, between
// beginRecord and endRecord.
void DispatchInfoError::load(DORVI::IPacketExtractor& e) {
  e.beginRecord(kErrorNames);
  e.extractInt(0, completionHandlerId);
  e.extractInt(1, errorCode);
  e.extractWString(2, errorMsg);
  e.endRecord();
}
void DispatchInfoError::store(DORVI::IPacketInserter& i) const {
  i.beginRecord(kErrorNames);
  i.insertInt(0, completionHandlerId);
  i.insertInt(1, errorCode);
  i.insertWString(2, errorMsg);
  i.endRecord();
}
const char** DispatchInfoError::getMemberNames() const { return kErrorNames; }
DispatchInfoError::~DispatchInfoError() = default;

void DispatchInfoResult::load(DORVI::IPacketExtractor& e) {
  e.beginRecord(kResultNames);
  e.extractInt(0, completionHandlerId);
  e.endRecord();
}
void DispatchInfoResult::store(DORVI::IPacketInserter& i) const {
  i.beginRecord(kResultNames);
  i.insertInt(0, completionHandlerId);
  i.endRecord();
}
const char** DispatchInfoResult::getMemberNames() const { return kResultNames; }
DispatchInfoResult::~DispatchInfoResult() = default;

void DispatchInfoNotify::load(DORVI::IPacketExtractor& e) {
  e.beginRecord(kNotifyNames);
  e.extractInt(0, objectId);
  e.extractInt(1, methodId);
  e.endRecord();
}
void DispatchInfoNotify::store(DORVI::IPacketInserter& i) const {
  i.beginRecord(kNotifyNames);
  i.insertInt(0, objectId);
  i.insertInt(1, methodId);
  i.endRecord();
}
const char** DispatchInfoNotify::getMemberNames() const { return kNotifyNames; }
DispatchInfoNotify::~DispatchInfoNotify() = default;

void DispatchInfoInvoke::load(DORVI::IPacketExtractor& e) {
  e.beginRecord(kInvokeNames);
  e.extractInt(0, objectId);
  e.extractInt(1, methodId);
  e.extractInt(2, completionHandlerId);
  e.endRecord();
}
void DispatchInfoInvoke::store(DORVI::IPacketInserter& i) const {
  i.beginRecord(kInvokeNames);
  i.insertInt(0, objectId);
  i.insertInt(1, methodId);
  i.insertInt(2, completionHandlerId);
  i.endRecord();
}
const char** DispatchInfoInvoke::getMemberNames() const { return kInvokeNames; }
DispatchInfoInvoke::~DispatchInfoInvoke() = default;

// The by-name forms in this namespace hold the method name as wide text; DispatchInfoNotifySA and
// DispatchInfoInvokeSA use the same tables with narrow text.
void DispatchInfoNotifyS::load(DORVI::IPacketExtractor& e) {
  e.beginRecord(kNotifySNames);
  e.extractInt(0, objectId);
  e.extractWString(1, methodName);
  e.endRecord();
}
void DispatchInfoNotifyS::store(DORVI::IPacketInserter& i) const {
  i.beginRecord(kNotifySNames);
  i.insertInt(0, objectId);
  i.insertWString(1, methodName);
  i.endRecord();
}
const char** DispatchInfoNotifyS::getMemberNames() const { return kNotifySNames; }
DispatchInfoNotifyS::~DispatchInfoNotifyS() = default;

void DispatchInfoInvokeS::load(DORVI::IPacketExtractor& e) {
  e.beginRecord(kInvokeSNames);
  e.extractInt(0, objectId);
  e.extractWString(1, methodName);
  e.extractInt(2, completionHandlerId);
  e.endRecord();
}
void DispatchInfoInvokeS::store(DORVI::IPacketInserter& i) const {
  i.beginRecord(kInvokeSNames);
  i.insertInt(0, objectId);
  i.insertWString(1, methodName);
  i.insertInt(2, completionHandlerId);
  i.endRecord();
}
const char** DispatchInfoInvokeS::getMemberNames() const { return kInvokeSNames; }
DispatchInfoInvokeS::~DispatchInfoInvokeS() = default;

// All six records are extracted whatever the type says; DispatchInfoHack::load takes at most one.
void DispatchInfo::load(DORVI::IPacketExtractor& e) {
  e.beginRecord(kInfoNames);
  e.extractByte(kType, type);
  e.extractRecord(kError, error);
  e.extractRecord(kResult, result);
  e.extractRecord(kNotify, notify);
  e.extractRecord(kInvoke, invoke);
  e.extractRecord(kNotifyS, notifyS);
  e.extractRecord(kInvokeS, invokeS);
  e.endRecord();
}
void DispatchInfo::store(DORVI::IPacketInserter& i) const {
  i.beginRecord(kInfoNames);
  i.insertByte(kType, type);
  i.insertRecord(kError, error);
  i.insertRecord(kResult, result);
  i.insertRecord(kNotify, notify);
  i.insertRecord(kInvoke, invoke);
  i.insertRecord(kNotifyS, notifyS);
  i.insertRecord(kInvokeS, invokeS);
  i.endRecord();
}
const char** DispatchInfo::getMemberNames() const { return kInfoNames; }
DispatchInfo::~DispatchInfo() = default;

}  // namespace internals

namespace DORVI {

// Same member names and positions as internals::DispatchInfoNotifyS, but the name goes through
// extractString into narrow text, which DirectDispatch hands to methodIdByName without converting
// it.
void DispatchInfoNotifySA::load(IPacketExtractor& e) {
  e.beginRecord(kNotifySNames);
  e.extractInt(0, objectId);
  e.extractString(1, methodName);
  e.endRecord();
}
void DispatchInfoNotifySA::store(IPacketInserter& i) const {
  i.beginRecord(kNotifySNames);
  i.insertInt(0, objectId);
  i.insertString(1, methodName);
  i.endRecord();
}
const char** DispatchInfoNotifySA::getMemberNames() const { return kNotifySNames; }
DispatchInfoNotifySA::~DispatchInfoNotifySA() = default;

void DispatchInfoInvokeSA::load(IPacketExtractor& e) {
  e.beginRecord(kInvokeSNames);
  e.extractInt(0, objectId);
  e.extractString(1, methodName);
  e.extractInt(2, completionHandlerId);
  e.endRecord();
}
void DispatchInfoInvokeSA::store(IPacketInserter& i) const {
  i.beginRecord(kInvokeSNames);
  i.insertInt(0, objectId);
  i.insertString(1, methodName);
  i.insertInt(2, completionHandlerId);
  i.endRecord();
}
const char** DispatchInfoInvokeSA::getMemberNames() const { return kInvokeSNames; }
DispatchInfoInvokeSA::~DispatchInfoInvokeSA() = default;

namespace {

// The member a type selects (priority forms included), or -1 for none.
int selectedMember(unsigned char type) {
  // A notify or invoke type and its form with kPriorityOffset added select the same member, so a
  // priority invoke still maps to kInvoke. Errors and results are listed without such a form.
  switch (type) {
    case kDispatchError: return kError;
    case kDispatchResult: return kResult;
    case kDispatchNotify: case kDispatchNotify + kPriorityOffset: return kNotify;
    case kDispatchInvoke: case kDispatchInvoke + kPriorityOffset: return kInvoke;
    case kDispatchNotifyByName: case kDispatchNotifyByName + kPriorityOffset: return kNotifyS;
    case kDispatchInvokeByName: case kDispatchInvokeByName + kPriorityOffset: return kInvokeS;
    default: return -1;
  }
}

}  // namespace

// Writes the type and at most one record. A type that selects nothing leaves a header with the
// type alone, and no error is raised here. Records keep their kInfoNames positions, so an invoke
// by name is written at 6 and positions 1 to 5 are skipped.
void DispatchInfoHack::store(IPacketInserter& i) const {
  i.beginRecord(kInfoNames);
  i.insertByte(kType, type);
  switch (selectedMember(type)) {
    case kError: i.insertRecord(kError, error); break;
    case kResult: i.insertRecord(kResult, result); break;
    case kNotify: i.insertRecord(kNotify, notify); break;
    case kInvoke: i.insertRecord(kInvoke, invoke); break;
    case kNotifyS: i.insertRecord(kNotifyS, notifySA); break;
    case kInvokeS: i.insertRecord(kInvokeS, invokeSA); break;
    default: break;
  }
  i.endRecord();
}

// The type has to be extracted first, since it decides which record is read. The other records
// keep the values they had before, so only the selected one may be used afterwards;
// DirectDispatch::dispatch does this by switching on the type.
void DispatchInfoHack::load(IPacketExtractor& e) {
  e.beginRecord(kInfoNames);
  e.extractByte(kType, type);
  switch (selectedMember(type)) {
    case kError: e.extractRecord(kError, error); break;
    case kResult: e.extractRecord(kResult, result); break;
    case kNotify: e.extractRecord(kNotify, notify); break;
    case kInvoke: e.extractRecord(kInvoke, invoke); break;
    case kNotifyS: e.extractRecord(kNotifyS, notifySA); break;
    case kInvokeS: e.extractRecord(kInvokeS, invokeSA); break;
    default: break;
  }
  e.endRecord();
}

DispatchInfoHack::~DispatchInfoHack() = default;

const char** DispatchInfoHack::packetMemberNames() { return kPacketNames; }

// The header goes in at position 0, "Dispatch", of the outer packet record; readFrom expects it
// there.
void DispatchInfoHack::writeTo(IPacketInserter& inserter) const {
  inserter.beginRecord(kPacketNames);
  inserter.insertRecord(0, *this);
  inserter.endRecord();
}

void DispatchInfoHack::readFrom(IPacketExtractor& extractor) {
  extractor.beginRecord(kPacketNames);
  extractor.extractRecord(0, *this);
  extractor.endRecord();
}

// Errors and results address a completion handler, not an object, and give 0, as does an unknown
// type. An invoke of object 7 gives 7, with or without priority. Only the record the type selects
// is read, as load leaves the others untouched.
int DispatchInfoHack::targetObjectId() const {
  switch (selectedMember(type)) {
    case kNotify: return notify.objectId;
    case kInvoke: return invoke.objectId;
    case kNotifyS: return notifySA.objectId;
    case kInvokeS: return invokeSA.objectId;
    default: return 0;
  }
}

}  // namespace DORVI
