/*
 * Checks parsing and printing against a table, then setters, comparison, and the conversion to and
 * from socket addresses. Each table row goes through FromString, the getters and both ways of
 * printing. Failure tests look at the exception's text and at the number of warnings logged. The
 * resolver tests use the machine's own resolver, so they accept either address family and do not
 * fix the machine's name.
 */
#include "net/URI.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "net/Exception.h"
#include "testing/LogCapture.h"

namespace {

using net::URI;

// One row: a text, the parts expected from it, and the text printed again, which differs from the
// input where parsing drops or changes something.
struct ParseCase {
  const char* text;
  const char* scheme;
  const char* userInfo;
  const char* host;
  unsigned short port;
  const char* path;
  const char* query;
  const char* printed;  // ToString
};

TEST(URI, ParsesAndPrintsAsWritten) {
  // The odd ports follow from keeping 16 bits: 70000 - 65536 is 4464, and -1 is 65535. " +12x"
  // skips the blank and the sign and stops at 'x'. The twenty nines are one less than 10^20, a
  // multiple of 65536, so their low 16 bits are all set: 65535.
  const ParseCase cases[] = {
    {"tcp://192.168.0.1:80", "tcp", "", "192.168.0.1", 80, "", "", "tcp://192.168.0.1:80"},
    {"tcp://*:80", "tcp", "", "*", 80, "", "", "tcp://*:80"},
    {"tcp://127.0.0.1/?1", "tcp", "", "127.0.0.1", 0, "/", "1", "tcp://127.0.0.1/?1"},
    {"tcp://127.0.0.1?1", "tcp", "", "127.0.0.1", 0, "", "1", "tcp://127.0.0.1?1"},
    {"ws://user@host:81/a", "ws", "user", "host", 81, "/a", "", "ws://user@host:81/a"},
    {"ws://name:pw@host/a", "ws", "name:pw", "host", 0, "/a", "", "ws://name:pw@host/a"},
    {"tcp://[::1]:8080/x", "tcp", "", "::1", 8080, "/x", "", "tcp://[::1]:8080/x"},
    {"tcp://[::1]", "tcp", "", "::1", 0, "", "", "tcp://[::1]"},
    {"tcp://[::1]junk:90", "tcp", "", "::1", 90, "", "", "tcp://[::1]:90"},
    {"tcp://::1:80", "tcp", "", "", 0, "", "", "tcp://"},
    {"tcp://host:0", "tcp", "", "host", 0, "", "", "tcp://host"},
    {"tcp://host:70000", "tcp", "", "host", 4464, "", "", "tcp://host:4464"},
    {"tcp://host:abc", "tcp", "", "host", 0, "", "", "tcp://host"},
    {"tcp://host:-1", "tcp", "", "host", 65535, "", "", "tcp://host:65535"},
    {"tcp://host: +12x", "tcp", "", "host", 12, "", "", "tcp://host:12"},
    {"tcp://host:99999999999999999999", "tcp", "", "host", 65535, "", "", "tcp://host:65535"},
    {"a:b://x", "a:b", "", "x", 0, "", "", "a:b://x"},
    {"://", "", "", "", 0, "", "", "://"},
    {"http://h/p#frag?q#x", "http", "", "h", 0, "/p#frag", "q#x", "http://h/p#frag?q#x"},
    {"wss://h/A%20b?t=%2B", "wss", "", "h", 0, "/A%20b", "t=%2B", "wss://h/A%20b?t=%2B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const URI u = URI::FromString(c.text);
    EXPECT_EQ(u.getScheme(), c.scheme);
    EXPECT_EQ(u.getUserInfo(), c.userInfo);
    EXPECT_EQ(u.getHost(), c.host);
    EXPECT_EQ(u.getPort(), c.port);
    EXPECT_EQ(u.getPath(), c.path);
    EXPECT_EQ(u.getQuery(), c.query);
    EXPECT_EQ(u.ToString(), c.printed);
    std::ostringstream out;
    // Print must return the very stream it was given, so that calls can be chained.
    EXPECT_EQ(&u.Print(out), &out);
    EXPECT_EQ(out.str(), c.printed);
  }
  EXPECT_EQ(URI::FromString("ws://user@host:81/a").getAuthority(), "user@host:81");
  // 99999999999999999999 wraps in 32 bits before the low 16 are kept; any defined 16-bit value is atoi's.
}

TEST(URI, RefusesTextsWithoutScheme) {
  // "tcp:/host" lacks the second slash, and "a:" is shorter than the separator itself.
  for (const char* text : {"host:80", "tcp:/host", "", "a:"}) {
    SCOPED_TRACE(text);
    kyrtest::LogCapture log;
    try {
      URI::FromString(text);
      // FAIL leaves the test body at once, so a missing exception is not followed by misleading
      // count failures.
      FAIL() << "no exception";
    } catch (const net::RuntimeException& e) {
      EXPECT_STREQ(e.what(), "unable to find scheme");
    }
    // One warning from the derived class and none from its base: the base part is built without
    // logging.
    EXPECT_EQ(log.count("netrel.net.RuntimeException", "WARN"), 1u);
    EXPECT_EQ(log.count("netrel.net.Exception"), 0u);
  }
}

TEST(URI, SettersReplaceOnePartOnly) {
  URI u = URI::FromString("tcp://h:1/p?q");
  // Given without brackets, as FromString stores it; the colons make the printed form add them.
  u.setHost("::1");
  u.setPort(2);
  // Emptying the query removes its '?' from the printed text as well.
  u.setQuery("");
  EXPECT_EQ(u.ToString(), "tcp://[::1]:2/p");
  // Setting a part to its present value must change nothing.
  u.setPath(u.getPath());
  u.setScheme("ws");
  u.setUserInfo("me");
  EXPECT_EQ(u.ToString(), "ws://me@[::1]:2/p");
  const URI copy = u;
  u.setHost("other");
  EXPECT_EQ(copy.getHost(), "::1");  // copies never share their parts
}

TEST(URI, ComparesByPrintedParts) {
  EXPECT_EQ(URI::FromString("tcp://h:80/p?q"), URI::FromString("tcp://h:80/p?q"));
  EXPECT_NE(URI::FromString("tcp://h:80"), URI::FromString("tcp://h:81"));
  EXPECT_LT(URI::FromString("tcp://h:80"), URI::FromString("tcp://h:81"));
  // The texts "h:100" and "h:80" first differ at '1' and '8', so the larger port sorts first.
  EXPECT_LT(URI::FromString("tcp://h:100"), URI::FromString("tcp://h:80"));  // authority texts compare as strings
  EXPECT_LT(URI::FromString("tcp://h"), URI::FromString("tcp://h:1"));       // a proper prefix first
  EXPECT_LT(URI::FromString("http://z"), URI::FromString("tcp://a"));
  // The path decides before the query is looked at, although "z" sorts after "a".
  EXPECT_LT(URI::FromString("tcp://h/a?z"), URI::FromString("tcp://h/b?a"));
  // A value must not be less than itself, or sorting and ordered containers break.
  EXPECT_FALSE(URI::FromString("tcp://h") < URI::FromString("tcp://h"));
  // Different texts that print the same authority are equal.
  EXPECT_EQ(URI::FromString("tcp://h:080"), URI::FromString("tcp://h:80"));
}

TEST(URI, ResolvesToSocketAddresses) {
  URI::SocketAddress any;
  URI::FromString("tcp://*:80").ToSockAddress(any, false);
  ASSERT_NE(any.addresses, nullptr);
  EXPECT_TRUE(URI::FromString("tcp://*:80").hostIsAnyInterface());
  EXPECT_TRUE(URI::FromString("tcp://:80").hostIsAnyInterface());
  EXPECT_FALSE(URI::FromString("tcp://h:80").hostIsAnyInterface());
  // The machine decides whether one or both families appear, so each entry may be either wildcard
  // address.
  for (const addrinfo* a = any.addresses; a; a = a->ai_next) {
    const URI u = URI::FromSockAddr(a->ai_addr, a->ai_addrlen, true, "tcp");
    EXPECT_TRUE(u.getHost() == "0.0.0.0" || u.getHost() == "::") << u.getHost();
    EXPECT_EQ(u.getPort(), 80);
  }

  // The path and query are given here to show that the resolved URIs carry only scheme, host and
  // port.
  const std::vector<URI> local = URI::FromString("tcp://localhost:5000/p?q").resolveToIPAddresses();
  ASSERT_FALSE(local.empty());
  for (const URI& u : local) {
    EXPECT_TRUE(u.ToString() == "tcp://127.0.0.1:5000" || u.ToString() == "tcp://[::1]:5000") << u.ToString();
    EXPECT_TRUE(u.getPath().empty() && u.getQuery().empty());
  }
  URI::SocketAddress one;
  URI::FromString("tcp://127.0.0.1:7").ToSockAddress(one, false);
  // The scheme comes from the caller: a socket address holds none, so "tcp" does not survive.
  EXPECT_EQ(URI::FromSockAddress(one, "ssl").ToString(), "ssl://127.0.0.1:7");
}

TEST(URI, ResolutionFailures) {
  kyrtest::LogCapture log;
  URI::SocketAddress out;
  try {
    // The scheme is checked before anything is resolved, so this throws although the address is a
    // valid literal.
    URI::FromString("ws://127.0.0.1:80").ToSockAddress(out, false);
    FAIL() << "no exception";
  } catch (const net::RuntimeException& e) {
    EXPECT_STREQ(e.what(), "invalid scheme");
  }
  URI::FromString("ws://127.0.0.1:80").ToSockAddress(out, true);  // the check can be skipped
  EXPECT_NE(out.addresses, nullptr);
  URI::SocketAddress none;
  try {
    // The top-level name "invalid" is reserved never to exist, so the lookup fails with or without
    // a network.
    URI::FromString("tcp://no-such-host.invalid:80").ToSockAddress(none, false);
    FAIL() << "no exception";
  } catch (const net::RuntimeException& e) {
    // Only the start is compared, since the rest is the resolver's own wording; rfind from
    // position 0 returns 0 just when the text begins with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Error resolving hostname no-such-host.invalid: ", 0), 0u) << e.what();
    EXPECT_EQ(none.addresses, nullptr);
  }
  // One warning for each of the two exceptions; the call that skipped the check adds none.
  EXPECT_EQ(log.count("netrel.net.RuntimeException", "WARN"), 2u);
}

// `text` must be a valid IPv6 literal, as the result of inet_pton is not looked at. The port is
// stored in network byte order.
sockaddr_in6 v6(const char* text, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

sockaddr_in v4(const char* text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

TEST(URI, FromSockAddrNamesLoopbackAndMappedAddresses) {
  // sockaddr_storage has room for either family, and `len` keeps the true size, which is passed on
  // to FromSockAddr.
  struct Case { sockaddr_storage addr; socklen_t len; bool numeric; const char* host; };
  auto mk4 = [](const char* t, bool n, const char* h) {
    Case c{}; auto a = v4(t, 81); std::memcpy(&c.addr, &a, sizeof a); c.len = sizeof a; c.numeric = n; c.host = h; return c;
  };
  auto mk6 = [](const char* t, bool n, const char* h) {
    Case c{}; auto a = v6(t, 81); std::memcpy(&c.addr, &a, sizeof a); c.len = sizeof a; c.numeric = n; c.host = h; return c;
  };
  // With numeric false, all three loopback forms become "localhost". With numeric true the digits
  // stay and only the mapped prefix goes, and no name service is asked.
  const Case cases[] = {
    mk4("127.0.0.1", false, "localhost"), mk6("::1", false, "localhost"), mk6("::ffff:127.0.0.1", false, "localhost"),
    mk4("127.0.0.1", true, "127.0.0.1"), mk6("::1", true, "::1"), mk6("::ffff:10.1.2.3", true, "10.1.2.3"),
    mk4("192.0.2.7", true, "192.0.2.7"),
  };
  for (const Case& c : cases) {
    const URI u = URI::FromSockAddr(reinterpret_cast<const sockaddr*>(&c.addr), c.len, c.numeric, "tcp");
    EXPECT_EQ(u.getHost(), c.host);
    EXPECT_EQ(u.getPort(), 81);
    EXPECT_EQ(u.getScheme(), "tcp");
    EXPECT_TRUE(u.getUserInfo().empty() && u.getPath().empty() && u.getQuery().empty());
  }
  // The any-address names this machine; its canonical name depends on the machine.
  const auto any = v4("0.0.0.0", 5);
  const URI named = URI::FromSockAddr(reinterpret_cast<const sockaddr*>(&any), sizeof any, false, "tcp");
  EXPECT_FALSE(named.getHost().empty());
  EXPECT_NE(named.getHost(), "0.0.0.0");
}

}  // namespace
