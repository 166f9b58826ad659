#pragma once

// The object that the peer program and the two-process tests serve to each other, written the way
// generated code would be: the skeleton of the interface "PeerObject" and its caller's stub.
//
//   2 "add"      (Int "a", Int "b") -> Int
//   3 "echo"     (WString "text") -> WString
//   4 "raise"    (Int "code"): code > 0 raises UserException with that code and the text "raised <code>";
//                any other code a std::runtime_error "broken <code>"
//   5 "wait"     (Int "ms") -> Int: sleeps that long (calls onWait first), answers the value
//   6 "callBack" (String "uri", String "options", Int "a", Int "b") -> Int: this process's core calls "add"
//                on the object at `uri` and answers what it got
//   7 "identity" (Int "value") -> Int: the smallest two-way call, for the benchmark
//   8 "relay"    (Object "target", Int "a", Int "b") -> Int: calls "add" on the caller's object `target`
//                over the very connection the call came through and answers what it got
//   9 "bytes"    (ByteVector "data") -> ByteVector: answers the bytes, for the bulk benchmark
//
// Threads: the skeleton's methods run on dispatcher threads; the stub is used by one calling thread at a
// time per call (it keeps no state of a call). Failure: the stub raises what the call's handler raises
// (UserException, RemoteException, ConnectionLostException, TimeOutException, ...).

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/BaseSkeletonObject.h"
#include "DORVI/Exception.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/ICore.h"
#include "DORVI/IObject.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRemoteInvocationContext.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/IRemoteRequest.h"
#include "DORVI/MethodInfo.h"
#include "DORVI/MethodNotServedError.h"
#include "common/RefCnt.h"

namespace dorvipeer {

struct PeerMethods {
  static constexpr DORVI::MethodInfo add{2, "add"};
  static constexpr DORVI::MethodInfo echo{3, "echo"};
  static constexpr DORVI::MethodInfo raise{4, "raise"};
  static constexpr DORVI::MethodInfo wait{5, "wait"};
  static constexpr DORVI::MethodInfo callBack{6, "callBack"};
  static constexpr DORVI::MethodInfo identity{7, "identity"};
  static constexpr DORVI::MethodInfo relay{8, "relay"};
  static constexpr DORVI::MethodInfo bytes{9, "bytes"};
};

// Member names of the argument and result records.
struct PeerRecords {
  static const char** pair() {
    static const char* names[] = {"a", "b", ""};
    return names;
  }
  static const char** text() {
    static const char* names[] = {"text", ""};
    return names;
  }
  static const char** one() {
    static const char* names[] = {"value", ""};
    return names;
  }
  static const char** callBack() {
    static const char* names[] = {"uri", "options", "a", "b", ""};
    return names;
  }
  static const char** relay() {
    static const char* names[] = {"target", "a", "b", ""};
    return names;
  }
  static const char** data() {
    static const char* names[] = {"data", ""};
    return names;
  }
  static const char** result() {
    static const char* names[] = {"returnValue", ""};
    return names;
  }
};

inline int readInt(DORVI::IPacketExtractor& e, const char** names) {
  int value = 0;
  e.beginRecord(names);
  e.extractInt(0, value);
  e.endRecord();
  return value;
}

inline void writeInt(DORVI::IPacketInserter& i, const char** names, int value) {
  i.beginRecord(names);
  i.insertInt(0, value);
  i.endRecord();
}

// The caller's side: one method per remote method, each a two-way call that waits for its answer.
class PeerObjectStub {
public:
  // `remote` as uri2object returned it; the stub takes a reference.
  explicit PeerObjectStub(DORVI::IRemoteObject* remote) : remote_(remote) {}

  int add(int a, int b, int timeout = 0) {
    IntResult result;
    call(PeerMethods::add, &result, timeout, [&](DORVI::IPacketInserter& i) {
      i.beginRecord(PeerRecords::pair());
      i.insertInt(0, a);
      i.insertInt(1, b);
      i.endRecord();
    });
    return result.value;
  }
  std::wstring echo(const std::wstring& text, int timeout = 0) {
    struct Result : DORVI::ICompletionHandler {
      void onResult(DORVI::IPacketExtractor& e) override {
        e.beginRecord(PeerRecords::result());
        e.extractWString(0, value);
        e.endRecord();
      }
      std::wstring value;
    } result;
    call(PeerMethods::echo, &result, timeout, [&](DORVI::IPacketInserter& i) {
      i.beginRecord(PeerRecords::text());
      i.insertWString(0, text);
      i.endRecord();
    });
    return result.value;
  }
  std::vector<unsigned char> bytes(const std::vector<unsigned char>& data, int timeout = 0) {
    struct Result : DORVI::ICompletionHandler {
      void onResult(DORVI::IPacketExtractor& e) override {
        e.beginRecord(PeerRecords::result());
        e.extractByteVector(0, value);
        e.endRecord();
      }
      std::vector<unsigned char> value;
    } result;
    call(PeerMethods::bytes, &result, timeout, [&](DORVI::IPacketInserter& i) {
      i.beginRecord(PeerRecords::data());
      i.insertByteVector(0, data);
      i.endRecord();
    });
    return result.value;
  }
  void raise(int code, int timeout = 0) {
    struct Result : DORVI::ICompletionHandler {
      void onResult(DORVI::IPacketExtractor& e) override {
        e.beginRecord(PeerRecords::result());
        e.endRecord();
      }
    } result;
    call(PeerMethods::raise, &result, timeout, [&](DORVI::IPacketInserter& i) { writeInt(i, PeerRecords::one(), code); });
  }
  int wait(int ms, int timeout = 0) { return intCall(PeerMethods::wait, ms, timeout); }
  int identity(int value, int timeout = 0) { return intCall(PeerMethods::identity, value, timeout); }
  int callBack(const std::string& uri, const std::string& options, int a, int b, int timeout = 0) {
    IntResult result;
    call(PeerMethods::callBack, &result, timeout, [&](DORVI::IPacketInserter& i) {
      i.beginRecord(PeerRecords::callBack());
      i.insertString(0, uri);
      i.insertString(1, options);
      i.insertInt(2, a);
      i.insertInt(3, b);
      i.endRecord();
    });
    return result.value;
  }

  // `target` must be activated in the caller's core.
  int relay(DORVI::IObject* target, int a, int b, int timeout = 0) {
    IntResult result;
    call(PeerMethods::relay, &result, timeout, [&](DORVI::IPacketInserter& i) {
      i.beginRecord(PeerRecords::relay());
      i.insertObject(0, target);
      i.insertInt(1, a);
      i.insertInt(2, b);
      i.endRecord();
    });
    return result.value;
  }

  DORVI::IRemoteObject* remote() const { return remote_.get(); }

private:
  struct IntResult : DORVI::ICompletionHandler {
    void onResult(DORVI::IPacketExtractor& e) override { value = readInt(e, PeerRecords::result()); }
    int value = 0;
  };
  int intCall(const DORVI::MethodInfo& method, int value, int timeout) {
    IntResult result;
    call(method, &result, timeout, [&](DORVI::IPacketInserter& i) { writeInt(i, PeerRecords::one(), value); });
    return result.value;
  }
  template <class Arguments>
  void call(const DORVI::MethodInfo& method, DORVI::ICompletionHandler* handler, int timeout, Arguments arguments) {
    Common::SmartPtr<DORVI::IRemoteRequest> request(remote_->createRequest(method, handler, timeout));
    arguments(request->getPacketInserter());
    request->execute();
  }

  Common::SmartPtr<DORVI::IRemoteObject> remote_;
};

// The served side; also an IObject, so it can be named in a core's local object store. `onWait`, when
// set, runs at the start of every "wait" (the peer program tells its parent there that a call now waits).
class PeerObjectSkeleton : public DORVI::BaseSkeletonObject, public DORVI::IObject {
public:
  const int& objectId() const override { return BaseSkeletonObject::objectId(); }
  void heartbeat() override {}
  bool isSameObject(DORVI::IObject* other) override { return other != nullptr && other->objectId() == objectId(); }
  const char* getInterfaceName() const override { return "PeerObject"; }
  int methodIdByName(const char* name) override {
    const std::string n = name ? name : "";
    for (const DORVI::MethodInfo* m : {&PeerMethods::add, &PeerMethods::echo, &PeerMethods::raise, &PeerMethods::wait,
                                       &PeerMethods::callBack, &PeerMethods::identity, &PeerMethods::relay,
                                       &PeerMethods::bytes}) {
      if (n == m->name) return m->id;
    }
    throw std::runtime_error("method name not found");
  }
  void notify(const int& methodId, DORVI::IPacketExtractor&) override { throw DORVI::MethodNotServedError(methodId); }
  void invoke(const int& methodId, DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) override {
    switch (methodId) {
      case PeerMethods::add.id: {
        int a = 0, b = 0;
        e.beginRecord(PeerRecords::pair());
        e.extractInt(0, a);
        e.extractInt(1, b);
        e.endRecord();
        writeInt(i, PeerRecords::result(), a + b);
        return;
      }
      case PeerMethods::echo.id: {
        std::wstring text;
        e.beginRecord(PeerRecords::text());
        e.extractWString(0, text);
        e.endRecord();
        i.beginRecord(PeerRecords::result());
        i.insertWString(0, text);
        i.endRecord();
        return;
      }
      case PeerMethods::raise.id: {
        const int code = readInt(e, PeerRecords::one());
        const std::string text = "raised " + std::to_string(code);
        if (code > 0) throw DORVI::UserException(code, text.c_str(), false);
        throw std::runtime_error("broken " + std::to_string(code));
      }
      case PeerMethods::wait.id: {
        const int ms = readInt(e, PeerRecords::one());
        if (onWait) onWait();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        writeInt(i, PeerRecords::result(), ms);
        return;
      }
      case PeerMethods::callBack.id: {
        std::string uri, options;
        int a = 0, b = 0;
        e.beginRecord(PeerRecords::callBack());
        e.extractString(0, uri);
        e.extractString(1, options);
        e.extractInt(2, a);
        e.extractInt(3, b);
        e.endRecord();
        Common::SmartPtr<DORVI::IRemoteObject> remote(getCore()->uri2object(uri.c_str(), options.c_str()));
        if (!remote) throw std::runtime_error("no object at " + uri);
        writeInt(i, PeerRecords::result(), PeerObjectStub(remote.get()).add(a, b));
        return;
      }
      case PeerMethods::relay.id: {
        int target = 0, a = 0, b = 0;
        e.beginRecord(PeerRecords::relay());
        e.extractInt(0, target);
        e.extractInt(1, a);
        e.extractInt(2, b);
        e.endRecord();
        DORVI::IRemoteInvocationContext* context = DORVI::IRemoteInvocationContext::current();
        Common::SmartPtr<DORVI::IRemoteObject> remote(
            context ? getCore()->createRemoteObject(context->getConnection(), target) : nullptr);
        if (!remote) throw std::runtime_error("no caller's object to relay to");
        writeInt(i, PeerRecords::result(), PeerObjectStub(remote.get()).add(a, b));
        return;
      }
      case PeerMethods::bytes.id: {
        std::vector<unsigned char> data;
        e.beginRecord(PeerRecords::data());
        e.extractByteVector(0, data);
        e.endRecord();
        i.beginRecord(PeerRecords::result());
        i.insertByteVector(0, data);
        i.endRecord();
        return;
      }
      case PeerMethods::identity.id:
        writeInt(i, PeerRecords::result(), readInt(e, PeerRecords::one()));
        return;
      default:
        throw DORVI::MethodNotServedError(methodId);
    }
  }

  std::function<void()> onWait;
};

}  // namespace dorvipeer
