#pragma once

#include <atomic>
#include <string>

#include "DORVI/Export.h"
#include "DORVI/IInternalCompletionHandler.h"
#include "common/Lock.h"
#include "common/RefCnt.h"
#include "common/WakeFlag.h"

namespace DORVI {

class ICompletionHandler;
class IPacketConnection;
class RemoteInvocationContext;

// The slot in which the answer of one call meets its waiting caller. Whichever comes first under the lock
// wins: an answer (result, error, abandon) or the caller's time-out; the other is ignored.
//
// Thread: setResult/setError on the packet-handler thread, abandon on the thread closing the connection
// (under the packet factory's lock), wait on the calling thread. The caller's handler runs on the calling
// thread after the outcome is settled and the lock released, so it may make calls of its own.
class DORVI_API RemoteInvocationCompletionHandler : public virtual IInternalCompletionHandler {
public:
  RemoteInvocationCompletionHandler();

  void setResult(RemoteInvocationContext* context) override;
  void setError(const int& errorCode, const wchar_t* text) override;
  void abandon() override;
  void connectionLost() override;

  // Blocks until the answer or until `timeoutMs` milliseconds have passed (0 or less: only an answer that
  // is already there counts) and reports the outcome to `handler`, whose operations may raise. The
  // call's `connection` (may be null), when it lets this thread read it, is read here for a while first.
  void wait(ICompletionHandler* handler, int timeoutMs, IPacketConnection* connection = nullptr);

  // Counts a call as in progress in this process, from before its request is sent until its outcome is
  // in. Only the one call in progress reads its own answer: a thread that reads (and spins) while others
  // are about to send would keep them from the processor where the process has only one.
  class DORVI_API InProgress {
  public:
    InProgress();
    ~InProgress();
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;
  };

private:
  ~RemoteInvocationCompletionHandler() override;

  Common::Lock lock_;
  Common::SmartPtr<RemoteInvocationContext> result_;
  bool completed_ = false;
  bool isError_ = false;
  bool lost_ = false;  // completed by the loss of the connection, not by an answer
  int errorCode_ = 0;
  std::wstring errorMessage_;
  bool timedOut_ = false;
  // Raised once `completed_` is set, after the lock is released: the caller sleeps on it (or spins on it)
  // and then finds the lock free.
  Common::WakeFlag answered_;
  // The connection whose input the caller sleeps on while it reads its answer itself; lock held.
  IPacketConnection* reader_ = nullptr;
  // Set while `reader_` may be set, so that an answer for a caller that does not read needs no lock.
  std::atomic<int> mayRead_{0};
  // Raises `answered_` and wakes the caller where it sleeps on its connection's input.
  void announce();
};

}  // namespace DORVI
