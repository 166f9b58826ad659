#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Descriptor.h"
#include "LaunchFixture.h"
#include "platform/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/LogCapture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LauncherRun {
  int code = -1;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A copy of the program in a folder whose name has a dot, so its log file lands beside it.
class LauncherCopy {
public:
  LauncherCopy() : dir_("kyrlauncher-program") {
    fs::create_directory(dir_.file("app.v2"));
    fs::copy_file(KYR_LAUNCHER_PROGRAM, program());
  }
  std::string program() const { return dir_.file("app.v2/VelmoKyrLauncher"); }
  std::string logFile() const { return dir_.file("app.v2/VelmoKyrLauncher.log.txt"); }

  // Runs it without a display, with `input` as its standard input; its exit code and standard error.
  LauncherRun run(const std::vector<std::string>& options, const std::string& input = "") const {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "DISPLAY=", 8) != 0 && strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) environment.push_back(*e);
    }
    int in[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    Common::Descriptor inRead(in[0]), inWrite(in[1]), errRead(err[0]), errWrite(err[1]);
    Platform::ProcessStart start;
    start.program = program();
    start.arguments = {program()};
    start.arguments.insert(start.arguments.end(), options.begin(), options.end());
    start.environment = environment;
    start.input = inRead.get();
    start.output = Platform::ProcessStart::kNullDevice;
    start.error = errWrite.get();
    const pid_t pid = Platform::startProcess(start);
    inRead.reset();
    errWrite.reset();
    if (!input.empty() && write(inWrite.get(), input.data(), input.size()) < 0) return {};
    inWrite.reset();
    LauncherRun run;
    char buffer[512];
    struct pollfd p{errRead.get(), POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
      const ssize_t got = read(errRead.get(), buffer, sizeof(buffer));
      if (got <= 0) break;
      run.err.append(buffer, static_cast<size_t>(got));
    }
    const Platform::ProcessEnd end = Platform::waitOrKill(pid, 20000ms);
    run.code = end.exited ? end.code : -1;
    return run;
  }

private:
  kyrtest::TempDir dir_;
};

TEST(VelmoKyrLauncherTest, ADomainSignInOverAPlainEndpointIsRefusedInTheTerminalAndLoggedWithoutSecrets) {
  LauncherCopy launcher;
  const LauncherRun run = launcher.run({"--endpoint", "ws://127.0.0.1:1", "--logonAD", "--password", "s3cret",
                                "--ticket=AAAASECRET"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("Sign-in refused: the endpoint ws://127.0.0.1:1 is not encrypted"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("FAILED to launch VELMO KYR\nVelmoKyrLauncher: Sign-in refused:"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Detailed log: " + launcher.logFile() + "\n"), std::string::npos) << run.err;

  const std::string log = readFile(launcher.logFile());
  for (const char* line :
       {"{VelmoKyrLauncherApp} startup cmdline:\n", "{VelmoKyrLauncherApp}   argv[4]='--password'\n",
        "{VelmoKyrLauncherApp}   argv[5]='<not shown>'\n", "{VelmoKyrLauncherApp}   argv[6]='--ticket=<not shown>'\n",
        "{VelmoKyrLauncherApp}   ADLogon       = True\n", "[ERROR] {VelmoKyrLauncherApp} Sign-in refused: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("AAAASECRET"), std::string::npos);
}

TEST(VelmoKyrLauncherTest, WithoutCredentialsNothingStarts) {
  LauncherCopy launcher;
  const LauncherRun run = launcher.run({"--endpoint", "wss://127.0.0.1:1"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(readFile(launcher.logFile()).find("  ADLogon       = False\n"), std::string::npos);
}

TEST(VelmoKyrLauncherTest, APasswordFromStandardInputCompletesTheCredentials) {
  LauncherCopy launcher;
  const LauncherRun run = launcher.run({"--endpoint", "wss://127.0.0.1:1", "--environment", "prod", "--username", "alice",
                                "--password-file", "-"},
                               "s3cret\n");
  // It started at once: the sign-in ran (and found no server there).
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_NE(run.err.find("Connecting to wss://127.0.0.1:1..."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("FAILED to launch VELMO KYR\n"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(launcher.logFile()).find("s3cret"), std::string::npos);
}

// The whole road: the program signs in with a password, fetches and checks the signed release, fetches the
// application and the client library, and starts the release, which is the stand-in modelling system with
// the fetched client library inside; that library takes the ticket from the hand-over block and signs in
// with it, and the program ends with success once the ticket was taken.
TEST(VelmoKyrLauncherTest, SignsInFetchesEverythingAndTheClientLibraryInsideTheModellingSystemSignsIn) {
  launchertest::LaunchFixture fixture(KYR_CLIENT_LIBRARY);
  const std::pair<const char*, std::string> environment[] = {
      {"VELMO_RELEASE_MODE", "host"},
      {"VELMO_HOST_PROGRAM", KYR_VELMO_HOST},
      {"VELMO_HOST_ENGINE", kyrtest::binaryDir() + "/standins/engine/v314"},
      {"VELMOKYR_RELEASE_TRUST_STORE", fixture.signers.trustStore()},
      {"VELMOKYR_RELEASE_PUBLISHER", fixture.signers.certificate("publisher")},
  };
  for (const auto& [name, value] : environment) setenv(name, value.c_str(), 1);
  LauncherCopy launcher;
  const LauncherRun run = launcher.run({"--endpoint", KYRCommon::wideStringToUtf8(fixture.endpoint), "--allowPlainLogon",
                                        "--environment", "ROOT", "--username", "alice", "--password-file", "-",
                                        "--modelname", "demo", "--modelversion", "1.0"},
                                       "correct horse\n");
  for (const auto& entry : environment) unsetenv(entry.first);

  const std::string host = readFile(fixture.record);
  EXPECT_EQ(run.code, 0) << run.err << host;
  for (const char* line : {"Connecting to ", "Authenticated as alice@ROOT", "Started application successfully.",
                           "Finished Successfully!"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
  }
  // The client library in the modelling system started without a password, so with the ticket it took, and
  // its calls to the server carry the ticket of the program's sign-in (the fixture's own sign-in came first).
  EXPECT_NE(host.find("KYR_Initialize = 1\n"), std::string::npos) << host;
  std::string signedIn;
  int carried = 0;
  for (const auto& entry : fixture.server->journal().entries()) {
    if (entry.value("method", "") == "Login") signedIn = entry.value("ticket", "");
    if (entry.value("service", "") == "MeteringService" && !signedIn.empty() && entry.value("ticket", "") == signedIn) {
      ++carried;
    }
  }
  EXPECT_GT(carried, 0) << host;
  const std::string log = readFile(launcher.logFile());
  EXPECT_EQ(log.find("correct horse"), std::string::npos);
}

}  // namespace
