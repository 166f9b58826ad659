#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/DynamicLib.h"
#include "common/EnvMap.h"
#include "common/LogThrottle.h"
#include "common/Mask.h"
#include "common/SystemError.h"

namespace {

// A few lines a second get through; the next one let through after a held-back stretch carries its count.
TEST(LogThrottle, LetsAFewThroughEachSecondAndCountsTheRest) {
  using Clock = Common::LogThrottle::Clock;
  Common::LogThrottle throttle(3);
  const Clock::time_point t0 = Clock::now();
  uint64_t leftOut = 99;
  int admitted = 0;
  for (int i = 0; i < 1000; ++i)
    if (throttle.admit(leftOut, t0 + std::chrono::microseconds(i))) ++admitted;
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(leftOut, 0u);
  ASSERT_FALSE(throttle.admit(leftOut, t0 + std::chrono::milliseconds(999)));
  ASSERT_TRUE(throttle.admit(leftOut, t0 + std::chrono::seconds(1)));
  EXPECT_EQ(leftOut, 998u);
  ASSERT_TRUE(throttle.admit(leftOut, t0 + std::chrono::seconds(1)));
  EXPECT_EQ(leftOut, 0u);
}

TEST(EnvMap, BuildsAChildEnvironment) {
  setenv("KYR_ENVMAP_PROBE", "x", 1);
  Common::EnvMap env(true);
  EXPECT_EQ(env.get("KYR_ENVMAP_PROBE"), "x");
  env.set("KYR_ENVMAP_PROBE", "y");
  env.append("KYR_ENVMAP_PROBE", "z");
  env.prepend("KYR_ENVMAP_PROBE", "w");
  env.append("KYR_ENVMAP_NEW", "only");
  EXPECT_EQ(env.get("KYR_ENVMAP_PROBE"), "w:y:z");
  EXPECT_EQ(env.get("KYR_ENVMAP_NEW"), "only");
  EXPECT_STREQ(std::getenv("KYR_ENVMAP_PROBE"), "x");  // the process's own is untouched

  Common::EnvMap empty(false);
  empty.set("B", "2");
  empty.set("A", "1");
  EXPECT_EQ(empty.asEnvVarVector(), (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(SystemError, MapsErrnoToWin32) {
  const std::pair<int, unsigned> cases[] = {
    {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EWOULDBLOCK, 32}, {EEXIST, 80},
    {ENOSPC, 112}, {ENOTEMPTY, 145}, {EINVAL, 87}, {ENAMETOOLONG, 206}, {ENOTCONN, 31},
  };
  for (auto [e, w] : cases) EXPECT_EQ(Common::win32ErrorFromErrno(e), w) << e;
  EXPECT_EQ(Common::win32ErrorText(2), "The system cannot find the file specified.");
  EXPECT_EQ(Common::errnoText(ENOENT), "No such file or directory");
}

TEST(Mask, HidesSecretsAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
    {"wss://h:443/ws-proxy/ctx?ticket=abc%2B", "wss://h:443/ws-proxy/ctx?****"},
    {"open('tcp://user:pw@proxy:3128/x', 'EnableProxy=true')",
     "open('tcp://user:****@proxy:3128/x', 'EnableProxy=true')"},
    {"tcp://user@host:80/a", "tcp://user@host:80/a"},
    {"tcp://127.0.0.1?", "tcp://127.0.0.1?"},
    {"CAFile=/c.pem;PrivatePassword=s3cret;NoCertify=x;", "CAFile=/c.pem;PrivatePassword=****;NoCertify=x;"},
    {"CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Negotiate YIIG==\r\nHost: h\r\n",
     "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: ****\r\nHost: h\r\n"},
    {"{\"user\":\"bob\",\"password\":\"pw\"}", "{\"user\":\"bob\",\"password\":\"****\"}"},
    {"nothing secret here", "nothing secret here"},
    {"Proxy='http=bob:pw@p1:80;https=p2:443' ProxyBypass='<local>'",
     "Proxy='http=bob:****@p1:80;https=p2:443' ProxyBypass='<local>'"},
    {"set('alice:a:b@proxy:3128')", "set('alice:****@proxy:3128')"},
    {"mail bob@example.org at 10:20", "mail bob@example.org at 10:20"},
    // A private key's password runs to the option separator: blanks, quotes and "=" are part of it.
    {"PrivatePassword=top secret", "PrivatePassword=****"},
    {"CAFile=/c.pem;PrivatePassword=top secret;NoCertify=x;", "CAFile=/c.pem;PrivatePassword=****;NoCertify=x;"},
    {"PrivatePassword=it's \"quoted\" a=b;x=1", "PrivatePassword=****;x=1"},
    {"PrivatePassword= leading\tand\ttabs", "PrivatePassword=****"},
    {"PrivatePassword=;EnableProxy=true", "PrivatePassword=;EnableProxy=true"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Common::maskSecrets(in), out) << in;
  EXPECT_EQ(Common::maskSecrets(std::wstring(L"ws://h/p?t=1")), L"ws://h/p?****");
  EXPECT_EQ(Common::maskSecrets(std::wstring(L"PrivatePassword=top secret;a=1")), L"PrivatePassword=****;a=1");
}

TEST(DynamicLib, ReportsWhatCannotBeLoaded) {
  Common::DynamicLib lib;
  EXPECT_FALSE(lib.load("/nonexistent/libnothing.so"));
  EXPECT_FALSE(lib.isLoaded());
  EXPECT_NE(lib.lastError().find("libnothing.so"), std::string::npos);
  EXPECT_EQ(lib.symbol("x"), nullptr);

  const std::string folder = Common::programFolder();
  EXPECT_FALSE(folder.empty());
  EXPECT_EQ(folder.back() == '/', false);
  ASSERT_TRUE(lib.load(folder + "/libkyrcommon.so"));
  EXPECT_NE(lib.symbol("_ZN6Common9errnoTextB5cxx11Ei"), nullptr);
  EXPECT_EQ(Common::moduleFolderOf(lib.symbol("_ZN6Common9errnoTextB5cxx11Ei")), folder);
}

}  // namespace
