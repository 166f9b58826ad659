#pragma once

#include <log4cxx/logger.h>
#include <websocketpp/client.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "ClientEngine.h"
#include "ISelectEventSubscriber.h"
#include "LogOutputStream.h"
#include "MessageBuffer.h"
#include "ReadOffer.h"
#include "SelectReactor.h"
#include "basic_ringbuf.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"
#include "socket_options.h"

namespace websocket {

// The common body of the WebSocket client channels: the engine (websocketpp with its in-memory stream
// transport), the opening and closing handshakes, the message queue, the output ring and the reactor
// side. The derived classes supply the byte I/O: plain socket (WebSocketChannel) or TLS
// (WebSocketSSLChannel).
//
// The engine never touches the socket: received bytes are pushed into it, and every block it wants to
// send is appended whole to the output ring, which is drained into the socket when it can take bytes.
// Binary messages are queued for the handler, which reads them as one byte stream; text messages are
// dropped. While the handler does not want to read, neither the socket nor the queue is read.
//
// Thread: construction, openLogicalConnection and close run on the caller's thread (close waits until the
// reactor has let go of the channel). After registration the reactor thread reads, delivers and writes;
// send may be called from any thread and is serialised. The handler may be replaced at any time.
// Ownership: reference counted; takes the socket. The destructor closes nothing: the owner calls close.
class WebSocketClientChannel : public virtual net::IChannel,
                               public virtual socketio::ISelectEventSubscriber,
                               public net::IWriteDataStream {
public:
  using Config = ClientConfig;
  using Engine = websocketpp::client<Config>;
  using ConnectionPtr = Engine::connection_ptr;
  using MessagePtr = Config::message_type::ptr;

  // The largest control frame a client writes: 2 header bytes, a 4-byte masking key, 125 bytes of payload.
  static constexpr int64_t kMaxControlFrame = 2 + 4 + 125;
  // The largest header of a data frame: 2 bytes, an 8-byte length, a 4-byte masking key.
  static constexpr int64_t kMaxDataFrameHeader = 2 + 8 + 4;
  // Bytes of free room in the output ring that a message's payload may never take: its own frame header,
  // and room for a pong and a Close frame, which the engine writes whatever the ring holds.
  static constexpr int64_t kReservedRoom = kMaxDataFrameHeader + 2 * kMaxControlFrame;
  static constexpr std::chrono::milliseconds kDefaultOpenTimeLimit{30000};
  static constexpr std::chrono::milliseconds kCloseTimeLimit{5000};

  ~WebSocketClientChannel() override;

  // The opening handshake, blocking the caller until the server accepted or refused it, or until the
  // open time limit ran out ("connection did not open"). Throws InternalException.
  void openLogicalConnection(const char* szURI);

  // net::IChannel
  const char* getLocalURI() override { return localURI_.c_str(); }
  const char* getRemoteURI() override { return remoteURI_.c_str(); }
  const char* getDescription() override { return description_.c_str(); }
  // Leaves the reactor, offers waiting messages to the handler for up to a second, runs the closing
  // handshake (at most 5 seconds) and closes the connection. Never throws.
  void close() override;
  net::IWriteDataStream* getWriteDataStream() override { return this; }
  net::IChannelHandler* getChannelHandler() override;
  void setChannelHandler(net::IChannelHandler* handler) override;

  // Sends at most nMaxSize bytes as one binary message: the count taken; 0 when the ring has kReservedRoom
  // bytes or less free, or for nMaxSize 0 (nothing is sent); -1 when the engine refuses the message (the
  // connection is not open). Throws InternalException when the flush fails.
  int send(int nMaxSize, const void* data) override;

  // socketio::ISelectEventSubscriber; getEventMask and onEvents never throw.
  short getEventMask() override;
  bool onEvents(const short& events, const uint64_t& now) override;
  socketio::SocketHandle& getSocket() override { return socket_; }
  socketio::SelectReactor* getReactor() override;
  void setReactor(socketio::SelectReactor* reactor, const uint64_t& now) override;
  uint64_t getLastActivity() override { return lastActivity_; }

  // Engine callbacks, called on the thread that feeds or drives the engine at the time.
  void onWebSocketOpen(websocketpp::connection_hdl hdl);
  void onWebSocketClose(websocketpp::connection_hdl hdl);
  void onWebSocketFail(websocketpp::connection_hdl hdl);
  void onWebSocketMessage(websocketpp::connection_hdl hdl, MessagePtr msg);
  bool onWebSocketPing(websocketpp::connection_hdl hdl, std::string payload);
  // Appends the block to the ring whole, or nothing and throws InternalException (overflow). A block that
  // does not fit first makes the ring drain into the connection as far as it takes bytes now.
  std::error_code onWebSocketWrite(websocketpp::connection_hdl hdl, const char* data, size_t len);
  std::error_code onWebSocketWriteVector(websocketpp::connection_hdl hdl,
                                         const std::vector<websocketpp::transport::buffer>& buffers);

  const MessageBuffer& messages() const { return m_ReadMessageBuffer; }

protected:
  WebSocketClientChannel(socketio::socket_t socket, const socketio::socket_options& options, const char* className,
                         const char* localScheme, bool secure, std::chrono::milliseconds openTimeLimit);

  // One read step on a read event: true keeps the subscription.
  virtual bool readDataFromSocketToWebSocket() = 0;
  // Drains the ring into the connection, called with the write lock held: bytes written, or -1.
  virtual int drainOutput(tools::ringbuf& buffer) = 0;
  virtual const char* drainName() const = 0;
  // Called before the opening request is made.
  virtual void prepareOpen() {}
  // Ends the byte connection (socket, TLS); called once by close.
  virtual void closeConnection() = 0;
  virtual const char* connectionName() const = 0;

  // Feeds received bytes to the engine and offers complete messages to the handler; the second half of
  // every read step. When the engine gives up on the connection (a frame it refuses, a message over its
  // size limit, bytes it no longer takes, its own exception), its Close frame is flushed and the channel
  // ends with the handler's onError. Throws only what the handler throws.
  bool feedEngine(const char* data, size_t n);
  // The stream has ended (failure: the read failed or the engine gave up): the engine ends the connection,
  // the handler is told. Returns false, to end the subscription.
  bool endStream(bool failure);
  // `left`, when given, tells whether bytes stayed in the ring after a flush that did not fail.
  bool flushWriteToSocket(bool* left = nullptr);
  bool writeStep(net::IChannelHandler* handler);
  Common::SmartPtr<net::IChannelHandler> currentHandler() const;
  bool outputPending();

  log4cxx::LoggerPtr logger_;
  socketio::SocketHandle socket_;
  // Left unzeroed: a page of it is first touched when received bytes land there. Zeroed, each channel
  // opened paid a first touch of every page (about 7 ms for 1 MiB on a virtual machine) before its first
  // byte, though a short exchange only ever uses the first of them. It starts at kFirstReceive bytes and
  // grows (up to the receive buffer size) only after a read that filled it: a short exchange never maps
  // the whole buffer, a bulk transfer reaches it within a few reads.
  class ReceiveBuffer {
  public:
    static constexpr size_t kFirstReceive = 64 * 1024;

    void allocate(size_t bound, size_t minimum) {
      bound_ = bound;
      size_ = std::min(bound, std::max(kFirstReceive, minimum));
    }
    char* data() {
      if (!bytes_) bytes_.reset(new char[size_]);
      return bytes_.get();
    }
    size_t size() const { return size_; }
    // After a read of n bytes, once they have been used.
    void used(size_t n) {
      if (n < size_ || size_ >= bound_) return;
      size_ = std::min(bound_, size_ * 4);
      bytes_.reset();
    }

  private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    size_t bound_ = 0;
  };
  ReceiveBuffer receiveBuffer_;
  // Serialises every use of the ring: the engine's appends and the drains. Never held while the engine or
  // a handler runs.
  std::mutex writeLock_;
  tools::ringbuf m_OutputBuffer;

private:
  template <class Done, class WantsWrite>
  void websocketProcessLoop(Done done, WantsWrite wantsWrite);
  // Whether the engine has ended the connection, or closes it on its own, after the server's input:
  // neither the server (its Close frame) nor the user (close) began the closing.
  bool engineGaveUp() const;
  std::error_code appendWhole(const char* const* data, const size_t* lengths, size_t count);
  // Under writeLock_, with room for it: one masked binary frame of n bytes of `data`.
  void appendDataFrame(const char* data, size_t n);

  const std::string className_;
  const std::string localScheme_;
  const bool secure_;
  const std::chrono::milliseconds openTimeLimit_;
  Engine engine_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
  ConnectionPtr connection_;
  mutable std::mutex fieldsLock_;  // guards handler_ and reactor_
  Common::SmartPtr<net::IChannelHandler> handler_;
  Common::SmartPtr<socketio::SelectReactor> reactor_;
  std::atomic<uint64_t> lastActivity_{0};
  std::string localURI_;
  std::string remoteURI_;
  std::string description_;
  MessageBuffer m_ReadMessageBuffer;
  socketio::ReadOffer readOffer_;
  // Under writeLock_: the engine has put its Close frame into the ring; no data frame may follow.
  bool closeQueued_ = false;
  // The masking keys of the data frames send frames itself. Guarded by writeLock_.
  RandomNumbers maskingKeys_;
  std::string failureReason_;
};

}  // namespace websocket
