// kyr-launch-demo: the launcher's whole road, as a user sees it in a terminal, for scripts/demo.
//
// The stand-in KYR server runs in this process with a signed stand-in release, a packed application and the
// real client library; the launcher program signs in with alice's password, downloads and checks the release,
// fetches the application and the client library and starts the release. The release is the stand-in
// modelling system with the fetched client library inside, which takes the launcher's ticket from the
// hand-over block and signs in with it. The launcher's messages are printed as they come; the exit code is
// the launcher's.
//
// The log configuration named by LOG4CXX_CONFIGURATION (when set) is handed to the launcher as well.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/Descriptor.h"
#include "testing/FileBytes.h"
#include "LaunchFixture.h"
#include "platform/ChildProcess.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr auto kLaunchBound = 30s;

// The launcher's standard error, printed line by line with an indent while it runs.
void relay(int descriptor) {
  std::string pending;
  char buffer[512];
  struct pollfd p{descriptor, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + kLaunchBound;
  while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 1000) >= 0) {
    if (p.revents == 0) continue;
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      // The download progress comes in many small steps; the messages say what happens.
      if (end > 0 && pending.compare(0, 9, "Progress:") != 0) {
        std::cout << "  launcher: " << pending.substr(0, end) << std::endl;
      }
    }
  }
  if (!pending.empty()) std::cout << "  launcher: " << pending << std::endl;
}

int run() {
  launchertest::LaunchFixture fixture(KYR_CLIENT_LIBRARY);
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"VELMO_RELEASE_MODE", "host"},
      {"VELMO_HOST_PROGRAM", KYR_VELMO_HOST},
      {"VELMO_HOST_ENGINE", KYR_STANDIN_ENGINE},
      {"VELMOKYR_RELEASE_TRUST_STORE", fixture.signers.trustStore()},
      {"VELMOKYR_RELEASE_PUBLISHER", fixture.signers.certificate("publisher")},
  };
  for (const auto& [name, value] : settings) setenv(name.c_str(), value.c_str(), 1);
  // No dialog: the launcher reports to the terminal.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  Platform::ProcessStart start;
  start.program = KYR_LAUNCHER_PROGRAM;
  start.arguments = {start.program, "--endpoint", KYRCommon::wideStringToUtf8(fixture.endpoint), "--allowPlainLogon",
                     "--environment", "ROOT", "--username", "alice", "--password-file", "-",
                     "--modelname", "demo", "--modelversion", "1.0"};
  if (const char* configuration = std::getenv("LOG4CXX_CONFIGURATION")) {
    start.arguments.push_back("--logcfg");
    start.arguments.push_back(configuration);
  }
  int in[2];
  int err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return 1;
  Common::Descriptor inRead(in[0]), inWrite(in[1]), errRead(err[0]), errWrite(err[1]);
  start.input = inRead.get();
  start.output = Platform::ProcessStart::kNullDevice;
  start.error = errWrite.get();
  std::cout << "  launching demo 1.0 at " << KYRCommon::wideStringToUtf8(fixture.endpoint) << " as alice" << std::endl;
  const auto began = std::chrono::steady_clock::now();
  const pid_t pid = Platform::startProcess(start);
  inRead.reset();
  errWrite.reset();
  const std::string password = "correct horse\n";
  if (write(inWrite.get(), password.data(), password.size()) < 0) return 1;
  inWrite.reset();
  relay(errRead.get());
  const Platform::ProcessEnd end = Platform::waitOrKill(pid, kLaunchBound);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);

  // What the modelling system wrote: the client library inside it took the ticket and signed in.
  const std::string host = kyrtest::readFileBytes(fixture.record);
  const bool signedIn = host.find("KYR_Initialize = 1\n") != std::string::npos;
  std::cout << "  the client library inside the modelling system signed in with the launcher's ticket: "
            << (signedIn ? "yes" : "no") << std::endl;
  std::cout << "  launcher exit code " << (end.exited ? end.code : -1) << " after " << took.count() << " ms"
            << std::endl;
  if (!signedIn) std::cout << host;
  return end.succeeded() && signedIn ? 0 : 1;
}

}  // namespace

int main() {
  int code = 1;
  try {
    code = run();
  } catch (const std::exception& e) {
    std::cout << "  launch demo failed: " << e.what() << std::endl;
  }
  std::cout.flush();
  // The stand-in server's threads may still run: no static destructor may race them.
  std::_Exit(code);
}
