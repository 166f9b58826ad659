#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Export.h"

namespace Common {

class COMMON_API PlatformThread {
public:
  class IDelegate {
  public:
    virtual ~IDelegate() = default;
    virtual void ThreadMain() = 0;
  };
  using Handle = pthread_t;

  // Runs delegate->ThreadMain() on a new thread; stack size 0 takes the system's default. The delegate
  // must outlive the thread. Returns false when no thread could be made.
  static bool Create(size_t stackSize, IDelegate* delegate, Handle* handle);
  // Returns when the thread has ended.
  static void Join(Handle handle);
  // Names the calling thread. The full name is kept for logs and GetName; the kernel sees its first 15
  // bytes.
  static void SetName(const char* name);
  // The name last given to the calling thread with SetName (empty when none).
  static std::string GetName();
  // The calling thread's non-zero system identifier.
  static uint64_t CurrentId();
  static void Sleep(int64_t milliseconds);
  // How many processors the calling thread may run on (its affinity), at least 1.
  static int UsableProcessors();
};

// One pointer per thread, null on threads that never set it. Not owning.
class COMMON_API ThreadLocalStorage {
public:
  ThreadLocalStorage();
  ~ThreadLocalStorage();
  ThreadLocalStorage(const ThreadLocalStorage&) = delete;
  ThreadLocalStorage& operator=(const ThreadLocalStorage&) = delete;

  void set(void* value);
  void* get() const;

private:
  pthread_key_t key_;
};

}  // namespace Common
