#include "common/Lock.h"

#include <chrono>

namespace Common {

void ConditionVariable::Wait() {
  std::unique_lock<std::mutex> held(lock_->m_, std::adopt_lock);
  cv_.wait(held);
  held.release();
}

bool ConditionVariable::WaitForTimeout(const Time& deadline) {
  std::unique_lock<std::mutex> held(lock_->m_, std::adopt_lock);
  const TimeDelta left = deadline - Time::Now();
  bool passed = true;
  if (left > TimeDelta()) {
    // wait_for measures on the steady clock, the same clock as Time::Now.
    passed = cv_.wait_for(held, std::chrono::microseconds(left.InMicroseconds())) == std::cv_status::timeout;
  }
  held.release();
  return passed;
}

}  // namespace Common
