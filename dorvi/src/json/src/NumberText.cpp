#include "NumberText.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace Json {

namespace {

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Switches the calling thread to the "C" locale for as long as it lives.
class ThreadLocaleScope {
public:
  ThreadLocaleScope() : previous_(uselocale(cLocale())) {}
  ~ThreadLocaleScope() { uselocale(previous_); }
  ThreadLocaleScope(const ThreadLocaleScope&) = delete;
  ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;

private:
  locale_t previous_;
};

}  // namespace

std::string formatDouble(const char* format, double value) {
  char buffer[64];
  int n;
  {
    ThreadLocaleScope scope;
    n = std::snprintf(buffer, sizeof buffer, format, value);
  }
  if (n < 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

double parseDouble(const char* text, char** end) { return strtod_l(text, end, cLocale()); }

}  // namespace Json
