/*
 * Watches a remote web UI's idle time from a background thread and has its case saved when the
 * watch is stopped. The thread runs threadCheckIdleTime, which pauses, asks idleTimeExpired and
 * calls killSession once that answers true. The first check binds the remote interfaces through
 * setupWebUISession, and webuiSessionGetIdleTime then reads the idle time through the bound
 * statistics. monitoring_ and condition_, guarded by mutex_, end the pause early. stopMonitoring
 * must join the thread before it saves, because webuiSessionSave uses the bound interfaces without
 * the mutex.
 */
#include "webuisession/WebUISessionManager.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "DORVI/Exception.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IRemoteObject.h"
#include "common/TextConversion.h"
#include "net/URI.h"
#include "velmokyr/CallFrame.h"

namespace kyrsession {
namespace {

const log4cxx::LoggerPtr& webUISessionManagerLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.WebUISessionManager");
  return l;
}

std::string text(const std::wstring& wide) { return Common::wideToUtf8(wide, Common::BadText::Replace); }

// The object the web UI calls back when an asynchronous save has ended. Called on a dispatcher thread of the
// host's core; it never waits on the manager.
class WebUISaveCallback : public dispatchable::SaveCallbackSkeleton {
public:
  void call(const dispatchable::Status& status) override {
    // The status is stored before done_ is set, both under the mutex, so a waiter that sees done_
    // reads a complete status. A second report would overwrite the first.
    std::lock_guard<std::mutex> hold(mutex_);
    status_ = status;
    done_ = true;
    condition_.notify_all();
  }
  // The reported status, or false when nothing was reported within `limit`.
  bool wait(std::chrono::milliseconds limit, dispatchable::Status& status) {
    std::unique_lock<std::mutex> hold(mutex_);
    // Testing done_ rather than relying on the notification alone covers a report that arrives
    // before the wait begins, as well as spurious wake-ups. On a time-out the caller's status is
    // left untouched.
    if (!condition_.wait_for(hold, limit, [this] { return done_; })) return false;
    status = status_;
    return true;
  }

private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;
  dispatchable::Status status_;
};

// The stub of one web-UI interface, once its version answers the expected tag; null when the modelling
// system has no object of that name. Whatever stops the version from being confirmed, a different tag as
// much as a failed call, comes out as VersionMismatchException naming the object.
template <class Stub>
Common::SmartPtr<typename Stub::Interface> bindWebUIInterface(DORVI::IObjectRegister& objects) {
  Common::SmartPtr<DORVI::IRemoteObject> remote(objects.lookupRemoteObject(Stub::registryName));
  if (!remote) return {};
  Common::SmartPtr<typename Stub::Interface> stub(Stub::create(remote.get()));
  // The comparison runs inside the reading of the version, so a different tag comes out wrapped like any
  // other failure to confirm it.
  velmokyr::checkVersion(Stub::registryName, Stub::versionTag, [&] {
    const std::wstring answer = stub->getVersion();
    velmokyr::checkVersion(Stub::registryName, Stub::versionTag, [&] { return answer; });
    return answer;
  });
  return stub;
}

// A pause in whole seconds below one second would turn the checks into a busy loop of remote calls.
std::chrono::seconds atLeastOneSecond(int seconds) {
  if (seconds < 1) {
    LOG4CXX_WARN(webUISessionManagerLogger(), "checkInterval " << seconds << " is less than one second, checking every second");
    return std::chrono::seconds(1);
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

WebUISessionManager::WebUISessionManager(DORVI::ICore* core, ISynchronizationCallback* callback,
                                         const std::string& uriWebUI, int maxIdleTime, int checkInterval,
                                         Bounds bounds)
    : core_(core),
      callback_(callback),
      uriWebUI_(uriWebUI),
      maxIdleTime_(maxIdleTime),
      checkInterval_(atLeastOneSecond(checkInterval)),
      bounds_(bounds) {
  LOG4CXX_TRACE(webUISessionManagerLogger(), "ctor");
  try {
    net::URI uri = net::URI::FromString(uriWebUI_);
    if (uri.getHost().empty()) {
      uri.setHost("127.0.0.1");
      uriWebUI_ = uri.ToString();
    }
  } catch (const std::exception& e) {
    LOG4CXX_WARN(webUISessionManagerLogger(), "unable to parse uriWebUI = '" << uriWebUI_ << "':" << e.what());
  } catch (...) {
    LOG4CXX_WARN(webUISessionManagerLogger(), "unable to parse uriWebUI = '" << uriWebUI_ << "':an unknown exception occurred");
  }
}

WebUISessionManager::~WebUISessionManager() {
  LOG4CXX_TRACE(webUISessionManagerLogger(), "dtor");
  if (monitorThread_.joinable()) {
    // The idle-check thread dropped the last reference as it ended (the road never stopped the manager):
    // it cannot join itself, and it touches nothing of the manager any more.
    if (monitorThread_.get_id() == std::this_thread::get_id()) {
      // A std::thread destroyed while still joinable calls std::terminate, so the handle has to be
      // given up before the members are destroyed.
      monitorThread_.detach();
    } else {
      {
        // Changing the flag under the mutex means the thread cannot test it, miss the notification
        // and then sleep on for a whole interval.
        std::lock_guard<std::mutex> hold(mutex_);
        monitoring_ = false;
      }
      condition_.notify_all();
      monitorThread_.join();
    }
  }
}

void WebUISessionManager::startMonitoring() {
  std::lock_guard<std::mutex> hold(mutex_);
  LOG4CXX_INFO(webUISessionManagerLogger(), "startMonitoring");
  // A thread that has ended by itself stays joinable until it is joined, so a start after the
  // session has ended, but before stopMonitoring, is refused too.
  if (monitorThread_.joinable()) throw std::logic_error("the web-UI session is monitored already");
  monitoring_ = true;
  // The thread's lambda copies this reference, so the manager stays alive during the checks even
  // if its other holders let it go.
  Common::SmartPtr<WebUISessionManager> self(this);
  try {
    monitorThread_ = std::thread([self]() mutable {
      self->threadCheckIdleTime();
      // Released with the manager's mutex free: this may be the last reference.
      self.reset();
    });
  } catch (...) {
    monitoring_ = false;
    throw;
  }
}

void WebUISessionManager::threadCheckIdleTime() {
  // The lock is released only while waiting on the condition, so killSession and everything below
  // idleTimeExpired run with mutex_ held and must not lock it again.
  std::unique_lock<std::mutex> hold(mutex_);
  LOG4CXX_DEBUG(webUISessionManagerLogger(), "enter threadCheckIdleTime");
  while (monitoring_) {
    // Saturating, although a pause of at most 2^31 seconds cannot reach the clock's end in practice.
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    // Comparing the interval with the room left avoids an overflowing addition. The deadline is
    // taken afresh after each check, so the pace is the interval plus the check's own duration: 1
    // s with a check of 0.3 s gives about 1.3 s.
    const auto deadline = checkInterval_ < room ? now + checkInterval_ : std::chrono::steady_clock::time_point::max();
    // The pause comes before the check, so a manager stopped within its first interval has made no
    // remote call and has nothing to save.
    condition_.wait_until(hold, deadline, [this] { return !monitoring_; });
    if (!monitoring_) break;
    if (idleTimeExpired()) killSession();
  }
  LOG4CXX_DEBUG(webUISessionManagerLogger(), "leave threadCheckIdleTime");
}

// Answers true for a failed check as much as for a long idle time: every exception from binding or
// reading is logged here and ends the session, and none leaves the thread.
bool WebUISessionManager::idleTimeExpired() {
  try {
    if (!dispatchable_ && !dispatchable2_) setupWebUISession();
    const int64_t idle = webuiSessionGetIdleTime();
    // Both sides are whole seconds and the limit itself is still allowed. With a limit of 2, an
    // idle time of 2999 ms counts as 2 and the session goes on; 3000 ms counts as 3 and ends it.
    if (idle <= maxIdleTime_) return false;
    LOG4CXX_WARN(webUISessionManagerLogger(), "webui idle time (" << idle << ") is bigger than " << maxIdleTime_ << " seconds, quiting");
    return true;
  } catch (const DORVI::Exception& e) {
    LOG4CXX_ERROR(webUISessionManagerLogger(), "idleTimeExpired: caught DORVI exception: " << e.what());
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(webUISessionManagerLogger(), "idleTimeExpired: caught exception: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(webUISessionManagerLogger(), "idleTimeExpired: caught unknown exception");
  }
  return true;
}

void WebUISessionManager::killSession() {
  LOG4CXX_INFO(webUISessionManagerLogger(), "killSession");
  if (callback_ == nullptr) return;
  ISynchronizationCallback* callback = callback_;
  // Cleared before the call, so the end is told at most once, even when the callback throws.
  callback_ = nullptr;
  monitoring_ = false;
  try {
    // Runs on the idle-check thread with mutex_ held, so the callback must not call stopMonitoring
    // itself; it has to leave that to another thread.
    callback->FinishedAllTasks();
  } catch (const std::exception& e) {
    // The checks end all the same; the road's own limits end its wait.
    LOG4CXX_ERROR(webUISessionManagerLogger(), "killSession: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(webUISessionManagerLogger(), "killSession: unknown exception caught");
  }
}

void WebUISessionManager::setupWebUISession() {
  LOG4CXX_INFO(webUISessionManagerLogger(), "setupWebUISession");
  // Not guarded here: an exception from this call reaches idleTimeExpired and ends the session.
  Common::SmartPtr<DORVI::IObjectRegister> objects(core_->getRemoteObjectRegister(uriWebUI_.c_str(), ""));

  LOG4CXX_DEBUG(webUISessionManagerLogger(), "attempting to connect to '" << dispatchable::Dispatchable2Stub::registryName << "'");
  try {
    // Any failure here, another version included, only leads on to the deprecated interface. A
    // null result, meaning the object is not registered, takes the same way without an exception.
    dispatchable2_ = bindWebUIInterface<dispatchable::Dispatchable2Stub>(*objects);
  } catch (const std::exception& e) {
    LOG4CXX_DEBUG(webUISessionManagerLogger(), "Exception caught while trying to connection to dispatchable/Dispatchable2: " << e.what());
    dispatchable2_.reset();
  } catch (...) {
    LOG4CXX_DEBUG(webUISessionManagerLogger(), "Unknown exception caught while trying to connection to dispatchable/Dispatchable2");
    dispatchable2_.reset();
  }

  if (!dispatchable2_) {
    LOG4CXX_WARN(webUISessionManagerLogger(),
                 "Unable to attach Dispatchable2 interface, attempting to resume deprecated Dispatchable interface");
    LOG4CXX_DEBUG(webUISessionManagerLogger(), "attempting to connect to '" << dispatchable::DispatchableStub::registryName << "'");
    // Not guarded: a deprecated interface of another version ends the session at this check.
    dispatchable_ = bindWebUIInterface<dispatchable::DispatchableStub>(*objects);
    if (dispatchable_) {
      LOG4CXX_INFO(webUISessionManagerLogger(), "Attached to deprecated Dispatchable interface");
    } else {
      // Not an end by itself: the function goes on to the statistics, and the idle time is still
      // checked without an interface to save through.
      LOG4CXX_ERROR(webUISessionManagerLogger(), "Unable to attach Dispatchable interface");
    }
  } else {
    LOG4CXX_INFO(webUISessionManagerLogger(), "Attached to Dispatchable2 interface");
  }

  // A failure is swallowed here but still counts: with statistics_ null, webuiSessionGetIdleTime
  // throws in the same check and the session ends.
  try {
    statistics_ = DORVI::IRemoteStatistics::getRemoteCoreStatistics(core_.get(), uriWebUI_.c_str(), "");
  } catch (const std::exception& e) {
    LOG4CXX_DEBUG(webUISessionManagerLogger(), "Exception caught while trying to connet to remote core statistics: " << e.what());
    statistics_.reset();
  } catch (...) {
    LOG4CXX_DEBUG(webUISessionManagerLogger(), "Unknown exception caught while trying to remote core statistics");
    statistics_.reset();
  }
}

int64_t WebUISessionManager::webuiSessionGetIdleTime() {
  if (!statistics_) throw std::runtime_error("no statistics of the web UI's core are bound");
  statistics_->update("idleTime");
  const DORVI::AnyW value = statistics_->get("idleTime");
  const int64_t* held = value.held<int64_t>();
  // The value must be held as an int64_t; anything else raises an exception, which idleTimeExpired
  // takes as a reason to end the session.
  if (held == nullptr) throw std::bad_cast();
  const int64_t milliseconds = *held;
  LOG4CXX_DEBUG(webUISessionManagerLogger(), "webuiSessionGetIdleTime() -> " << milliseconds << " milliseconds");
  return milliseconds / 1000;
}

void WebUISessionManager::stopMonitoring() {
  {
    // The mutex is let go before the join, because the thread needs it to wake from its pause and
    // leave the loop.
    std::lock_guard<std::mutex> hold(mutex_);
    LOG4CXX_INFO(webUISessionManagerLogger(), "stopMonitoring");
    monitoring_ = false;
  }
  condition_.notify_all();
  if (monitorThread_.joinable()) monitorThread_.join();
  // The save needs the interfaces released just below. Once they are null, a further stop finds
  // nothing to save through.
  webuiSessionSave();
  dispatchable_.reset();
  dispatchable2_.reset();
}

// Failures of the save itself and time-outs are logged rather than raised, so stopMonitoring still
// goes on to release the interfaces.
void WebUISessionManager::webuiSessionSave() {
  if (dispatchable2_) {
    LOG4CXX_INFO(webUISessionManagerLogger(), "webuiSessionSave: starting asynchronous save");
    Common::SmartPtr<WebUISaveCallback> callback(new WebUISaveCallback());
    // The callback is activated before its pointer is handed to the remote save, since the report
    // may arrive as soon as that call is made.
    core_->activate(callback.get(), __FILE__, __LINE__);
    try {
      dispatchable2_->save(callback.get());
      dispatchable::Status status;
      // Any reported status counts as finished, whatever its code; the code and description only
      // go into the log.
      if (callback->wait(bounds_.saveWait, status)) {
        LOG4CXX_INFO(webUISessionManagerLogger(), "webuiSessionSave: finished asynchronous save (" << status.code << ") "
                                                                               << text(status.description));
      } else {
        // The bound is logged in whole seconds, cut off: 1500 ms would read as 1.
        LOG4CXX_ERROR(webUISessionManagerLogger(), "webuiSessionSave: timeout after waiting for "
                                    << std::chrono::duration_cast<std::chrono::seconds>(bounds_.saveWait).count()
                                    << " seconds for the case-save to complete, continuing with shutdown");
      }
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(webUISessionManagerLogger(), "webuiSessionSave: " << e.what());
    } catch (...) {
      LOG4CXX_ERROR(webUISessionManagerLogger(), "webuiSessionSave: unknown exception caught");
    }
    // Reached whether the save was reported, timed out or threw, so the callback does not stay
    // activated after a failed save.
    try {
      core_->deactivate(callback.get());
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(webUISessionManagerLogger(), "webuiSessionSave: " << e.what());
    }
  } else if (dispatchable_) {
    LOG4CXX_INFO(webUISessionManagerLogger(), "webuiSessionSave: starting deprecated synchronous save");
    try {
      // Blocks stopMonitoring until the call returns; saveWait has no effect on this path.
      dispatchable_->save();
      LOG4CXX_INFO(webUISessionManagerLogger(), "webuiSessionSave: finished deprecated synchronous save");
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(webUISessionManagerLogger(), "webuiSessionSave: " << e.what());
    } catch (...) {
      LOG4CXX_ERROR(webUISessionManagerLogger(), "webuiSessionSave: unknown exception caught");
    }
  }
}

}  // namespace kyrsession
