#pragma once
// The engine of the client role: RFC 6455, with data frames masked a word at a time. The engine's own
// masking goes byte by byte; on a bulk transfer it took more of the reactor thread than the socket writes.

#include <websocketpp/client.hpp>
#include <websocketpp/processors/hybi13.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "LogOutputStream.h"

namespace websocket {

struct ClientConfig : public LoggerConfig<websocketpp::config::core> {
  using type = ClientConfig;
};

// `out` = `in` XOR the four key bytes repeated, as a masked frame carries its payload. `out` may be `in`.
// Sixteen bytes at a time (the baseline's vector width), four of them per pass: a bulk transfer masks every
// byte it sends, on the reactor thread.
inline void maskPayload(const char* in, char* out, size_t size, const unsigned char key[4]) {
  typedef uint32_t Lanes __attribute__((vector_size(16)));
  uint32_t word;
  std::memcpy(&word, key, 4);
  const Lanes pattern = {word, word, word, word};
  size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    Lanes a, b, c, d;
    std::memcpy(&a, in + i, 16);
    std::memcpy(&b, in + i + 16, 16);
    std::memcpy(&c, in + i + 32, 16);
    std::memcpy(&d, in + i + 48, 16);
    a ^= pattern;
    b ^= pattern;
    c ^= pattern;
    d ^= pattern;
    std::memcpy(out + i, &a, 16);
    std::memcpy(out + i + 16, &b, 16);
    std::memcpy(out + i + 32, &c, 16);
    std::memcpy(out + i + 48, &d, 16);
  }
  for (; i + 4 <= size; i += 4) {
    uint32_t chunk;
    std::memcpy(&chunk, in + i, 4);
    chunk ^= word;
    std::memcpy(out + i, &chunk, 4);
  }
  for (; i < size; ++i) out[i] = static_cast<char>(in[i] ^ key[i % 4]);
}

// The engine's RFC 6455 processor with its own masking of uncompressed binary and continuation frames;
// everything else (text, which is validated first, and control frames) goes the engine's way.
// Thread: the engine's.
class ClientFrameWriter : public websocketpp::processor::hybi13<ClientConfig> {
public:
  using Base = websocketpp::processor::hybi13<ClientConfig>;
  using Base::Base;

  std::error_code prepare_data_frame(message_ptr in, message_ptr out) override {
    namespace frame = websocketpp::frame;
    if (!in || !out || m_server || m_permessage_deflate.is_enabled()) return Base::prepare_data_frame(in, out);
    const frame::opcode::value op = in->get_opcode();
    if (op != frame::opcode::BINARY && op != frame::opcode::CONTINUATION) return Base::prepare_data_frame(in, out);
    // The message was made for this frame alone and is dropped after it: its payload becomes the frame's
    // and is masked where it lies, instead of a second buffer of the same size zeroed and then written.
    std::string& wire = out->get_raw_payload();
    wire.swap(in->get_raw_payload());
    frame::masking_key_type key;
    key.i = m_rng();
    maskPayload(wire.data(), &wire[0], wire.size(), reinterpret_cast<const unsigned char*>(key.c));
    const frame::basic_header header(op, wire.size(), in->get_fin(), true, false);
    const frame::extended_header extended(wire.size(), key.i);
    out->set_header(frame::prepare_header(header, extended));
    out->set_prepared(true);
    out->set_opcode(op);
    return std::error_code();
  }
};

}  // namespace websocket

namespace websocketpp {

// The client role speaks RFC 6455 (version 13) only, through the frame writer above.
template <>
inline connection<websocket::ClientConfig>::processor_ptr connection<websocket::ClientConfig>::get_processor(
    int version) const {
  processor_ptr p;
  if (version != 13) return p;
  p = lib::make_shared<websocket::ClientFrameWriter>(transport_con_type::is_secure(), m_is_server, m_msg_manager,
                                                     lib::ref(m_rng));
  p->set_max_message_size(m_max_message_size);
  return p;
}

}  // namespace websocketpp
