#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/Exception.h"
#include "StandInTestSupport.h"

extern char** environ;

namespace {

using namespace standintest;
using Clock = std::chrono::steady_clock;

// A child process with its standard input and output on pipes; killed and reaped at the end if still there.
class Child {
public:
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment = {}) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and not see it end. The copies made by dup2 on 0 and 1 lose the flag and stay
    // open; standard error is inherited.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The strings must all be in place before pointers to them are taken below: growing the vector
    // afterwards could move them and leave envp dangling.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] must be a path. It returns the error number
    // instead of setting errno.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With out[1] closed on this side, the child's exit ends the output and read returns 0. A copy
    // left open here would make readLine wait out its full time.
    input_ = in[1];
    output_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Child() {
    if (input_ >= 0) ::close(input_);
    ::close(output_);
    // pid_ is -1 once waitForExit has reaped the child; its number may then belong to another
    // process and must not be signalled.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of output, or "" once `wait` has passed or the output has ended.
  std::string readLine(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      // Buffered text is looked at before the clock. One read may bring several lines: with
      // "a\nb\n" this call returns "a", and the next returns "b" from pending_ without polling.
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::string();
      pollfd fd{output_, POLLIN, 0};
      // A time-out and an interrupted poll both go round again, where the deadline check decides.
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return std::string();
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  void write(const std::string& line) {
    const std::string text = line + "\n";
    // ASSERT_EQ leaves only this method: after a failed write the test is marked failed, but the
    // caller carries on.
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status, or -1 when the child has not ended within `wait`.
  int waitForExit(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      int status = 0;
      // waitpid has no time limit of its own, so the child is polled every 20 ms without blocking.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is reported as a shell does: SIGKILL, number 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

// The process id keeps test processes running at the same time from sharing a file.
std::string temporaryPath(const std::string& name) {
  const char* folder = std::getenv("TMPDIR");
  return std::string(folder != nullptr ? folder : "/tmp") + "/" + name + "." + std::to_string(::getpid());
}

// One command starts the program on a free port; it serves the generated stubs, takes faults over its control
// channel, writes its journal to the named file, and ends on SIGTERM.
TEST(StandInProgram, StartsWithOneCommandAndStopsOnSigterm) {
  const std::string journal = temporaryPath("kyr-standin-journal");
  ::unlink(journal.c_str());
  Child program({KYR_STANDIN_PROGRAM, "--listen", "tcp://127.0.0.1:0", "--seed", testData("seed.json"), "--journal",
                 journal, "--control"});
  // Reading this line also waits until the program is listening; port 0 leaves the choice of port
  // to the system, so the URI is known only from here.
  const std::string first = program.readLine();
  ASSERT_EQ(first.rfind("LISTENING tcp://", 0), 0u) << first;
  const std::string uri = first.substr(std::string("LISTENING ").size());
  {
    Client client(uri);
    auto service = client.authentication();
    ASSERT_TRUE(service);
    const KYRTicket ticket = service->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
    EXPECT_EQ(ticket.user.entity, 42);

    // The answer is read before the call is made, so the fault is in place by then. It hits one
    // call: the first RefreshTicket fails, the second succeeds.
    program.write(R"({"fault": {"service": "KYRAuthenticationService", "method": "RefreshTicket", "kind": "error",)"
                  R"( "code": 200}})");
    EXPECT_EQ(nlohmann::json::parse(program.readLine()), nlohmann::json({{"ok", true}}));
    try {
      service->RefreshTicket(ticket);
      ADD_FAILURE() << "the fault did not reach the client";
    } catch (const DORVI::UserException& e) {
      EXPECT_EQ(e.getErrorCode(), 200);
    }
    // One more than the original number, not two: the refused call did not renew the ticket.
    EXPECT_EQ(service->RefreshTicket(ticket).sequenceNumber, ticket.sequenceNumber + 1);

    program.write("not json");
    EXPECT_EQ(nlohmann::json::parse(program.readLine())["ok"], false);
    program.write(R"({"journal": true})");
    const nlohmann::json answer = nlohmann::json::parse(program.readLine());
    // The binding's version check is a call too.
    EXPECT_EQ(answer["entries"].size(), 4u);
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.readLine(), "STOPPED");
  EXPECT_EQ(program.waitForExit(), 0);

  // The file is read only after the program has exited, when nothing more can be written to it.
  std::ifstream in(journal);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ::unlink(journal.c_str());
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> methods;
  for (const auto& line : lines) methods.push_back(line["method"]);
  EXPECT_EQ(methods, (std::vector<std::string>{"getVersion", "Login", "RefreshTicket", "RefreshTicket"}));
  EXPECT_EQ(lines[1]["arguments"]["password"], "****");
  EXPECT_EQ(lines[2]["outcome"], "error 200");
  EXPECT_EQ(lines[3]["outcome"], "ok");
}

// Each of the binding and connection faults switched over the control channel changes what a client sees,
// and is switched back the same way.
TEST(StandInProgram, SwitchesBindingAndConnectionFaultsOverItsControlChannel) {
  Child program({KYR_STANDIN_PROGRAM, "--seed", testData("seed.json"), "--control"});
  const std::string first = program.readLine();
  ASSERT_EQ(first.rfind("LISTENING tcp://", 0), 0u) << first;
  const std::string uri = first.substr(std::string("LISTENING ").size());
  // If no answer comes, readLine gives "" and parse throws, which fails the test.
  const auto command = [&](const std::string& line) {
    program.write(line);
    return nlohmann::json::parse(program.readLine());
  };
  const nlohmann::json ok = {{"ok", true}};
  Client client(uri, 500);

  ASSERT_EQ(command(R"({"unregister": "KYRStorageService"})"), ok);
  EXPECT_FALSE(client.storage());
  ASSERT_EQ(command(R"({"register": "KYRStorageService"})"), ok);
  EXPECT_TRUE(client.storage());

  ASSERT_EQ(command(R"({"version": {"service": "KYRStorageService", "text": "0"}})"), ok);
  EXPECT_THROW(client.storage(), DORVI::VersionMismatchException);
  ASSERT_EQ(command(R"({"version": {"service": "KYRStorageService"}})"), ok);
  EXPECT_TRUE(client.storage());

  auto service = client.authentication();
  ASSERT_TRUE(service);
  ASSERT_EQ(command(R"({"heartbeats": "silent"})"), ok);
  EXPECT_THROW(service->heartbeat(), DORVI::TimeOutException);
  ASSERT_EQ(command(R"({"heartbeats": "answer"})"), ok);
  EXPECT_NO_THROW(service->heartbeat());

  EXPECT_EQ(command(R"({"restart": {"downtimeMs": 50}})"), nlohmann::json({{"ok", true}, {"uri", uri}}));
  // The service bound before the restart does not reconnect by itself, so a new client is needed
  // although the URI is the same.
  EXPECT_THROW(service->heartbeat(), DORVI::ConnectionLostException);
  Client after(uri, 2000);
  EXPECT_TRUE(after.authentication());

  program.signal(SIGTERM);
  EXPECT_EQ(program.readLine(), "STOPPED");
  EXPECT_EQ(program.waitForExit(), 0);
}

TEST(StandInProgram, RefusesWhatItCannotStartWith) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{KYR_STANDIN_PROGRAM, "--seed", testData("missing.json")},
        std::vector<std::string>{KYR_STANDIN_PROGRAM, "--listen", "nonsense://"},
        std::vector<std::string>{KYR_STANDIN_PROGRAM, "--frobnicate"}}) {
    Child program(args);
    EXPECT_NE(program.waitForExit(), 0) << args.back();
  }
}

// The child half of the next test: binds and calls Login, which the stand-in answers late; the parent kills
// it meanwhile. Runs only when the parent starts it.
TEST(StandInChild, DISABLED_CallsAndIsKilled) {
  const char* uri = std::getenv("KYR_STANDIN_CHILD_URI");
  ASSERT_NE(uri, nullptr);
  // Far longer than the 1500 ms the answer is delayed, so the call is still waiting when the kill
  // comes.
  Client client(uri, 20000);
  auto service = client.authentication();
  ASSERT_TRUE(service);
  std::cout << "CALLING" << std::endl;
  service->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
}

// A client killed in the middle of a call, and one that sends garbage and resets its connection, leave the
// stand-in serving; the late answer to the dead client is given and journaled.
TEST(StandIn, ClientKilledMidCallLeavesItServing) {
  kyrstandin::StandIn standIn(fixtureOptions());
  kyrstandin::Fault late;
  late.kind = kyrstandin::Fault::Kind::Late;
  late.delay = std::chrono::milliseconds(1500);
  standIn.faults().set("KYRAuthenticationService", "Login", late);
  {
    Child child({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=StandInChild.*"},
                {"KYR_STANDIN_CHILD_URI=" + standIn.uri()});
    // The child is a second test process: under the sanitizers on a busy machine it starts slowly. Its binding
    // calls come first; the sign-in is under way once it has taken the late fault.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Both conditions are needed: the binding's getVersion also counts as a call under way, and
    // only the taken fault shows that Login has been reached.
    while ((standIn.faults().pending("KYRAuthenticationService", "Login") || standIn.journal().callsUnderWay() == 0) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(standIn.faults().pending("KYRAuthenticationService", "Login"));
    ASSERT_EQ(standIn.journal().callsUnderWay(), 1);
    child.signal(SIGKILL);
    EXPECT_EQ(child.waitForExit(), 128 + SIGKILL);
  }
  {
    // Half a handshake, then a reset.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string hostPort = standIn.uri().substr(std::string("tcp://").size());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The text starts with a zero byte, so its length must come from sizeof, which gives 31 with
    // the terminator; strlen would give 0.
    const char junk[] = "\x00\x01garbage that is no handshake";
    EXPECT_GT(::send(fd, junk, sizeof junk, MSG_NOSIGNAL), 0);
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  Client client(standIn.uri());
  auto service = client.authentication();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse").user.entity, 42);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The answer to the killed client may still be outstanding; the journal is read once no call is
  // under way.
  while (standIn.journal().callsUnderWay() != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(standIn.journal().callsUnderWay(), 0);
  std::vector<std::string> outcomes;
  for (const auto& entry : standIn.journal().entries()) {
    if (entry["method"] == "Login") outcomes.push_back(entry["outcome"]);
  }
  std::string all;
  for (const auto& entry : standIn.journal().entries()) all += entry.dump() + "\n";
  // The delayed Login began first but is journaled second, because an entry is made when its call
  // is answered. This order needs the second sign-in to finish before the 1500 ms are over.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "late"})) << all;
}

}  // namespace
