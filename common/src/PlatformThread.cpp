#include "common/PlatformThread.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace Common {
namespace {

thread_local std::string t_name;

void* threadEntry(void* arg) {
  static_cast<PlatformThread::IDelegate*>(arg)->ThreadMain();
  return nullptr;
}

}  // namespace

bool PlatformThread::Create(size_t stackSize, IDelegate* delegate, Handle* handle) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (stackSize > 0) pthread_attr_setstacksize(&attr, stackSize);
  const int rc = pthread_create(handle, &attr, &threadEntry, delegate);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void PlatformThread::Join(Handle handle) { pthread_join(handle, nullptr); }

void PlatformThread::SetName(const char* name) {
  t_name = name ? name : "";
  char shortName[16];
  std::strncpy(shortName, t_name.c_str(), sizeof shortName - 1);
  shortName[sizeof shortName - 1] = '\0';
  pthread_setname_np(pthread_self(), shortName);
}

std::string PlatformThread::GetName() { return t_name; }

uint64_t PlatformThread::CurrentId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

void PlatformThread::Sleep(int64_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int PlatformThread::UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

ThreadLocalStorage::ThreadLocalStorage() { pthread_key_create(&key_, nullptr); }
ThreadLocalStorage::~ThreadLocalStorage() { pthread_key_delete(key_); }
void ThreadLocalStorage::set(void* value) { pthread_setspecific(key_, value); }
void* ThreadLocalStorage::get() const { return pthread_getspecific(key_); }

}  // namespace Common
