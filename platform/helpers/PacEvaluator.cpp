// Runs proxy auto-configuration scripts in a process of their own: the script engine is a single
// process-wide interpreter that cannot be interrupted, so the caller bounds an evaluation by killing this
// process (see PacEvaluator.h for the exchange). Each request gets a fresh engine.
#include <pacparser.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "PacEvaluator.h"

namespace {

namespace pac = Platform::pac;

constexpr size_t kMaxErrorBytes = 16 * 1024;
std::string errors;

int collectError(const char* fmt, va_list args) {
  char buf[512];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  if (errors.size() < kMaxErrorBytes) errors += buf;
  return n;
}

// Blocks until a whole field is read; false at the end of the input or on a malformed field.
bool readField(std::string& buffer, std::string& out, size_t max) {
  char chunk[65536];
  for (;;) {
    const pac::Take t = pac::takeField(buffer, out, max);
    if (t == pac::Take::Done) return true;
    if (t == pac::Take::Bad) return false;
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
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

std::string evaluate(const std::string& script, const std::string& url, const std::string& host) {
  errors.clear();
  pacparser_set_error_printer(&collectError);
  if (!pacparser_init()) return pac::field(pac::kAnswerError) + pac::field("cannot start the script engine: " + errors);
  std::string answer;
  if (pacparser_parse_pac_string(script.c_str())) {
    // The answer belongs to the engine and lives until its clean-up.
    const char* result = pacparser_find_proxy(url.c_str(), host.c_str());
    if (result != nullptr) answer = pac::field(pac::kAnswerOk) + pac::field(result);
  }
  if (answer.empty()) answer = pac::field(pac::kAnswerError) + pac::field(errors.empty() ? "the script gave no answer" : errors);
  pacparser_cleanup();
  return answer;
}

}  // namespace

int main() {
  std::string buffer;
  std::string url;
  while (readField(buffer, url, pac::kMaxUrlBytes)) {
    std::string host;
    std::string script;
    if (!readField(buffer, host, pac::kMaxUrlBytes) || !readField(buffer, script, pac::kMaxScriptBytes)) return 1;
    if (!writeAll(evaluate(script, url, host))) return 1;
  }
  return buffer.empty() ? 0 : 1;
}
