/*
 * Checks the client's frame masking from the receiving side. One test sends payloads of many
 * lengths through ClientFrameWriter, then takes the key out of the header and unmasks them as a
 * server would. The other compares maskPayload directly with the byte-by-byte rule.
 */
#include "ClientEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

using websocket::ClientConfig;
using websocket::ClientFrameWriter;
namespace frame = websocketpp::frame;

// Since 37 is odd, the bytes (11, 48, 85, ...) repeat only after 256, so a shifted or swapped
// block shows up.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 37 + 11);
  return s;
}

// The payload of one masked client frame (header + masked bytes) as a server reads it, and its key.
std::string unmask(const std::string& header, const std::string& masked, uint32_t& key) {
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. Six is two fixed
  // bytes plus the key.
  EXPECT_GE(header.size(), 6u);
  EXPECT_TRUE(static_cast<unsigned char>(header[1]) & 0x80) << "a client frame is masked";
  const unsigned char* k = reinterpret_cast<const unsigned char*>(header.data() + header.size() - 4);
  std::memcpy(&key, k, 4);
  std::string plain(masked.size(), '\0');
  for (size_t i = 0; i < masked.size(); ++i) plain[i] = static_cast<char>(masked[i] ^ k[i % 4]);
  return plain;
}

// Every length around the word size and the header's length forms; each frame's own random key.
TEST(ClientFrameWriter, MasksEveryLengthSoThatTheServerReadsThePayload) {
  auto manager = std::make_shared<ClientConfig::con_msg_manager_type>();
  ClientConfig::rng_type rng;
  // The second false is the client role; as a server the writer would leave the frame to its base
  // class.
  ClientFrameWriter writer(false, false, manager, rng);
  std::set<uint32_t> keys;
  for (const size_t size : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 125u, 126u, 127u, 65535u, 65536u, 70001u}) {
    SCOPED_TRACE(size);
    auto in = std::make_shared<ClientConfig::message_type>(manager, frame::opcode::binary, size);
    in->set_payload(pattern(size));
    auto out = std::make_shared<ClientConfig::message_type>(manager, frame::opcode::binary, size);
    // This swaps the payload out of `in`, so the expected bytes are built again below.
    ASSERT_FALSE(writer.prepare_data_frame(in, out));
    ASSERT_TRUE(out->get_prepared());
    const std::string& header = out->get_header();
    EXPECT_EQ(static_cast<unsigned char>(header[0]), 0x82u) << "final binary frame";
    // Size 125 gives a 6-byte header, 126 gives 8 and 65536 gives 14.
    const size_t lengthBytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
    ASSERT_EQ(header.size(), 2 + lengthBytes + 4);
    uint32_t key = 0;
    EXPECT_EQ(unmask(header, out->get_payload(), key), pattern(size));
    keys.insert(key);
  }
  EXPECT_GT(keys.size(), 10u) << "keys are drawn anew for every frame";
}

// The vector-wise mask against the byte-wise definition, at every alignment of input and output.
TEST(ClientFrameWriter, WordMaskEqualsByteMask) {
  const unsigned char key[4] = {0xA5, 0x01, 0xFF, 0x3C};
  const std::string source = pattern(300);
  for (size_t offset = 0; offset < 8; ++offset) {
    // The sizes reach each loop of maskPayload: 255 is three 64-byte passes, fifteen words and
    // three single bytes.
    for (const size_t size : {0u, 5u, 8u, 17u, 64u, 91u, 130u, 255u}) {
      std::string out(300, '\0');
      websocket::maskPayload(source.data() + offset, &out[offset], size, key);
      for (size_t i = 0; i < size; ++i)
        ASSERT_EQ(out[offset + i], static_cast<char>(source[offset + i] ^ key[i % 4])) << offset << " " << size << " " << i;
    }
  }
}

}  // namespace
