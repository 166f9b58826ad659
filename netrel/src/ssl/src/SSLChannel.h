#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ISelectEventSubscriber.h"
#include "ReadOffer.h"
#include "SelectReactor.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"

namespace ssl {

// A byte channel over TLS on one non-blocking socket. A client channel is made after its handshake; a
// server channel runs its handshake step by step in onEvents, driven by socket events. The handler reads
// in onRead and writes in onWrite, so the TLS object is used by the reactor thread only.
//
// recv answers like the TCP channel's: the bytes read, or -1 when nothing can be read now (a TLS record
// that has not fully arrived is not the end of the stream) or after a failure. Decrypted bytes that stay
// inside OpenSSL after a read make the channel ask the reactor for Pending, so they reach the handler
// without waiting for new socket input, unless the handler does not want to read: then neither the socket
// nor those bytes are read until it does. send returns the bytes taken, 0 when the socket cannot take data
// now (offer the same bytes again, from any buffer, at the next onWrite), -1 after a failure.
//
// Thread: close from any thread; it first leaves the reactor (waiting until the reactor thread has let
// go), and only then frees the TLS object and closes the socket. Called from the channel's own handler,
// it takes effect at once and the channel hears nothing more.
// Ownership: owns the socket and the TLS object from construction; terminateConnection releases both.
// A channel ends with exactly one onClose or onError of its handler.
class SSLChannel : public virtual net::IChannel,
                   public virtual socketio::ISelectEventSubscriber,
                   public net::IReadDataStream,
                   public net::IWriteDataStream {
public:
  // Takes the connected socket (made non-blocking here) and the TLS object attached to it.
  SSLChannel(socketio::socket_t socket, SSL* ssl, bool handshakeDone);
  ~SSLChannel() override;

  const char* getLocalURI() override { return localURI_.c_str(); }
  const char* getRemoteURI() override { return remoteURI_.c_str(); }
  const char* getDescription() override { return description_.c_str(); }
  void close() override;
  net::IWriteDataStream* getWriteDataStream() override { return this; }
  net::IChannelHandler* getChannelHandler() override;
  void setChannelHandler(net::IChannelHandler* handler) override;

  int recv(int size, void* buffer) override;
  int send(int size, const void* data) override;

  short getEventMask() override;
  bool onEvents(const short& events, const uint64_t& now) override;
  socketio::SocketHandle& getSocket() override { return socket_; }
  socketio::SelectReactor* getReactor() override;
  void setReactor(socketio::SelectReactor* reactor, const uint64_t& now) override;
  uint64_t getLastActivity() override { return lastActivity_; }
  // Terminates the connection and tells the handler onError.
  void onReactorStopped() override;

  // One step of the server handshake: true while it succeeded or still runs, false when it failed.
  bool handleAccept();
  // Sends the TLS close alert (after a completed handshake), frees the TLS object and closes the socket.
  // Harmless when repeated.
  void terminateConnection();

private:
  Common::SmartPtr<net::IChannelHandler> currentHandler();
  // Ends the channel from onEvents: terminated, the handler told once.
  bool end(net::IChannelHandler* handler, bool closed);

  socketio::SocketHandle socket_;
  std::atomic<uint64_t> lastActivity_{0};
  mutable std::mutex fieldsLock_;  // guards reactor_ and handler_
  Common::SmartPtr<socketio::SelectReactor> reactor_;
  std::mutex sslLock_;  // guards ssl_: its release, and reads and writes through it from any thread
  SSL* ssl_;
  std::string localURI_;
  std::string remoteURI_;
  std::string description_;
  Common::SmartPtr<net::IChannelHandler> handler_;
  bool handshakeDone_;
  // A send failed for good (not "would block").
  std::atomic<bool> sendFailed_{false};
  // Bytes the handler has taken with recv; touched on the reactor thread only.
  uint64_t taken_ = 0;
  socketio::ReadOffer readOffer_;
  short handshakeEvents_ = socketio::Read | socketio::Write;
};

}  // namespace ssl
