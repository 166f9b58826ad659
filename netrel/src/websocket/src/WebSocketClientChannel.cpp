#include "WebSocketClientChannel.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "InternalException.h"
#include "SocketUtils.h"
#include "common/Mask.h"
#include "net/URI.h"

namespace websocket {

constexpr int64_t WebSocketClientChannel::kMaxControlFrame;
constexpr int64_t WebSocketClientChannel::kMaxDataFrameHeader;
constexpr int64_t WebSocketClientChannel::kReservedRoom;
constexpr std::chrono::milliseconds WebSocketClientChannel::kDefaultOpenTimeLimit;
constexpr std::chrono::milliseconds WebSocketClientChannel::kCloseTimeLimit;

namespace {

}  // namespace

WebSocketClientChannel::WebSocketClientChannel(socketio::socket_t socket, const socketio::socket_options& options,
                                               const char* className, const char* localScheme, bool secure,
                                               std::chrono::milliseconds openTimeLimit)
    : logger_(log4cxx::Logger::getLogger(std::string("netrel.websocket.") + className)),
      socket_(socket),
      m_OutputBuffer(static_cast<int64_t>(options.sendBufferSize)),
      className_(className),
      localScheme_(localScheme),
      secure_(secure),
      openTimeLimit_(openTimeLimit) {
  LOG4CXX_TRACE(logger_, "ctor");
  LOG4CXX_INFO(logger_, "initializing using rcvBuf=" << options.receiveBufferSize
                                                     << " and sndBuf=" << options.sendBufferSize);
  // Each read asks for all of it. A TLS record holds up to 16384 bytes of plaintext, and a
  // smaller buffer would leave decrypted bytes inside the TLS object that no socket event announces.
  const int32_t wanted = options.receiveBufferSize;
  const size_t minimum = secure ? 16384 : 1;
  receiveBuffer_.allocate(wanted > 0 && static_cast<size_t>(wanted) > minimum ? static_cast<size_t>(wanted) : minimum,
                          minimum);

  engine_.get_alog().setLogger(engineAccessLogger());
  engine_.get_elog().setLogger(engineErrorLogger());
  using std::placeholders::_1;
  using std::placeholders::_2;
  using std::placeholders::_3;
  engine_.set_close_handler(std::bind(&WebSocketClientChannel::onWebSocketClose, this, _1));
  engine_.set_message_handler(std::bind(&WebSocketClientChannel::onWebSocketMessage, this, _1, _2));
  engine_.set_write_handler(std::bind(&WebSocketClientChannel::onWebSocketWrite, this, _1, _2, _3));
  engine_.set_open_handler(std::bind(&WebSocketClientChannel::onWebSocketOpen, this, _1));
  engine_.set_fail_handler(std::bind(&WebSocketClientChannel::onWebSocketFail, this, _1));
  engine_.set_ping_handler(std::bind(&WebSocketClientChannel::onWebSocketPing, this, _1, _2));
}

WebSocketClientChannel::~WebSocketClientChannel() {
  LOG4CXX_TRACE(logger_, "dtor");
  // The engine's handlers point at this object; a connection still referenced elsewhere must not call
  // them any more.
  if (connection_) {
    connection_->set_write_handler(nullptr);
    connection_->set_vector_write_handler(nullptr);
  }
}

template <class Done, class WantsWrite>
void WebSocketClientChannel::websocketProcessLoop(Done done, WantsWrite wantsWrite) {
  LOG4CXX_TRACE(logger_, "enter websocketProcessLoop()");
  // A socket the reactor has closed can neither be read nor written: waiting on it would only wait.
  while (!done() && socket_.load() != socketio::kInvalidSocket) {
    pollfd p{socketio::toFd(socket_.load()), POLLIN, 0};
    if (wantsWrite()) p.events |= POLLOUT;
    const int r = ::poll(&p, 1, 1000);
    if (r < 0) {
      // A poll that fails at once must not make the passes follow each other without pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (r == 0) continue;
    if (p.revents & POLLNVAL) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (p.revents & (POLLOUT | POLLERR)) writeStep(nullptr);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) readDataFromSocketToWebSocket();
  }
  LOG4CXX_TRACE(logger_, "leave websocketProcessLoop()");
}

void WebSocketClientChannel::openLogicalConnection(const char* szURI) {
  const std::string uri = szURI == nullptr ? "" : szURI;
  LOG4CXX_TRACE(logger_, "openLogicalConnection( szURI = '" << Common::maskSecrets(uri) << " )");
  const int fd = socketio::toFd(socket_.load());
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  try {
    prepareOpen();
    engine_.set_secure(secure_);
    std::error_code ec;
    ConnectionPtr connection = engine_.get_connection(uri, ec);
    if (ec) throw InternalException("unable to connect:" + ec.message(), true);
    connection->set_vector_write_handler(
        std::bind(&WebSocketClientChannel::onWebSocketWriteVector, this, std::placeholders::_1, std::placeholders::_2));
    connection_ = connection;
    engine_.connect(connection);
    if (connection->get_ec()) throw InternalException("unable to connect:" + connection->get_ec().message(), true);

    finished_ = false;
    const auto deadline = std::chrono::steady_clock::now() + openTimeLimit_;
    bool late = false;
    websocketProcessLoop(
        [&] {
          if (finished_) return true;
          late = std::chrono::steady_clock::now() > deadline;
          return late;
        },
        [this] { return outputPending(); });
    if (!open_) {
      if (!finished_) {
        LOG4CXX_WARN(logger_, "openLogicalConnection: no answer to the opening handshake within "
                                  << openTimeLimit_.count() << " ms");
        throw InternalException("connection did not open", true);
      }
      std::string text = connection->get_ec().message();
      // Opened and ended by the engine at once (a frame it refused came with the answer): no error code,
      // the engine's reason for its Close frame instead.
      if (!connection->get_ec())
        text = connection->get_local_close_reason().empty() ? "connection did not open"
                                                             : connection->get_local_close_reason();
      if (!failureReason_.empty()) text += " : " + failureReason_;
      throw InternalException(text, true);
    }

    net::URI local = socketio::SocketLocalURI(socket_.load(), true, "tcp");
    local.setScheme(localScheme_);
    localURI_ = local.ToString();
    remoteURI_ = net::URI::FromString(uri).ToString();
    description_ = localURI_ + " <-> " + Common::maskSecrets(remoteURI_);
  } catch (const websocketpp::exception& e) {
    throw InternalException(e.what(), true);
  }
}

void WebSocketClientChannel::close() {
  Common::SmartPtr<WebSocketClientChannel> keep(this);
  LOG4CXX_INFO(logger_, "close[" << description_ << "]()");
  Common::SmartPtr<socketio::SelectReactor> reactor;
  Common::SmartPtr<net::IChannelHandler> handler;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    reactor = std::move(reactor_);
  }
  if (reactor) reactor->unregisterSubscriber(this);
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    handler = std::move(handler_);
  }
  if (handler) {
    for (int pass = 0; pass < 100 && !m_ReadMessageBuffer.empty(); ++pass) {
      try {
        m_ReadMessageBuffer.deliverTo(handler.get());
      } catch (const std::exception& e) {
        LOG4CXX_WARN(logger_, "close[" << description_ << "]: handler failed: " << e.what());
        break;
      }
      if (!m_ReadMessageBuffer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!m_ReadMessageBuffer.empty())
      LOG4CXX_WARN(logger_, "close[" << description_ << "]: still messages left in read buffer after " << 1000
                                     << "ms, discarding them");
  }
  handler.reset();
  closed_ = true;

  if (connection_) {
    try {
      connection_->close(websocketpp::close::status::normal, "close");
      const auto deadline = std::chrono::steady_clock::now() + kCloseTimeLimit;
      websocketProcessLoop([&] { return !open_ || std::chrono::steady_clock::now() > deadline; },
                           [this] { return outputPending(); });
    } catch (const std::exception& e) {
      LOG4CXX_WARN(logger_, "close[" << description_ << "]: got websocket error: " << e.what());
    }
  }
  if (open_)
    LOG4CXX_WARN(logger_, "close[" << description_ << "]: websocket close time out expired, closing "
                                   << connectionName() << " socket anyway");
  if (connection_) {
    // A read the engine still waits for (a handshake or a close that never ended) holds the connection
    // by itself; ending the stream releases it.
    try {
      connection_->fatal_error();
    } catch (const std::exception& e) {
      LOG4CXX_WARN(logger_, "close[" << description_ << "]: got websocket error: " << e.what());
    }
  }
  closeConnection();
}

net::IChannelHandler* WebSocketClientChannel::getChannelHandler() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return handler_.get();
}

void WebSocketClientChannel::setChannelHandler(net::IChannelHandler* handler) {
  LOG4CXX_TRACE(logger_, "setChannelHandler[" << description_ << "]()");
  Common::SmartPtr<net::IChannelHandler> fresh(handler);
  Common::SmartPtr<net::IChannelHandler> old;
  Common::SmartPtr<socketio::SelectReactor> reactor;
  {
    // The reactor thread takes its own reference under the same lock, so the old handler lives until the
    // dispatch that uses it has ended.
    std::lock_guard<std::mutex> guard(fieldsLock_);
    old = std::move(handler_);
    handler_ = std::move(fresh);
    reactor = reactor_;
  }
  readOffer_.resume();
  // The new handler may want other events than the reactor waits for now.
  if (reactor) reactor->interestChanged();
}

Common::SmartPtr<net::IChannelHandler> WebSocketClientChannel::currentHandler() const {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return handler_;
}

socketio::SelectReactor* WebSocketClientChannel::getReactor() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return reactor_.get();
}

void WebSocketClientChannel::setReactor(socketio::SelectReactor* reactor, const uint64_t& now) {
  LOG4CXX_TRACE(logger_, "setReactor[" << description_ << "](" << static_cast<void*>(reactor) << ", " << now << ")");
  Common::SmartPtr<socketio::SelectReactor> fresh(reactor);
  Common::SmartPtr<socketio::SelectReactor> old;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    old = std::move(reactor_);
    reactor_ = std::move(fresh);
  }
  lastActivity_ = now;
}

bool WebSocketClientChannel::outputPending() {
  std::lock_guard<std::mutex> guard(writeLock_);
  return m_OutputBuffer.readAvailable() > 0;
}

int WebSocketClientChannel::send(int nMaxSize, const void* data) {
  LOG4CXX_TRACE(logger_, "send[" << description_ << "]( nMaxSize = " << nMaxSize << ", data = " << data << ")");
  // An empty message would carry nothing and answer "nothing taken", inviting the caller to try again.
  if (nMaxSize <= 0) return 0;
  if (!connection_) return -1;
  bool hadBytes = false;
  int n = 0;
  {
    // The room check and the frame's append are one step for every sender, and a frame of the engine's
    // (a pong, the Close) goes before or after it, never into it.
    std::lock_guard<std::mutex> guard(writeLock_);
    // Once the Close is on its way no data may follow it; before the opening and after the end the engine
    // would refuse the message too.
    if (!open_ || closeQueued_) {
      LOG4CXX_WARN(logger_, "send[" << description_ << "]: message of " << nMaxSize
                                    << " bytes refused: the connection is not open");
      return -1;
    }
    const int64_t room = m_OutputBuffer.writeAvailable();
    if (room <= kReservedRoom) return 0;
    n = room - kReservedRoom < nMaxSize ? static_cast<int>(room - kReservedRoom) : nMaxSize;
    hadBytes = m_OutputBuffer.readAvailable() > 0;
    appendDataFrame(static_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (hadBytes) return n;
  bool left = false;
  if (!flushWriteToSocket(&left)) throw InternalException("flushWriteToSocket failed", true);
  // The reactor's current wait was set up while the ring was empty, so it does not watch this socket for
  // room: told nothing, it would leave the rest in the ring until its time-out. On the reactor thread the
  // call does nothing, the masks being asked before every wait.
  if (left) {
    Common::SmartPtr<socketio::SelectReactor> reactor;
    {
      std::lock_guard<std::mutex> guard(fieldsLock_);
      reactor = reactor_;
    }
    if (reactor) reactor->interestChanged();
  }
  return n;
}

void WebSocketClientChannel::appendDataFrame(const char* data, size_t n) {
  // One binary frame, framed here rather than by the engine: the engine would copy the payload into a
  // message of its own, mask it there and hand header and payload over to be copied once more into the
  // ring; here the payload is masked on its way into the ring, one pass over its bytes.
  unsigned char header[kMaxDataFrameHeader];
  size_t length = 0;
  header[length++] = 0x80 | 0x02;  // FIN, binary
  if (n < 126) {
    header[length++] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    header[length++] = 0x80 | 126;
    header[length++] = static_cast<unsigned char>(n >> 8);
    header[length++] = static_cast<unsigned char>(n);
  } else {
    header[length++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[length++] = static_cast<unsigned char>(uint64_t(n) >> shift);
  }
  const uint32_t keyValue = maskingKeys_();
  unsigned char key[4];
  std::memcpy(key, &keyValue, 4);
  std::memcpy(header + length, key, 4);
  length += 4;
  m_OutputBuffer.reserve(static_cast<int64_t>(length + n));
  m_OutputBuffer.write(reinterpret_cast<const char*>(header), static_cast<int64_t>(length));
  size_t done = 0;
  while (done < n) {
    const size_t span = std::min(static_cast<size_t>(m_OutputBuffer.writeSpan()), n - done);
    // The key runs on across the ring's wrap.
    unsigned char phased[4];
    for (int i = 0; i < 4; ++i) phased[i] = key[(done + static_cast<size_t>(i)) % 4];
    maskPayload(data + done, m_OutputBuffer.writePointer(), span, phased);
    m_OutputBuffer.commit(static_cast<int64_t>(span));
    done += span;
  }
  LOG4CXX_TRACE(logger_, "send[" << description_ << "]: frame of " << n << " bytes, m_OutputBuffer="
                                 << printed(m_OutputBuffer));
}

bool WebSocketClientChannel::flushWriteToSocket(bool* left) {
  std::lock_guard<std::mutex> guard(writeLock_);
  if (m_OutputBuffer.readAvailable() <= 0) return true;
  const int n = drainOutput(m_OutputBuffer);
  LOG4CXX_TRACE(logger_, "flushWriteToSocket[" << description_ << "]: " << drainName() << "() -> " << n << " bytes");
  if (n < 0) {
    LOG4CXX_ERROR(logger_, "flushWriteToSocket[" << description_ << "]: nSend = " << n);
    return false;
  }
  if (left != nullptr) *left = m_OutputBuffer.readAvailable() > 0;
  return true;
}

bool WebSocketClientChannel::writeStep(net::IChannelHandler* handler) {
  if (handler != nullptr && handler->wantsToWrite()) handler->onWrite(this);
  return flushWriteToSocket();
}

short WebSocketClientChannel::getEventMask() {
  const bool holdBack = readOffer_.holdBack();
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
  bool read = true;
  bool write = outputPending();
  try {
    read = !handler || handler->wantsToRead();
    if (!write) write = handler && handler->wantsToWrite();
  } catch (const std::exception& e) {
    LOG4CXX_WARN(logger_, "getEventMask[" << description_ << "]: handler failed: " << e.what());
  }
  // Paused: neither the socket nor the queued messages are read, so neither may wake the reactor.
  short mask = 0;
  if (read) mask = m_ReadMessageBuffer.empty() ? socketio::Read : holdBack ? 0 : socketio::Pending;
  if (write) mask |= socketio::Write;
  return mask;
}

bool WebSocketClientChannel::onEvents(const short& events, const uint64_t& now) {
  lastActivity_ = now;
  Common::SmartPtr<WebSocketClientChannel> keep(this);
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
  if (!handler) return true;
  try {
    const uint64_t token = readOffer_.begin();
    const uint64_t before = m_ReadMessageBuffer.taken();
    if (events & socketio::Pending) m_ReadMessageBuffer.deliverTo(handler.get());
    m_ReadMessageBuffer.deliverTo(handler.get());
    readOffer_.end(token, !m_ReadMessageBuffer.empty() && m_ReadMessageBuffer.taken() == before);
    // Closed by its own handler: it has left the reactor already and hears nothing more.
    if (closed_) return true;
    // A socket the idle sweep closed is read even with messages held, so that the handler hears the end.
    if ((m_ReadMessageBuffer.empty() || socket_.load() == socketio::kInvalidSocket) && (events & socketio::Read)) {
      if (!readDataFromSocketToWebSocket()) return false;
      if (closed_) return true;
      if (connection_ && connection_->get_state() == websocketpp::session::state::closing) {
        LOG4CXX_TRACE(logger_, "onEvents[" << description_ << "]: state is closing");
        writeStep(handler.get());
      }
    }
    if (closed_) return true;
    if ((events & socketio::Write) && !writeStep(handler.get())) {
      if (closed_) return true;
      // The reactor drops the channel now, so no later read would tell the handler.
      return endStream(true);
    }
    return true;
  } catch (const std::exception& e) {
    // The handler broke its contract; the channel ends without a further call to it.
    LOG4CXX_ERROR(logger_, "onEvents[" << description_ << "]: exception caught: " << e.what());
    return false;
  }
}

bool WebSocketClientChannel::feedEngine(const char* data, size_t n) {
  size_t taken = 0;
  try {
    taken = connection_->read_all(data, n);
  } catch (const std::exception& e) {
    // The engine's own, or the overflow of a block it wrote while answering: it is left mid-frame.
    LOG4CXX_WARN(logger_, "readDataFromSocketToWebSocket[" << description_ << "]: exception caught: " << e.what());
    return endStream(true);
  }
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
  if (!handler) return false;
  // Messages completed before the engine gave up are the handler's before it hears of the end.
  m_ReadMessageBuffer.deliverTo(handler.get());
  if (taken < n) {
    LOG4CXX_WARN(logger_, "readDataFromSocketToWebSocket[" << description_ << "]: processed " << taken
                                                           << " bytes while " << n << " bytes received");
  } else if (engineGaveUp()) {
    LOG4CXX_WARN(logger_, "readDataFromSocketToWebSocket[" << description_ << "]: the engine ended the connection: "
                                                           << connection_->get_local_close_code() << " "
                                                           << connection_->get_local_close_reason());
  } else {
    return true;
  }
  // The engine's Close frame tells the server why, as far as the connection takes it now.
  flushWriteToSocket();
  return endStream(true);
}

bool WebSocketClientChannel::engineGaveUp() const {
  if (closed_ || !connection_) return false;
  const websocketpp::session::state::value state = connection_->get_state();
  if (state == websocketpp::session::state::closed) return true;
  return state == websocketpp::session::state::closing &&
         connection_->get_remote_close_code() == websocketpp::close::status::abnormal_close;
}

bool WebSocketClientChannel::endStream(bool failure) {
  try {
    if (connection_) {
      if (failure)
        connection_->fatal_error();
      else
        connection_->eof();
      // An engine that stopped reading (it refused a frame) ignores both: it ends the connection here, so
      // that a later close finds it ended.
      if (connection_->get_state() != websocketpp::session::state::closed) {
        connection_->terminate(failure ? websocketpp::transport::error::make_error_code(
                                             websocketpp::transport::error::pass_through)
                                       : websocketpp::transport::error::make_error_code(
                                             websocketpp::transport::error::eof));
      }
    }
  } catch (const std::exception& e) {
    LOG4CXX_WARN(logger_, "readDataFromSocketToWebSocket[" << description_ << "]: exception caught: " << e.what());
  }
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
  if (handler) {
    if (failure)
      handler->onError();
    else
      handler->onClose();
  }
  return false;
}

void WebSocketClientChannel::onWebSocketOpen(websocketpp::connection_hdl) {
  LOG4CXX_INFO(logger_, "onWebSocketOpen[" << description_ << "]()");
  open_ = true;
  finished_ = true;
}

void WebSocketClientChannel::onWebSocketClose(websocketpp::connection_hdl) {
  LOG4CXX_INFO(logger_, "onWebSocketClose[" << description_ << "]()");
  open_ = false;
}

void WebSocketClientChannel::onWebSocketFail(websocketpp::connection_hdl) {
  LOG4CXX_INFO(logger_, "onWebSocketFail[" << description_ << "]()");
  if (connection_) failureReason_ = connection_->get_response_msg();
  open_ = false;
  finished_ = true;
}

void WebSocketClientChannel::onWebSocketMessage(websocketpp::connection_hdl, MessagePtr msg) {
  LOG4CXX_TRACE(logger_, "onWebSocketMessage[" << description_ << "]( hdl = ..., msg = "
                                               << static_cast<const void*>(msg.get()) << " )");
  try {
    if (msg->get_opcode() != websocketpp::frame::opcode::binary) return;
    // The engine is done with the message: its payload moves to the queue rather than being copied.
    m_ReadMessageBuffer.append(std::move(msg->get_raw_payload()));
    LOG4CXX_TRACE(logger_, "onWebSocketMessage[" << description_
                                                 << "]: m_ReadMessageBuffer.size = " << m_ReadMessageBuffer.size());
  } catch (const std::exception& e) {
    LOG4CXX_INFO(logger_, "exception caught during onWebSocketMessage: " << e.what());
  } catch (...) {
    LOG4CXX_INFO(logger_, "unknown exception caught during onWebSocketMessage");
  }
}

bool WebSocketClientChannel::onWebSocketPing(websocketpp::connection_hdl, std::string payload) {
  LOG4CXX_DEBUG(logger_, "onWebSocketPing[" << description_ << "]( hdl = ..., payload = " << payload << " )");
  return true;
}

std::error_code WebSocketClientChannel::onWebSocketWrite(websocketpp::connection_hdl, const char* data, size_t len) {
  return appendWhole(&data, &len, 1);
}

std::error_code WebSocketClientChannel::onWebSocketWriteVector(
    websocketpp::connection_hdl, const std::vector<websocketpp::transport::buffer>& buffers) {
  std::vector<const char*> data;
  std::vector<size_t> lengths;
  data.reserve(buffers.size());
  lengths.reserve(buffers.size());
  for (const auto& b : buffers) {
    data.push_back(b.buf);
    lengths.push_back(b.len);
  }
  return appendWhole(data.data(), lengths.data(), buffers.size());
}

std::error_code WebSocketClientChannel::appendWhole(const char* const* data, const size_t* lengths, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += lengths[i];
  std::lock_guard<std::mutex> guard(writeLock_);
  LOG4CXX_TRACE(logger_, "onWebSocketWrite[" << description_ << "]( hdl = ..., data = "
                                             << static_cast<const void*>(count > 0 ? data[0] : nullptr)
                                             << ", maxSize = " << total
                                             << " ), m_OutputBuffer=" << printed(m_OutputBuffer));
  // A frame goes into the ring whole or not at all: a part of a frame would corrupt the stream. Sends
  // leave room for a pong and a Close frame; more control frames than that (a burst of pings) get the
  // room the connection frees now.
  if (static_cast<int64_t>(total) > m_OutputBuffer.writeAvailable() && m_OutputBuffer.readAvailable() > 0)
    drainOutput(m_OutputBuffer);
  if (static_cast<int64_t>(total) > m_OutputBuffer.writeAvailable())
    throw InternalException(className_ + "::onWebSocketWrite: Buffer overflow", true);
  // After the opening the engine writes control frames only; its Close ends what send may append.
  if (open_ && count > 0 && lengths[0] > 0 && (static_cast<unsigned char>(data[0][0]) & 0x0F) == 0x8)
    closeQueued_ = true;
  for (size_t i = 0; i < count; ++i) m_OutputBuffer.write(data[i], static_cast<int64_t>(lengths[i]));
  return std::error_code();
}

}  // namespace websocket
