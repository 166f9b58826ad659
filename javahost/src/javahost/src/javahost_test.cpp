// The program end to end: each test runs javahost as a child process (one virtual machine per process),
// from a folder of its own that holds the program and its settings.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/PythonPeer.h"

extern char** environ;

namespace {

// A file that does not exist reads as "", so a test can poll for output that the child has not
// created yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A free loopback port (closed again, so a tunnel can take it).
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `sa` is still 0, which lets the system choose one; getsockname then tells which.
  // Nothing reserves the number after the close.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Sends `text` to a loopback port and reads as many bytes back; what came back ("" on failure).
std::string echoThrough(int port, const std::string& text) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Five seconds without data end a recv, so a peer that accepts but stays silent cannot hang the
  // test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::string back;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buf[4096];
    // TCP keeps no message boundaries: the 18 bytes of "through the tunnel" may arrive as 10 and
    // 8. An end, error or timeout breaks off with what came so far, which a caller comparing the
    // whole text then rejects.
    while (back.size() < text.size()) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      back.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return back;
}

// One javahost process: the program copied into a folder of the test's, its settings beside it, its
// output in files.
class Host {
public:
  // `relative`: the program's path below the test's folder.
  explicit Host(const std::string& relative = "javahost") : program_(dir_.file(relative)) {
    // A path such as "svc.v2/javahost" needs its folder before the copy.
    std::filesystem::create_directories(std::filesystem::path(program_).parent_path());
    std::filesystem::copy_file(kyrtest::binaryDir() + "/javahost", program_);
  }
  // A failed assertion can leave a test while the child still runs. It is killed and reaped here,
  // before the members go, so it has ended when dir_ is destroyed. After a successful wait() pid_
  // is -1 and nothing is signalled.
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  const kyrtest::TempDir& dir() const { return dir_; }
  const std::string& program() const { return program_; }
  // Only the file name gets the extension: "svc.v2/javahost" gives "svc.v2/javahost.cfg". The
  // temporary stream closes at the end of the statement, so the file is complete before a start
  // that follows.
  void settings(const std::string& json) const {
    std::ofstream(std::filesystem::path(program_).replace_extension(".cfg"), std::ios::binary) << json;
  }

  // Returns void because ASSERT_EQ needs it. The child gets this process's environment, the
  // library path and then the entries of `env`.
  void start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argvText{program_};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    envText.push_back("LD_LIBRARY_PATH=" + kyrtest::binaryDir());
    envText.insert(envText.end(), env.begin(), env.end());
    // These arrays point into the strings of argvText and envText. Both lists are therefore
    // complete before the first pointer is taken, since a later push_back could move the strings.
    std::vector<char*> argv, envp;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC empties the file at each start, so after a second run out() and err() show that run
    // alone. The install test relies on this.
    posix_spawn_file_actions_addopen(&actions, 1, dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit code (0..255), or 1000 + the signal that ended it; -1 when it did not end within `ms`.
  int wait(int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      // WNOHANG makes this a look rather than a wait, and the look comes before the time check, so
      // a child that has already ended is noticed even with `ms` at 0.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is reaped and its number may be given to another one, so the destructor must
        // not signal it any more.
        pid_ = -1;
        // A program returning -1 gives 255, one killed by SIGKILL (9) gives 1009. Signals thus
        // cannot be mistaken for exit codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    start(args, env);
    return wait();
  }
  // Valid only between start() and the wait that reaps the process: pid_ is -1 outside that time,
  // and kill would take -1 as every process it may signal.
  void signal(int signo) const { kill(pid_, signo); }
  // Ctrl-C until the process ends: one that comes while the service is still starting is taken by the
  // host's own console handler and ignored, as in a terminal. The exit code as wait() gives it.
  int interruptUntilExit(int ms = 30000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      signal(SIGINT);
      // -1 means the process still runs, so the next round sends the signal again after a quarter
      // of a second. Any other result means it was reaped, and the loop returns without signalling
      // a number that is no longer its own.
      const int code = wait(250);
      if (code != -1 || std::chrono::steady_clock::now() > end) return code;
    }
  }
  std::string out() const { return readFile(dir_.file("stdout")); }
  std::string err() const { return readFile(dir_.file("stderr")); }
  std::string log() const { return readFile(dir_.file("host.log")); }
  std::string record() const { return readFile(dir_.file("record")); }
  bool waitFor(const std::string& file, const std::string& text, int ms = 30000) const {
    // The file is read anew at each look, as the child keeps appending to it.
    return kyrtest::eventually([&] { return readFile(dir_.file(file)).find(text) != std::string::npos; }, ms);
  }

  // Settings that run the test jar's Probe with logging into host.log; `config` and `root` add members.
  std::string javaSettings(const std::string& config = "", const std::string& root = "") const {
    // `root` stands before "config" and has to end with its own comma. `config` follows a comma
    // and closes its object, so it brings none at its end. Calling this also writes the log
    // configuration file.
    return R"({ "serviceName": "kyrhost", "serviceWrapperLogConfig": ")" + logConfig() + R"(", )" + root +
           R"( "config": { "jvmDllPath": ")" KYR_TEST_LIBJVM R"(", "jvmJarPath": ")" + kyrtest::binaryDir() +
           R"(/kyrtest-probe.jar", "jvmOptions": ["-Xmx64m", "-Xss1m", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC"], )" + config + "}}";
  }
  std::string call(const std::string& method, const std::string& params = "") const {
    // The first parameter is the path of the file that record() reads. `params` continues the list
    // and so starts with a comma: `, "exit-later"` gives the record path followed by "exit-later".
    return R"({"className": "kyrtest.Probe", "methodName": ")" + method + R"(", "params": [")" +
           dir_.file("record") + "\"" + params + "]}";
  }

private:
  std::string logConfig() const {
    // ImmediateFlush lets waitFor see a line while the process runs, instead of when a buffer
    // fills. The trace level on the root lets lines of every level through to the file.
    const std::string path = dir_.file("log.xml");
    std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8" ?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="F" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" << dir_.file("host.log") << R"("/>
    <param name="ImmediateFlush" value="true"/>
    <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%-5p %c - %m%n"/></layout>
  </appender>
  <root><priority value="trace"/><appender-ref ref="F"/></root>
</log4j:configuration>
)";
    return path;
  }

  kyrtest::TempDir dir_;
  std::string program_;
  pid_t pid_ = -1;
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after each match, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------------------
// Without a virtual machine

TEST(Program, CommandLineWordsAndTheirExitCodes) {
  // Words are compared exactly, with their case, and a second word is refused even after a known
  // one. Such command lines leave javahostMain with -1, seen here as 255.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--console", "extra"}, 255},
      {{"--Console"}, 255},
      {{"--status"}, 255},
      // No settings file: the defaults name no virtual machine library, so the service does not start.
      {{"--console"}, 0},
  };
  for (const auto& c : cases) {
    Host host;
    EXPECT_EQ(host.run(c.args), c.code) << ::testing::PrintToString(c.args);
  }
}

// Blank text is no JSON document, a number in the options list is no string, and the byte 0xff
// occurs in no valid UTF-8 text.
TEST(Program, SettingsThatCannotBeTakenEndWithCodeTwoAndTheReason) {
  struct Case {
    const char* settings;
    const char* reason;
  } cases[] = {
      {" \n", "json parse error"},
      {R"({"config": {"jvmOptions": [1]}})", "Type is not convertible to string"},
      {"{\"serviceName\": \"bad-\xff\"}", "mbstowcs: conversion failed"},
  };
  for (const auto& c : cases) {
    Host host;
    host.settings(c.settings);
    // The child takes its locale from the environment. Fixing it to UTF-8 makes 0xff invalid
    // wherever the test runs; in a Latin-1 locale it would be a letter.
    EXPECT_EQ(host.run({"--console"}, {"LC_ALL=C.UTF-8"}), 2) << c.settings;
    EXPECT_NE(host.err().find(c.reason), std::string::npos) << host.err();
  }
}

TEST(Program, AsRootRefusesSettingsOthersCouldChange) {
  // Giving a file to another owner below takes root, and the refusal under test applies to root
  // alone.
  if (geteuid() != 0) GTEST_SKIP() << "runs as root only";
  struct Case {
    mode_t mode;
    uid_t owner;
    int code;
  } cases[] = {{0644, 0, 255}, {0664, 0, 2}, {0646, 0, 2}, {0644, 65534, 2}};
  for (const auto& c : cases) {
    Host host;
    host.settings(R"({"serviceName": "kyrhost"})");
    const std::string path = std::filesystem::path(host.program()).replace_extension(".cfg");
    // Set explicitly, because the mode a new file gets depends on the umask. The -1 in the chown
    // below leaves the group as it is.
    chmod(path.c_str(), c.mode);
    ASSERT_EQ(chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    // A word the program does not know: 255 once the settings were taken.
    EXPECT_EQ(host.run({"--unknown"}), c.code) << std::oct << c.mode << " " << std::dec << c.owner;
    if (c.code == 2) {
      EXPECT_NE(host.err().find("must belong to root"), std::string::npos) << host.err();
    }
  }
}

TEST(Program, AsRootRefusesFoldersAndLogConfigurationsOthersCouldChange) {
  if (geteuid() != 0) GTEST_SKIP() << "runs as root only";
  struct Case {
    const char* folder;  // holds the program and its settings, or the log configuration
    mode_t mode;
    bool logConfiguration;
    int code;
  } cases[] = {
      {"open", 0777, false, 2},
      {"group", 0775, false, 2},
      // Others may add files to a sticky folder but not replace root's.
      {"sticky", 01777, false, 255},
      {"open", 0777, true, 2},
      {"sticky", 01777, true, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.logConfiguration ? " log configuration" : " settings"));
    // For the settings the program itself lies in the folder under test. For the log configuration
    // it stays in the test's own folder, so that the settings pass and the second check decides.
    Host host(c.logConfiguration ? "javahost" : std::string(c.folder) + "/javahost");
    const std::string folder = host.dir().file(c.folder);
    // Does nothing when the constructor has already made the folder for the program.
    std::filesystem::create_directories(folder);
    // The umask would take write permission from a new folder, so the mode is set afterwards.
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    const std::string logConfig = folder + "/log.xml";
    std::ofstream(logConfig) << "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\"/>\n";
    // An empty object is accepted as settings and leaves the defaults, so in those cases only the
    // folder's mode can cause a refusal.
    host.settings(c.logConfiguration ? R"({"serviceWrapperLogConfig": ")" + logConfig + "\"}" : std::string("{}"));
    EXPECT_EQ(host.run({"--unknown"}), c.code);
    if (c.code == 2) {
      const std::string what = c.logConfiguration
                                   ? "the log configuration '" + logConfig + "'"
                                   : "the settings file '" + folder + "/javahost.cfg'";
      // Compares all of stderr, so nothing else may be printed. The message ends with the folder
      // that caused the refusal, not with the file inside it.
      EXPECT_EQ(host.err(), "javahost: " + what +
                                " and every folder above it must belong to root and be writable by no one else when "
                                "javahost runs as root ('" + folder + "' is writable by others)\n");
    }
  }
}

TEST(Program, InstallsAndUninstallsUnderTheNameFromSettingsBesideTheProgram) {
  // A dotted folder and a program without extension: the settings are javahost.cfg beside it.
  Host host("svc.v2/javahost");
  host.settings(R"({"serviceName": "kyrhost"})");
  const std::string units = host.dir().file("units");
  mkdir(units.c_str(), 0755);
  const std::string ctl = host.dir().file("systemctl");
  // Stands in for systemctl: it notes its arguments in a file and succeeds, so the system's own
  // services stay untouched. SVCRUN_UNIT_DIR likewise keeps the unit files in the test's folder.
  std::ofstream(ctl) << "#!/bin/sh\necho \"$*\" >> '" << host.dir().file("calls") << "'\n";
  chmod(ctl.c_str(), 0755);
  const std::vector<std::string> env{"SVCRUN_UNIT_DIR=" + units, "SVCRUN_SYSTEMCTL=" + ctl};

  EXPECT_EQ(host.run({"--install"}, env), 0);
  EXPECT_EQ(host.out(), "Service successfully installed\n");
  EXPECT_NE(readFile(units + "/kyrhost.service").find("ExecStart=\"" + host.program() + "\"\n"), std::string::npos);
  // The order of the four runs matters: this one meets the unit written by the first, and the last
  // one finds it already removed.
  EXPECT_EQ(host.run({"--install"}, env), 253);
  EXPECT_EQ(host.err(), "CreateService failed with error 1073: The specified service already exists.\n");
  EXPECT_EQ(host.run({"--uninstall"}, env), 0);
  EXPECT_EQ(host.out(), "Service successfully uninstalled\n");
  EXPECT_EQ(host.run({"--uninstall"}, env), 254);
  EXPECT_EQ(host.err(), "OpenService failed with error 1060: The specified service does not exist as an installed service.\n");
}

// ---------------------------------------------------------------------------------------------------------
// With the virtual machine

TEST(JavaRun, ConsoleRunStartsAndStopsOnceWithOutputAppendedToFiles) {
  Host host;
  // Present before the run: with overWriteFiles false the line of the Java program has to follow
  // it.
  std::ofstream(host.dir().file("out.txt")) << "old\n";
  host.settings(host.javaSettings(R"("stdOutFile": ")" + host.dir().file("out.txt") + R"(", "stdErrFile": ")" +
                                  host.dir().file("err.txt") + R"(", "overWriteFiles": false, "startMethod": )" +
                                  host.call("start") + R"(, "stopMethod": )" + host.call("stop")));
  host.start({"--console"});
  // Waits until the Java start method has run, so that the record holds its line before the first
  // interrupt.
  ASSERT_TRUE(host.waitFor("host.log", "Start function invoked, application loaded")) << host.err();
  EXPECT_EQ(host.interruptUntilExit(), 0) << host.err();
  // Without a tunnel file the network module was never loaded.
  EXPECT_EQ(host.record(), "start \nstop netrel=false\n");
  EXPECT_EQ(readFile(host.dir().file("out.txt")), "old\nout-line\n");
  EXPECT_EQ(readFile(host.dir().file("err.txt")), "err-line\n");
  // Several interrupts may have been sent by then, yet the stop method must have run just once.
  EXPECT_EQ(count(host.log(), "Static method 'kyrtest.Probe.stop' completed ok"), 1u) << host.log();
}

TEST(JavaRun, TunnelRelaysUntilAfterTheJavaStopMethod) {
  kyrtest::PythonPeer echo(kyrtest::kEchoScript);
  Host host;
  const int port = freePort();
  std::ofstream(host.dir().file("tunnels.json")) << R"({"socketBufferSize": 65536, "tunnels": [
      {"bindURI": "tcp://127.0.0.1:${KYR_TUNNEL_PORT}", "connectURI": "tcp://127.0.0.1:)" << echo.port() << R"("}]})";
  // Here overWriteFiles is not given, and the old line is expected to be gone at the end, unlike
  // in the test before.
  std::ofstream(host.dir().file("out.txt")) << "old\n";
  // The Java stop method gets the port as a second parameter and notes the tunnel's state.
  // "tunnel=open" in the record shows that the tunnel still stood while Java was stopping.
  host.settings(host.javaSettings(R"("stdOutFile": ")" + host.dir().file("out.txt") + R"(", "startMethod": )" +
                                      host.call("start") + R"(, "stopMethod": )" +
                                      host.call("stop", ", \"" + std::to_string(port) + "\""),
                                  R"("tunnelConfigFile": ")" + host.dir().file("tunnels.json") + R"(",)"));
  // The port comes from the environment when the service starts.
  host.start({"--console"}, {"KYR_TUNNEL_PORT=" + std::to_string(port)});
  ASSERT_TRUE(host.waitFor("host.log", "starting tunnel")) << host.err();
  std::string back;
  // The log line does not prove that the port already accepts connections, so the echo is tried
  // for up to ten seconds. The last answer stays in `back`, where the next line reports it if it
  // is wrong.
  kyrtest::eventually([&] { return (back = echoThrough(port, "through the tunnel")) == "through the tunnel"; }, 10000);
  EXPECT_EQ(back, "through the tunnel");
  EXPECT_EQ(host.interruptUntilExit(), 0) << host.err();
  EXPECT_EQ(host.record(), "start \nstop netrel=true tunnel=open\n");
  EXPECT_EQ(readFile(host.dir().file("out.txt")), "out-line\n");
  const std::string log = host.log();
  EXPECT_NE(log.find("INFO  com.velmo.javahost.JavaService - initializing tunnel factory with socketBufferSize=65536"),
            std::string::npos);
  EXPECT_NE(log.find("starting tunnel 'tcp://127.0.0.1:" + std::to_string(port) + "' -->  'tcp://127.0.0.1:" +
                     std::to_string(echo.port()) + "'"),
            std::string::npos);
  const auto stopped = log.find("Static method 'kyrtest.Probe.stop' completed ok");
  const auto closed = log.find("closing 1 tunnel(s)");
  // Both have to be found before they are compared: npos is the largest size_t, so a missing
  // closing line would otherwise count as coming later.
  ASSERT_NE(stopped, std::string::npos);
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_GT(closed, stopped) << log;
}

TEST(JavaRun, SecondOfThreeTunnelsFailingEndsTheStartWithTheFirstLeftOpen) {
  kyrtest::PythonPeer echo(kyrtest::kEchoScript);
  // Taken by the test, so the second tunnel cannot listen there.
  kyrtest::PythonPeer taken(kyrtest::kEchoScript);
  Host host;
  const std::string first = "tcp://127.0.0.1:" + std::to_string(freePort());
  const std::string second = "tcp://127.0.0.1:" + std::to_string(taken.port());
  const std::string third = "tcp://127.0.0.1:" + std::to_string(freePort());
  const std::string target = "tcp://127.0.0.1:" + std::to_string(echo.port());
  std::ofstream(host.dir().file("tunnels.json"))
      << R"({"tunnels": [{"bindURI": ")" << first << R"(", "connectURI": ")" << target << R"("},
      {"bindURI": ")" << second << R"(", "connectURI": ")" << target << R"("},
      {"bindURI": ")" << third << R"(", "connectURI": ")" << target << R"("}]})";
  host.settings(host.javaSettings(R"("startMethod": )" + host.call("start") + R"(, "stopMethod": )" + host.call("stop"),
                                  R"("tunnelConfigFile": ")" + host.dir().file("tunnels.json") + R"(",)"));
  // No interrupt is sent: the failed start ends the process by itself. The exit code is still 0,
  // and the failure shows only in the log.
  EXPECT_EQ(host.run({"--console"}), 0) << host.err();
  const std::string log = host.log();
  EXPECT_NE(log.find("ERROR com.velmo.javahost.JavaService - Could not start tunnel at '" + second + "':"),
            std::string::npos) << log;
  // The tunnels are started in their order, and after the failure of the second the third is not
  // tried.
  EXPECT_EQ(log.find("starting tunnel '" + third), std::string::npos);
  // The first was not undone by the failure; it closed only when the process ended.
  EXPECT_NE(log.find("closing 1 tunnel(s)"), std::string::npos);
  // The Java start method runs before the tunnels are opened, so its line is there although the
  // start failed as a whole.
  EXPECT_EQ(host.record(), "start \n") << "a start that failed is never stopped";
}

TEST(JavaRun, TunnelFileThatCannotBeTakenFailsTheStartWithItsReason) {
  struct Case {
    const char* text;
    mode_t mode;
    std::string reason;
  } cases[] = {
      {"{\"tunnels\": [", 0644, "json parse error"},
      // Tunnels decide what this process listens on and where the traffic goes: as root, only root's.
      {"{\"tunnels\": []}", 0666,
       geteuid() == 0 ? "the tunnel file '<file>' and every folder above it must belong to root and be writable by no "
                        "one else when javahost runs as root ('<file>' is writable by others)"
                      : ""},
  };
  for (const auto& c : cases) {
    // An empty reason marks the case that applies to root alone; other users skip it.
    if (c.reason.empty()) continue;
    SCOPED_TRACE(c.text);
    Host host;
    const std::string file = host.dir().file("tunnels.json");
    std::ofstream(file) << c.text;
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    std::string reason = c.reason;
    // The path is known only once the Host exists, so the table holds a mark of six characters in
    // its place. The search starts over after each replacement until no mark is left, which covers
    // both places in the message.
    for (size_t at; (at = reason.find("<file>")) != std::string::npos;) reason.replace(at, 6, file);
    host.settings(host.javaSettings(R"("startMethod": )" + host.call("start") + R"(, "stopMethod": )" + host.call("stop"),
                                    R"("tunnelConfigFile": ")" + file + R"(",)"));
    // The error comes on the runner's thread inside the start: it ends the start, not the process.
    EXPECT_EQ(host.run({"--console"}), 0) << host.err();
    EXPECT_NE(host.log().find("ERROR com.velmo.javahost.JavaService - Could not start the tunnels: " + reason),
              std::string::npos) << host.log();
    EXPECT_EQ(host.record(), "start \n");
  }
}

// In the first case the Java side ends the process, and the test just waits for code 3. In the
// second the interrupt meets settings without a stop method, and the machine ends with code 0.
TEST(JavaRun, JavaEndingTheProcessClosesTheTunnelsAndKeepsItsCode) {
  struct Case {
    const char* what;
    std::string startParams;
    bool stopClass;
    bool interrupt;
    int code;
  } cases[] = {
      {"System.exit(3) from a Java thread", ", \"exit-later\"", true, false, 3},
      {"stop without a stop class", "", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kyrtest::PythonPeer echo(kyrtest::kEchoScript);
    Host host;
    std::ofstream(host.dir().file("tunnels.json"))
        << R"({"tunnels": [{"bindURI": "tcp://127.0.0.1:)" << freePort() << R"(", "connectURI": "tcp://127.0.0.1:)"
        << echo.port() << R"("}]})";
    host.settings(host.javaSettings(R"("startMethod": )" + host.call("start", c.startParams) +
                                        (c.stopClass ? R"(, "stopMethod": )" + host.call("stop") : std::string()),
                                    R"("tunnelConfigFile": ")" + host.dir().file("tunnels.json") + R"(",)"));
    host.start({"--console"});
    if (c.interrupt) {
      // Interrupting before this line could stop the service while there is no tunnel to close.
      ASSERT_TRUE(host.waitFor("host.log", "starting tunnel")) << host.err();
    }
    EXPECT_EQ(c.interrupt ? host.interruptUntilExit() : host.wait(), c.code) << host.err();
    const std::string log = host.log();
    const auto terminated = log.find("JVM terminated with code " + std::to_string(c.code) + ", terminating service");
    const auto closed = log.find("closing 1 tunnel(s)");
    ASSERT_NE(terminated, std::string::npos) << log;
    ASSERT_NE(closed, std::string::npos) << log;
    // Ending the machine comes first and closing the tunnels second.
    EXPECT_GT(closed, terminated) << log;
    // The tunnels must not be closed a second time while the process goes down.
    EXPECT_EQ(count(log, "closing 1 tunnel(s)"), 1u);
  }
}

TEST(JavaRun, StartMethodFailuresAreLoggedAndTheProcessEndsCleanly) {
  struct Case {
    const char* className;
    const char* method;
    const char* text;
  } cases[] = {
      {"kyrtest.Missing", "start", "ERROR com.velmo.javahost.JavaInterface - Could not find the service class"},
      {"kyrtest.Probe", "otherSignature", "ERROR com.velmo.javahost.JavaInterface - Could not find the service method"},
      {"kyrtest.Probe", "fails", "ERROR com.velmo.javahost.JavaInterface - Could not call the service method."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Host host;
    // No stop method and no parameters are given, so what happens depends on the start method
    // alone.
    host.settings(host.javaSettings(std::string(R"("startMethod": {"className": ")") + c.className +
                                    R"(", "methodName": ")" + c.method + R"("})"));
    // The virtual machine library is released after the failure while the machine still runs: the
    // process must still end normally.
    EXPECT_EQ(host.run({"--console"}), 0) << host.err();
    const std::string log = host.log();
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR com.velmo.javahost.JavaInterface - Failed to invoke the service start function."),
              std::string::npos);
    // Only this method gets as far as running and throwing; the other two are not found. No
    // stdErrFile is set, so the text of the exception arrives on the stderr of the process.
    if (std::string(c.method) == "fails") {
      EXPECT_NE(log.find("WARN  com.velmo.javahost.JavaInterface - Java run-time exception was generated"),
                std::string::npos);
      EXPECT_NE(host.err().find("java.lang.IllegalStateException: start refused"), std::string::npos) << host.err();
    }
  }
}

// The test plays the service manager: it listens on the datagram socket named in NOTIFY_SOCKET and
// checks the state messages in their order.
TEST(JavaRun, ServiceRunReportsItsStatesAndStopsOnSigterm) {
  Host host;
  const std::string units = host.dir().file("units");
  mkdir(units.c_str(), 0755);
  // The file carries the service name from the settings, and SVCRUN_UNIT_DIR points the run to its
  // folder.
  std::ofstream(units + "/kyrhost.service") << "[Service]\n";
  const std::string socketPath = host.dir().file("notify");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // At most one byte less than the array is copied, and the structure starts zeroed, so the path
  // stays terminated.
  socketPath.copy(sa.sun_path, sizeof sa.sun_path - 1);
  // Bound before the start, so that the first message already finds a receiver.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // After 50 ms of silence recv fails, which ends the loop in `receive` and lets the test look at
  // what has come.
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::string> messages;
  auto receive = [&] {
    char buf[1024];
    // Each recv takes one whole datagram, so one entry is one message, even when it has several
    // lines.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) messages.emplace_back(buf, static_cast<size_t>(n));
    return messages.size();
  };

  host.settings(host.javaSettings(R"("startMethod": )" + host.call("start") + R"(, "stopMethod": )" + host.call("stop")));
  // Without arguments argc is 1, which selects the run under the service manager.
  host.start({}, {"NOTIFY_SOCKET=" + socketPath, "SVCRUN_UNIT_DIR=" + units});
  // Two messages mean that the start was announced and then completed. A SIGTERM before that would
  // meet a service that is still starting.
  ASSERT_TRUE(kyrtest::eventually([&] { return receive() >= 2; }, 30000)) << host.err();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.err();
  // The process has ended, but its last messages may still wait in the socket.
  receive();
  close(fd);
  // An assertion, because the lines below index the list up to 3.
  ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], "STATUS=Start pending (check point 1)\nEXTEND_TIMEOUT_USEC=60000000");
  EXPECT_EQ(messages[1], "READY=1\nSTATUS=Running");
  // The values are microseconds: 15000000 asks for 15 more seconds to stop, against 60 for the
  // start.
  EXPECT_EQ(messages[2], "STOPPING=1\nSTATUS=Stop pending (check point 2)\nEXTEND_TIMEOUT_USEC=15000000");
  EXPECT_EQ(messages[3], "STATUS=Stopped");
  // With no stdOutFile set, the Java line lands in the stdout of the process, after the runner's
  // own.
  EXPECT_EQ(host.out(), "Service was successfully opened\nout-line\n");
  EXPECT_EQ(host.record(), "start \nstop netrel=false\n");
}

}  // namespace
