#pragma once

#include <string>

#include "DORVI/Export.h"
#include "DORVI/IRecord.h"

// The dispatch envelope that opens every packet: what the packet is, which object and method it
// addresses, and which waiting caller an answer belongs to. Records are values, copied freely; every
// number is 0 and every text empty after construction.

namespace internals {

class DORVI_API DispatchInfoError : public DORVI::IRecord {
public:
  int completionHandlerId = 0;
  int errorCode = 0;
  std::wstring errorMsg;
  void load(DORVI::IPacketExtractor& extractor) override;
  void store(DORVI::IPacketInserter& inserter) const override;
  const char** getMemberNames() const override;
  virtual ~DispatchInfoError();
};

class DORVI_API DispatchInfoResult : public DORVI::IRecord {
public:
  int completionHandlerId = 0;
  void load(DORVI::IPacketExtractor& extractor) override;
  void store(DORVI::IPacketInserter& inserter) const override;
  const char** getMemberNames() const override;
  virtual ~DispatchInfoResult();
};

class DORVI_API DispatchInfoNotify : public DORVI::IRecord {
public:
  int objectId = 0;
  int methodId = 0;
  void load(DORVI::IPacketExtractor& extractor) override;
  void store(DORVI::IPacketInserter& inserter) const override;
  const char** getMemberNames() const override;
  virtual ~DispatchInfoNotify();
};

class DORVI_API DispatchInfoInvoke : public DORVI::IRecord {
public:
  int objectId = 0;
  int methodId = 0;
  int completionHandlerId = 0;
  void load(DORVI::IPacketExtractor& extractor) override;
  void store(DORVI::IPacketInserter& inserter) const override;
  const char** getMemberNames() const override;
  virtual ~DispatchInfoInvoke();
};

class DORVI_API DispatchInfoNotifyS : public DORVI::IRecord {
public:
  int objectId = 0;
  std::wstring methodName;
  void load(DORVI::IPacketExtractor& extractor) override;
  void store(DORVI::IPacketInserter& inserter) const override;
  const char** getMemberNames() const override;
  virtual ~DispatchInfoNotifyS();
};

class DORVI_API DispatchInfoInvokeS : public DORVI::IRecord {
public:
  int objectId = 0;
  std::wstring methodName;
  int completionHandlerId = 0;
  void load(DORVI::IPacketExtractor& extractor) override;
  void store(DORVI::IPacketInserter& inserter) const override;
  const char** getMemberNames() const override;
  virtual ~DispatchInfoInvokeS();
};

// Declares every member; the system reads and writes envelopes only through DORVI::DispatchInfoHack,
// which writes the type and the one member the type selects.
class DORVI_API DispatchInfo : public DORVI::IRecord {
public:
  unsigned char type = 0;
  DispatchInfoError error;
  DispatchInfoResult result;
  DispatchInfoNotify notify;
  DispatchInfoInvoke invoke;
  DispatchInfoNotifyS notifyS;
  DispatchInfoInvokeS invokeS;
  void load(DORVI::IPacketExtractor& extractor) override;
  void store(DORVI::IPacketInserter& inserter) const override;
  const char** getMemberNames() const override;
  virtual ~DispatchInfo();
};

}  // namespace internals

namespace DORVI {

// Type codes of the envelope. A priority call is its ordinary type plus kPriorityOffset.
enum DispatchType : unsigned char {
  kDispatchError = 0x45,           // 'E'
  kDispatchResult = 0x52,          // 'R'
  kDispatchNotify = 0x4E,          // 'N'
  kDispatchInvoke = 0x49,          // 'I'
  kDispatchNotifyByName = 0xA1,    // 'N' + 'S'
  kDispatchInvokeByName = 0x9C,    // 'I' + 'S'
  kPriorityOffset = 0x20,
};

// Method name as narrow text, written under the name table of internals::DispatchInfoNotifyS.
class DORVI_API DispatchInfoNotifySA : public IRecord {
public:
  int objectId = 0;
  std::string methodName;
  void load(IPacketExtractor& extractor) override;
  void store(IPacketInserter& inserter) const override;
  const char** getMemberNames() const override;
  virtual ~DispatchInfoNotifySA();
};

class DORVI_API DispatchInfoInvokeSA : public IRecord {
public:
  int objectId = 0;
  std::string methodName;
  int completionHandlerId = 0;
  void load(IPacketExtractor& extractor) override;
  void store(IPacketInserter& inserter) const override;
  const char** getMemberNames() const override;
  virtual ~DispatchInfoInvokeSA();
};

// The envelope as it travels: the type byte and at most one sub-record, chosen by the type; a type outside
// the table carries nothing more. Raises nothing itself; encoding failures pass through.
class DORVI_API DispatchInfoHack : public internals::DispatchInfo {
public:
  DispatchInfoNotifySA notifySA;
  DispatchInfoInvokeSA invokeSA;
  void load(IPacketExtractor& extractor) override;
  void store(IPacketInserter& inserter) const override;
  ~DispatchInfoHack() override;

  // The packet's top-level name table, member 0 being the envelope: "Dispatch", "Error", "Result",
  // "Notify", "Invoke".
  static const char** packetMemberNames();
  // Writes the envelope as member 0 of the packet's top level.
  void writeTo(IPacketInserter& inserter) const;
  // Reads the envelope from member 0 of the packet's top level.
  void readFrom(IPacketExtractor& extractor);
  // The addressed object of a call (any call type, priority or not); 0 for answers and unknown types.
  int targetObjectId() const;
};

}  // namespace DORVI
