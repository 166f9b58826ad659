/*
 * Lets a caller block until a start request it has sent is answered through a callback. The
 * callback methods store the answer in a StartOutcome, whose mutex and condition variable pass it
 * to the thread in wait. That thread gets the URI, the reported error or a time-out, and on each
 * of these paths the callback is deactivated, so a waiter serves one request.
 */
#include "velmokyr/ServiceStartWaiters.h"

#include <chrono>

#include "DORVI/Exception.h"
#include "velmokyr/CallFrame.h"

namespace velmokyr {
namespace service {

namespace {
const int32_t kUnspecifiedFailure = 666;

// Deactivates the callback when the wait ends, by any path. A core already shut down has let go of it.
class DeactivateOnExit {
public:
  explicit DeactivateOnExit(DORVI::ISkeletonObject& callback) : callback_(callback) {}
  ~DeactivateOnExit() {
    // Destructors are noexcept by default, so an exception escaping here would terminate the
    // process.
    try {
      callback_.deactivate();
    } catch (...) {
    }
  }
  DeactivateOnExit(const DeactivateOnExit&) = delete;
  DeactivateOnExit& operator=(const DeactivateOnExit&) = delete;

private:
  DORVI::ISkeletonObject& callback_;
};
}  // namespace

void StartOutcome::succeed(const wchar_t* listenUri) {
  std::lock_guard<std::mutex> lock(mutex_);
  uri_ = textArgument(listenUri);
  errorCode_ = 0;
  errorMessage_.clear();
  done_ = true;
  answered_.notify_all();
}

void StartOutcome::fail(int32_t errorCode, const wchar_t* errorMessage) {
  std::lock_guard<std::mutex> lock(mutex_);
  // wait reads code 0 as success, so a failure reported with 0 is stored as 666 and still raises.
  errorCode_ = errorCode != 0 ? errorCode : kUnspecifiedFailure;
  errorMessage_ = textArgument(errorMessage);
  done_ = true;
  answered_.notify_all();
}

std::wstring StartOutcome::wait(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  std::unique_lock<std::mutex> lock(mutex_);
  // An answer is looked for before the deadline, so wait(0) returns one already stored; looping
  // also absorbs spurious wake-ups.
  while (!done_) {
    if (std::chrono::steady_clock::now() >= deadline) throw DORVI::TimeOutException("timeout expired", false);
    answered_.wait_until(lock, deadline);
  }
  if (errorCode_ != 0) throw DORVI::UserException(errorCode_, errorMessage_.c_str(), false);
  return uri_;
}

void WaitForServiceToStart::onSuccess(const ExternalServiceRequest&, const wchar_t* listenUri) {
  outcome_.succeed(listenUri);
}

void WaitForServiceToStart::onError(const ExternalServiceRequest&, const int32_t& errorCode,
                                    const wchar_t* errorMessage) {
  outcome_.fail(errorCode, errorMessage);
}

std::wstring WaitForServiceToStart::wait(int seconds) {
  DeactivateOnExit deactivate(*this);
  return outcome_.wait(seconds);
}

void WaitForContainerToLaunch::onSuccess(const wchar_t*, const wchar_t* listenUri) { outcome_.succeed(listenUri); }

void WaitForContainerToLaunch::onError(const wchar_t*, const int32_t& errorCode, const wchar_t* errorMessage) {
  outcome_.fail(errorCode, errorMessage);
}

std::wstring WaitForContainerToLaunch::wait(int seconds) {
  DeactivateOnExit deactivate(*this);
  return outcome_.wait(seconds);
}

}  // namespace service
}  // namespace velmokyr
