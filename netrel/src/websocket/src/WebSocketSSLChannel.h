#pragma once

#include <openssl/ssl.h>

#include <mutex>

#include "WebSocketClientChannel.h"

namespace websocket {

// The client end of a WebSocket connection over TLS: the channel of the "wss" transport. The creator has
// completed the TLS handshake on the (blocking) socket; the channel takes the socket, the TLS object and,
// when not null, a TLS context, and frees them in close.
//
// Thread: every call on the TLS object is made under one TLS lock, so the reactor's reads and a user's
// writes never overlap on it; the lock is never held while the engine or a handler runs. See
// WebSocketClientChannel for the rest.
class WebSocketSSLChannel : public WebSocketClientChannel {
public:
  WebSocketSSLChannel(socketio::socket_t socket, SSL* tls, SSL_CTX* tlsContext, const socketio::socket_options& options,
                      std::chrono::milliseconds openTimeLimit = kDefaultOpenTimeLimit);
  // Frees a TLS object and context that close did not free; closes no socket.
  ~WebSocketSSLChannel() override;

protected:
  bool readDataFromSocketToWebSocket() override;
  int drainOutput(tools::ringbuf& buffer) override;
  const char* drainName() const override { return "ssl_send"; }
  void prepareOpen() override;
  void closeConnection() override;
  const char* connectionName() const override { return "SSL/TCP"; }

private:
  std::mutex tlsLock_;
  SSL* tls_;
  SSL_CTX* tlsContext_;
  // A TLS write that met SSL_ERROR_WANT_WRITE must be repeated with the same arguments; they point into
  // the ring's storage, which never moves. Guarded by the write lock.
  const char* wantWritePos_ = nullptr;
  uint64_t wantWriteCount_ = 0;
};

}  // namespace websocket
