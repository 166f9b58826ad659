// The plain WebSocket channel on its own: the opening handshake's time limit and the all-or-nothing
// output ring.
#include "WebSocketChannel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "InternalException.h"
#include "SocketUtils.h"
#include "WebSocketTestSupport.h"
#include "testing/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(WebSocketChannel, OpeningHandshakeEndsAtItsTimeLimit) {
  wstest::PythonPeer peer;
  const socketio::socket_options options;
  const std::string uri = "ws://127.0.0.1:" + std::to_string(peer.rawPort()) + "/silent";
  const socketio::socket_t socket = socketio::SocketConnect(net::URI::FromString(uri), options);
  Common::SmartPtr<websocket::WebSocketChannel> channel(
      new websocket::WebSocketChannel(socket, options, std::chrono::milliseconds(1500)));
  kyrtest::LogCapture log;
  const auto started = Clock::now();
  try {
    channel->openLogicalConnection(uri.c_str());
    ADD_FAILURE() << "a silent server opened the connection";
  } catch (const websocket::InternalException& e) {
    EXPECT_STREQ(e.what(), "connection did not open");
  }
  const auto took = Clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LE(took, std::chrono::milliseconds(3500));
  EXPECT_TRUE(peer.waitFor("REQUEST /silent"));
  channel->close();
  EXPECT_EQ(channel->getSocket().load(), socketio::kInvalidSocket);
  EXPECT_EQ(log.count("netrel.websocket.WebSocketChannel", "WARN"), 2u);  // the time limit, the refused close
}

TEST(WebSocketChannel, EngineWritesGoIntoTheRingWholeOrNotAtAll) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  socketio::socket_options options;
  options.sendBufferSize = 16;
  Common::SmartPtr<websocket::WebSocketChannel> channel(
      new websocket::WebSocketChannel(socketio::fromFd(pair[0]), options));
  const std::string block(20, 'x');
  try {
    channel->onWebSocketWrite({}, block.data(), block.size());
    ADD_FAILURE() << "a block larger than the free room was taken";
  } catch (const websocket::InternalException& e) {
    EXPECT_STREQ(e.what(), "WebSocketChannel::onWebSocketWrite: Buffer overflow");
  }
  EXPECT_EQ(channel->getEventMask(), socketio::Read);  // nothing of the block waits for the socket
  const std::vector<websocketpp::transport::buffer> frame{{block.data(), 6}, {block.data(), 6}};
  EXPECT_FALSE(channel->onWebSocketWriteVector({}, frame));
  EXPECT_EQ(channel->getEventMask(), socketio::Read | socketio::Write);
  // A frame that does not fit gets the room that the connection frees at once.
  EXPECT_FALSE(channel->onWebSocketWriteVector({}, frame));
  char sent[32];
  EXPECT_EQ(recv(pair[1], sent, sizeof sent, MSG_DONTWAIT), 12);
  // Header and payload of one frame fit only together or not at all, when the connection takes nothing.
  ASSERT_EQ(shutdown(pair[0], SHUT_WR), 0);
  EXPECT_THROW(channel->onWebSocketWriteVector({}, frame), websocket::InternalException);
  EXPECT_EQ(recv(pair[1], sent, sizeof sent, MSG_DONTWAIT), 0);  // nothing of it, just the end
  channel->close();
  close(pair[1]);
}

}  // namespace
