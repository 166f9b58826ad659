#pragma once

#include <log4cxx/logger.h>
#include <websocketpp/config/core.hpp>
#include <websocketpp/logger/levels.hpp>
#include <websocketpp/transport/iostream/connection.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "common/Mask.h"

namespace websocket {

// The two process-wide loggers of the WebSocket engine's log streams.
log4cxx::LoggerPtr engineAccessLogger();
log4cxx::LoggerPtr engineErrorLogger();

// Forwards the engine's access stream to log4cxx: connect and disconnect at INFO, http and fail at TRACE,
// everything else dropped. Writes nothing until a logger is set. The engine prints the request's resource
// with its query, where tickets travel, so every line is masked on its way out.
template <class Names>
class AccessLogger {
public:
  explicit AccessLogger(websocketpp::log::channel_type_hint::value = websocketpp::log::channel_type_hint::access) {}
  AccessLogger(websocketpp::log::level, websocketpp::log::channel_type_hint::value) {}

  void setLogger(const log4cxx::LoggerPtr& logger) { logger_ = logger; }
  void set_channels(websocketpp::log::level) {}
  void clear_channels(websocketpp::log::level) {}
  // The engine builds a message (frame headers, payloads in hex) whenever this answers true: channels that
  // write drops must answer false, or every frame costs a formatted copy of itself.
  bool static_test(websocketpp::log::level channel) const { return (channel & 0x3003) != 0; }
  bool dynamic_test(websocketpp::log::level channel) const { return logger_ && (channel & 0x3003) != 0; }

  void write(websocketpp::log::level channel, const std::string& message) { write(channel, message.c_str()); }
  void write(websocketpp::log::level channel, const char* message) {
    if (!logger_ || (channel & 0x3003) == 0) return;
    const bool info = channel == websocketpp::log::alevel::connect || channel == websocketpp::log::alevel::disconnect;
    const log4cxx::LevelPtr level = info ? log4cxx::Level::getInfo() : log4cxx::Level::getTrace();
    if (!logger_->isEnabledFor(level)) return;
    logger_->log(level, Common::maskSecrets(std::string("[") + Names::channel_name(channel) + "] " + message));
  }

private:
  log4cxx::LoggerPtr logger_;
};

// Forwards the engine's error stream: info at INFO, warn at WARN, rerror and fatal at ERROR, library and
// anything else at TRACE; devel and 0 dropped. Masked as the access stream is.
template <class Names>
class ErrorLogger {
public:
  explicit ErrorLogger(websocketpp::log::channel_type_hint::value = websocketpp::log::channel_type_hint::error) {}
  ErrorLogger(websocketpp::log::level, websocketpp::log::channel_type_hint::value) {}

  void setLogger(const log4cxx::LoggerPtr& logger) { logger_ = logger; }
  void set_channels(websocketpp::log::level) {}
  void clear_channels(websocketpp::log::level) {}
  bool static_test(websocketpp::log::level channel) const { return channel != 0 && channel != 0x1; }
  bool dynamic_test(websocketpp::log::level channel) const { return logger_ && channel != 0 && channel != 0x1; }

  void write(websocketpp::log::level channel, const std::string& message) { write(channel, message.c_str()); }
  void write(websocketpp::log::level channel, const char* message) {
    if (!logger_ || channel == 0 || channel == websocketpp::log::elevel::devel) return;
    log4cxx::LevelPtr level = log4cxx::Level::getTrace();
    if (channel == websocketpp::log::elevel::info) level = log4cxx::Level::getInfo();
    if (channel == websocketpp::log::elevel::warn) level = log4cxx::Level::getWarn();
    if (channel == websocketpp::log::elevel::rerror || channel == websocketpp::log::elevel::fatal) {
      level = log4cxx::Level::getError();
    }
    if (!logger_->isEnabledFor(level)) return;
    logger_->log(level, Common::maskSecrets(std::string("[") + Names::channel_name(channel) + "] " + message));
  }

private:
  log4cxx::LoggerPtr logger_;
};

// Unpredictable numbers for the keys of the protocol (handshake keys, masking keys), as it asks of them:
// drawn from OpenSSL's generator kPerDraw at a time, about 70 ns a number; the system's random device
// only when a draw fails. A random device in every engine (and one more per channel) cost about 15 us each
// of every WebSocket open, on the way to its first byte: making one queries the processor, which in a
// virtual machine is a trip to the hypervisor; each of its numbers cost about a microsecond more.
class RandomNumbers {
public:
  using result_type = uint32_t;
  uint32_t operator()();

private:
  static constexpr size_t kPerDraw = 64;
  std::mutex lock_;
  uint32_t numbers_[kPerDraw];
  size_t used_ = kPerDraw;
  std::unique_ptr<std::random_device> fallback_;
};

// The engine's core configuration (stream transport, no TLS inside the engine) with its logs sent to
// log4cxx and a real random source: the core default returns 0 for every number, which would make every
// masking key and handshake key zero.
template <class Base>
struct LoggerConfig : public Base {
  using type = LoggerConfig<Base>;
  using base = Base;
  using concurrency_type = typename base::concurrency_type;
  using request_type = typename base::request_type;
  using response_type = typename base::response_type;
  using message_type = typename base::message_type;
  using con_msg_manager_type = typename base::con_msg_manager_type;
  using endpoint_msg_manager_type = typename base::endpoint_msg_manager_type;

  using alog_type = AccessLogger<websocketpp::log::alevel>;
  using elog_type = ErrorLogger<websocketpp::log::elevel>;
  using rng_type = RandomNumbers;

  struct transport_config : public base::transport_config {
    using concurrency_type = typename type::concurrency_type;
    using alog_type = typename type::alog_type;
    using elog_type = typename type::elog_type;
    using request_type = typename type::request_type;
    using response_type = typename type::response_type;
  };
  using transport_type = websocketpp::transport::iostream::endpoint<transport_config>;
};

}  // namespace websocket

namespace websocketpp {
namespace transport {
namespace iostream {

// The engine arms a read after every frame it takes in. The stream transport's own version formats a
// devel-channel line each time (a string stream built and dropped, about a microsecond of the reactor
// thread per message) that these loggers never write; this one is the same without it.
template <>
inline void connection<websocket::LoggerConfig<websocketpp::config::core>::transport_config>::async_read_at_least(
    size_t num_bytes, char* buf, size_t len, read_handler handler) {
  if (num_bytes > len) {
    handler(make_error_code(error::invalid_num_bytes), size_t(0));
    return;
  }
  if (m_reading) {
    handler(make_error_code(error::double_read), size_t(0));
    return;
  }
  if (num_bytes == 0 || len == 0) {
    handler(lib::error_code(), size_t(0));
    return;
  }
  m_buf = buf;
  m_len = len;
  m_bytes_needed = num_bytes;
  m_read_handler = std::move(handler);
  m_cursor = 0;
  m_reading = true;
}

}  // namespace iostream
}  // namespace transport
}  // namespace websocketpp
