// The stand-in storage converter, started as "boxmill.exe file <path> disk|windows". It writes its
// arguments, one a line, into "<path>.boxmill" and ends. A test scripts it beside the storage: a file
// "<path>.boxmill-sleep" holds milliseconds to wait before ending, "<path>.boxmill-exit" the exit code.
// Test-only; never shipped.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The longest the converter waits when told to, so that a forgotten stand-in never outlives a test run.
constexpr long kLongestSleepMs = 60000;

long scripted(const std::string& path, long fallback) {
  std::ifstream in(path);
  long value = fallback;
  return in && (in >> value) ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string storage = argv[2];
  {
    std::ofstream record(storage + ".boxmill", std::ios::trunc);
    for (int i = 0; i < argc; ++i) record << argv[i] << "\n";
    if (!record) return 74;
  }
  const long sleepMs = scripted(storage + ".boxmill-sleep", 0);
  if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(sleepMs, kLongestSleepMs)));
  return static_cast<int>(scripted(storage + ".boxmill-exit", 0));
}
