/*
 * Hashes a key's bytes to 31 bits; keyHash picks superFastHash for variant 0 and legacyHash for
 * every other value. Keys already in a file are found by these results, so the arithmetic must
 * stay bit for bit.
 */
#include "storage/filedb/KeyHash.h"

namespace Storage {

namespace {
uint32_t get16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
// Widens with the sign: 0x80 becomes 0xFFFFFF80, which changes the hash of keys ending in such a
// byte.
uint32_t signedByte(uint8_t b) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b))); }
}  // namespace

uint32_t superFastHash(const uint8_t* data, size_t length) {
  if (length == 0 || data == nullptr) return 0;
  uint32_t h = static_cast<uint32_t>(length);
  size_t groups = length >> 2;
  const size_t rest = length & 3;
  for (; groups > 0; --groups, data += 4) {
    h += get16(data);
    const uint32_t tmp = (get16(data + 2) << 11) ^ h;
    h = (h << 16) ^ tmp;
    h += h >> 11;
  }
  switch (rest) {
    case 3:
      h += get16(data);
      h ^= h << 16;
      h ^= signedByte(data[2]) << 18;
      h += h >> 11;
      break;
    case 2:
      h += get16(data);
      h ^= h << 11;
      h += h >> 17;
      break;
    case 1:
      h += signedByte(data[0]);
      h ^= h << 10;
      h += h >> 1;
      break;
    default:
      break;
  }
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 2;
  h += h >> 15;
  h ^= h << 10;
  return h & 0x7FFFFFFFu;
}

uint32_t legacyHash(const uint8_t* data, size_t length) {
  uint32_t h = static_cast<uint32_t>(length) * 596579247u;
  for (size_t i = 0; i < length; ++i) {
    // Shifts run 0, 5, 10, 15, 20, then 25 % 24 = 1, so a byte's position counts.
    h = (h + (static_cast<uint32_t>(data[i]) << ((5 * i) % 24))) & 0x7FFFFFFFu;
  }
  // An empty key leaves h at 0 and gives 12345.
  return (12345u - h * 1043968405u) & 0x7FFFFFFFu;
}

uint32_t keyHash(uint8_t variant, const uint8_t* data, size_t length) {
  return variant == 0 ? superFastHash(data, length) : legacyHash(data, length);
}

}  // namespace Storage
