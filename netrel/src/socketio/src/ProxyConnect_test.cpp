/*
 * Tests the proxy handshake at two levels: canned HTTP answers fed straight to
 * StandardProxyAuthenticator, and ProxySocketConnect run against a small server on loopback.
 * ScriptedContext plays the platform's security package and writes the leg number, the proxy's
 * token and the target name into its output, so a test can read from a request what reached the
 * package. LocalServer plays the proxy on a thread of its own. Each poll in the helpers gives up
 * after ten seconds, so a missing answer fails a test instead of hanging it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "InternalException.h"
#include "ProxySocketConnect.h"
#include "SSPIProxyAuthenticator.h"
#include "SocketUtils.h"
#include "StandardProxyAuthenticator.h"
#include "common/Base64.h"
#include "platform/SecurityContext.h"
#include "testing/LogCapture.h"

namespace {

using namespace socketio;

// A security package that answers from a script: each step returns the next token, or fails when the
// proxy's token is "bad".
class ScriptedContext : public Platform::ISecurityContext {
public:
  // Knows just the two packages the authenticator tests use, so an offer of Basic alone leaves no
  // usable method.
  Platform::SecurityStatus queryPackage(const std::string& package, uint32_t& max) override {
    max = 1024;
    return package == "Negotiate" || package == "NTLM" ? Platform::SEC_E_OK : Platform::SEC_E_SECPKG_NOT_FOUND;
  }
  Platform::SecurityStatus acquireCredentials(const std::string&) override { return Platform::SEC_E_OK; }
  // The second call for target HTTP/proxy.corp.lan with input "chal" yields
  // "leg2[chal]@HTTP/proxy.corp.lan". Success is reported as "continue needed" each time, so it is
  // the proxy's 200, not the package, that ends an exchange.
  Platform::SecurityStatus initialize(const std::string& target, uint32_t, const std::vector<uint8_t>& in,
                                      std::vector<uint8_t>& out) override {
    if (std::string(in.begin(), in.end()) == "bad") return Platform::SEC_E_INVALID_TOKEN;
    const std::string token = "leg" + std::to_string(++step) + "[" + std::string(in.begin(), in.end()) + "]@" + target;
    out.assign(token.begin(), token.end());
    return Platform::SEC_I_CONTINUE_NEEDED;
  }
  Platform::SecurityStatus complete(std::vector<uint8_t>&) override { return Platform::SEC_E_OK; }
  std::string statusText(Platform::SecurityStatus) override { return "The token supplied to the function is invalid \r\n"; }
  // Counts the successful steps of one context. A "leg2" in a request therefore shows that the
  // context which made "leg1" was kept.
  int step = 0;
};

// The factory is shared state outside the fixture, so it is set before each test and reset
// afterwards. Each context it makes starts again at leg1.
class ScriptedSecurity : public ::testing::Test {
protected:
  void SetUp() override {
    Platform::setSecurityContextFactory([] { return std::make_unique<ScriptedContext>(); });
  }
  void TearDown() override { Platform::setSecurityContextFactory(nullptr); }
};

// The text goes through the real parser. Without the closing blank line the response comes back
// unfinished, which the last case of RefusalsAndFailures relies on.
HttpResponse answer(const std::string& text) {
  HttpResponse r;
  r.consume(text.data(), text.size());
  return r;
}

std::string b64(const std::string& s) { return Common::base64Encode(s.data(), s.size()); }

// The expected requests are built from these two: the target gives the CONNECT line and Host (its
// path /ws is not sent), the proxy's host without the port gives the security target
// HTTP/proxy.corp.lan.
const net::URI kProxy = net::URI::FromString("tcp://proxy.corp.lan:3128");
const net::URI kTarget = net::URI::FromString("wss://kyr.example:443/ws");

// The first request carries no Proxy-Authorization, since no method is known yet. The headers are
// expected in alphabetical order because websocketpp keeps them in a sorted map.
TEST_F(ScriptedSecurity, PlainConnectAndImmediateSuccess) {
  StandardProxyAuthenticator a(kProxy, kTarget);
  EXPECT_EQ(a.getRequest().raw(),
            "CONNECT kyr.example:443 HTTP/1.1\r\n"
            "Host: kyr.example:443\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "User-Agent: netrel/2.2.1.44\r\n"
            "\r\n");
  EXPECT_EQ(a.handleResponse(answer("HTTP/1.1 200 Connection established\r\n\r\n")), Connected);
}

// NTLM is listed first and Negotiate must still win. The first 407 carries no token, so the answer
// is Reconnect and the new request holds leg1 with empty input; a 407 with a token means Continue
// on the same connection.
TEST_F(ScriptedSecurity, NegotiateIsPreferredAndDrivesTheLegs) {
  kyrtest::LogCapture log;
  StandardProxyAuthenticator a(kProxy, kTarget);
  EXPECT_EQ(a.handleResponse(answer("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                    "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Negotiate\r\n\r\n")),
            Reconnect);
  EXPECT_TRUE(log.contains("adding Negotiate authenticate method for Proxy-Authenticate header 'NTLM, Negotiate'"));
  EXPECT_EQ(a.getRequest().raw(),
            "CONNECT kyr.example:443 HTTP/1.1\r\n"
            "Host: kyr.example:443\r\n"
            "Proxy-Authorization: Negotiate " + b64("leg1[]@HTTP/proxy.corp.lan") + "\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "User-Agent: netrel/2.2.1.44\r\n"
            "\r\n");
  // Method names compare without case; the token ends at the first foreign character.
  EXPECT_EQ(a.handleResponse(answer("HTTP/1.1 407 x\r\nProxy-Authenticate: negotiate " + b64("chal") + ",x\r\n\r\n")), Continue);
  // The input of leg 2 is exactly "chal": the base64 was decoded and the ",x" after it was left
  // out.
  EXPECT_EQ(a.getRequest().get_header("Proxy-Authorization"), "Negotiate " + b64("leg2[chal]@HTTP/proxy.corp.lan"));
  EXPECT_EQ(a.handleResponse(answer("HTTP/1.1 200 OK\r\n\r\n")), Connected);
}

TEST_F(ScriptedSecurity, RefusalsAndFailures) {
  {
    // With Basic alone there is nothing to try: the result is Failed, and asking for a request
    // afterwards throws.
    kyrtest::LogCapture log;
    StandardProxyAuthenticator basic(kProxy, kTarget);
    EXPECT_EQ(basic.handleResponse(answer("HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n")), Failed);
    EXPECT_EQ(log.events("netrel.socketio.StandardProxyAuthenticator", "WARN").at(0).message,
              "no supported authenticate methods where found for Proxy-Authenticate header 'Basic realm=\"p\"'");
    EXPECT_THROW(basic.getRequest(), InternalException);
  }
  {
    // A status that is neither 200 nor 407 ends the attempt without trying a method.
    kyrtest::LogCapture log;
    StandardProxyAuthenticator forbidden(kProxy, kTarget);
    EXPECT_EQ(forbidden.handleResponse(answer("HTTP/1.1 403 Forbidden\r\n\r\n")), Failed);
    EXPECT_TRUE(log.contains("Unable to open connection with proxy server"));
  }
  {
    // Once Negotiate is under way, a 407 naming another method breaks the exchange. That is
    // reported by an exception, not by Failed.
    StandardProxyAuthenticator mismatch(kProxy, kTarget);
    mismatch.handleResponse(answer("HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate\r\n\r\n"));
    try {
      mismatch.handleResponse(answer("HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM abc=\r\n\r\n"));
      FAIL() << "no exception";
    } catch (const InternalException& e) {
      EXPECT_STREQ(e.what(), "unexpected ProxyAuthenticate method 'NTLM', expected 'Negotiate' (case-insensitive)");
    }
  }
  {
    // A token the package rejects gives Failed and uses up the last method. From then on both
    // calls throw, even for a 200.
    kyrtest::LogCapture log;
    StandardProxyAuthenticator badToken(kProxy, kTarget);
    badToken.handleResponse(answer("HTTP/1.1 407 x\r\nProxy-Authenticate: ntlm\r\n\r\n"));
    EXPECT_EQ(badToken.handleResponse(answer("HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " + b64("bad") + "\r\n\r\n")), Failed);
    EXPECT_TRUE(log.contains(
        "exception caught: InitializeSecurityContext:SEC_E_INVALID_TOKEN:The token supplied to the function is invalid"));
    try {
      badToken.getRequest();
      FAIL() << "no exception";
    } catch (const InternalException& e) {
      EXPECT_STREQ(e.what(), "no more authentication methods left to obtain request from");
    }
    EXPECT_THROW(badToken.handleResponse(answer("HTTP/1.1 200 OK\r\n\r\n")), InternalException);
  }
  {
    // The header line is complete but the blank line that ends the block is not there, so even a
    // 200 must not be acted on.
    StandardProxyAuthenticator partial(kProxy, kTarget);
    try {
      partial.handleResponse(answer("HTTP/1.1 200 OK\r\nX: y\r\n"));
      FAIL() << "no exception";
    } catch (const InternalException& e) {
      EXPECT_STREQ(e.what(), "response-headers are not ready");
    }
  }
}

// The message is the call, the status and the text joined by colons. A status without a known name
// appears as its number, and blanks and line breaks at the end of the text are cut.
TEST(SSPIException, NamesTheStatus) {
  EXPECT_STREQ(SSPIException("AcquireCredentialsHandle failed", Platform::SEC_E_NO_CREDENTIALS, "No credentials \n").what(),
               "AcquireCredentialsHandle failed:SEC_E_NO_CREDENTIALS:No credentials");
  EXPECT_STREQ(SSPIException("InitializeSecurityContext", -5, "").what(), "InitializeSecurityContext:-5:");
}

// A listening socket on 127.0.0.1 and a thread that serves each accepted connection with `serve`.
class LocalServer {
public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns. Connections are served one after another, at most `connections` of them.
  explicit LocalServer(std::function<void(int)> serve, int connections = 1) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve, connections] {
      for (int i = 0; i < connections; ++i) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve(c);
        close(c);
      }
    });
  }
  // The shutdown wakes a thread still waiting for a client. The descriptor is closed only after
  // the join, because the thread uses it until then.
  ~LocalServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads one request head (up to the blank line), with a bound on the wait.
std::string readHead(int fd) {
  std::string head;
  char c;
  // Reads one byte at a time so that nothing after the blank line is taken. On a timeout or a
  // hang-up it returns what it has, which is empty if no byte came.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0 || recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  return head;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end the
// whole test program.
void sendAll(int fd, const std::string& s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// One receive of at most 256 bytes; empty on timeout, end of stream or error. The server side also
// uses it to keep a connection open until the client sends something or closes.
std::string readSome(int fd) {
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return {};
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Only URI() holds the address. The other accessors give null, an empty string or 0, so the
// connect has to work from the URI alone.
struct OneProxy : ProxyResolver::IProxy {
  explicit OneProxy(std::string u) : uri(std::move(u)) {}
  const char* URI() const override { return uri.c_str(); }
  const char* scheme() const override { return nullptr; }
  const char* user() const override { return nullptr; }
  const char* password() const override { return nullptr; }
  const char* host() const override { return ""; }
  uint16_t port() const override { return 0; }
  std::string uri;
};

TEST_F(ScriptedSecurity, ScriptedProxyRunsTheLegsOnOneConnection) {
  // Declared before the server, whose thread writes to it: the server is destroyed first and joins
  // that thread while the vector still exists.
  std::vector<std::string> heads;
  LocalServer proxy(
      [&](int c) {
        heads.push_back(readHead(c));
        // One recorded head means this is the first connection. Its 407 names NTLM without a
        // token, and returning closes the socket.
        if (heads.size() == 1) {
          sendAll(c, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 5\r\n\r\nnope!");
          return;  // the client reconnects
        }
        // The announced 12 bytes are the 8 of "still no" plus the 4 of " :-(" sent after the
        // pause.
        sendAll(c, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + b64("challenge") +
                       "\r\nContent-Length: 12\r\n\r\nstill no");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendAll(c, " :-(");  // the rest of the body arrives late and must not be taken for the next answer
        heads.push_back(readHead(c));
        // The 200 and the target's first bytes in one segment.
        sendAll(c, "HTTP/1.1 200 Connection established\r\n\r\nhello from target");
        // Keeps the tunnel open until the client closes its end.
        readSome(c);
      },
      2);
  kyrtest::LogCapture log;
  const socket_t s = ProxySocketConnect(kTarget, OneProxy("127.0.0.1:" + std::to_string(proxy.port())), socket_options());
  ASSERT_NE(s, kInvalidSocket);
  // The greeting came in together with the 200, so it can be read here only if the connect stopped
  // exactly at the blank line. By then the server has recorded all three heads.
  EXPECT_EQ(readSome(toFd(s)), "hello from target");
  closeFd(toFd(s));
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].find("Proxy-Authorization"), std::string::npos);
  EXPECT_NE(heads[1].find("Proxy-Authorization: NTLM " + b64("leg1[]@HTTP/127.0.0.1")), std::string::npos);
  EXPECT_NE(heads[2].find("Proxy-Authorization: NTLM " + b64("leg2[challenge]@HTTP/127.0.0.1")), std::string::npos);
  // Tokens are never logged.
  EXPECT_FALSE(log.contains(b64("leg1[]@HTTP/127.0.0.1")));
  EXPECT_TRUE(log.contains("Proxy-Authorization: ****"));
  EXPECT_TRUE(log.contains("initiating connection with proxy '127.0.0.1:"));
}

TEST(ProxyTunnel, BytesAfterASuccessfulAnswerReachTheChannel) {
  // A length on a successful CONNECT answer means nothing: what follows the blank line is the target's.
  const std::string fromTarget = "server speaks first, more than ten bytes";
  // If the length of 10 were obeyed, "server spe" would be dropped as a body and the client would
  // see only the rest.
  const std::vector<std::string> cases[] = {
    {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + fromTarget},
    {"HTTP/1.1 200 Connection established\r\nContent-Length: 0\r\nProxy-Agent: p\r\n\r\n" + fromTarget},
    // The end of the header block split over three segments.
    {"HTTP/1.1 200 OK\r\nContent-Len", "gth: 10\r\n\r", "\n" + fromTarget},
  };
  for (const auto& segments : cases) {
    LocalServer proxy([&](int c) {
      readHead(c);
      for (const std::string& segment : segments) {
        sendAll(c, segment);
        // The pause lets each piece arrive by itself, so the client meets a header block that is
        // not finished yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      readSome(c);
    });
    const socket_t s = ProxySocketConnect(kTarget, OneProxy("127.0.0.1:" + std::to_string(proxy.port())), socket_options());
    ASSERT_NE(s, kInvalidSocket) << segments[0];
    EXPECT_EQ(readSome(toFd(s)), fromTarget) << segments[0];
    // Ends the server's readSome, so its thread finishes before the destructor joins it.
    sendAll(toFd(s), "bye");
    closeFd(toFd(s));
  }
}

TEST_F(ScriptedSecurity, EndlessChallengesAndSilentProxiesAreBounded) {
  LocalServer endless(
      [&](int c) {
        readHead(c);
        sendAll(c, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
        // Forty challenges are meant to outlast the client's own limit on rounds, whose message is
        // checked below. An empty head means the client has hung up.
        for (int i = 0; i < 40; ++i) {
          if (readHead(c).empty()) return;
          sendAll(c, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + b64("again") + "\r\nContent-Length: 0\r\n\r\n");
        }
      },
      2);
  try {
    ProxySocketConnect(kTarget, OneProxy("127.0.0.1:" + std::to_string(endless.port())), socket_options());
    FAIL() << "no exception";
  } catch (const InternalException& e) {
    EXPECT_STREQ(e.what(), "ProxySocketConnect: too many authentication rounds");
  }

  // A proxy that never answers is given up at the deadline of the wait.
  LocalServer silent([&](int c) { readHead(c); std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  const socket_t s = SocketConnect(net::URI::FromString("tcp://127.0.0.1:" + std::to_string(silent.port())), socket_options());
  HttpResponse response;
  const auto start = std::chrono::steady_clock::now();
  try {
    NegotiateConnectThroughProxy(s, buildConnectRequest("h:1", "ua", ""), response, 300);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "error receiving proxy-handshake data");
  }
  // The server closes after 1500 ms, so an end before 1400 ms shows that the 300 ms limit stopped
  // the wait and not the hang-up. The socket is still the test's to close after the exception.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  closeFd(toFd(s));
}

}  // namespace
