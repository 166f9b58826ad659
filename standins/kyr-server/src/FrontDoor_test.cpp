#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FrontDoor.h"

namespace {

using kyrstandin::FrontDoor;
using kyrstandin::FrontRoute;

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer ends or `limit` passes: what came, and whether the end was seen.
std::pair<std::string, bool> readToEnd(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {text, false};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {text, true};
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Reads `count` bytes or until the peer ends or `limit` passes.
std::string readCount(int fd, size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  std::vector<char> buffer(64 * 1024);
  while (text.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), count - text.size()), 0);
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  return text;
}

// A listener on 127.0.0.1 for the door to relay to; its port in `port`.
int listenLocally(uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
    ::close(listener);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

template <class Predicate>
bool eventually(Predicate predicate) {
  for (int k = 0; k < 200; ++k) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

FrontDoor::Settings answering(size_t maxConnections, std::chrono::milliseconds handshakeLimit) {
  FrontDoor::Settings settings;
  settings.maxConnections = maxConnections;
  settings.handshakeLimit = handshakeLimit;
  settings.router = [](const kyrstandin::FrontRequest& request) {
    return FrontRoute::answer(200, request.method + " " + request.target);
  };
  return settings;
}

// A peer that connects and says nothing is let go after the handshake limit, and the door keeps answering.
TEST(FrontDoor, SilentPeerIsLetGoAfterTheLimit) {
  FrontDoor door(answering(8, std::chrono::milliseconds(300)));
  const int silent = connectTo(door.port());
  ASSERT_GE(silent, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto [nothing, ended] = readToEnd(silent, std::chrono::seconds(5));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(silent);
  EXPECT_TRUE(ended);
  EXPECT_EQ(nothing, "");
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(3));

  const int fd = connectTo(door.port());
  const std::string request = "GET /there HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const auto [answer, closed] = readToEnd(fd, std::chrono::seconds(5));
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("GET /there"), std::string::npos);
}

// Beyond the connection bound a new connection is closed at once; a freed place serves again. A head over
// its bound is refused without an answer.
TEST(FrontDoor, BoundsConnectionsAndHeads) {
  FrontDoor door(answering(2, std::chrono::seconds(5)));
  const int first = connectTo(door.port());
  const int second = connectTo(door.port());
  ASSERT_TRUE(eventually([&] { return door.connections() == 2; }));
  const int third = connectTo(door.port());
  EXPECT_TRUE(readToEnd(third, std::chrono::seconds(2)).second);
  ::close(third);
  ::close(first);
  ASSERT_TRUE(eventually([&] { return door.connections() == 1; }));

  const int fourth = connectTo(door.port());
  const std::string huge = "GET / HTTP/1.1\r\nX-Long: " + std::string(FrontDoor::kMaxHeadBytes, 'a') + "\r\n\r\n";
  ::send(fourth, huge.data(), huge.size(), MSG_NOSIGNAL);
  const auto [answer, ended] = readToEnd(fourth, std::chrono::seconds(2));
  EXPECT_TRUE(ended);
  EXPECT_EQ(answer, "");
  ::close(fourth);
  ::close(second);
  EXPECT_TRUE(eventually([&] { return door.connections() == 0; }));
}

// stop() ends spliced connections at once: both the client and the end point behind the door see the end.
TEST(FrontDoor, StopEndsSplicedConnections) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t behind = ntohs(address.sin_port);

  FrontDoor::Settings settings;
  settings.router = [behind](const kyrstandin::FrontRequest&) {
    return FrontRoute::to(FrontRoute::Kind::Splice, "127.0.0.1", behind);
  };
  FrontDoor door(std::move(settings));
  const int client = connectTo(door.port());
  const std::string request = "GET /ws-proxy/backend/ HTTP/1.1\r\nHost: x\r\n\r\nand after";
  ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const int inner = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(inner, 0);
  // The request as sent, and what followed it, reach the end point.
  std::string seen;
  for (int k = 0; k < 50 && seen.find("and after") == std::string::npos; ++k) {
    seen += readToEnd(inner, std::chrono::milliseconds(100)).first;
  }
  EXPECT_EQ(seen.rfind("GET /ws-proxy/backend/ HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("\r\n\r\nand after"), std::string::npos) << seen;
  ::send(inner, "back", 4, MSG_NOSIGNAL);
  EXPECT_EQ(readToEnd(client, std::chrono::milliseconds(500)).first, "back");

  door.stop();
  EXPECT_TRUE(readToEnd(client, std::chrono::seconds(2)).second);
  EXPECT_TRUE(readToEnd(inner, std::chrono::seconds(2)).second);
  EXPECT_EQ(connectTo(door.port()), -1);
  ::close(client);
  ::close(inner);
  ::close(listener);
}

// The relay's bytes towards the end point are the client's messages in order, whatever their size against
// the relay's buffer (a message larger than it goes on in pieces), up to the largest message taken; a
// message above that is refused: at most the largest message's worth of it goes on (a message goes on in
// pieces, before its end is known), and the relay ends with the client.
TEST(FrontDoor, RelaysMessagesOfEverySizeAndEndsAtTooLarge) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  uint16_t behind = 0;
  const int listener = listenLocally(behind);
  ASSERT_GE(listener, 0);
  FrontDoor::Settings settings;
  settings.handshakeLimit = std::chrono::milliseconds(500);
  settings.router = [behind](const kyrstandin::FrontRequest&) {
    return FrontRoute::to(FrontRoute::Kind::Relay, "127.0.0.1", behind);
  };
  FrontDoor door(std::move(settings));

  const std::vector<size_t> sizes = {1, FrontDoor::kRelayBufferBytes / 2 - 1, FrontDoor::kRelayBufferBytes + 7,
                                     3 * FrontDoor::kRelayBufferBytes + 1, FrontDoor::kMaxMessageBytes};
  std::string all;
  std::mt19937 random(11);
  std::vector<std::string> messages;
  for (const size_t size : sizes) {
    std::string m(size, '\0');
    for (char& c : m) c = static_cast<char>(random());
    messages.push_back(m);
    all += m;
  }

  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), door.port()});
  // Every blocking read and write of the client ends within the bound.
  const timeval bound{10, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  ws.handshake("127.0.0.1", "/ws-proxy/any");
  ws.binary(true);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const int inner = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(inner, 0);

  boost::system::error_code sent;
  std::thread writer([&] {
    for (const std::string& m : messages) {
      ws.write(asio::buffer(m), sent);
      if (sent) return;
    }
  });
  const std::string seen = readCount(inner, all.size(), std::chrono::seconds(10));
  writer.join();
  EXPECT_FALSE(sent) << sent.message();
  ASSERT_EQ(seen.size(), all.size());
  EXPECT_TRUE(seen == all);

  // One byte over the largest message, in the client's frames of a few KiB.
  std::string tooLarge(FrontDoor::kMaxMessageBytes + 1, 'x');
  std::thread overrun([&] {
    boost::system::error_code ignored;
    ws.write(asio::buffer(tooLarge), ignored);
  });
  const std::string part = readCount(inner, tooLarge.size(), std::chrono::seconds(2));
  overrun.join();
  EXPECT_LE(part.size(), FrontDoor::kMaxMessageBytes);
  EXPECT_TRUE(part == std::string(part.size(), 'x'));
  ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
  EXPECT_TRUE(readToEnd(inner, std::chrono::seconds(5)).second);
  EXPECT_TRUE(eventually([&] { return door.connections() == 0; }));
  ::close(inner);
  ::close(listener);
}

}  // namespace
