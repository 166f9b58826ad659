#include "WSChannel.h"

#include <functional>
#include <sstream>

#include "InternalException.h"
#include "common/Base64.h"
#include "common/Mask.h"
#include "net/URI.h"

namespace websocket {

constexpr uint64_t WSChannel::kDefaultBufferSize;
constexpr size_t WSChannel::kMaxReceivedMessage;
constexpr size_t WSChannel::kMaxQueuedBytes;
constexpr size_t WSChannel::kUncountedBytes;
constexpr int64_t WSChannel::kControlRoom;
constexpr std::chrono::milliseconds WSChannel::kCloseTimeLimit;
constexpr std::chrono::milliseconds WSChannel::kDefaultHandshakeTimeLimit;

namespace {

log4cxx::LoggerPtr wsChannelLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.websocket.WSChannel");
  return l;
}

// The channel whose handler side this thread runs now (inside the underlying channel's call).
thread_local const WSChannel* dispatching = nullptr;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t orDefault(uint64_t value) { return value == 0 ? WSChannel::kDefaultBufferSize : value; }

std::string rawRequest(const WSChannel::Engine::connection_type& connection) {
  return Common::maskSecrets(connection.get_request().raw());
}

// The key names 16 bytes, written in base64 as any encoder writes them.
bool validKey(const std::string& key) {
  std::vector<uint8_t> bytes;
  Common::base64Decode(key, bytes);
  return bytes.size() == 16 && Common::base64Encode(bytes.data(), bytes.size()) == key;
}

}  // namespace

// Marks the calls that the underlying channel makes on its reactor thread.
class WSChannel::Dispatch {
public:
  explicit Dispatch(const WSChannel* channel) : previous_(dispatching) { dispatching = channel; }
  ~Dispatch() { dispatching = previous_; }

private:
  const WSChannel* previous_;
};

WSChannel::WSChannel(uint64_t maxBytesPending, uint64_t receiveBufferSize, bool secure, uint64_t maxMessageSize,
                     std::chrono::milliseconds handshakeTimeLimit)
    : m_nMaxBytesPending(orDefault(maxBytesPending)),
      m_nMaxMessageSize(maxMessageSize == 0 ? 65536 : maxMessageSize),
      secure_(secure),
      handshakeTimeLimit_(handshakeTimeLimit),
      receiveSize_(static_cast<size_t>(orDefault(receiveBufferSize))),
      m_ReceiveBuffer(new char[receiveSize_]),
      m_WriteBuffer(static_cast<int64_t>(orDefault(maxBytesPending) + (maxMessageSize == 0 ? 65536 : maxMessageSize)) +
                    kControlRoom) {
  LOG4CXX_TRACE(wsChannelLogger(), "ctor");
  m_Endpoint.set_secure(secure);
  m_Endpoint.set_max_message_size(kMaxReceivedMessage);
  m_Endpoint.set_max_http_body_size(kMaxReceivedMessage);
  m_Endpoint.get_alog().setLogger(engineAccessLogger());
  m_Endpoint.get_elog().setLogger(engineErrorLogger());
  using std::placeholders::_1;
  using std::placeholders::_2;
  using std::placeholders::_3;
  m_Endpoint.set_open_handler(std::bind(&WSChannel::onWebSocketOpen, this, _1));
  m_Endpoint.set_fail_handler(std::bind(&WSChannel::onWebSocketFail, this, _1));
  m_Endpoint.set_close_handler(std::bind(&WSChannel::onWebSocketClose, this, _1));
  m_Endpoint.set_message_handler(std::bind(&WSChannel::onWebSocketMessage, this, _1, _2));
  m_Endpoint.set_write_handler(std::bind(&WSChannel::onWebSocketWrite, this, _1, _2, _3));
  m_Endpoint.set_shutdown_handler(std::bind(&WSChannel::onWebSocketShutdown, this, _1));
  m_Endpoint.set_ping_handler(std::bind(&WSChannel::onWebSocketPing, this, _1, _2));
  m_Endpoint.set_validate_handler(std::bind(&WSChannel::onWebSocketValidate, this, _1));
  m_Endpoint.set_http_handler(std::bind(&WSChannel::onWebSocketHTTP, this, _1));
}

WSChannel::~WSChannel() {
  LOG4CXX_TRACE(wsChannelLogger(), "dtor");
  if (budget_ && charged_ > 0) budget_->giveBack(charged_);
  if (m_Connection) {
    // A connection still waiting for input holds itself through its pending read; ending the input lets
    // it go. The callbacks point at this object and must not run any more.
    ConnectionPtr connection = std::move(m_Connection);
    connection->set_open_handler(nullptr);
    connection->set_fail_handler(nullptr);
    connection->set_close_handler(nullptr);
    connection->set_message_handler(nullptr);
    connection->set_ping_handler(nullptr);
    connection->set_validate_handler(nullptr);
    connection->set_http_handler(nullptr);
    connection->set_write_handler(nullptr);
    connection->set_vector_write_handler(nullptr);
    connection->set_shutdown_handler(nullptr);
    try {
      connection->eof();
    } catch (const std::exception&) {
    }
  }
}

const WSChannel::URIs WSChannel::kNoURIs;

void WSChannel::setURIs(const std::string& remoteURI) {
  // Once only: a text handed out stays valid for the channel's life.
  if (setURIs_) return;
  net::URI local = net::URI::FromString(m_UnderlyingChannel->getLocalURI());
  local.setScheme(secure_ ? "wss" : "ws");
  std::unique_ptr<URIs> uris(new URIs);
  uris->local = local.ToString();
  uris->remote = net::URI::FromString(remoteURI).ToString();
  uris->description = uris->local + " <-> " + Common::maskSecrets(uris->remote);
  setURIs_ = std::move(uris);
  uris_.store(setURIs_.get(), std::memory_order_release);
}

void WSChannel::accept(net::IChannel* underlyingChannel) {
  LOG4CXX_INFO(wsChannelLogger(), "accept( underlyingChannel = '" << underlyingChannel->getRemoteURI() << "' )");
  m_UnderlyingChannel = underlyingChannel;
  setURIs(underlyingChannel->getRemoteURI());
  try {
    ConnectionPtr connection = m_Endpoint.get_connection();
    // A frame reaches the write callback as one block list, so that it goes out whole or waits whole.
    connection->set_vector_write_handler(
        std::bind(&WSChannel::onWebSocketWriteVector, this, std::placeholders::_1, std::placeholders::_2));
    connection->start();
    m_Connection = connection;
  } catch (const websocketpp::exception& e) {
    throw InternalException(e.what(), true);
  }
  setDeadline(handshakeTimeLimit_);
}

net::IChannelHandler* WSChannel::getChannelHandler() {
  std::lock_guard<std::mutex> guard(handlerLock_);
  return m_Handler.get();
}

Common::SmartPtr<net::IChannelHandler> WSChannel::currentHandler() const {
  std::lock_guard<std::mutex> guard(handlerLock_);
  return m_Handler;
}

void WSChannel::setChannelHandler(net::IChannelHandler* handler) {
  LOG4CXX_TRACE(wsChannelLogger(), "setChannelHandler[" << getDescription() << "]()");
  Common::SmartPtr<net::IChannelHandler> fresh(handler);
  Common::SmartPtr<net::IChannelHandler> old;
  std::lock_guard<std::recursive_mutex> guard(m_Mutex);
  {
    std::lock_guard<std::mutex> handlerGuard(handlerLock_);
    old = std::move(m_Handler);
    m_Handler = std::move(fresh);
  }
  deliveryOffer_.resume();
  // The underlying channel asks again what this channel wants (a resumed reader, queued messages).
  if (m_UnderlyingChannel && !onDispatchThread()) m_UnderlyingChannel->setChannelHandler(this);
}

bool WSChannel::onDispatchThread() const { return dispatching == this; }

void WSChannel::setDeadline(std::chrono::milliseconds fromNow) {
  deadline_ = steadyMs() + static_cast<int64_t>(fromNow.count());
}

bool WSChannel::deadlinePassed() const {
  const int64_t deadline = deadline_.load();
  return deadline != 0 && steadyMs() > deadline;
}

bool WSChannel::wantsToRead() {
  // Bytes that wait for room in the budget hold the receive buffer; onWrite hands them on.
  if (unread_.load() != 0) return false;
  // The engine needs the peer's bytes to end a handshake; the user's pause holds only an open connection.
  if (!m_bOpen || m_bCloseRequested) return true;
  if (queuedBytes_.load() >= kMaxQueuedBytes) return false;
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
  return !handler || handler->wantsToRead();
}

bool WSChannel::wantsToWrite() {
  if (m_nTotalBytesPending.load() > 0) return true;
  // A missed deadline is acted on in onWrite.
  if (deadlinePassed()) return true;
  // Received bytes waiting for the budget are handed to the engine from onWrite once there is room.
  const size_t unread = unread_.load();
  if (unread != 0 && takeBudgetFor(unread, false)) return true;
  if (m_bCloseRequested) return false;
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
  if (!handler) return false;
  // Queued messages that no socket input will bring up again (the user resumed reading, or took nothing
  // of the last offer) are offered from onWrite, once per reactor cycle at most.
  if (queuedBytes_.load() > 0 && handler->wantsToRead() && !deliveryOffer_.holdBack()) return true;
  return handler->wantsToWrite();
}

void WSChannel::deliver(net::IChannelHandler* handler) {
  if (handler == nullptr || m_ReadBuffer.empty()) return;
  const uint64_t token = deliveryOffer_.begin();
  const uint64_t before = m_ReadBuffer.taken();
  // Stops when a pass takes nothing: a handler that reads nothing is asked again only after the
  // reactor's next wait.
  m_ReadBuffer.deliverTo(handler);
  queuedBytes_ = m_ReadBuffer.size();
  settleBudget();
  deliveryOffer_.end(token, !m_ReadBuffer.empty() && m_ReadBuffer.taken() == before);
}

void WSChannel::onRead(net::IReadDataStream* stream) {
  Dispatch dispatch(this);
  Common::SmartPtr<WSChannel> keep(this);
  LOG4CXX_TRACE(wsChannelLogger(), "onRead[" << getDescription() << "](...)");
  {
    std::lock_guard<std::recursive_mutex> guard(m_Mutex);
    // Bytes of an earlier read still waiting for the budget keep the buffer.
    if (unread_.load() == 0) {
      const int n = stream->recv(static_cast<int>(receiveSize_), m_ReceiveBuffer.get());
      if (n > 0) {
        unread_ = static_cast<size_t>(n);
      } else if (n == 0) {
        // The peer's end; the transport tells this channel of it right after this call.
        LOG4CXX_DEBUG(wsChannelLogger(), "onRead[" << getDescription() << "]: nRecv =  " << n);
      } else {
        // A TLS record that has not fully arrived: nothing to read now.
        LOG4CXX_TRACE(wsChannelLogger(), "onRead[" << getDescription() << "]: nRecv =  " << n);
      }
    }
    feedUnread();
  }
  // The handler runs without the channel's lock (it may hold locks of its own that its other threads take
  // before they send). Messages that came with the peer's end are its before it hears of the end.
  closeDeferred();
  Ending ending = takeEnding();
  deliver(ending.handler ? ending.handler.get() : currentHandler().get());
  notify(ending);
}

bool WSChannel::feedUnread() {
  const size_t n = unread_.load();
  if (n == 0) return true;
  if (!takeBudgetFor(n, true)) {
    LOG4CXX_DEBUG(wsChannelLogger(), "onRead[" << getDescription() << "]: the receive budget has no room for " << n
                                      << " bytes, reading pauses");
    return false;
  }
  const char* bytes = m_ReceiveBuffer.get();
  size_t consumed = 0;
  try {
    ConnectionPtr connection = m_Connection;
    while (connection && consumed < n) {
      const size_t k = connection->read_some(bytes + consumed, n - consumed);
      if (k == 0) break;
      consumed += k;
    }
  } catch (const std::exception& e) {
    LOG4CXX_WARN(wsChannelLogger(), "onRead[" << getDescription() << "]: exception: " << e.what());
  }
  if (consumed < n)
    LOG4CXX_WARN(wsChannelLogger(), "onRead[" << getDescription() << "]: processed " << consumed << " bytes while " << n
                                     << " bytes received");
  unread_ = 0;
  const ConnectionPtr connection = m_Connection;
  settleBudget(connection && connection->frameReader ? static_cast<int64_t>(connection->frameReader->heldBytes()) : 0);
  // The engine began a closing handshake of its own (a frame it refused, a message too large): the peer
  // has kCloseTimeLimit to answer.
  if (connection && !m_bCloseRequested && deadline_.load() == 0 &&
      connection->get_state() == websocketpp::session::state::closing)
    setDeadline(kCloseTimeLimit);
  return true;
}

bool WSChannel::takeBudgetFor(size_t incoming, bool keep) {
  if (!budget_) return true;
  std::lock_guard<std::mutex> guard(budgetLock_);
  // The engine's part can grow by at most the bytes it is given.
  const size_t held = engineHeld_ + queuedBytes_.load() + incoming;
  const size_t need = held > kUncountedBytes ? held - kUncountedBytes : 0;
  if (need <= charged_) return true;
  if (!budget_->tryTake(need - charged_)) return false;
  if (keep)
    charged_ = need;
  else
    budget_->giveBack(need - charged_);
  return true;
}

void WSChannel::settleBudget(int64_t engineHeld) {
  if (!budget_) return;
  std::lock_guard<std::mutex> guard(budgetLock_);
  if (engineHeld >= 0) engineHeld_ = static_cast<size_t>(engineHeld);
  const size_t held = engineHeld_ + queuedBytes_.load();
  const size_t need = held > kUncountedBytes ? held - kUncountedBytes : 0;
  if (charged_ > need) {
    budget_->giveBack(charged_ - need);
    charged_ = need;
  }
}

size_t WSChannel::budgetHeld() const {
  std::lock_guard<std::mutex> guard(budgetLock_);
  return charged_;
}

void WSChannel::onWrite(net::IWriteDataStream* stream) {
  Dispatch dispatch(this);
  Common::SmartPtr<WSChannel> keep(this);
  LOG4CXX_TRACE(wsChannelLogger(), "onWrite[" << getDescription() << "](...)");
  {
    std::lock_guard<std::recursive_mutex> guard(m_Mutex);
    if (!deadlinePassed()) feedUnread();
    if (deadlinePassed()) {
      abandon(m_bHandshakeDone ? "the closing handshake did not complete" : "the opening handshake did not complete");
    } else {
      while (m_WriteBuffer.readAvailable() > 0) {
        const int64_t span = m_WriteBuffer.readSpan();
        const int n = stream->send(static_cast<int>(span), m_WriteBuffer.readPointer());
        // Nothing taken, or the channel failed (its onError or onClose follows): the bytes stay, counted
        // as they are.
        if (n <= 0) return;
        m_WriteBuffer.consume(n);
        m_nTotalBytesPending = static_cast<uint64_t>(m_WriteBuffer.readAvailable());
        if (n < span) return;
      }
    }
  }
  closeDeferred();
  Ending ending = takeEnding();
  if (ending.handler) {
    deliver(ending.handler.get());
    return notify(ending);
  }
  Common::SmartPtr<net::IChannelHandler> handler = currentHandler();
  if (!handler) return;
  deliver(handler.get());
  if (currentHandler() == handler && handler->wantsToWrite()) handler->onWrite(this);
}

void WSChannel::onClose() {
  Dispatch dispatch(this);
  Common::SmartPtr<WSChannel> keep(this);
  LOG4CXX_TRACE(wsChannelLogger(), "onClose[" << getDescription() << "](...)");
  {
    std::lock_guard<std::recursive_mutex> guard(m_Mutex);
    terminateConnection();
  }
  closeDeferred();
  notify(takeEnding());
}

void WSChannel::onError() {
  Dispatch dispatch(this);
  Common::SmartPtr<WSChannel> keep(this);
  LOG4CXX_TRACE(wsChannelLogger(), "onError[" << getDescription() << "](...)");
  {
    std::lock_guard<std::recursive_mutex> guard(m_Mutex);
    terminateConnection();
  }
  closeDeferred();
  notify(takeEnding());
}

void WSChannel::terminateConnection() {
  LOG4CXX_TRACE(wsChannelLogger(), "terminateConnection[" << getDescription() << "]()");
  ConnectionPtr connection = std::move(m_Connection);
  m_Connection.reset();
  deadline_ = 0;
  // Nothing more reaches the engine; what waits for the user stays counted until it is read.
  unread_ = 0;
  settleBudget(0);
  if (!connection) return;
  try {
    connection->eof();
    // An engine that stopped reading (it refused a frame and waits for the peer's Close) ignores the end
    // of its input: it ends here, so that the user hears of it.
    if (connection->get_state() != websocketpp::session::state::closed)
      connection->terminate(websocketpp::transport::error::make_error_code(websocketpp::transport::error::eof));
  } catch (const std::exception& e) {
    LOG4CXX_WARN(wsChannelLogger(), "terminateConnection[" << getDescription() << "]: exception: " << e.what());
  }
}

void WSChannel::abandon(const char* what) {
  LOG4CXX_WARN(wsChannelLogger(), "onWrite[" << getDescription() << "]: " << what << " within "
                                    << (m_bHandshakeDone ? kCloseTimeLimit : handshakeTimeLimit_).count()
                                    << " ms, closing the connection");
  deadline_ = 0;
  // Closed by the caller once the lock is let go; inside the underlying channel's own call it takes effect
  // at once.
  deferredClose_ = std::move(m_UnderlyingChannel);
  m_UnderlyingChannel.reset();
  terminateConnection();
}

void WSChannel::closeDeferred() {
  Common::SmartPtr<net::IChannel> underlying;
  {
    std::lock_guard<std::recursive_mutex> guard(m_Mutex);
    underlying = std::move(deferredClose_);
    deferredClose_.reset();
  }
  if (underlying) underlying->close();
}

int WSChannel::recv(int size, void* buffer) {
  if (size <= 0) return 0;
  const int n = m_ReadBuffer.recv(size, buffer);
  queuedBytes_ = m_ReadBuffer.size();
  if (n > 0) settleBudget();
  return n;
}

int WSChannel::send(int nMaxSize, const void* data) {
  LOG4CXX_TRACE(wsChannelLogger(), "send[" << getDescription() << "]( nMaxSize = " << nMaxSize << " bytes)");
  // An empty message would carry nothing and answer "nothing taken", inviting the caller to try again.
  if (nMaxSize <= 0) return 0;
  Common::SmartPtr<WSChannel> keep(this);
  int taken = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(m_Mutex);
    ConnectionPtr connection = m_Connection;
    if (!connection || !m_bOpen) return -1;
    const char* bytes = static_cast<const char*>(data);
    try {
      while (taken < nMaxSize && m_nTotalBytesPending.load() < m_nMaxBytesPending) {
        const uint64_t left = static_cast<uint64_t>(nMaxSize - taken);
        const size_t k = static_cast<size_t>(left < m_nMaxMessageSize ? left : m_nMaxMessageSize);
        const std::error_code ec = connection->send(bytes + taken, k, websocketpp::frame::opcode::binary);
        if (ec) {
          // A message the engine refuses is not sent: it is not reported as taken.
          LOG4CXX_WARN(wsChannelLogger(), "send[" << getDescription() << "]: message of " << k << " bytes refused: "
                                         << ec.message());
          if (taken == 0) taken = -1;
          break;
        }
        taken += static_cast<int>(k);
      }
    } catch (const websocketpp::exception& e) {
      throw InternalException(e.what(), true);
    }
  }
  closeDeferred();
  notify(takeEnding());
  return taken;
}

void WSChannel::close() {
  Common::SmartPtr<WSChannel> keep(this);
  LOG4CXX_INFO(wsChannelLogger(), "close[" << getDescription() << "]()");
  Common::SmartPtr<net::IChannel> underlying;
  {
    std::lock_guard<std::recursive_mutex> guard(m_Mutex);
    Common::SmartPtr<net::IChannelHandler> old;
    {
      std::lock_guard<std::mutex> handlerGuard(handlerLock_);
      old = std::move(m_Handler);
      m_Handler.reset();
    }
    ending_ = Ending();
    bool closing = false;
    try {
      if (m_Connection) {
        // Refused by the engine (an exception) when the connection is not open: the connection then ends
        // below without a closing handshake.
        m_Connection->close(websocketpp::close::status::normal, "close");
        m_bCloseRequested = true;
        // The peer's answer, or this deadline, ends the connection on the reactor thread: the caller does
        // not wait for a peer that may never answer.
        setDeadline(kCloseTimeLimit);
        closing = true;
      }
    } catch (const websocketpp::exception& e) {
      LOG4CXX_WARN(wsChannelLogger(), "close[" << getDescription() << "]: got websocket error: " << e.what());
    } catch (const std::exception& e) {
      LOG4CXX_WARN(wsChannelLogger(), "close[" << getDescription() << "]: exception occured: " << e.what());
    } catch (...) {
      LOG4CXX_WARN(wsChannelLogger(), "close[" << getDescription() << "]: unknown exception occured");
    }
    // No closing handshake to run: the underlying channel is closed here, outside the lock, since its
    // close waits for the reactor thread.
    if (!closing && m_UnderlyingChannel) {
      underlying = std::move(m_UnderlyingChannel);
      m_UnderlyingChannel.reset();
    }
  }
  if (underlying) {
    underlying->close();
    std::lock_guard<std::recursive_mutex> guard(m_Mutex);
    terminateConnection();
    ending_ = Ending();
  }
  closeDeferred();
}

void WSChannel::onWebSocketOpen(websocketpp::connection_hdl) {
  LOG4CXX_INFO(wsChannelLogger(), "onWebSocketOpen[" << getDescription() << "]()");
  m_bHandshakeDone = true;
  m_bOpen = true;
  if (!m_bCloseRequested) deadline_ = 0;
}

void WSChannel::onWebSocketFail(websocketpp::connection_hdl) {
  LOG4CXX_INFO(wsChannelLogger(), "onWebSocketFail[" << getDescription() << "]()");
  m_bHandshakeDone = true;
  m_bOpen = false;
}

void WSChannel::onWebSocketClose(websocketpp::connection_hdl hdl) {
  Common::SmartPtr<WSChannel> keep(this);
  m_bOpen = false;
  deadline_ = 0;
  Common::SmartPtr<net::IChannelHandler> handler;
  {
    std::lock_guard<std::mutex> handlerGuard(handlerLock_);
    handler = std::move(m_Handler);
    m_Handler.reset();
  }
  std::error_code ec;
  ConnectionPtr connection = m_Endpoint.get_con_from_hdl(hdl, ec);
  const websocketpp::close::status::value status =
      connection ? connection->get_remote_close_code() : websocketpp::close::status::abnormal_close;
  const std::string reason = connection ? connection->get_remote_close_reason() : "";
  std::ostringstream text;
  text << "onWebSocketClose[" << getDescription() << "](): (" << status << ") "
       << websocketpp::close::status::get_string(status) << ": " << reason;
  if (status == websocketpp::close::status::normal)
    LOG4CXX_INFO(wsChannelLogger(), text.str());
  else
    LOG4CXX_WARN(wsChannelLogger(), text.str());
  // Told once the channel's lock is let go.
  ending_.handler = std::move(handler);
  ending_.error = status != websocketpp::close::status::normal;
}

WSChannel::Ending WSChannel::takeEnding() {
  std::lock_guard<std::recursive_mutex> guard(m_Mutex);
  Ending ending = std::move(ending_);
  ending_ = Ending();
  return ending;
}

void WSChannel::notify(const Ending& ending) {
  if (!ending.handler) return;
  if (ending.error)
    ending.handler->onError();
  else
    ending.handler->onClose();
}

void WSChannel::onWebSocketMessage(websocketpp::connection_hdl, MessagePtr msg) {
  LOG4CXX_TRACE(wsChannelLogger(), "onWebSocketMessage[" << getDescription() << "]( msg = "
                                                << static_cast<const void*>(msg.get()) << ")");
  try {
    if (msg->get_opcode() != websocketpp::frame::opcode::binary) return;
    m_ReadBuffer.append(std::move(msg->get_raw_payload()));
    queuedBytes_ = m_ReadBuffer.size();
    LOG4CXX_TRACE(wsChannelLogger(), "onWebSocketMessage[" << getDescription() << "]: m_ReadBuffer.size = " << m_ReadBuffer.size());
  } catch (const std::exception& e) {
    LOG4CXX_INFO(wsChannelLogger(), "exception caught during onWebSocketMessage: " << e.what());
  } catch (...) {
    LOG4CXX_INFO(wsChannelLogger(), "unknown exception caught during onWebSocketMessage");
  }
}

std::error_code WSChannel::onWebSocketWrite(websocketpp::connection_hdl, const char* data, size_t length) {
  return writeOut(&data, &length, 1);
}

std::error_code WSChannel::onWebSocketWriteVector(websocketpp::connection_hdl,
                                                  const std::vector<websocketpp::transport::buffer>& buffers) {
  std::vector<const char*> data;
  std::vector<size_t> lengths;
  data.reserve(buffers.size());
  lengths.reserve(buffers.size());
  for (const auto& b : buffers) {
    data.push_back(b.buf);
    lengths.push_back(b.len);
  }
  return writeOut(data.data(), lengths.data(), buffers.size());
}

std::error_code WSChannel::writeOut(const char* const* data, const size_t* lengths, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += lengths[i];
  LOG4CXX_TRACE(wsChannelLogger(), "onWebSocketWrite[" << getDescription() << "]( data = "
                                              << static_cast<const void*>(count > 0 ? data[0] : nullptr)
                                              << ", maxSize = " << total << " )");
  if (!m_UnderlyingChannel) return std::error_code();
  // The bytes go into the ring whole or the connection ends: a part of a frame would corrupt the stream.
  if (static_cast<int64_t>(total) > m_WriteBuffer.writeAvailable()) {
    LOG4CXX_WARN(wsChannelLogger(), "onWebSocketWrite[" << getDescription() << "]: " << total << " bytes of output do not fit the "
                                               << m_WriteBuffer.writeAvailable()
                                               << " bytes left of the send window, ending the connection");
    return websocketpp::transport::error::make_error_code(websocketpp::transport::error::general);
  }
  const bool wasEmpty = m_WriteBuffer.readAvailable() == 0;
  // Straight out when nothing waits (so that the bytes stay in order), and only where the underlying
  // channel may be written: a TLS channel on its reactor thread only.
  const bool direct = wasEmpty && (!secure_ || onDispatchThread());
  size_t i = 0;
  size_t offset = 0;
  if (direct) {
    net::IWriteDataStream* out = m_UnderlyingChannel->getWriteDataStream();
    for (; i < count; ++i) {
      const int n = lengths[i] == 0 ? 0 : out->send(static_cast<int>(lengths[i]), data[i]);
      if (n < 0) {
        // The underlying channel failed: its onError or onClose ends the connection; nothing is kept.
        return std::error_code();
      }
      if (static_cast<size_t>(n) < lengths[i]) {
        offset = static_cast<size_t>(n);
        break;
      }
    }
  }
  for (; i < count; ++i, offset = 0)
    m_WriteBuffer.write(data[i] + offset, static_cast<int64_t>(lengths[i] - offset));
  m_nTotalBytesPending = static_cast<uint64_t>(m_WriteBuffer.readAvailable());
  if (wasEmpty && m_WriteBuffer.readAvailable() > 0) {
    LOG4CXX_TRACE(wsChannelLogger(), "onWebSocketMessage[" << getDescription()
                                                  << "]:m_nTotalBytesPending = " << m_nTotalBytesPending.load());
    // Waiting output needs the reactor to watch for writability; on its own thread it asks anyway.
    if (!onDispatchThread()) m_UnderlyingChannel->setChannelHandler(this);
  }
  return std::error_code();
}

std::error_code WSChannel::onWebSocketShutdown(websocketpp::connection_hdl) {
  LOG4CXX_TRACE(wsChannelLogger(), "onWebSocketShutdown[" << getDescription() << "]()");
  Common::SmartPtr<WSChannel> keep(this);
  Common::SmartPtr<net::IChannel> underlying = std::move(m_UnderlyingChannel);
  m_UnderlyingChannel.reset();
  deadline_ = 0;
  // Closed once this channel's lock is let go: the close takes the reactor's lock, and from another thread
  // it waits for the reactor thread, which may be waiting for this channel's lock.
  if (underlying) deferredClose_ = std::move(underlying);
  return std::error_code();
}

bool WSChannel::onWebSocketPing(websocketpp::connection_hdl, std::string payload) {
  LOG4CXX_DEBUG(wsChannelLogger(), "onWebSocketPing[" << getDescription() << "]( hdl = ..., payload = " << payload << " )");
  return true;
}

bool WSChannel::onWebSocketValidate(websocketpp::connection_hdl hdl) {
  std::error_code ec;
  ConnectionPtr connection = m_Endpoint.get_con_from_hdl(hdl, ec);
  if (!connection) return false;
  LOG4CXX_TRACE(wsChannelLogger(), "onWebSocketValidate[" << getDescription() << "]: request = " << rawRequest(*connection));
  // The engine only looks for a key; an answer to one that is not 16 bytes would be a handshake that no
  // conforming client completes.
  if (!validKey(connection->get_request_header("Sec-WebSocket-Key"))) {
    connection->set_status(websocketpp::http::status_code::bad_request);
    return false;
  }
  return true;
}

void WSChannel::onWebSocketHTTP(websocketpp::connection_hdl hdl) {
  std::error_code ec;
  ConnectionPtr connection = m_Endpoint.get_con_from_hdl(hdl, ec);
  if (!connection) return;
  LOG4CXX_TRACE(wsChannelLogger(), "onWebSocketHTTP[" << getDescription() << "]: request = " << rawRequest(*connection));
  connection->set_status(websocketpp::http::status_code::upgrade_required);
}

}  // namespace websocket
