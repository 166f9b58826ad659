#include "common/SpinWait.h"

#include <sched.h>

namespace Common {

bool SpinWait::mayRunElsewhere() {
  // A thread's affinity seldom changes; a stale answer costs one spin or one skipped spin.
  thread_local const bool elsewhere = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
  }();
  return elsewhere;
}

}  // namespace Common
