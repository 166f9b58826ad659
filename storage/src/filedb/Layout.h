#pragma once

// Sizes and on-disk field codecs of the two FileDB variants.

#include <cstdint>
#include <cstring>

namespace Storage {

template <class T>
struct Layout;

template <>
struct Layout<uint32_t> {
  static constexpr uint32_t kMagic = 0x7813ABFEu;
  static constexpr uint32_t kHeaderSize = 32;
  static constexpr uint32_t kOffsetSize = 4;
  static constexpr uint32_t kSlotSize = 20;
  static constexpr uint32_t kBucketHeaderSize = 60;
  static constexpr uint32_t kEntrySize = 8;
  static constexpr uint32_t kPageHeaderSize = 12;
  static constexpr uint32_t kMetaValueSize = 12;
  static constexpr uint32_t kMinBlockSize = 128;
  // Offsets are 32-bit: nothing may lie at or beyond 4 GiB.
  static constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;
  // Slot field offsets.
  static constexpr uint32_t kSlotOffset = 8, kSlotKeyLength = 12, kSlotValueLength = 16;
  // Bucket header field offsets and local extent size.
  static constexpr uint32_t kLocalExtents = 4, kLocalExtentSize = 8, kLocalOffset = 4;
  static constexpr uint32_t kLocalDepth = 52, kUsedSlots = 56;
  // Free-list entry: offset of the offset field; page header: offset of the next field.
  static constexpr uint32_t kEntryOffset = 4, kPageNext = 8;
};

template <>
struct Layout<uint64_t> {
  static constexpr uint32_t kMagic = 0x8914ABFEu;
  static constexpr uint32_t kHeaderSize = 40;
  static constexpr uint32_t kOffsetSize = 8;
  static constexpr uint32_t kSlotSize = 24;
  static constexpr uint32_t kBucketHeaderSize = 112;
  static constexpr uint32_t kEntrySize = 16;
  static constexpr uint32_t kPageHeaderSize = 16;
  static constexpr uint32_t kMetaValueSize = 24;
  // Below 256 bytes a bucket page of this variant has no room for a slot.
  static constexpr uint32_t kMinBlockSize = 256;
  static constexpr uint64_t kMaxFileSize = 0x7FFFFFFFFFFFFFFFull;
  static constexpr uint32_t kSlotOffset = 8, kSlotKeyLength = 16, kSlotValueLength = 20;
  static constexpr uint32_t kLocalExtents = 8, kLocalExtentSize = 16, kLocalOffset = 8;
  static constexpr uint32_t kLocalDepth = 104, kUsedSlots = 108;
  static constexpr uint32_t kEntryOffset = 8, kPageNext = 8;
};

// Largest block size a file may declare; bounds what a damaged header can make us allocate.
constexpr uint32_t kMaxBlockSize = 1u << 24;
// Deepest directory we grow to (2^24 entries); keys that would need more fail the store instead.
constexpr uint32_t kMaxDirectoryDepth = 24;
constexpr uint32_t kEmptySlot = 0x80000000u;
constexpr uint32_t kMaxLocalExtents = 6;

template <class T>
uint32_t rootCapacity(uint32_t blockSize) {
  return (blockSize - Layout<T>::kHeaderSize - Layout<T>::kPageHeaderSize) / Layout<T>::kEntrySize;
}
template <class T>
uint32_t slotCount(uint32_t blockSize) {
  return (blockSize - Layout<T>::kBucketHeaderSize) / Layout<T>::kSlotSize;
}
template <class T>
uint32_t overflowPageBytes(uint32_t blockSize) {
  return (rootCapacity<T>(blockSize) / 2) * Layout<T>::kEntrySize + Layout<T>::kPageHeaderSize;
}

// Reads and writes integers of the file; files of the other byte order are read reversed (an 8-byte field is
// reversed whole, as its writer stored it) and always written in our own order.
struct Codec {
  bool swap = false;

  uint32_t get32(const uint8_t* p) const {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
  }
  uint64_t get64(const uint8_t* p) const {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return swap ? __builtin_bswap64(v) : v;
  }
  template <class T>
  T getOffset(const uint8_t* p) const {
    return sizeof(T) == 4 ? static_cast<T>(get32(p)) : static_cast<T>(get64(p));
  }
  static void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
  static void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
  template <class T>
  static void putOffset(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
  }
};

}  // namespace Storage
