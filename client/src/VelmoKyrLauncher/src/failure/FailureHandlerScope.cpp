#include "failure/FailureHandlerScope.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "failure/StructuredException.h"

namespace KYRLauncher {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr size_t kStackSize = 64 * 1024;
constexpr size_t kMaxPath = 4096;

std::atomic<bool> pureCallRaises{false};

// The log file of fatal-signal lines, written before the handlers can read it and never freed.
char fatalLogPath[kMaxPath];
std::atomic<bool> fatalLogPathSet{false};
// The local time's offset from UTC, taken while it was safe to ask, so the handler's time stamp matches the
// log's other lines.
std::atomic<long> utcOffsetSeconds{0};

void throwNewHandler() { throw StructuredException(3, "NewHandler"); }

// Everything below runs inside the signal handler: only writes of fixed or pre-sized text.

struct LineBuffer {
  char data[1024];
  size_t length = 0;
  void append(const char* text) {
    while (*text != '\0' && length < sizeof(data)) data[length++] = *text++;
  }
  void appendNumber(unsigned long value, int width, int base = 10) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0 && count < 24);
    while (count < width && count < 24) digits[count++] = '0';
    while (count > 0 && length < sizeof(data)) data[length++] = digits[--count];
  }
};

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civilFromDays(long days, long& year, unsigned& month, unsigned& day) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  year = static_cast<long>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// The log file's pattern: "%d{yyyy-MM-dd HH:mm:ss,SSS} %t [%p] {%c} %m%n".
void formatLine(LineBuffer& line, const char* text) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const long local = static_cast<long>(now.tv_sec) + utcOffsetSeconds.load(std::memory_order_relaxed);
  long days = local / 86400;
  long secondOfDay = local % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  long year;
  unsigned month;
  unsigned day;
  civilFromDays(days, year, month, day);
  line.appendNumber(static_cast<unsigned long>(year), 4);
  line.append("-");
  line.appendNumber(month, 2);
  line.append("-");
  line.appendNumber(day, 2);
  line.append(" ");
  line.appendNumber(static_cast<unsigned long>(secondOfDay / 3600), 2);
  line.append(":");
  line.appendNumber(static_cast<unsigned long>(secondOfDay / 60 % 60), 2);
  line.append(":");
  line.appendNumber(static_cast<unsigned long>(secondOfDay % 60), 2);
  line.append(",");
  line.appendNumber(static_cast<unsigned long>(now.tv_nsec / 1000000), 3);
  line.append(" 0x");
  line.appendNumber(static_cast<unsigned long>(pthread_self()), 1, 16);
  line.append(" [ERROR] {KYR.StructuredException} (1): ");
  line.append(text);
  line.append("\n");
}

void writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  LineBuffer line;
  formatLine(line, structuredExceptionText(structuredExceptionCode(signal, info != nullptr ? info->si_code : 0)));
  writeAll(STDERR_FILENO, line.data, line.length);
  if (fatalLogPathSet.load(std::memory_order_acquire)) {
    const int fd = open(fatalLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, line.data, line.length);
      close(fd);
    }
  }
  errno = savedErrno;
  // The action is back to the default (SA_RESETHAND): a fault recurs when the instruction runs again, a
  // signal sent from outside arrives again once the handler returns, and either ends the process.
  raise(signal);
}

}  // namespace

FailureHandlerScope::FailureHandlerScope() : stack_(new char[kStackSize]) {
  struct tm local;
  const time_t now = time(nullptr);
  if (localtime_r(&now, &local) != nullptr) utcOffsetSeconds = local.tm_gmtoff;

  previousNewHandler_ = std::set_new_handler(throwNewHandler);
  previousPureCall_ = pureCallRaises.exchange(true);

  stack_t stack{};
  stack.ss_sp = stack_.get();
  stack.ss_size = kStackSize;
  sigaltstack(&stack, &previousStack_);
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int k = 0; k < kSignalCount; ++k) sigaction(kFatalSignals[k], &action, &previousActions_[k]);
}

FailureHandlerScope::~FailureHandlerScope() {
  for (int k = kSignalCount - 1; k >= 0; --k) sigaction(kFatalSignals[k], &previousActions_[k], nullptr);
  sigaltstack(&previousStack_, nullptr);
  pureCallRaises = previousPureCall_;
  std::set_new_handler(previousNewHandler_);
}

void setFatalSignalLogFile(const std::string& path) {
  if (path.size() >= kMaxPath) return;
  fatalLogPathSet.store(false, std::memory_order_release);
  memcpy(fatalLogPath, path.c_str(), path.size() + 1);
  fatalLogPathSet.store(!path.empty(), std::memory_order_release);
}

}  // namespace KYRLauncher

// Replaces the run-time library's pure-call report (a message, then abort) for the whole program while a
// scope lives.
extern "C" void __cxa_pure_virtual() {
  if (KYRLauncher::pureCallRaises.load()) throw KYRLauncher::StructuredException(4, "PureCallHandler");
  static const char kText[] = "pure virtual method called\n";
  KYRLauncher::writeAll(STDERR_FILENO, kText, sizeof(kText) - 1);
  std::terminate();
}
