// Runs one proxy auto-configuration script for one URL, in a process of its own: the script engine is a
// single process-wide interpreter that cannot be interrupted, so the caller bounds an evaluation by
// killing this process (see PacEvaluator.h for the exchange).
#include <pacparser.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "PacEvaluator.h"

namespace {

constexpr size_t kMaxErrorBytes = 16 * 1024;
std::string errors;

int collectError(const char* fmt, va_list args) {
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  if (errors.size() < kMaxErrorBytes) errors += buf;
  return n;
}

bool readScript(std::string& script) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    script.append(buf, static_cast<size_t>(n));
    if (script.size() > Platform::pac::kMaxScriptBytes) return false;
  }
}

bool writeAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string evaluate(const std::string& script, const char* url, const char* host) {
  pacparser_set_error_printer(&collectError);
  if (!pacparser_init()) return Platform::pac::kAnswerError + ("cannot start the script engine: " + errors);
  std::string answer;
  if (pacparser_parse_pac_string(script.c_str())) {
    // The answer belongs to the engine and lives until its clean-up.
    const char* result = pacparser_find_proxy(url, host);
    if (result != nullptr) answer = Platform::pac::kAnswerOk + std::string(result);
  }
  if (answer.empty()) answer = Platform::pac::kAnswerError + (errors.empty() ? "the script gave no answer" : errors);
  pacparser_cleanup();
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    writeAll(std::string(Platform::pac::kAnswerError) + "usage: " + Platform::pac::kEvaluatorName + " <url> <host>");
    return 2;
  }
  std::string script;
  if (!readScript(script)) {
    writeAll(std::string(Platform::pac::kAnswerError) + "the script cannot be read or is too large");
    return 1;
  }
  return writeAll(evaluate(script, argv[1], argv[2])) ? 0 : 1;
}
