#pragma once
// WebSocket wire pieces written and read by hand for the tests of WebSocket servers: a client's opening
// request, masked client frames, and the unmasked frames of a server. Used by tests only.

#include <cstdint>
#include <string>
#include <vector>

namespace wsframes {

inline std::string openingRequest(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The header of a masked client frame announcing `length` payload bytes, with its masking key.
inline std::string headerOnly(int opcode, uint64_t length, bool fin = true) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (length < 126) {
    h.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    h.push_back(static_cast<char>(0x80 | 126));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xFF));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  }
  h.append("\x12\x34\x56\x78", 4);
  return h;
}

inline std::string clientFrame(int opcode, const std::string& payload, bool fin = true) {
  std::string f = headerOnly(opcode, payload.size(), fin);
  static const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  const size_t at = f.size();
  f += payload;
  for (size_t i = 0; i < payload.size(); ++i) f[at + i] = static_cast<char>(f[at + i] ^ key[i % 4]);
  return f;
}

struct Frame {
  int opcode = 0;
  bool fin = true;
  std::string payload;
  int closeCode() const {
    return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                               : -1;
  }
};

// The complete frames at the front of `in`, as a server sends them (unmasked).
inline std::vector<Frame> parseServerFrames(const std::string& in) {
  std::vector<Frame> frames;
  size_t at = 0;
  while (in.size() - at >= 2) {
    const unsigned char b0 = static_cast<unsigned char>(in[at]);
    const unsigned char b1 = static_cast<unsigned char>(in[at + 1]);
    size_t pos = at + 2;
    uint64_t length = b1 & 0x7F;
    if (length == 126 || length == 127) {
      const size_t n = length == 126 ? 2 : 8;
      if (in.size() - pos < n) break;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<unsigned char>(in[pos + i]);
      pos += n;
    }
    if (b1 & 0x80) pos += 4;
    if (pos > in.size() || in.size() - pos < length) break;
    Frame f;
    f.opcode = b0 & 0x0F;
    f.fin = (b0 & 0x80) != 0;
    f.payload = in.substr(pos, static_cast<size_t>(length));
    frames.push_back(f);
    at = pos + static_cast<size_t>(length);
  }
  return frames;
}

}  // namespace wsframes
