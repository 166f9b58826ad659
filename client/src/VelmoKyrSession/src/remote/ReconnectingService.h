#pragma once

// The session host reaches each KYR service through one local object that stands for the service's named
// object at the server: it implements the service's interface, keeps a stub of the remote object and makes
// a new one when a call finds the connection lost or its answer late. The forwarders of each service are
// generated from the services' description (velmokyr/ServiceSingletons.h); what they share is here.

#include <mutex>
#include <string>
#include <utility>

#include "DORVI/Exception.h"
#include "DORVI/IObject.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/IRemoteObjectProvider.h"
#include "common/RefCnt.h"
#include "velmokyr/CallFrame.h"

namespace velmokyr {

template <class Interface, class Stub>
class ReconnectingService : public virtual Interface {
public:
  // Contacts nobody: the first operation looks the service up.
  ReconnectingService(const char* registryName, DORVI::IRemoteObjectProvider* provider)
      : registryName_(registryName), provider_(provider) {}

  // The current stub, made anew (a lookup by name at the server) when there is none or `force` is set. The
  // lock is held through the lookup, never through a forwarded call; a failed renewal leaves no stub.
  Common::SmartPtr<Interface> getStub(bool force) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!stub_ || force) {
      stub_ = nullptr;
      Common::SmartPtr<DORVI::IRemoteObject> remote(provider_->getRemoteObject(registryName_.c_str()));
      stub_ = Common::SmartPtr<Interface>(Stub::create(remote.get()));
    }
    return stub_;
  }

  // 0 and false when no stub can be made; neither tries a second time.
  const int& objectId() const override {
    static const int none = 0;
    thread_local int id = 0;
    try {
      id = const_cast<ReconnectingService*>(this)->getStub(false)->objectId();
      return id;
    } catch (const std::exception&) {
      return none;
    }
  }
  bool isSameObject(DORVI::IObject* other) override {
    try {
      return getStub(false)->isSameObject(other);
    } catch (const std::exception&) {
      return false;
    }
  }

  void heartbeat() override {
    twoWay(true, [](Interface& stub) { stub.heartbeat(); });
  }
  std::wstring getVersion() override {
    return twoWay(true, [](Interface& stub) { return stub.getVersion(); });
  }

protected:
  ~ReconnectingService() override = default;

  // A two-way call, made a second time on a new stub when the first attempt could not reach the server:
  // the connection had ended before the request was made, or the lookup of the stub failed that way or
  // timed out. A call that may have reached the server (the connection ended while it waited, or its answer
  // came too late) is made again only when it is `readOnly`: sending a change twice could apply it twice.
  // Every other failure, and any failure of the second attempt, goes to the caller.
  template <class Call>
  auto twoWay(bool readOnly, Call call) {
    Common::SmartPtr<Interface> stub;
    try {
      stub = getStub(false);
    } catch (const DORVI::ConnectionLostException&) {
    } catch (const DORVI::TimeOutException&) {
    }
    if (stub) {
      try {
        return call(*stub);
      } catch (const RequestNotSentException&) {
      } catch (const DORVI::ConnectionLostException&) {
        if (!readOnly) throw;
      } catch (const DORVI::TimeOutException&) {
        if (!readOnly) throw;
      }
    }
    return call(*getStub(true));
  }

  // A one-way call: its failures never reach the caller, and it renews nothing.
  template <class Call>
  void oneWay(Call call) {
    try {
      call(*getStub(false));
    } catch (const std::exception&) {
    }
  }

private:
  const std::string registryName_;
  const Common::SmartPtr<DORVI::IRemoteObjectProvider> provider_;
  std::mutex lock_;
  Common::SmartPtr<Interface> stub_;
};

}  // namespace velmokyr
