#include "platform/MappedFileRange.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace Platform {

namespace {

// The views the handler knows, each the address range of one mapping while it is mapped (begin 0: none).
struct View {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> lost{false};
};
constexpr size_t kViews = 256;
View views[kViews];

std::mutex installing;
bool installed = false;
// The handling the handler found, written before the handler is in place and never again.
struct sigaction previous;

void onBus(int signal, siginfo_t* info, void* context) {
  // A fault (not a signal sent) at an address of a view: the access is made again on return and reads zeros.
  if (info != nullptr && info->si_code > 0) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (View& view : views) {
      const uintptr_t begin = view.begin.load(std::memory_order_acquire);
      const uintptr_t end = view.end.load(std::memory_order_acquire);
      if (begin == 0 || at < begin || at >= end) continue;
      void* zeros = ::mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      view.lost.store(true, std::memory_order_relaxed);
      if (zeros != MAP_FAILED) return;
      break;
    }
  }
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  const bool sent = info == nullptr || info->si_code <= 0;
  if (sent && previous.sa_handler == SIG_IGN) return;
  // The default action: a fault made again on return ends the process as it would have without this handler;
  // a signal sent is raised again, to arrive when the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
  if (sent) ::raise(SIGBUS);
}

bool handlerInPlace() {
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == onBus) return true;
  std::lock_guard<std::mutex> lock(installing);
  // Replaced after we were installed: the handler in place now would end the process on a view's fault.
  if (installed) return false;
  previous = current;
  struct sigaction ours {};
  ours.sa_sigaction = onBus;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  if (::sigaction(SIGBUS, &ours, nullptr) != 0) return false;
  installed = true;
  return true;
}

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

bool MappedFileRange::map(int fd, uint64_t offset, uint64_t length) {
  reset();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Never past what the file has now: a page wholly beyond its end would fault at the first access.
  const uint64_t end = offset + std::min(length, size - std::min(offset, size));
  if (offset >= end || end - offset > SIZE_MAX / 2 || !handlerInPlace()) return false;
  size_t slot = 0;
  for (bool free = false; slot < kViews; ++slot, free = false) {
    if (views[slot].taken.compare_exchange_strong(free, true)) break;
  }
  if (slot == kViews) return false;
  const uint64_t from = offset / pageSize() * pageSize();
  const size_t span = static_cast<size_t>(end - from);
  void* mapping = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
  if (mapping == MAP_FAILED) {
    views[slot].taken.store(false);
    return false;
  }
  base_ = static_cast<uint8_t*>(mapping);
  mapLength_ = (span + pageSize() - 1) / pageSize() * pageSize();
  mapBegin_ = from;
  begin_ = offset;
  end_ = end;
  view_ = static_cast<int>(slot);
  View& view = views[slot];
  view.lost.store(false, std::memory_order_relaxed);
  view.end.store(reinterpret_cast<uintptr_t>(base_) + mapLength_, std::memory_order_release);
  view.begin.store(reinterpret_cast<uintptr_t>(base_), std::memory_order_release);
  return true;
}

bool MappedFileRange::populate(uint64_t offset, uint64_t length) {
  if (base_ == nullptr || offset < begin_ || length > end_ - offset || offset > end_) return false;
  if (length == 0) return true;
  const uint64_t from = offset / pageSize() * pageSize();
  uint8_t* const at = base_ + (from - mapBegin_);
  const size_t n = static_cast<size_t>(offset + length - from);
#if defined(MADV_POPULATE_READ)
  if (::madvise(at, n, MADV_POPULATE_READ) == 0) return true;
  // Older kernels know it not: their read-ahead is asked for instead.
  if (errno != EINVAL) return false;
#endif
  ::madvise(at, n, MADV_WILLNEED);
  return true;
}

bool MappedFileRange::lost() const {
  if (view_ < 0) return false;
  // Set by the handler on this thread, within an access made before this call.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return views[view_].lost.load(std::memory_order_relaxed);
}

void MappedFileRange::reset() {
  if (base_ == nullptr) return;
  View& view = views[view_];
  // Out of the handler's table before the addresses are given back, which another mapping may then take.
  view.begin.store(0, std::memory_order_release);
  view.end.store(0, std::memory_order_release);
  ::munmap(base_, mapLength_);
  view.taken.store(false, std::memory_order_release);
  base_ = nullptr;
  mapLength_ = 0;
  mapBegin_ = begin_ = end_ = 0;
  view_ = -1;
}

}  // namespace Platform
