/*
 * Exercises the socket functions against real kernel sockets on the loopback and wildcard
 * addresses, with pipes where any descriptor will do. Listeners bind port 0 and the tests read the
 * chosen port back through SocketLocalURI, so no fixed port has to be free. Failure tests compare
 * the whole exception text, and some also check what was logged. The IPv6 tests skip themselves
 * where HasIPv6Support says no.
 */
#include "SocketUtils.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "InternalException.h"
#include "SocketException.h"
#include "common/SystemError.h"
#include "testing/LogCapture.h"

namespace {

// Returns the text of a net::RuntimeException, or a marker that matches no expected message when
// nothing is thrown. Exceptions outside that hierarchy pass through and fail the test.
std::string runtimeErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const net::RuntimeException& e) {
    return e.what();
  }
  return "(no exception)";
}

// A port on 127.0.0.1 that nobody listens on (bound, then released).
int closedPort() {
  // The zeroed address asks for port 0, so the kernel picks a free one at bind; getsockname must
  // read it before the close.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A pipe end is a valid descriptor but not a socket, so each setsockopt fails with ENOTSOCK and
// the message reveals which setting came first.
TEST(SocketUtils, SettingsOnANonSocketNameTheFirstRefusedCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string tail = " failed with error code '" + std::to_string(ENOTSOCK) + "' : " + Common::errnoText(ENOTSOCK);
  // Each row switches settings off to expose the next one: without linger, a connected socket
  // fails first at SO_KEEPALIVE, and a receive buffer size of 0 skips SO_RCVBUF, so a listener
  // fails at SO_SNDBUF. The third row has linger on, yet the listener's first call is SO_RCVBUF.
  const struct {
    bool linger;
    int32_t receiveBufferSize;
    bool listening;
    std::string call;
  } cases[] = {{true, 1024, false, "setsockopt[SO_LINGER]"},
               {false, 1024, false, "setsockopt[SO_KEEPALIVE]"},
               {true, 1024, true, "setsockopt[SO_RCVBUF]"},
               {true, 0, true, "setsockopt[SO_SNDBUF]"}};
  for (const auto& c : cases) {
    socketio::socket_options o;
    o.linger = c.linger;
    o.receiveBufferSize = c.receiveBufferSize;
    kyrtest::LogCapture log;
    const std::string m = runtimeErrorOf([&] {
      c.listening ? o.applyToListeningSocket(socketio::fromFd(fds[0])) : o.applyToConnectedSocket(socketio::fromFd(fds[0]));
    });
    EXPECT_EQ(m, c.call + tail);
    EXPECT_EQ(log.events().size(), 0u) << "a socket exception is not logged when made";
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SocketUtils, ConnectFailureNamesTheUriWithSecretsMasked) {
  const std::string port = std::to_string(closedPort());
  kyrtest::LogCapture log;
  const std::string m = runtimeErrorOf([&] {
    socketio::SocketConnect(net::URI::FromString("tcp://127.0.0.1:" + port + "/t?ticket=abc"), socketio::socket_options());
  });
  // The query is masked in the exception text, and the single WARN comes from InternalException,
  // not from the time limit branch of SocketConnect.
  EXPECT_EQ(m, "while connecting to tcp://127.0.0.1:" + port + "/t?****");
  EXPECT_EQ(log.count("netrel.socketio.InternalException", "WARN"), 1u);
  EXPECT_FALSE(log.contains("abc"));
}

TEST(SocketUtils, ConnectsToANamedHostAndAcceptNamesThePeer) {
  socketio::socket_options o;
  const socketio::socket_t listening = socketio::SocketListen(net::URI::FromString("tcp://127.0.0.1:0"), o);
  const net::URI local = socketio::SocketLocalURI(listening, true, "tcp");
  // The kernel completes the handshake and queues the connection on the listener, so one thread
  // can connect first and accept afterwards.
  const socketio::socket_t s = socketio::SocketConnect(net::URI::FromString("tcp://localhost:" + std::to_string(local.getPort())), o);
  EXPECT_EQ(socketio::SocketPeerURI(s, "tcp").ToString(), local.ToString());
  net::URI remote;
  const socketio::socket_t accepted = socketio::SocketAccept(listening, remote, o);
  ASSERT_NE(accepted, socketio::kInvalidSocket);
  EXPECT_EQ(remote.ToString(), socketio::SocketLocalURI(s, true, "tcp").ToString());
  for (socketio::socket_t fd : {s, accepted, listening}) socketio::closeFd(socketio::toFd(fd));
}

TEST(SocketUtils, AHostWithOnlyIPv6AddressesIsReachedEitherWay) {
  if (!socketio::HasIPv6Support()) GTEST_SKIP() << "no IPv6 here";
  // With false, both functions prefer IPv4 and must fall back to the only address there is; with
  // true, IPv6 is their first choice.
  for (bool preferIPv6 : {false, true}) {
    socketio::socket_options o;
    o.ipv6Only = preferIPv6;
    const socketio::socket_t listening = socketio::SocketListen(net::URI::FromString("tcp://[::1]:0"), o);
    const net::URI local = socketio::SocketLocalURI(listening, true, "tcp");
    EXPECT_EQ(local.getHost(), "::1");
    const socketio::socket_t s = socketio::SocketConnect(local, o);
    EXPECT_EQ(socketio::SocketPeerURI(s, "tcp").ToString(), local.ToString());
    socketio::closeFd(socketio::toFd(s));
    socketio::closeFd(socketio::toFd(listening));
  }
}

TEST(SocketUtils, ListenersReportRefusedBindAndListen) {
  socketio::socket_options o;
  o.reuseAddress = false;
  // This listener stays open during the second attempt; its hold on the port is what makes that
  // bind fail.
  const socketio::socket_t first = socketio::SocketListen(net::URI::FromString("tcp://127.0.0.1:0"), o);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(socketio::SocketLocalURI(first, true, "tcp").getPort());
  EXPECT_EQ(runtimeErrorOf([&] { socketio::SocketListen(net::URI::FromString(uri), o); }), "while binding to " + uri);
  socketio::closeFd(socketio::toFd(first));

  // A datagram socket cannot listen, so the kernel refuses the call and the URI serves only as
  // message text.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(runtimeErrorOf([&] { socketio::ListenOrThrow(socketio::fromFd(udp), 5, net::URI::FromString(uri)); }),
            "while listening on " + uri);
  ::close(udp);
}

TEST(SocketUtils, ListenerOnEveryInterfaceIsIPv6WhenAvailable) {
  if (!socketio::HasIPv6Support()) GTEST_SKIP() << "no IPv6 here";
  const socketio::socket_t s = socketio::SocketListen(net::URI::FromString("tcp://*:0"), socketio::socket_options());
  int domain = 0;
  socklen_t length = sizeof(domain);
  getsockopt(socketio::toFd(s), SOL_SOCKET, SO_DOMAIN, &domain, &length);
  EXPECT_EQ(domain, AF_INET6);
  // Starting at -1 keeps a failed getsockopt from passing as 0. The value 0 means the IPv6 socket
  // takes IPv4 connections too.
  int v6only = -1;
  length = sizeof(v6only);
  getsockopt(socketio::toFd(s), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length);
  EXPECT_EQ(v6only, 0);
  socketio::closeFd(socketio::toFd(s));
}

// The atomic exchange gives the descriptor to one thread while the other finds the invalid handle
// and returns false, so the sum is 1 in whatever order they run. Repeating it 200 times gives the
// threads many chances to overlap.
TEST(SocketUtils, RacingClosersCloseASocketOnce) {
  for (int i = 0; i < 200; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    socketio::SocketHandle handle{socketio::fromFd(fds[0])};
    std::atomic<int> closed{0};
    std::thread a([&] { closed += socketio::closeSocket(handle) ? 1 : 0; });
    std::thread b([&] { closed += socketio::closeSocket(handle) ? 1 : 0; });
    a.join();
    b.join();
    EXPECT_EQ(closed.load(), 1);
    EXPECT_EQ(handle.load(), socketio::kInvalidSocket);
    ::close(fds[1]);
  }
}

}  // namespace
