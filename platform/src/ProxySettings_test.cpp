/*
 * Runs whole lookups through getProxyForUrl with PAC scripts written to a temporary folder, and
 * checks how script helpers are bounded, reused, replaced and reaped. startLookup puts each lookup
 * on a detached thread and hands back a future, so a test can wait with a limit of its own.
 * scriptHelpers then looks in /proc for the child processes the lookups left behind. Idle helpers
 * belong to the process, not to a test, so a test may start with helpers kept by an earlier one.
 */
#include "platform/ProxySettings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "testing/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What one lookup produced. `took` covers getProxyForUrl alone, without the start of the thread.
struct Lookup {
  unsigned rc = ~0u;
  Platform::ProxyAnswer answer;
  std::string detail;
  milliseconds took{};
};

// Runs one lookup on a thread of its own and waits for it at most `waitMs`, so a lookup that never ends
// fails the test instead of hanging it (the thread is then left behind).
std::future<Lookup> startLookup(const std::string& script, long scriptTimeoutMs) {
  // Shared with the thread, because the promise must outlive this function. A future from a
  // promise does not block when dropped, as one from std::async would, so a failed wait can leave
  // the test at once.
  auto done = std::make_shared<std::promise<Lookup>>();
  std::future<Lookup> result = done->get_future();
  std::thread([done, script, scriptTimeoutMs] {
    Platform::ProxyQuery query;
    // Without this bit getProxyForUrl gives kAutoDetectionFailed before it reads any script.
    query.flags = 2;
    query.autoConfigUrl = "file://" + script;
    Lookup l;
    const auto start = Clock::now();
    l.rc = Platform::getProxyForUrl("https://server.example/x", query, l.answer, l.detail, 10000, scriptTimeoutMs);
    l.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    done->set_value(l);
  }).detach();
  return result;
}

// The script helpers this process started that are still there (reaped ones are gone): pid and state.
std::vector<std::pair<pid_t, char>> scriptHelpers() {
  std::vector<std::pair<pid_t, char>> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    // The name in parentheses may itself hold spaces or parentheses, hence the first '(' and the
    // last ')'. In "812 (kyr-pac-eval) S 790 ..." they are at 4 and 17, so the state is at 19 and
    // the parent's pid starts at 21.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (parent == getpid() && stat.compare(open + 1, close - open - 1, "kyr-pac-eval") == 0) {
      found.emplace_back(static_cast<pid_t>(std::atol(stat.c_str())), state);
    }
  }
  return found;
}

TEST(PacScript, EndlessScriptIsStoppedAtTheBoundAndHoldsNoOtherLookup) {
  kyrtest::TempDir dir;
  const std::string endless = dir.file("endless.pac");
  const std::string good = dir.file("good.pac");
  std::ofstream(endless) << "function FindProxyForURL(url, host) { while (true) {} }\n";
  std::ofstream(good) << "function FindProxyForURL(url, host) {\n"
                         "  return shExpMatch(host, '*.example') ? 'PROXY 127.0.0.1:3128; DIRECT' : 'DIRECT';\n}\n";
  constexpr long kBoundMs = 800;

  auto stuck = startLookup(endless, kBoundMs);
  // Gives the endless script time to occupy its helper, and leaves about 600 ms of its bound for
  // the second lookup.
  std::this_thread::sleep_for(milliseconds(200));
  // While that script spins, another lookup is answered: nothing of the engine is held.
  auto meanwhile = startLookup(good, kBoundMs);
  ASSERT_EQ(meanwhile.wait_for(milliseconds(kBoundMs)), std::future_status::ready) << "the good script waited";
  // Still running after the good answer came, which proves that the two lookups overlapped.
  EXPECT_EQ(stuck.wait_for(milliseconds(0)), std::future_status::timeout);
  const Lookup other = meanwhile.get();
  EXPECT_EQ(other.rc, Platform::kProxyOk) << other.detail;
  EXPECT_EQ(other.answer.proxy, "127.0.0.1:3128");

  ASSERT_EQ(stuck.wait_for(milliseconds(kBoundMs + 2000)), std::future_status::ready) << "the endless script was not stopped";
  const Lookup l = stuck.get();
  EXPECT_EQ(l.rc, Platform::kPacScriptError);
  EXPECT_EQ(l.detail, "the script did not finish within 800 ms");
  EXPECT_GE(l.took, milliseconds(kBoundMs));
  // getProxyForUrl clears the answer first and fills it only on success.
  EXPECT_EQ(l.answer.accessType, 0u);

  // And after it, with the default bound.
  auto after = startLookup(good, Platform::kPacScriptTimeoutMs);
  ASSERT_EQ(after.wait_for(milliseconds(Platform::kPacScriptTimeoutMs)), std::future_status::ready);
  const Lookup next = after.get();
  EXPECT_EQ(next.rc, Platform::kProxyOk) << next.detail;
  EXPECT_EQ(next.answer.accessType, 3u);
  EXPECT_EQ(next.answer.proxy, "127.0.0.1:3128");

  // The stopped helper is reaped; the ones that answered wait for the next script, a bounded few.
  const auto helpers = scriptHelpers();
  // The limit is kMaxIdleEvaluators. The overrunning helper is destroyed before runScript returns,
  // so it is already reaped when the future is ready; state 'Z' would mean killed but not reaped.
  EXPECT_LE(helpers.size(), 2u);
  for (const auto& [pid, state] : helpers) EXPECT_NE(state, 'Z') << pid;
}

TEST(PacScript, WaitingHelperThatWentAwayIsReplaced) {
  kyrtest::TempDir dir;
  const std::string good = dir.file("good.pac");
  std::ofstream(good) << "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:3128'; }\n";
  Lookup first = startLookup(good, Platform::kPacScriptTimeoutMs).get();
  ASSERT_EQ(first.rc, Platform::kProxyOk) << first.detail;
  const auto helpers = scriptHelpers();
  ASSERT_FALSE(helpers.empty());
  // These helpers are idle in the pool, which does not notice their end. The next lookup takes
  // one, finds the socket broken and, as it was a reused one, tries again.
  for (const auto& [pid, state] : helpers) kill(pid, SIGKILL);

  auto again = startLookup(good, Platform::kPacScriptTimeoutMs);
  ASSERT_EQ(again.wait_for(milliseconds(Platform::kPacScriptTimeoutMs + 2000)), std::future_status::ready);
  const Lookup l = again.get();
  EXPECT_EQ(l.rc, Platform::kProxyOk) << l.detail;
  EXPECT_EQ(l.answer.proxy, "127.0.0.1:3128");
  // runScript goes through the dead idle helpers until it has to start a new one, and destroying
  // each reaps it, so none of the killed pids may remain.
  for (const auto& [pid, state] : scriptHelpers()) {
    for (const auto& killed : helpers) EXPECT_NE(pid, killed.first) << "a dead helper was not reaped";
  }
}

// A script error still counts as an answer: the helper goes back to the idle ones, and the next
// case can run in the same process. Only a fragment of the engine's message is compared.
TEST(PacScript, BrokenScriptsGiveTheScriptError) {
  kyrtest::TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
    {"function FindProxyForURL(url, host) { return undefinedThing(); }", "undefinedThing"},
    {"this is not a script", "SyntaxError"},
    {"function FindProxyForURL(url, host) { throw 'refused'; }", "refused"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string script = dir.file("broken.pac");
    std::ofstream(script) << text;
    auto lookup = startLookup(script, Platform::kPacScriptTimeoutMs);
    ASSERT_EQ(lookup.wait_for(milliseconds(Platform::kPacScriptTimeoutMs + 2000)), std::future_status::ready) << text;
    const Lookup l = lookup.get();
    EXPECT_EQ(l.rc, Platform::kPacScriptError) << text;
    EXPECT_NE(l.detail.find(expected), std::string::npos) << text << ": " << l.detail;
  }
}

}  // namespace
