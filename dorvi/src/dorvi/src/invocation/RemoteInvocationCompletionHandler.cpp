#include "DORVI/RemoteInvocationCompletionHandler.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "DORVI/Exception.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/IPacketConnection.h"
#include "DORVI/IPacket.h"
#include "DORVI/RemoteInvocationContext.h"
#include "common/SpinWait.h"
#include "common/Time.h"

namespace DORVI {

namespace {

// A caller spins this long for its answer before it sleeps: a few loopback round trips. A peer in another
// process on this machine answers a short call within it, and the caller then needs no wake-up (nor the
// reading thread a system call to wake it). Only a caller that is the process's one waiting caller spins:
// with several, the processor is better left to the threads that bring the answers.
const std::chrono::microseconds kAnswerSpin(150);
// After its spin a lone caller sleeps on its connection's input this long at most, so that its answer wakes
// it directly; then it gives the reading back to the reactor and sleeps until its answer or time-out.
const std::chrono::microseconds kAnswerSleep(20000);
Common::SpinWait answerSpin;
std::atomic<int> waitingCallers{0};
std::atomic<int> callsInProgress{0};

// Counts the calling thread among the waiting callers for one scope.
class WaitingCaller {
public:
  WaitingCaller() : alone_(waitingCallers.fetch_add(1, std::memory_order_relaxed) == 0) {}
  ~WaitingCaller() { waitingCallers.fetch_sub(1, std::memory_order_relaxed); }
  WaitingCaller(const WaitingCaller&) = delete;
  WaitingCaller& operator=(const WaitingCaller&) = delete;
  bool alone() const { return alone_; }

private:
  const bool alone_;
};

}  // namespace

RemoteInvocationCompletionHandler::InProgress::InProgress() { callsInProgress.fetch_add(1); }

RemoteInvocationCompletionHandler::InProgress::~InProgress() {
  callsInProgress.fetch_sub(1, std::memory_order_relaxed);
}

RemoteInvocationCompletionHandler::RemoteInvocationCompletionHandler() = default;

RemoteInvocationCompletionHandler::~RemoteInvocationCompletionHandler() = default;

// The waiting caller is woken after the lock is released, so it does not wake only to block on the lock;
// the reference keeps the flag alive should the caller give up and drop its own meanwhile.
void RemoteInvocationCompletionHandler::setResult(RemoteInvocationContext* context) {
  Common::SmartPtr<RemoteInvocationCompletionHandler> self(this);
  {
    Common::AutoLock guard(lock_);
    if (timedOut_ || completed_) return;
    result_ = context;
    completed_ = true;
  }
  announce();
}

void RemoteInvocationCompletionHandler::setError(const int& errorCode, const wchar_t* text) {
  Common::SmartPtr<RemoteInvocationCompletionHandler> self(this);
  {
    Common::AutoLock guard(lock_);
    if (timedOut_ || completed_) return;
    completed_ = true;
    isError_ = true;
    errorCode_ = errorCode;
    errorMessage_ = text ? text : L"";
  }
  announce();
}

void RemoteInvocationCompletionHandler::announce() {
  answered_.raise();
  // Most answers are read by the caller itself, which then needs no wake-up (wakeReader sees that). A
  // caller that sleeps on the flag takes the lock as soon as it wakes: taking it here too, for a reader
  // that is not there, can make that caller block on it, at the cost of a second wake-up. The
  // caller sets `mayRead_` before it looks at the flag, this thread looks at `mayRead_` after the raise,
  // both with a read-modify-write: the later of the two reads what the earlier wrote, so one of them
  // sees the other.
  if (mayRead_.fetch_add(0, std::memory_order_acq_rel) == 0) return;
  Common::AutoLock guard(lock_);
  if (reader_ != nullptr) reader_->wakeReader();
}

void RemoteInvocationCompletionHandler::abandon() { setError(-3, L"abandoned"); }

void RemoteInvocationCompletionHandler::connectionLost() {
  Common::SmartPtr<RemoteInvocationCompletionHandler> self(this);
  {
    Common::AutoLock guard(lock_);
    if (timedOut_ || completed_) return;
    completed_ = true;
    lost_ = true;
  }
  announce();
}

void RemoteInvocationCompletionHandler::wait(ICompletionHandler* handler, int timeoutMs,
                                             IPacketConnection* connection) {
  // The outcome is settled under the lock; once settled nothing changes it any more, so the caller's
  // handler runs after the lock is released and may itself make calls on the same connection.
  enum class Outcome { TimedOut, Lost, Error, Result } outcome;
  {
    // The time-out runs from here: the spin counts against it.
    const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(timeoutMs);
    const WaitingCaller waiting;
    const bool waitActively = timeoutMs > 0 && waiting.alone();
    const std::chrono::microseconds budget =
        std::min<std::chrono::microseconds>(kAnswerSpin, std::chrono::milliseconds(std::max(timeoutMs, 0)));
    const auto answered = [this] { return answered_.raised(); };
    bool read = false;
    // Reading the answer here spares the reactor's wake-up and the hand-over to this thread; it also works
    // where this process has one processor, on which a spin for another thread's hand-over cannot pay.
    if (waitActively && connection != nullptr && callsInProgress.load() <= 1) {
      {
        Common::AutoLock guard(lock_);
        reader_ = connection;
        mayRead_.exchange(1, std::memory_order_acq_rel);
      }
      read = connection->readWhileWaiting(
          answered, budget, std::min<std::chrono::microseconds>(kAnswerSleep, std::chrono::milliseconds(timeoutMs) - budget));
      {
        Common::AutoLock guard(lock_);
        reader_ = nullptr;
        mayRead_.store(0, std::memory_order_relaxed);
      }
      // The reading may be parked for this thread's next call; a call that began meanwhile needs the
      // reactor to read its answer. Looked at after the park, as such a call counts itself before it
      // looks at the park: one of the two sees the other.
      if (read && callsInProgress.load() > 1) connection->releaseReading();
    }
    // A caller that does not read its answer itself needs the reactor to.
    if (!read && connection != nullptr) connection->releaseReading();
    if (waitActively && !read) answerSpin.spinUntil(answered, budget);
    answered_.waitUntil(deadline);
    Common::AutoLock guard(lock_);
    if (!completed_) {
      timedOut_ = true;
      outcome = Outcome::TimedOut;
    } else if (lost_) {
      outcome = Outcome::Lost;
    } else {
      outcome = isError_ ? Outcome::Error : Outcome::Result;
    }
  }
  switch (outcome) {
    case Outcome::TimedOut:
      handler->onTimeOut(L"invocation request timed out");
      return;
    case Outcome::Lost:
      throw ConnectionLostException("Connection to remote object has been terminated", true);
    case Outcome::Error:
      // An error answer is never taken for a result, whatever its code: code 0 has no result to read.
      if (errorCode_ > 0) {
        handler->onUserException(errorCode_, errorMessage_.c_str());
      } else if (errorCode_ == -1) {
        handler->onNullPointer(errorMessage_.c_str());
      } else {
        handler->onRemoteException(errorMessage_.c_str());
      }
      return;
    case Outcome::Result: {
      CurrentContextScope current(result_.get());
      handler->onResult(result_->getRequestPacket()->getPacketExtractor());
      return;
    }
  }
}

}  // namespace DORVI
