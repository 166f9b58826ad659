#pragma once
// The engine of the server role: RFC 6455 only, with a frame reader whose held bytes the channel can count.

#include <websocketpp/processors/hybi13.hpp>
#include <websocketpp/server.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include "LogOutputStream.h"

namespace websocket {

class ServerFrameReader;

// The configuration of the client channels, plus a slot in each connection where the frame reader is kept
// for the channel to look at.
struct ServerConfig : public LoggerConfig<websocketpp::config::core> {
  using type = ServerConfig;
  struct connection_base {
    std::shared_ptr<ServerFrameReader> frameReader;
  };
};

// The engine's RFC 6455 frame reader. A length not in its shortest form is a protocol error (1002): the
// engine would close with 1011, as if the fault were its own.
// Thread: the engine's (the channel's lock held).
class ServerFrameReader : public websocketpp::processor::hybi13<ServerConfig> {
public:
  using Base = websocketpp::processor::hybi13<ServerConfig>;
  using Base::Base;

  size_t consume(uint8_t* buf, size_t len, std::error_code& ec) override {
    const size_t n = Base::consume(buf, len, ec);
    namespace error = websocketpp::processor::error;
    if (ec == error::make_error_code(error::non_minimal_encoding))
      ec = error::make_error_code(error::protocol_violation);
    return n;
  }
  // Payload bytes of the data message being received (the engine joins its frames here).
  size_t heldBytes() const { return m_data_msg.msg_ptr ? m_data_msg.msg_ptr->get_raw_payload().size() : 0; }
};

}  // namespace websocket

namespace websocketpp {

// The engine also speaks the drafts before RFC 6455 (hixie-76 frames carry no length, so a message has no
// bound but the peer's patience) and hybi 07/08. The server role takes RFC 6455 alone: any other version,
// or none, is answered 400 with the version it supports.
template <>
inline lib::error_code connection<websocket::ServerConfig>::initialize_processor() {
  if (!processor::is_websocket_handshake(m_request)) return lib::error_code();
  if (processor::get_websocket_version(m_request) != 13) {
    m_response.set_status(http::status_code::bad_request);
    m_response.replace_header("Sec-WebSocket-Version", "13");
    return error::make_error_code(error::unsupported_version);
  }
  std::shared_ptr<websocket::ServerFrameReader> reader = std::make_shared<websocket::ServerFrameReader>(
      transport_con_type::is_secure(), m_is_server, m_msg_manager, lib::ref(m_rng));
  reader->set_max_message_size(m_max_message_size);
  frameReader = reader;
  m_processor = reader;
  return lib::error_code();
}

}  // namespace websocketpp
