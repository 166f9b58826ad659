/*
 * Forms scratch names from a prefix, the process id in eight hex digits, a dot and a counter, and
 * reads the same layout back to ask the system whether that process still exists. Both functions
 * must agree on the layout.
 */
#include "ScratchElements.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cwchar>

namespace Storage {

namespace {

constexpr wchar_t kPrefix[] = L"~kyr";
constexpr size_t kPrefixLength = 4;
constexpr size_t kPidDigits = 8;
constexpr size_t kMaxCounterDigits = 5;

}  // namespace

std::wstring NewScratchElementName() {
  static std::atomic<unsigned> counter{0};
  wchar_t text[32];
  // Process 4660 with counter 7 gives ~kyr00001234.7; the modulus keeps the counter within the
  // five digits accepted below.
  std::swprintf(text, 32, L"%ls%08x.%u", kPrefix, static_cast<unsigned>(::getpid()), counter++ % 100000u);
  return text;
}

bool IsAbandonedScratchElement(const std::wstring& name) {
  // The dot sits at index 12, so a valid name has 14 to 18 characters.
  const size_t dot = kPrefixLength + kPidDigits;
  if (name.size() <= dot + 1 || name.size() > dot + 1 + kMaxCounterDigits || name.compare(0, kPrefixLength, kPrefix) != 0 ||
      name[dot] != L'.') {
    return false;
  }
  unsigned long pid = 0;
  for (size_t i = kPrefixLength; i < dot; ++i) {
    const wchar_t c = name[i];
    const int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
    if (digit < 0) return false;
    pid = pid * 16 + static_cast<unsigned long>(digit);
  }
  for (size_t i = dot + 1; i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9') return false;
  }
  // A live process (ours among them) may still be filling it; a process we may not signal is alive too.
  if (pid == 0 || pid > static_cast<unsigned long>(INT32_MAX) || static_cast<pid_t>(pid) == ::getpid()) return false;
  // Signal 0 delivers nothing and merely tests for the process.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace Storage
