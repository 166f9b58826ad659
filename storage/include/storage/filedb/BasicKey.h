#pragma once

#include <cstdint>

#include "common/Export.h"

namespace Storage {

template <class T>
class HashDirectory;

// A record key passed to the FileDB record operations. The key bytes are not owned: the caller keeps them alive
// while the key refers to them. A read from the file puts the record into the key's own buffer (Reserve), which
// lives until the key is destroyed or the buffer is grown. Not thread-safe; one thread per key object.
template <class T>
class KYR_EXPORT BasicKey {
public:
  enum : uint32_t { kBasicKey = 100, kKeyData = 101, kKeyAddress = 102 };

  BasicKey(uint32_t kind, int32_t keyLength, const void* keyBytes, uint32_t valueLength, uint8_t hashVariant);
  BasicKey(uint32_t kind, uint8_t hashVariant);
  virtual ~BasicKey();
  // A copy shares the key bytes pointer but starts without a buffer of its own.
  BasicKey(const BasicKey& other);
  BasicKey& operator=(const BasicKey& other);

  // Takes the variant and recomputes the hash of a non-empty key when the variant changes.
  BasicKey& SetHashVariant(uint8_t variant);
  uint8_t HashVariant() const { return variant_; }
  uint32_t Kind() const { return kind_; }
  uint32_t Hash() const { return hash_; }
  const uint8_t* Data() const { return empty() ? nullptr : key_; }
  int32_t KeyLength() const { return empty() ? 0 : length_; }
  bool GetKey(int32_t& length, const uint8_t*& bytes) const;
  bool SetKey(int32_t length, const void* bytes);
  bool CopyKeyFrom(const BasicKey& other);
  // Room for at least n bytes in the key's own buffer; growing drops the old contents.
  uint8_t* Reserve(uint32_t n);

  uint32_t ValueLength() const { return valueLength_; }
  void SetValueLength(uint32_t length) { valueLength_ = length; }
  bool empty() const { return length_ <= 0 || key_ == nullptr; }

protected:
  template <class>
  friend class HashDirectory;

  void rehash();
  // A record read back from a slot that keeps its key's hash of this key's variant: the hash is taken, not
  // computed again (a walk would spend a good part of its time on it).
  void setKeyOfHash(int32_t length, const void* bytes, uint32_t hash) {
    length_ = length;
    key_ = static_cast<const uint8_t*>(bytes);
    hash_ = empty() ? 0xFFFFFFFFu : hash;
  }

  uint8_t variant_;
  uint32_t kind_;
  int32_t length_ = 0;
  const uint8_t* key_ = nullptr;
  uint32_t hash_ = 0xFFFFFFFFu;
  uint32_t valueLength_ = 0;
  uint32_t capacity_ = 0;
  uint8_t* buffer_ = nullptr;
};

extern template class BasicKey<uint32_t>;
extern template class BasicKey<uint64_t>;

}  // namespace Storage
