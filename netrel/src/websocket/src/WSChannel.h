#pragma once

#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "MessageBuffer.h"
#include "ReadOffer.h"
#include "ServerEngine.h"
#include "basic_ringbuf.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"

namespace websocket {

// The server role of a WebSocket connection, layered on an accepted channel of this module (TCP or TLS),
// its underlying channel. Towards that channel it is the handler: the reactor thread hands it the received
// bytes, which go into the engine (websocketpp with its in-memory stream transport, configured as for the
// client channels), and asks it to write. Towards its user it is a channel: binary messages are read as
// one byte stream, sent data is cut into binary messages of at most maxMessageSize bytes.
//
// Bounds: the engine output that the underlying channel does not take at once waits in one ring sized
// once (maxBytesPending, plus one message and room for control frames); output that does not fit there
// ends the connection. A received message is held up to kMaxReceivedMessage bytes (the engine refuses a
// larger one with 1009); while kMaxQueuedBytes or more wait for the user, the underlying channel is not
// read. With a receive budget, the bytes of a message being received or waiting for the user are held
// against it beyond the first kUncountedBytes: received bytes that it has no room for wait in the receive
// buffer, unread by the engine, and the underlying channel is not read until there is room (looked at
// once per reactor cycle). The opening
// handshake must complete within the handshake limit and a closing handshake within kCloseTimeLimit, else
// the underlying channel is closed. Both limits are checked whenever the reactor asks the channel what it
// wants, so they are kept to within the reactor's select time-out.
//
// Thread: the reactor thread of the underlying channel calls the handler side; users call send, close and
// setChannelHandler from any thread. One re-entrant lock serialises all of them and the engine; the
// user's handler runs outside it (on the reactor thread), so that a handler may hold locks of its own
// that its other threads take before they send. Engine output goes straight to a TCP channel from any thread; a TLS channel is written on
// the reactor thread only (the output waits in the ring and the reactor is woken).
// Ownership: reference counted, made with no reference. The underlying channel holds this channel as its
// handler, and this channel holds it until the engine drops the connection.
class WSChannel : public virtual net::IChannel,
                  public virtual net::IChannelHandler,
                  public net::IReadDataStream,
                  public net::IWriteDataStream {
public:
  using Config = ServerConfig;
  using Engine = websocketpp::server<Config>;
  using ConnectionPtr = Engine::connection_ptr;
  using MessagePtr = Config::message_type::ptr;

  static constexpr uint64_t kDefaultBufferSize = 262144;
  static constexpr size_t kMaxReceivedMessage = 32000000;
  static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
  // Held bytes that a channel with a receive budget does not take from it: small messages (handshakes,
  // calls) on every connection go on while the budget is spent on large ones.
  static constexpr size_t kUncountedBytes = 65536;
  // Room in the ring beyond the send limit: one data frame's header and a few control frames (pong,
  // Close), which the engine writes whatever the ring holds.
  static constexpr int64_t kControlRoom = 14 + 8 * 127;
  static constexpr std::chrono::milliseconds kCloseTimeLimit{5000};
  static constexpr std::chrono::milliseconds kDefaultHandshakeTimeLimit{10000};

  // A maxBytesPending or receiveBufferSize of 0 (the socket's own default) counts as kDefaultBufferSize.
  WSChannel(uint64_t maxBytesPending, uint64_t receiveBufferSize, bool secure, uint64_t maxMessageSize,
            std::chrono::milliseconds handshakeTimeLimit = kDefaultHandshakeTimeLimit);
  ~WSChannel() override;

  // What received bytes held by this channel count against (null: nothing); before accept.
  void setReceiveBudget(net::IByteBudget* budget) { budget_ = budget; }

  // Starts the server role over an accepted channel; the engine then waits for the opening request.
  // Throws InternalException.
  void accept(net::IChannel* underlyingChannel);

  // net::IChannel
  // Empty until accept has set them. Set once, on the reactor thread after the user's acceptor has seen
  // the channel, and published whole: a thread that got the channel from the acceptor reads either the
  // empty texts or the final ones.
  const char* getLocalURI() override { return uris_.load(std::memory_order_acquire)->local.c_str(); }
  const char* getRemoteURI() override { return uris_.load(std::memory_order_acquire)->remote.c_str(); }
  const char* getDescription() override { return uris_.load(std::memory_order_acquire)->description.c_str(); }
  // Sends a Close frame (1000, "close") and returns: the reactor thread ends the connection when the
  // peer's answer comes, at the latest after kCloseTimeLimit. A connection that is not open has its
  // underlying channel closed at once. The handler hears nothing more. Never throws.
  void close() override;
  net::IWriteDataStream* getWriteDataStream() override { return this; }
  net::IChannelHandler* getChannelHandler() override;
  void setChannelHandler(net::IChannelHandler* handler) override;

  // net::IChannelHandler, called by the underlying channel on its reactor thread.
  bool wantsToRead() override;
  bool wantsToWrite() override;
  void onRead(net::IReadDataStream* stream) override;
  void onWrite(net::IWriteDataStream* stream) override;
  void onClose() override;
  void onError() override;

  // Received bytes: the count copied; -1 when nothing is queued; 0 for a size of 0.
  int recv(int size, void* buffer) override;
  // The count taken, as binary messages; 0 while maxBytesPending or more wait for the underlying channel
  // and for nMaxSize 0; -1 when the connection is not open (nothing taken). Throws InternalException on
  // an engine failure.
  int send(int nMaxSize, const void* data) override;

  // Engine callbacks.
  void onWebSocketOpen(websocketpp::connection_hdl hdl);
  void onWebSocketFail(websocketpp::connection_hdl hdl);
  void onWebSocketClose(websocketpp::connection_hdl hdl);
  void onWebSocketMessage(websocketpp::connection_hdl hdl, MessagePtr msg);
  std::error_code onWebSocketWrite(websocketpp::connection_hdl hdl, const char* data, size_t length);
  std::error_code onWebSocketWriteVector(websocketpp::connection_hdl hdl,
                                         const std::vector<websocketpp::transport::buffer>& buffers);
  std::error_code onWebSocketShutdown(websocketpp::connection_hdl hdl);
  bool onWebSocketPing(websocketpp::connection_hdl hdl, std::string payload);
  bool onWebSocketValidate(websocketpp::connection_hdl hdl);
  void onWebSocketHTTP(websocketpp::connection_hdl hdl);

  // Gives up the engine connection after the underlying channel ended.
  void terminateConnection();

  // For tests: engine output waiting for the underlying channel, received bytes waiting for the user, and
  // what this channel holds of its receive budget.
  uint64_t pendingBytes() const { return m_nTotalBytesPending.load(); }
  size_t queuedBytes() const { return queuedBytes_.load(); }
  size_t budgetHeld() const;

private:
  class Dispatch;

  void setURIs(const std::string& remoteURI);
  Common::SmartPtr<net::IChannelHandler> currentHandler() const;
  bool onDispatchThread() const;
  std::error_code writeOut(const char* const* data, const size_t* lengths, size_t count);
  // Hands the received bytes that wait in the receive buffer to the engine, if the budget has room for
  // them; false when they still wait.
  bool feedUnread();
  // Whether the budget has room for `incoming` more bytes held; `keep`: takes that room.
  bool takeBudgetFor(size_t incoming, bool keep);
  // Brings this channel's hold on the budget down to what it holds now; `engineHeld` is the engine's
  // share, or -1 to keep the last one known.
  void settleBudget(int64_t engineHeld = -1);
  // Offers the queued messages to the handler; remembers an offer that it took nothing of.
  void deliver(net::IChannelHandler* handler);
  bool deadlinePassed() const;
  void setDeadline(std::chrono::milliseconds fromNow);
  // Ends the connection on the reactor thread after a missed deadline: closes the underlying channel and
  // ends the engine connection.
  void abandon(const char* what);
  // Closes an underlying channel that the engine dropped on a thread that may not wait for the reactor.
  void closeDeferred();
  // The end of the connection as the user's handler is to hear it: taken under the lock, told outside it.
  struct Ending {
    Common::SmartPtr<net::IChannelHandler> handler;
    bool error = false;
  };
  Ending takeEnding();
  static void notify(const Ending& ending);

  std::recursive_mutex m_Mutex;
  Common::SmartPtr<net::IChannel> m_UnderlyingChannel;
  Engine m_Endpoint;
  ConnectionPtr m_Connection;
  const uint64_t m_nMaxBytesPending;
  const uint64_t m_nMaxMessageSize;
  const bool secure_;
  const std::chrono::milliseconds handshakeTimeLimit_;
  std::atomic<bool> m_bCloseRequested{false};
  std::atomic<bool> m_bHandshakeDone{false};
  std::atomic<bool> m_bOpen{false};
  mutable std::mutex handlerLock_;  // guards m_Handler for the lock-free questions of the reactor
  Common::SmartPtr<net::IChannelHandler> m_Handler;
  struct URIs {
    std::string local;
    std::string remote;
    std::string description;
  };
  static const URIs kNoURIs;
  std::unique_ptr<const URIs> setURIs_;
  std::atomic<const URIs*> uris_{&kNoURIs};
  // Sized once and never cleared: a connection's reads touch only the pages they fill.
  const size_t receiveSize_;
  std::unique_ptr<char[]> m_ReceiveBuffer;
  MessageBuffer m_ReadBuffer;
  std::atomic<size_t> queuedBytes_{0};
  // Received bytes at the front of m_ReceiveBuffer not yet handed to the engine.
  std::atomic<size_t> unread_{0};
  Common::SmartPtr<net::IByteBudget> budget_;
  mutable std::mutex budgetLock_;  // guards charged_ and engineHeld_
  size_t charged_ = 0;             // taken from budget_
  size_t engineHeld_ = 0;          // payload the engine holds of the message being received
  std::atomic<uint64_t> m_nTotalBytesPending{0};
  tools::ringbuf m_WriteBuffer;
  socketio::ReadOffer deliveryOffer_;
  // Steady-clock milliseconds by which the current handshake (opening or closing) must end; 0: none.
  std::atomic<int64_t> deadline_{0};
  Common::SmartPtr<net::IChannel> deferredClose_;
  Ending ending_;
};

}  // namespace websocket
