/*
 * Runs one heartbeat for a watched remote object and tells the user's callback how it went. The
 * heartbeat thread calls execute, which copies the fields under the lock, makes the remote call
 * and the callback without it, and then returns the monitor to idle or finishes it. cancel may
 * come from another thread; it waits on the condition until a running heartbeat is over, so the
 * cancelled notice cannot overlap a success or failure notice. Finishing is final and drops the
 * held references.
 */
#include "HeartbeatMonitor.h"

#include <log4cxx/logger.h>

#include <exception>

#include "DORVI/Exception.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/MethodInfo.h"
#include "DORVI/StubCall.h"
#include "HeartbeatMonitorThread.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr heartbeatMonitorLogger = log4cxx::Logger::getLogger("DORVI.Core.HeartbeatMonitor");

const MethodInfo kHeartbeat = {0, "heartbeat"};
const char* kNoArguments[] = {""};

// A result needs nothing; every failure raises the library's exception out of the request.
class Async_heartbeat_CompletionHandler : public ICompletionHandler {
public:
  void onResult(IPacketExtractor&) override {}
};

}  // namespace

HeartbeatMonitor::HeartbeatMonitor(HeartbeatMonitorThread* thread, IObject* object, IRemoteObject* remoteObject,
                                   IHeartbeatMonitorCallback* callback, void* cookie, int interval, int invokeTimeout)
    : thread_(thread),
      object_(object),
      remoteObject_(remoteObject),
      callback_(callback),
      cookie_(cookie),
      interval_(interval),
      invokeTimeout_(invokeTimeout) {}

HeartbeatMonitor::~HeartbeatMonitor() = default;

void HeartbeatMonitor::setInvokeTimeout(int timeout) {
  Common::AutoLock guard(lock_);
  invokeTimeout_ = timeout;
}

IObject* HeartbeatMonitor::getObject() {
  Common::AutoLock guard(lock_);
  return object_.get();
}

IHeartbeatMonitorCallback* HeartbeatMonitor::getCallback() {
  Common::AutoLock guard(lock_);
  return callback_.get();
}

void* HeartbeatMonitor::getCookie() {
  Common::AutoLock guard(lock_);
  return cookie_;
}

// The local references keep the monitor and its targets alive while the lock is free. False tells
// the thread not to schedule the monitor again.
bool HeartbeatMonitor::execute() {
  Common::SmartPtr<HeartbeatMonitor> self(this);
  Common::SmartPtr<IHeartbeatMonitorCallback> callback;
  Common::SmartPtr<IObject> object;
  Common::SmartPtr<IRemoteObject> remoteObject;
  void* cookie = nullptr;
  int timeout = 0;
  {
    Common::AutoLock guard(lock_);
    // A cancel can slip in after the thread has taken the monitor off its schedule, where remove
    // no longer finds it. This check then stops the heartbeat.
    if (state_ == 2) return false;
    state_ = 1;
    callback = callback_;
    object = object_;
    remoteObject = remoteObject_;
    cookie = cookie_;
    timeout = invokeTimeout_;
  }
  bool succeeded = false;
  try {
    Async_heartbeat_CompletionHandler handler;
    callRemote(remoteObject.get(), kHeartbeat, &handler, timeout, kNoArguments);
    succeeded = true;
  } catch (const TimeOutException& e) {
    LOG4CXX_WARN(heartbeatMonitorLogger, "execute: " << e.what());
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(heartbeatMonitorLogger, "execute: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(heartbeatMonitorLogger, "execute: unknown exception caught");
  }
  Common::AutoLock guard(lock_);
  if (state_ != 1) return state_ != 2;
  bool keep = succeeded;
  // The callback runs unlocked so that it can use the getters or setInvokeTimeout. State 1 still
  // makes a cancel on another thread wait.
  lock_.Release();
  try {
    if (succeeded)
      callback->heartbeatSuccess(object.get(), cookie);
    else
      keep = callback->heartbeatFail(object.get(), cookie);
  } catch (const std::exception& e) {
    // A throwing callback must not end the heartbeat thread; the heartbeat's own outcome stands.
    LOG4CXX_ERROR(heartbeatMonitorLogger, "execute: callback failed: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(heartbeatMonitorLogger, "execute: callback failed: unknown exception caught");
  }
  lock_.Acquire();
  if (state_ == 1) {
    if (keep) {
      state_ = 0;
      condition_.Broadcast();
    } else {
      // Reached when heartbeatFail returned false, or when it threw after a failed heartbeat,
      // since keep then still holds false.
      finish();
    }
  }
  return state_ != 2;
}

void HeartbeatMonitor::cancel() {
  Common::SmartPtr<HeartbeatMonitor> self(this);
  Common::SmartPtr<IObject> object;
  Common::SmartPtr<IHeartbeatMonitorCallback> callback;
  void* cookie = nullptr;
  {
    Common::AutoLock guard(lock_);
    if (state_ == 2) return;
    while (state_ == 1) condition_.Wait();
    // Two callers may wait for the same heartbeat. The first to wake finishes the monitor, and the
    // second must leave here or heartbeatCancelled would be called twice.
    if (state_ == 2) return;
    if (thread_) thread_->remove(this);
    object = object_;
    callback = callback_;
    cookie = cookie_;
    finish();
  }
  callback->heartbeatCancelled(object.get(), cookie);
}

// The broadcast wakes cancel callers still waiting on state 1, who then see state 2 and return.
void HeartbeatMonitor::finish() {
  state_ = 2;
  thread_.reset();
  remoteObject_.reset();
  object_.reset();
  callback_.reset();
  cookie_ = nullptr;
  condition_.Broadcast();
}

}  // namespace DORVI
