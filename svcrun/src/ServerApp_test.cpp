#include "svcrun/ServerApp.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace {

// Copies character by character without any encoding, so it keeps only text whose characters fit a
// char, such as the ASCII reports compared here.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// A file that cannot be opened gives an empty string, so a call log that was never written reads
// as "no calls".
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A service whose start and stop are scripted by the test; it records what the runner did.
class TestService : public svcrun::IService {
public:
  std::function<bool(svcrun::IServiceControl*)> onStart = [](svcrun::IServiceControl*) { return true; };
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  // Set after onStart returns, whatever its result, so a thread that waits for it also knows that
  // the scripted start has done its work.
  std::atomic<bool> started{false};
  // Written without a lock; the tests read them only after the run has returned.
  std::thread::id startThread, stopThread;
  // Guards errors, so that reports may arrive on any thread.
  std::mutex m;
  std::vector<std::string> errors;

  bool start(svcrun::IServiceControl* control) override {
    ++starts;
    startThread = std::this_thread::get_id();
    const bool ok = onStart(control);
    started = true;
    return ok;
  }
  void stop() override {
    ++stops;
    stopThread = std::this_thread::get_id();
  }
  void reportError(const wchar_t* text) override {
    std::lock_guard<std::mutex> hold(m);
    errors.push_back(narrow(text));
  }
  std::string allErrors() {
    std::lock_guard<std::mutex> hold(m);
    std::string all;
    for (auto& e : errors) all += e + "\n";
    return all;
  }
};

// ---------------------------------------------------------------------------------------------------------
// Terminal runs

struct SignalCase {
  int signo;
  const char* name;
};

class ConsoleSignal : public ::testing::TestWithParam<SignalCase> {};

// At namespace level because a signal handler is a plain function and cannot capture a test's
// locals. It is not reset between the two signal cases; both expect it to stay 0.
std::atomic<int> foreignHandlerCalls{0};
void foreignHandler(int) { ++foreignHandlerCalls; }

// The start replaces the signal's handler while the run is in progress, yet the run must still end
// and the new handler must not be called. The runner therefore has to receive the signal in a way
// that a later sigaction does not displace.
TEST_P(ConsoleSignal, StopsTheRunOnceOnTheStartThreadAheadOfHandlersTheStartInstalled) {
  const int signo = GetParam().signo;
  TestService service;
  service.onStart = [signo](svcrun::IServiceControl*) {
    // As the Java virtual machine does during its start.
    struct sigaction sa {};
    sa.sa_handler = foreignHandler;
    sigaction(signo, &sa, nullptr);
    return true;
  };
  // runConsole blocks the test's thread until the run ends, so the signal has to come from another
  // one.
  std::thread sender([&] {
    ASSERT_TRUE(kyrtest::eventually([&] { return service.started.load(); }));
    // The flag is set just before start returns; the pause gives the runner time to get from there
    // to its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(getpid(), signo);
  });
  const int rc = svcrun::ServerApp::runConsole(&service);
  // The sender refers to the service and other locals, so it must end before they go out of scope.
  sender.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(service.starts, 1);
  EXPECT_EQ(service.stops, 1);
  EXPECT_EQ(service.startThread, std::this_thread::get_id());
  EXPECT_EQ(service.stopThread, std::this_thread::get_id());
  EXPECT_EQ(foreignHandlerCalls, 0);
}

// The last argument names the cases by their text, so a test ends in "/CtrlC" or "/TerminalClosed"
// instead of "/0" or "/1".
INSTANTIATE_TEST_SUITE_P(Events, ConsoleSignal,
                         ::testing::Values(SignalCase{SIGINT, "CtrlC"}, SignalCase{SIGHUP, "TerminalClosed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that returns false ends the run without a signal. With no request the result is 0; after
// requestStop(5) it is 5. In both cases stop is not called, since nothing was started.
TEST(ConsoleRun, FailedStartNeverStopsAndReturnsTheCodeTheStartRequested) {
  struct Case {
    int requested;  // -1: none
    int expected;
  } cases[] = {{-1, 0}, {5, 5}};
  for (const auto& c : cases) {
    TestService service;
    service.onStart = [&](svcrun::IServiceControl* control) {
      // On the runner's own thread, which holds the run's lock: must not wait for itself.
      if (c.requested >= 0) control->requestStop(c.requested);
      return false;
    };
    EXPECT_EQ(svcrun::ServerApp::runConsole(&service), c.expected);
    EXPECT_EQ(service.stops, 0);
  }
}

TEST(ConsoleRun, StopRequestedDuringStartTakesEffectOnceStartReturns) {
  TestService service;
  std::thread requester;
  std::atomic<bool> requestReturned{false};
  service.onStart = [&](svcrun::IServiceControl* control) {
    // The thread outlives this call of onStart, so it takes its own copy of the control parameter;
    // the flag belongs to the test and may be used by reference.
    requester = std::thread([&, control] {
      control->requestStop(7);
      requestReturned = true;
    });
    // Long enough for a request that does not wait to return and set the flag. A slow machine
    // cannot fail the check below, because a late request leaves the flag false as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The request waits for the run's lock, which the runner holds while the service starts.
    EXPECT_FALSE(requestReturned.load());
    return true;
  };
  EXPECT_EQ(svcrun::ServerApp::runConsole(&service), 7);
  // The request can finish only after start has let go of the lock, so joining inside onStart
  // would block for good.
  requester.join();
  EXPECT_EQ(service.stops, 1);
}

// The inner run is tried from within the outer one's start, when the outer run is certain to be in
// progress. It must return -1 at once without starting its service, and leave the outer run able
// to finish normally.
TEST(ConsoleRun, SecondRunWhileOneIsInProgressIsRefused) {
  TestService outer, inner;
  int innerResult = 0;
  outer.onStart = [&](svcrun::IServiceControl* control) {
    innerResult = svcrun::ServerApp::runConsole(&inner);
    // Without this request the outer run would go on waiting for a stop after its start succeeds.
    control->requestStop(0);
    return true;
  };
  EXPECT_EQ(svcrun::ServerApp::runConsole(&outer), 0);
  EXPECT_EQ(innerResult, -1);
  EXPECT_EQ(inner.starts, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Unit folder, control program stand-in and notification socket

class Env {
public:
  // Replaces a value that is already set. The name is kept as a pointer, so it must outlive the
  // object, as a literal does.
  Env(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  // Removes the variable rather than restoring an earlier value: when an inner Env ends, the value
  // of an outer one with the same name is gone too.
  ~Env() { unsetenv(name_); }

private:
  const char* name_;
};

// A temporary unit folder and a systemctl stand-in that records its arguments, one call a line, and ends
// with the status in the file "status" (0 when missing).
class UnitFolder {
public:
  UnitFolder()
      : units_(dir_.file("units")), unitEnv_("SVCRUN_UNIT_DIR", units_),
        ctlEnv_("SVCRUN_SYSTEMCTL", dir_.file("systemctl")) {
    mkdir(units_.c_str(), 0755);
    // The script logs its arguments before it looks at the status file, so refused calls are
    // recorded as well. The quotes keep paths with spaces whole, and the temporary stream closes
    // the file at the end of the statement, before anything can run it.
    std::ofstream(dir_.file("systemctl")) << "#!/bin/sh\necho \"$*\" >> '" << dir_.file("calls")
                                          << "'\n[ -f '" << dir_.file("status") << "' ] && exit $(cat '"
                                          << dir_.file("status") << "')\nexit 0\n";
    chmod(dir_.file("systemctl").c_str(), 0755);
  }
  std::string unit(const std::string& name) const { return units_ + "/" + name + ".service"; }
  std::string calls() const { return readFile(dir_.file("calls")); }
  // Stays in force for all later calls: after failWith(1) each systemctl call of this folder ends
  // with 1.
  void failWith(int status) const { std::ofstream(dir_.file("status")) << status << "\n"; }
  const std::string& path() const { return units_; }

private:
  // Declared first because the members below are built from its paths; it is also destroyed last,
  // after the variables that point into it.
  kyrtest::TempDir dir_;
  std::string units_;
  Env unitEnv_, ctlEnv_;
};

class NotifySocket {
public:
  NotifySocket() : path_(dir_.file("notify")), env_("NOTIFY_SOCKET", path_) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Leaves the last byte of the zeroed array alone, so the path stays terminated.
    path_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // 20 ms: recv gives up after that long without a datagram, which is how messages() finds the
    // end instead of blocking.
    timeval tv{0, 20000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { close(fd_); }
  // Every datagram received so far.
  std::vector<std::string> messages() {
    // Drains the socket into received_ and returns the whole history, so repeated calls lose
    // nothing: if two messages were seen earlier and two more have arrived, the result has four.
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.emplace_back(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  // Each poll moves what has arrived into received_, so a count reached here still shows in a
  // later messages().
  bool waitFor(size_t count) {
    return kyrtest::eventually([&] { return messages().size() >= count; }, 5000);
  }

private:
  kyrtest::TempDir dir_;
  std::string path_;
  Env env_;
  int fd_ = -1;
  std::vector<std::string> received_;
};

// Gives the number after "check point ", whose length is the 12 skipped here, or -1 without that
// text: "check point 3" gives 3.
int checkPointOf(const std::string& message) {
  const auto at = message.find("check point ");
  return at == std::string::npos ? -1 : std::atoi(message.c_str() + at + 12);
}

// Expects exactly four messages: start pending, running, stop pending and stopped. The two pending
// ones carry a request for more time and a check point number.
TEST(ServiceRun, SigtermStopsWithTheStatesInOrderAndStartAndStopOnOneThread) {
  UnitFolder units;
  // The service counts as registered already, so the run has no need to create a unit.
  std::ofstream(units.unit("kyrsvc")) << "[Service]\n";
  NotifySocket notify;
  TestService service;
  // A value the runner is not expected to return, so a result that was never assigned stands out.
  int rc = -100;
  std::thread runner([&] { rc = svcrun::ServerApp::runService(&service, L"kyrsvc", nullptr); });
  // The second message says the service is running, so the signal below meets a started service
  // and not one that is still starting.
  ASSERT_TRUE(notify.waitFor(2));
  kill(getpid(), SIGTERM);
  runner.join();
  EXPECT_EQ(rc, 0);
  const auto m = notify.messages();
  ASSERT_EQ(m.size(), 4u) << ::testing::PrintToString(m);
  // In microseconds: 60 seconds for the start here, 15 seconds for the stop below.
  EXPECT_NE(m[0].find("EXTEND_TIMEOUT_USEC=60000000"), std::string::npos);
  EXPECT_EQ(m[1], "READY=1\nSTATUS=Running");
  EXPECT_EQ(m[2].find("STOPPING=1\n"), 0u);
  EXPECT_NE(m[2].find("EXTEND_TIMEOUT_USEC=15000000"), std::string::npos);
  EXPECT_EQ(m[3], "STATUS=Stopped");
  const int first = checkPointOf(m[0]);
  EXPECT_GE(first, 1);
  // The count goes on from start to stop: if the start reported 1, the stop reports 2. The running
  // message in between carries no number.
  EXPECT_EQ(checkPointOf(m[2]), first + 1);
  EXPECT_EQ(service.stops, 1);
  EXPECT_EQ(service.startThread, service.stopThread);
  EXPECT_NE(service.startThread, runner.get_id());
}

// A good start stopped with 7 passes through all four states. A start that asks for 3 and fails
// sends only start pending and stopped, and the service is not stopped.
TEST(ServiceRun, RequestedStopCodeIsTheResultAndFailedStartSkipsRunning) {
  struct Case {
    bool startOk;
    int code;
    size_t messages;
  } cases[] = {{true, 7, 4}, {false, 3, 2}};
  for (const auto& c : cases) {
    UnitFolder units;
    std::ofstream(units.unit("kyrsvc")) << "[Service]\n";
    NotifySocket notify;
    TestService service;
    std::thread later;
    service.onStart = [&](svcrun::IServiceControl* control) {
      if (!c.startOk) {
        control->requestStop(c.code);
        return false;
      }
      // The request comes from another thread after a pause, so that start can return first and
      // the service is running when the stop arrives.
      later = std::thread([control, &c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        control->requestStop(c.code);
      });
      return true;
    };
    EXPECT_EQ(svcrun::ServerApp::runService(&service, L"kyrsvc", nullptr), c.code);
    // Only the good start creates the thread, and destroying a thread that is still joinable would
    // end the program.
    if (later.joinable()) later.join();
    const auto m = notify.messages();
    ASSERT_EQ(m.size(), c.messages) << ::testing::PrintToString(m);
    EXPECT_EQ(m.back(), "STATUS=Stopped");
    EXPECT_EQ(service.stops, c.startOk ? 1 : 0);
  }
}

// There is no NotifySocket here, so no manager is listening and both runs end with error 1063
// without starting the service. The first finds no unit (1060) and registers one; the second finds
// it, so 1060 is reported once.
TEST(ServiceRun, FromATerminalRegistersOnDemandAndReportsTheMissingManager) {
  UnitFolder units;
  TestService service;
  ::testing::internal::CaptureStdout();
  const int first = svcrun::ServerApp::runService(&service, L"kyrsvc", L"KYR test service");
  const int second = svcrun::ServerApp::runService(&service, L"kyrsvc", nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(out, "Service installed successfully\nService was successfully opened\n");
  EXPECT_EQ(service.allErrors(),
            "OpenService failed with error 1060: The specified service does not exist as an installed service.\n"
            "StartServiceCtrlDispatcher failed with error 1063: The service process could not connect to the "
            "service controller.\n"
            "StartServiceCtrlDispatcher failed with error 1063: The service process could not connect to the "
            "service controller.\n");
  EXPECT_EQ(service.starts, 0);
  const std::string unit = readFile(units.unit("kyrsvc"));
  EXPECT_NE(unit.find("Description=KYR test service\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_EQ(unit.find("[Install]"), std::string::npos) << "registered on demand: not started with the system";
  // One reload for the one registration; there is no enable, as the unit is not to start with the
  // system.
  EXPECT_EQ(units.calls(), "daemon-reload\n");
}

TEST(ServiceRun, NeitherFoundNorRegisteredGivesMinusTwo) {
  UnitFolder units;
  // Declared after the folder so that its value replaces the one the folder set.
  Env missing("SVCRUN_UNIT_DIR", units.path() + "/missing");
  TestService service;
  EXPECT_EQ(svcrun::ServerApp::runService(&service, L"kyrsvc", nullptr), -2);
  // rfind from position 0 tests for a prefix only; the error number that follows is left open.
  EXPECT_EQ(service.allErrors().rfind("OpenSCManager failed with error ", 0), 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Install and uninstall

TEST(Units, InstallAndUninstallWriteAndRemoveTheUnitAndTellTheManager) {
  UnitFolder units;
  TestService service;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(svcrun::ServerApp::installService(&service, L"kyrsvc", nullptr), 0);
  // Read now, because the uninstall below removes the file.
  const std::string unit = readFile(units.unit("kyrsvc"));
  EXPECT_EQ(svcrun::ServerApp::installService(&service, L"kyrsvc", nullptr), -3);
  EXPECT_EQ(svcrun::ServerApp::uninstallService(&service, L"kyrsvc", nullptr), 0);
  EXPECT_EQ(svcrun::ServerApp::uninstallService(&service, L"kyrsvc", nullptr), -2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Service successfully installed\nService successfully uninstalled\n");

  // readlink adds no terminating zero; the zeroed buffer and the byte held back supply it.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_NE(unit.find("ExecStart=\"" + std::string(self) + "\"\n"), std::string::npos) << unit;
  // With a null description the service's name takes its place.
  EXPECT_NE(unit.find("Description=kyrsvc\n"), std::string::npos);
  EXPECT_NE(unit.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_NE(access(units.unit("kyrsvc").c_str(), F_OK), 0);
  // The new unit is loaded before it is enabled, and disabled before the reload that forgets it.
  // The refused second install and uninstall add no calls.
  EXPECT_EQ(units.calls(), "daemon-reload\nenable kyrsvc.service\ndisable kyrsvc.service\ndaemon-reload\n");
  EXPECT_EQ(service.allErrors(),
            "CreateService failed with error 1073: The specified service already exists.\n"
            "OpenService failed with error 1060: The specified service does not exist as an installed service.\n");
}

// The same number means different things for the two operations: an unusable folder gives -2 on
// install but -1 on uninstall, while -2 on uninstall means the service was not found.
TEST(Units, FailuresGiveTheDocumentedResults) {
  struct Case {
    const char* what;
    const wchar_t* name;
    bool missingFolder;
    int managerStatus;
    int install, uninstall;
    const char* firstReport;
  } cases[] = {
      {"no unit folder", L"kyrsvc", true, 0, -2, -1, "OpenSCManager failed with error 2"},
      {"name with a slash", L"a/b", false, 0, -3, -2, "CreateService failed with error 123"},
      {"empty name", L"", false, 0, -3, -2, "CreateService failed with error 123"},
      {"manager refuses", L"kyrsvc", false, 1, -3, -2,
       "CreateService failed with error 31: systemctl daemon-reload ended with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UnitFolder units;
    std::unique_ptr<Env> folder;
    // Held by pointer so that the override exists only in the case that needs it.
    if (c.missingFolder) folder = std::make_unique<Env>("SVCRUN_UNIT_DIR", units.path() + "/missing");
    if (c.managerStatus) units.failWith(c.managerStatus);
    TestService service;
    EXPECT_EQ(svcrun::ServerApp::installService(&service, c.name, nullptr), c.install);
    // When the manager refuses the reload, the install takes its unit back, so this uninstall
    // finds nothing and gives -2.
    EXPECT_EQ(svcrun::ServerApp::uninstallService(&service, c.name, nullptr), c.uninstall);
    EXPECT_EQ(service.allErrors().rfind(c.firstReport, 0), 0u) << service.allErrors();
    EXPECT_NE(access(units.unit("kyrsvc").c_str(), F_OK), 0) << "no unit left behind";
  }
}

}  // namespace
