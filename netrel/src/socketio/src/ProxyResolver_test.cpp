/*
 * Tests proxy lookup from the inside out: first the selection, wildcard and entry-splitting code
 * on tables of cases, then whole lookups that go from a settings file or environment variables
 * through a resolver to a list of entries, and last configuration scripts read from disk or over
 * HTTP. The whole lookups share a fixture that redirects the settings folder through process-wide
 * environment variables, so a test writes its settings before it asks. Where the returned list
 * alone would not show which route was taken, the captured log is checked too.
 */
#include "ProxyResolver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "platform/ProxySettings.h"
#include "testing/LogCapture.h"

namespace {

using ProxyResolver::PlatformResolver;

// Calls the static selection directly, so neither settings nor scripts take part. parse() appends
// to its output, so the vector starts empty and holds just what this call selected.
std::vector<std::string> select(const std::string& uri, const std::string& proxy, const std::string& bypass) {
  std::vector<std::string> out;
  PlatformResolver::parse(uri, proxy, bypass, out);
  return out;
}

TEST(ProxySelection, PicksEntriesByScheme) {
  using V = std::vector<std::string>;
  struct Case { const char* uri; const char* proxy; const char* bypass; V expected; };
  const Case cases[] = {
    {"http://h/", "proxy:8080", "", {"proxy:8080"}},
    {"http://h/", "http=p1:80;https=p2:443", "", {"p1:80"}},
    {"https://h/", "http=p1:80;https=p2:443", "", {"p2:443"}},
    {"tcp://h:1", "http=p1:80;https=p2:443", "", {}},
    {"http://h/", "p1:80 p2:81;;p3:82", "", {"p1:80", "p2:81", "p3:82"}},
    {"http://h/", "HTTP=p1:80;all:1", "", {"all:1"}},  // keys are case-sensitive
    {"http://intranet/", "p:1", "<local>", {}},
    {"http://intranet.corp.lan/", "p:1", "<local>", {"p:1"}},
    {"https://web.corp.lan:443/", "p:1", "*.corp.lan", {}},
    {"https://corp.lan/", "p:1", "*.corp.lan", {"p:1"}},
    {"https://a.b.lan/", "p:1", "*.lan", {"p:1"}},
    {"ws://user@host/", "p:1", "host", {}},
    {"http://h/", "", "", {}},
    // An "@" outside the authority is not user information: the host stays h.
    {"wss://h/ws-proxy/x?ticket=a@b", "p:1", "h", {}},
  };
  for (const Case& c : cases) {
    // Every row fails at the same source line, so the trace names the row in the failure message.
    SCOPED_TRACE(std::string(c.uri) + " | " + c.proxy + " | " + c.bypass);
    EXPECT_EQ(select(c.uri, c.proxy, c.bypass), c.expected);
  }
}

TEST(ProxySelection, AssumesHttpWithoutScheme) {
  kyrtest::LogCapture log;
  // "h:80" has no "://", so "h" is not taken for a scheme. The http key then decides, giving p:1
  // and leaving out q:2.
  EXPECT_EQ(select("h:80", "http=p:1;https=q:2", ""), std::vector<std::string>{"p:1"});
  EXPECT_EQ(log.events("ProxyResolver.PlatformResolver", "WARN").at(0).message,
            "unable to determine scheme in 'h:80', assuming 'http' scheme");
}

TEST(ProxySelection, WildcardsNeverBacktrack) {
  struct Case { const char* host; const char* pattern; bool match; };
  // In "*.lan" the star gives way at the first dot: it takes "a" from "a.b.lan", then "lan" is
  // compared with "b.lan" and fails, with no second try at the later dot. A star with text after
  // it needs at least one character, so "*a" rejects "a", but a trailing star may match nothing,
  // as "ab*" does on "ab". Bypass lists depend on these results.
  const Case cases[] = {
    {"web.corp.lan", "*.corp.lan", true}, {"a.b.lan", "*.lan", false}, {"a", "*a", false},
    {"abc", "ab*", true}, {"ab", "ab*", true}, {"", "*", true}, {"abc", "a?c", true},
    {"abc", "a?d", false}, {"Web", "web", false}, {"host", "host", true}, {"host", "hos", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyResolver::wildcardMatch(c.host, c.pattern), c.match) << c.host << " ~ " << c.pattern;
}

TEST(ProxyEntry, SplitsItsParts) {
  struct Case { const char* text; const char* scheme; const char* user; const char* password; const char* host; uint16_t port; };
  // A port that does not fit 16 bits becomes 0 instead of wrapping: 65536 would otherwise turn
  // into 0 by chance, but 99999 into 34463. A blank before the digits is accepted, trailing text
  // such as "80x" is not. A missing scheme, user or password is expected as null, not as an empty
  // text.
  const Case cases[] = {
    {"proxy.corp.lan:8080", nullptr, nullptr, nullptr, "proxy.corp.lan", 8080},
    {"http://proxy:3128/", "http", nullptr, nullptr, "proxy", 3128},
    {"proxy", nullptr, nullptr, nullptr, "proxy", 0},
    {"proxy:99999", nullptr, nullptr, nullptr, "proxy", 0},
    {"proxy:65536", nullptr, nullptr, nullptr, "proxy", 0},
    {"proxy: 80", nullptr, nullptr, nullptr, "proxy", 80},
    {"proxy:80x", nullptr, nullptr, nullptr, "proxy", 0},
    {"bob:s3cret@proxy:80", nullptr, "bob", "s3cret", "proxy", 80},
    {"http://bob@proxy:80", "http", "bob", nullptr, "proxy", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProxyResolver::Proxy p;
    p.set(c.text);
    EXPECT_STREQ(p.URI(), c.text);
    // Keeps null apart from an empty text, and checks both pointers first because building a
    // std::string from null is undefined.
    auto eq = [](const char* a, const char* b) { return (a == nullptr && b == nullptr) || (a && b && std::string(a) == b); };
    EXPECT_TRUE(eq(p.scheme(), c.scheme)) << (p.scheme() ? p.scheme() : "(null)");
    EXPECT_TRUE(eq(p.user(), c.user));
    EXPECT_TRUE(eq(p.password(), c.password));
    EXPECT_STREQ(p.host(), c.host);
    EXPECT_EQ(p.port(), c.port);
  }
}

TEST(ProxyEntry, PasswordsNeverReachTheLog) {
  kyrtest::LogCapture log;
  ProxyResolver::Result r("http://h/");
  r.set({"bob:s3cret@proxy:80"});
  ASSERT_EQ(r.proxyCount(), 1u);
  EXPECT_STREQ(r.proxy(0).password(), "s3cret");
  // The masked line is expected as well, since a missing password would prove nothing if set() had
  // logged nothing at all. The entry itself still returns the real password.
  EXPECT_FALSE(log.contains("s3cret"));
  EXPECT_TRUE(log.contains("set('bob:****@proxy:80')"));
}

// Points the user's settings at a temporary folder for one test.
class SettingsFixture : public ::testing::Test {
protected:
  // Lookups fall back to the environment when there is no settings file, so proxy variables of the
  // machine running the tests would change the results. Both spellings are removed for that
  // reason.
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) unsetenv(v);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  }
  void TearDown() override { setenv("XDG_CONFIG_HOME", savedConfigHome.c_str(), 1); }
  // Initialized while the fixture is constructed, which GoogleTest does before SetUp(), so it
  // holds the value from before the redirect. getenv() returns null for an unset variable, which
  // std::string cannot take, hence the empty text.
  const std::string savedConfigHome = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  void writeSettings(const std::string& json) {
    std::filesystem::create_directories(dir.path() + "/kyr");
    // The stream is a temporary: the file is truncated, written and closed by the end of this
    // statement, so a lookup on the next line reads the complete text.
    std::ofstream(dir.path() + "/kyr/internet-settings.json") << json;
  }
  // Runs a lookup through the public interfaces with a new resolver. The texts are copied because
  // URI() points into the result, which is destroyed on return.
  std::vector<std::string> resolve(const char* uri) {
    std::unique_ptr<ProxyResolver::IResolver> resolver(ProxyResolver::createResolver());
    std::unique_ptr<ProxyResolver::IResult> result(resolver->resolve(uri));
    std::vector<std::string> out;
    for (uint64_t i = 0; i < result->proxyCount(); ++i) out.push_back(result->proxy(i).URI());
    return out;
  }
  kyrtest::TempDir dir;
};

TEST_F(SettingsFixture, FileAndEnvironmentGiveTheSameLists) {
  writeSettings(R"({"AutoDetect": false, "Proxy": "http=p1:80;https=p2:443", "ProxyBypass": "<local>;*.corp.lan;corp.lan"})");
  const auto fromFile = Platform::readInternetSettings();
  const auto fromEnv = Platform::settingsFromEnvironment("http://p1:80/", "p2:443", nullptr, "localhost,.corp.lan");
  EXPECT_EQ(fromEnv.proxy, fromFile.proxy);
  EXPECT_EQ(fromEnv.proxyBypass, "localhost;*.corp.lan");
  // The variable for all schemes yields an entry without a key, and its user information is kept.
  EXPECT_EQ(Platform::settingsFromEnvironment(nullptr, nullptr, "http://u:p@all:3128", "corp.lan,10.0.0.1").proxy, "u:p@all:3128");
  // A plain domain expands to itself and its subdomains, because "*.corp.lan" alone does not match
  // "corp.lan". An address has no subdomains and stays single.
  EXPECT_EQ(Platform::settingsFromEnvironment(nullptr, nullptr, nullptr, "corp.lan,10.0.0.1").proxyBypass, "corp.lan;*.corp.lan;10.0.0.1");

  EXPECT_EQ(resolve("http://web/"), std::vector<std::string>{});  // <local>
  EXPECT_EQ(resolve("https://x.corp.lan/"), std::vector<std::string>{});
  EXPECT_EQ(resolve("https://server.example:443/"), std::vector<std::string>{"p2:443"});
  EXPECT_EQ(resolve("http://server.example/"), std::vector<std::string>{"p1:80"});
}

TEST_F(SettingsFixture, EnvironmentWhenNoFile) {
  setenv("https_proxy", "http://127.0.0.1:3128", 1);
  EXPECT_EQ(resolve("https://server.example/"), std::vector<std::string>{"127.0.0.1:3128"});
  // Just the https variable is set, so an http target finds no entry and connects directly.
  EXPECT_EQ(resolve("http://server.example/"), std::vector<std::string>{});
  unsetenv("https_proxy");
}

// One resolver asks before every connection; what it is answered follows each change of the file, also a
// rewrite of the same size at once, a broken file and the file's removal.
TEST_F(SettingsFixture, EveryChangeOfTheFileIsSeenByTheNextConnection) {
  std::unique_ptr<ProxyResolver::IResolver> resolver(ProxyResolver::createResolver());
  auto proxies = [&] {
    std::unique_ptr<ProxyResolver::IResult> result(resolver->resolve("http://server.example/"));
    std::vector<std::string> out;
    for (uint64_t i = 0; i < result->proxyCount(); ++i) out.push_back(result->proxy(i).URI());
    return out;
  };
  writeSettings(R"({"Proxy": "pa:81"})");
  EXPECT_EQ(proxies(), std::vector<std::string>{"pa:81"});
  // Asking again without a change must give the same answer, so reading the settings does not use
  // them up.
  EXPECT_EQ(proxies(), std::vector<std::string>{"pa:81"});
  writeSettings(R"({"Proxy": "pb:82"})");
  EXPECT_EQ(proxies(), std::vector<std::string>{"pb:82"});
  writeSettings("{ not json ok");
  // Broken settings raise an error instead of returning the last good list. The next rewrite shows
  // that the resolver stays usable after the throw.
  EXPECT_THROW(proxies(), std::runtime_error);
  writeSettings(R"({"Proxy": "pc:83"})");
  EXPECT_EQ(proxies(), std::vector<std::string>{"pc:83"});
  std::filesystem::remove(dir.path() + "/kyr/internet-settings.json");
  setenv("http_proxy", "http://127.0.0.1:3128", 1);
  EXPECT_EQ(proxies(), std::vector<std::string>{"127.0.0.1:3128"});
  unsetenv("http_proxy");
}

TEST_F(SettingsFixture, UnreadableSettingsFail) {
  writeSettings("{ not json");
  std::unique_ptr<ProxyResolver::IResolver> resolver(ProxyResolver::createResolver());
  try {
    resolver->resolve("http://h/");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unable to get internet explorer settings");
  }
  // The byte 0xFF cannot occur in UTF-8. The settings file is still broken at this point, so
  // getting this exception type shows that the URI text is checked before the settings are
  // reported as unreadable.
  EXPECT_THROW(resolver->resolve("http://h\xFF/"), ProxyResolver::Exception);
}

TEST_F(SettingsFixture, PacScriptFromAFileNamesTheProxy) {
  const std::string pac = dir.file("proxy.pac");
  std::ofstream(pac) << "function FindProxyForURL(url, host) {\n"
                        "  if (shExpMatch(host, '*.direct.lan')) return 'DIRECT';\n"
                        "  return 'PROXY 127.0.0.1:3128; PROXY 127.0.0.1:3129; DIRECT';\n}\n";
  writeSettings(R"({"AutoConfigUrl": "file://)" + pac + R"(", "Proxy": "static:1"})");
  kyrtest::LogCapture log;
  // The script's answer replaces the static entry, and its closing DIRECT adds no element to the
  // list.
  EXPECT_EQ(resolve("https://server.example/"), (std::vector<std::string>{"127.0.0.1:3128", "127.0.0.1:3129"}));
  EXPECT_TRUE(log.contains("Enable PAC script at 'file://" + pac + "'"));
  // DIRECT alone gives an empty list; the static proxy is not used, because the script did answer.
  EXPECT_EQ(resolve("https://a.direct.lan/"), std::vector<std::string>{});
}

TEST_F(SettingsFixture, PacScriptOverHttp) {
  kyrtest::TempDir www;
  std::ofstream(www.file("wpad.dat")) << "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:8118; DIRECT'; }\n";
  // A real HTTP server serves the script on a free port.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard output becomes the pipe, through which the server reports the port the
    // system chose for it.
    dup2(fds[1], 1);
    execl("/usr/bin/python3", "python3", "-c",
          "import http.server,functools,sys,os\n"
          "h=functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
          "s=http.server.HTTPServer(('127.0.0.1',0),h)\n"
          "print(s.server_address[1],flush=True)\n"
          "s.timeout=20\n"
          "s.handle_request()\n",
          www.path().c_str(), nullptr);
    // Reached when exec fails. _exit() ends the child without running the exit handlers and stream
    // flushes it inherited from the test process.
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early ends the pipe: poll() wakes,
  // read() returns 0 and the assertion fails at once.
  close(fds[1]);
  char port[16] = {};
  pollfd ready{fds[0], POLLIN, 0};
  ASSERT_GT(poll(&ready, 1, 10000), 0) << "the HTTP server did not start";
  ASSERT_GT(read(fds[0], port, sizeof port - 1), 0);
  close(fds[0]);
  // The port arrives with a line feed, which would break the JSON string, so the text is cut
  // there.
  writeSettings(R"({"AutoConfigUrl": "http://127.0.0.1:)" + std::string(port, strcspn(port, "\n")) + R"(/wpad.dat"})");
  EXPECT_EQ(resolve("http://server.example/"), std::vector<std::string>{"127.0.0.1:8118"});
  int status = 0;
  // The server leaves after one request or 20 seconds, so this wait ends, and it reaps the child.
  waitpid(pid, &status, 0);
}

TEST_F(SettingsFixture, UnreachablePacFallsBackToTheStaticList) {
  writeSettings(R"({"AutoDetect": true, "AutoConfigUrl": "http://127.0.0.1:1/proxy.pac", "Proxy": "static:1"})");
  kyrtest::LogCapture log;
  EXPECT_EQ(resolve("http://server.example/"), std::vector<std::string>{"static:1"});
  EXPECT_TRUE(log.contains("WinHttpGetProxyForUrl: error 0x2f87: The PAC file cannot be downloaded."));
  EXPECT_TRUE(log.contains("Enable autodetect of WPAD / PAC through DHCP and DNS"));

  // Without this, lines from the first lookup could satisfy the checks on the second.
  log.clear();
  writeSettings(R"({"AutoDetect": 1, "Proxy": "static:2"})");
  EXPECT_EQ(resolve("http://server.example/"), std::vector<std::string>{"static:2"});
  EXPECT_TRUE(log.contains("WinHTTP was unable to discover the URL of the Proxy Auto-Configuration (PAC) file"));
  EXPECT_TRUE(log.contains("Using Proxy='static:2' and ProxyBypass='' for uri='http://server.example/'"));
}

TEST_F(SettingsFixture, EndlessPacScriptFallsBackToTheStaticListWithinTheBound) {
  const std::string endless = dir.file("endless.pac");
  const std::string good = dir.file("good.pac");
  std::ofstream(endless) << "function FindProxyForURL(url, host) { for (;;) {} }\n";
  std::ofstream(good) << "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:3128'; }\n";
  kyrtest::LogCapture log;
  // The lookup runs on a thread of its own so that a lookup that never ends fails here instead of hanging.
  auto resolveWithin = [this](const char* uri, long waitMs, std::vector<std::string>& out) {
    // Shared ownership keeps the promise alive for the detached thread when the wait gives up
    // first. A future from a promise does not block in its destructor, unlike one from std::async,
    // so returning false is immediate.
    auto done = std::make_shared<std::promise<std::vector<std::string>>>();
    auto answer = done->get_future();
    std::thread([this, done, uri] { done->set_value(resolve(uri)); }).detach();
    if (answer.wait_for(std::chrono::milliseconds(waitMs)) != std::future_status::ready) return false;
    out = answer.get();
    return true;
  };

  writeSettings(R"({"AutoConfigUrl": "file://)" + endless + R"(", "Proxy": "static:1"})");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> proxies;
  ASSERT_TRUE(resolveWithin("http://server.example/", Platform::kPacScriptTimeoutMs + 2000, proxies));
  // The lower bound shows that the script really ran into its time limit and did not fail early
  // for another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(Platform::kPacScriptTimeoutMs));
  EXPECT_EQ(proxies, std::vector<std::string>{"static:1"});
  EXPECT_TRUE(log.contains("WinHttpGetProxyForUrl: error 0x2f86: An error occurred executing the script code in the "
                           "Proxy Auto-Configuration (PAC) file."));

  writeSettings(R"({"AutoConfigUrl": "file://)" + good + R"(", "Proxy": "static:1"})");
  // A lookup after the aborted script must work normally, so the endless one may not leave the
  // script engine blocked.
  ASSERT_TRUE(resolveWithin("http://server.example/", 2000, proxies));
  EXPECT_EQ(proxies, std::vector<std::string>{"127.0.0.1:3128"});
}

}  // namespace
