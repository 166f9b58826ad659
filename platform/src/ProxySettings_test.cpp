#include "platform/ProxySettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "testing/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Lookup {
  unsigned rc = ~0u;
  Platform::ProxyAnswer answer;
  std::string detail;
  milliseconds took{};
};

// Runs one lookup on a thread of its own and waits for it at most `waitMs`, so a lookup that never ends
// fails the test instead of hanging it (the thread is then left behind).
std::future<Lookup> startLookup(const std::string& script, long scriptTimeoutMs) {
  auto done = std::make_shared<std::promise<Lookup>>();
  std::future<Lookup> result = done->get_future();
  std::thread([done, script, scriptTimeoutMs] {
    Platform::ProxyQuery query;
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

TEST(PacScript, EndlessScriptIsStoppedAtTheBoundAndHoldsNoOtherLookup) {
  kyrtest::TempDir dir;
  const std::string endless = dir.file("endless.pac");
  const std::string good = dir.file("good.pac");
  std::ofstream(endless) << "function FindProxyForURL(url, host) { while (true) {} }\n";
  std::ofstream(good) << "function FindProxyForURL(url, host) {\n"
                         "  return shExpMatch(host, '*.example') ? 'PROXY 127.0.0.1:3128; DIRECT' : 'DIRECT';\n}\n";
  constexpr long kBoundMs = 800;

  auto stuck = startLookup(endless, kBoundMs);
  std::this_thread::sleep_for(milliseconds(200));
  // While that script spins, another lookup is answered: nothing of the engine is held.
  auto meanwhile = startLookup(good, kBoundMs);
  ASSERT_EQ(meanwhile.wait_for(milliseconds(kBoundMs)), std::future_status::ready) << "the good script waited";
  EXPECT_EQ(stuck.wait_for(milliseconds(0)), std::future_status::timeout);
  const Lookup other = meanwhile.get();
  EXPECT_EQ(other.rc, Platform::kProxyOk) << other.detail;
  EXPECT_EQ(other.answer.proxy, "127.0.0.1:3128");

  ASSERT_EQ(stuck.wait_for(milliseconds(kBoundMs + 2000)), std::future_status::ready) << "the endless script was not stopped";
  const Lookup l = stuck.get();
  EXPECT_EQ(l.rc, Platform::kPacScriptError);
  EXPECT_EQ(l.detail, "the script did not finish within 800 ms");
  EXPECT_GE(l.took, milliseconds(kBoundMs));
  EXPECT_EQ(l.answer.accessType, 0u);

  // And after it, with the default bound.
  auto after = startLookup(good, Platform::kPacScriptTimeoutMs);
  ASSERT_EQ(after.wait_for(milliseconds(Platform::kPacScriptTimeoutMs)), std::future_status::ready);
  const Lookup next = after.get();
  EXPECT_EQ(next.rc, Platform::kProxyOk) << next.detail;
  EXPECT_EQ(next.answer.accessType, 3u);
  EXPECT_EQ(next.answer.proxy, "127.0.0.1:3128");
}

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
