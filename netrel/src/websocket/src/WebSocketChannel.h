#pragma once

#include "WebSocketClientChannel.h"

namespace websocket {

// The client end of a WebSocket connection over a plain TCP socket: the channel of the "ws" transport.
// Calling order: constructor (the connected, still blocking socket), openLogicalConnection,
// setChannelHandler, registration with the reactor; the user sends through getWriteDataStream and ends
// with close. See WebSocketClientChannel for threads and ownership.
class WebSocketChannel : public WebSocketClientChannel {
public:
  WebSocketChannel(socketio::socket_t socket, const socketio::socket_options& options,
                   std::chrono::milliseconds openTimeLimit = kDefaultOpenTimeLimit);

protected:
  bool readDataFromSocketToWebSocket() override;
  int drainOutput(tools::ringbuf& buffer) override;
  const char* drainName() const override { return "socket_send"; }
  void closeConnection() override;
  const char* connectionName() const override { return "TCP"; }
};

}  // namespace websocket
