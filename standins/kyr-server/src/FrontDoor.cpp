#include "FrontDoor.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/PlatformThread.h"

namespace kyrstandin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

FrontRoute FrontRoute::answer(int status, std::string body, std::string contentType) {
  FrontRoute route;
  route.kind = Kind::Answer;
  route.status = status;
  route.body = std::move(body);
  route.contentType = std::move(contentType);
  return route;
}

FrontRoute FrontRoute::to(Kind kind, std::string host, uint16_t port) {
  FrontRoute route;
  route.kind = kind;
  route.host = std::move(host);
  route.port = port;
  return route;
}

bool formDecode(const std::string& text, std::string& out) {
  out.clear();
  for (size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (k + 2 >= text.size()) return false;
      const std::string hex = text.substr(k + 1, 2);
      if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
          !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        return false;
      }
      out += static_cast<char>(std::stoi(hex, nullptr, 16));
      k += 2;
    } else {
      out += c;
    }
  }
  return true;
}

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

// Counts a connection while it lives.
class Slot {
public:
  explicit Slot(std::atomic<size_t>& count) : count_(count) { ++count_; }
  ~Slot() { --count_; }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

private:
  std::atomic<size_t>& count_;
};

void closeQuietly(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

struct FrontDoor::Impl {
  explicit Impl(Settings s) : settings(std::move(s)) {}

  Settings settings;
  std::atomic<size_t> live{0};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  // One context per thread, each connection on one of them in turn for its whole life: its handlers run
  // one after the other on that thread without a strand, and a completion is never handed to another
  // thread to run (with one shared context every step of a relay woke a second thread). The first also
  // accepts. Destroyed at stop: the handlers they still hold own the connections, which close with them.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  size_t nextContext = 0;
  uint16_t port = 0;
  bool stopped = false;

  void accept();
};

namespace {

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
  static constexpr bool kTls = std::is_same<Stream, TlsStream>::value;

  Session(FrontDoor::Impl& door, Stream stream) : door_(door), slot_(door.live), stream_(std::move(stream)) {}

  void start() {
    auto self = this->shared_from_this();
    lowest().expires_after(door_.settings.handshakeLimit);
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->end();
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void end() {
    closeQuietly(lowest().socket());
    if (upstream_) closeQuietly(upstream_->socket());
  }

  void readRequest() {
    auto self = this->shared_from_this();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(FrontDoor::kMaxHeadBytes));
    parser_->body_limit(FrontDoor::kMaxBodyBytes);
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec) return self->end();
      self->lowest().expires_never();
      self->route();
    });
  }

  void route() {
    request_ = parser_->release();
    FrontRequest request;
    request.method = std::string(request_.method_string());
    request.target = std::string(request_.target());
    request.host = std::string(request_[http::field::host]);
    request.cookie = std::string(request_[http::field::cookie]);
    request.contentType = std::string(request_[http::field::content_type]);
    request.body = request_.body();
    request.webSocket = websocket::is_upgrade(request_);
    FrontRoute route;
    try {
      route = door_.settings.router(request);
    } catch (const std::exception& e) {
      route = FrontRoute::answer(500, e.what());
    }
    if (route.kind == FrontRoute::Kind::Answer) return answer(route);
    connectOnwards(route);
  }

  void answer(const FrontRoute& route) {
    auto self = this->shared_from_this();
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(route.status),
                                                                         request_.version());
    response->set(http::field::server, "kyr-standin");
    response->set(http::field::content_type, route.contentType);
    response->keep_alive(false);
    response->body() = route.body;
    response->prepare_payload();
    const bool skipCloseNotify = route.skipCloseNotify;
    lowest().expires_after(door_.settings.handshakeLimit);
    http::async_write(stream_, *response, [self, response, skipCloseNotify](beast::error_code ec, size_t) {
      if (ec || skipCloseNotify) return self->end();
      self->finish();
    });
  }

  // The orderly end after an answer: the TLS closing handshake, bounded like the opening one.
  void finish() {
    if constexpr (kTls) {
      auto self = this->shared_from_this();
      stream_.async_shutdown([self](beast::error_code) { self->end(); });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      end();
    }
  }

  void connectOnwards(const FrontRoute& route) {
    auto self = this->shared_from_this();
    beast::error_code ec;
    const auto address = asio::ip::make_address(route.host == "localhost" ? "127.0.0.1" : route.host, ec);
    if (ec) return answer(FrontRoute::answer(502, "the destination is not a numeric address"));
    upstream_.emplace(lowest().get_executor());
    upstream_->expires_after(FrontDoor::kConnectLimit);
    const FrontRoute::Kind kind = route.kind;
    upstream_->async_connect(tcp::endpoint(address, route.port), [self, kind](beast::error_code ec) {
      if (ec) return self->answer(FrontRoute::answer(502, "the destination does not answer"));
      self->upstream_->expires_never();
      beast::error_code ignored;
      self->upstream_->socket().set_option(tcp::no_delay(true), ignored);
      if (kind == FrontRoute::Kind::Splice) {
        self->splice();
      } else {
        self->relay();
      }
    });
  }

  // --- splice: the request as read, then bytes both ways ---

  void splice() {
    auto self = this->shared_from_this();
    std::ostringstream head;
    head << request_;
    auto bytes = std::make_shared<std::string>(head.str());
    for (const auto& part : beast::buffers_range(buffer_.data())) {
      bytes->append(static_cast<const char*>(part.data()), part.size());
    }
    buffer_.consume(buffer_.size());
    asio::async_write(*upstream_, asio::buffer(*bytes), [self, bytes](beast::error_code ec, size_t) {
      if (ec) return self->end();
      self->down_.reset(new char[FrontDoor::kRelayBufferBytes]);
      self->up_.reset(new char[FrontDoor::kRelayBufferBytes]);
      self->pumpUp();
      self->pumpDown();
    });
  }

  void pumpUp() {
    auto self = this->shared_from_this();
    stream_.async_read_some(asio::buffer(up_.get(), FrontDoor::kRelayBufferBytes), [self](beast::error_code ec, size_t n) {
      if (ec) return self->end();
      asio::async_write(*self->upstream_, asio::buffer(self->up_.get(), n), [self](beast::error_code ec, size_t) {
        if (ec) return self->end();
        self->pumpUp();
      });
    });
  }

  void pumpDown() {
    auto self = this->shared_from_this();
    upstream_->async_read_some(asio::buffer(down_.get(), FrontDoor::kRelayBufferBytes), [self](beast::error_code ec, size_t n) {
      if (ec) return self->end();
      asio::async_write(self->stream_, asio::buffer(self->down_.get(), n), [self](beast::error_code ec, size_t) {
        if (ec) return self->end();
        self->pumpDown();
      });
    });
  }

  // --- relay: WebSocket messages to bytes and back ---

  void relay() {
    auto self = this->shared_from_this();
    ws_.emplace(std::move(stream_));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = door_.settings.handshakeLimit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    ws_->binary(true);
    // Each message goes out as one frame: cut into the stream's default pieces of a few KiB, a relayed
    // block became a dozen frames for the client to parse.
    ws_->auto_fragment(false);
    ws_->read_message_max(FrontDoor::kMaxMessageBytes);
    ws_->async_accept(request_, [self](beast::error_code ec) {
      if (ec) return self->endRelay();
      self->up_.reset(new char[FrontDoor::kRelayBufferBytes]);
      self->down_.reset(new char[FrontDoor::kRelayBufferBytes]);
      self->messageUp();
      self->bytesDown();
    });
  }

  void endRelay() {
    if (upstream_) closeQuietly(upstream_->socket());
    if (ws_) closeQuietly(beast::get_lowest_layer(*ws_).socket());
  }

  // A message goes on in pieces of up to kRelayBufferBytes, through one buffer: held whole until its end,
  // a message of a MiB passed through a MiB of cache-cold memory and reached the destination only after
  // its last byte. A piece is sent once it fills the buffer or the message ends: over TLS a read returns
  // one record, and a write per record (or per half buffer) cut the stream into smaller pieces all the way
  // back, which cost more than they saved.
  void messageUp() {
    auto self = this->shared_from_this();
    ws_->async_read_some(asio::buffer(up_.get() + upFilled_, FrontDoor::kRelayBufferBytes - upFilled_),
                         [self](beast::error_code ec, size_t n) {
                           if (ec) return self->endRelay();
                           self->upFilled_ += n;
                           if (self->upFilled_ < FrontDoor::kRelayBufferBytes && !self->ws_->is_message_done())
                             return self->messageUp();
                           self->pieceUp();
                         });
  }

  void pieceUp() {
    auto self = this->shared_from_this();
    asio::async_write(*upstream_, asio::buffer(up_.get(), upFilled_), [self](beast::error_code ec, size_t) {
      if (ec) return self->endRelay();
      self->upFilled_ = 0;
      self->messageUp();
    });
  }

  void bytesDown() {
    auto self = this->shared_from_this();
    upstream_->async_read_some(asio::buffer(down_.get(), FrontDoor::kRelayBufferBytes), [self](beast::error_code ec, size_t n) {
      if (ec) {
        // The destination ended: the WebSocket ends with an orderly close, bounded by the handshake limit.
        if (self->closing_) return;
        self->closing_ = true;
        return self->ws_->async_close(websocket::close_code::normal, [self](beast::error_code) { self->endRelay(); });
      }
      self->ws_->async_write(asio::buffer(self->down_.get(), n), [self](beast::error_code ec, size_t) {
        if (ec) return self->endRelay();
        self->bytesDown();
      });
    });
  }

  FrontDoor::Impl& door_;
  Slot slot_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  std::optional<beast::tcp_stream> upstream_;
  // Without compression support: the door never agrees to permessage-deflate, and the stream then compiles
  // none of its code (most of this file's build time).
  std::optional<websocket::stream<Stream, false>> ws_;
  // Not zeroed: a relayed connection touches only the pages its bytes reach.
  std::unique_ptr<char[]> up_;
  std::unique_ptr<char[]> down_;
  // Bytes of the client's current message in up_, not yet sent on.
  size_t upFilled_ = 0;
  bool closing_ = false;
};

}  // namespace

void FrontDoor::Impl::accept() {
  asio::io_context& next = *contexts[nextContext];
  nextContext = (nextContext + 1) % contexts.size();
  acceptor->async_accept(next, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      // Each side of an exchange writes in small pieces (a TLS flight, a frame head, an answer line): held
      // back for the peer's delayed acknowledgement, each would wait tens of milliseconds.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (live.load() >= settings.maxConnections) {
        closeQuietly(socket);
      } else if (settings.tls) {
        std::make_shared<Session<TlsStream>>(*this, TlsStream(beast::tcp_stream(std::move(socket)), ssl))->start();
      } else {
        std::make_shared<Session<PlainStream>>(*this, PlainStream(std::move(socket)))->start();
      }
    }
    accept();
  });
}

FrontDoor::FrontDoor(Settings settings) : impl_(new Impl(std::move(settings))) {
  Impl& d = *impl_;
  if (!d.settings.router) throw std::runtime_error("the front door needs a router");
  const size_t threads = std::max<size_t>(
      1, std::min(d.settings.threads, static_cast<size_t>(Common::PlatformThread::UsableProcessors())));
  // Each context is run by one thread only: it may skip the locks a shared one takes.
  for (size_t k = 0; k < threads; ++k) d.contexts.emplace_back(new asio::io_context(1));
  d.acceptor.reset(new tcp::acceptor(*d.contexts.front()));
  try {
    if (d.settings.tls) {
      d.ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
      SSL_CTX_set_min_proto_version(d.ssl.native_handle(), TLS1_2_VERSION);
      if (d.settings.tls12Only) SSL_CTX_set_max_proto_version(d.ssl.native_handle(), TLS1_2_VERSION);
      d.ssl.use_certificate_chain_file(d.settings.certificateFile);
      d.ssl.use_private_key_file(d.settings.keyFile, asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address(d.settings.host == "localhost" ? "127.0.0.1" : d.settings.host),
                                 d.settings.port);
    d.acceptor->open(endpoint.protocol());
    d.acceptor->set_option(asio::socket_base::reuse_address(true));
    d.acceptor->bind(endpoint);
    d.acceptor->listen(asio::socket_base::max_listen_connections);
    d.port = d.acceptor->local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("the front door cannot listen on " + d.settings.host + ":" +
                             std::to_string(d.settings.port) + ": " + e.what());
  }
  for (const auto& context : d.contexts) d.work.emplace_back(context->get_executor());
  d.accept();
  for (const auto& context : d.contexts) d.threads.emplace_back([&context] { context->run(); });
}

FrontDoor::~FrontDoor() { stop(); }

uint16_t FrontDoor::port() const { return impl_->port; }
size_t FrontDoor::connections() const { return impl_->live.load(); }

void FrontDoor::stop() {
  Impl& d = *impl_;
  if (d.stopped) return;
  d.stopped = true;
  d.work.clear();
  for (const auto& context : d.contexts) context->stop();
  for (auto& thread : d.threads) thread.join();
  d.threads.clear();
  beast::error_code ignored;
  d.acceptor->close(ignored);
  d.acceptor.reset();
  d.contexts.clear();
}

}  // namespace kyrstandin
