/*
 * Holds a key as a pointer and length with its hash cached beside them, and ties a value's address
 * to the database state it was found in. Setting a key or changing the variant refreshes the hash,
 * which therefore reflects the key bytes as they were at that moment. KeyAddress stamps an address
 * with the database's generation and gives it out only while that generation stands.
 */
#include "storage/filedb/BasicKey.h"

#include <new>

#include "storage/filedb/FileDB.h"
#include "storage/filedb/KeyAddress.h"
#include "storage/filedb/KeyHash.h"

namespace Storage {

template <class T>
BasicKey<T>::BasicKey(uint32_t kind, int32_t keyLength, const void* keyBytes, uint32_t valueLength,
                      uint8_t hashVariant)
    : variant_(hashVariant), kind_(kind), length_(keyLength), key_(static_cast<const uint8_t*>(keyBytes)),
      valueLength_(valueLength) {
  rehash();
}

template <class T>
BasicKey<T>::BasicKey(uint32_t kind, uint8_t hashVariant) : variant_(hashVariant), kind_(kind) {}

template <class T>
BasicKey<T>::~BasicKey() {
  delete[] buffer_;
}

// The pointer is copied, not the key bytes, and buffer_ stays with its owner, so the memory behind
// the source's key must outlive this copy.
template <class T>
BasicKey<T>::BasicKey(const BasicKey& other)
    : variant_(other.variant_), kind_(other.kind_), length_(other.length_), key_(other.key_), hash_(other.hash_),
      valueLength_(other.valueLength_) {}

template <class T>
BasicKey<T>& BasicKey<T>::operator=(const BasicKey& other) {
  if (this != &other) {
    variant_ = other.variant_;
    kind_ = other.kind_;
    length_ = other.length_;
    key_ = other.key_;
    hash_ = other.hash_;
    valueLength_ = other.valueLength_;
  }
  return *this;
}

template <class T>
void BasicKey<T>::rehash() {
  // An empty key gets the same fixed hash under every variant, which is why SetHashVariant can
  // skip it.
  hash_ = empty() ? 0xFFFFFFFFu : keyHash(variant_, key_, static_cast<size_t>(length_));
}

template <class T>
BasicKey<T>& BasicKey<T>::SetHashVariant(uint8_t variant) {
  if (variant != variant_) {
    variant_ = variant;
    if (!empty()) rehash();
  }
  return *this;
}

template <class T>
bool BasicKey<T>::GetKey(int32_t& length, const uint8_t*& bytes) const {
  length = KeyLength();
  bytes = Data();
  return !empty();
}

template <class T>
bool BasicKey<T>::SetKey(int32_t length, const void* bytes) {
  length_ = length;
  key_ = static_cast<const uint8_t*>(bytes);
  rehash();
  return !empty();
}

template <class T>
bool BasicKey<T>::CopyKeyFrom(const BasicKey& other) {
  length_ = other.length_;
  key_ = other.key_;
  // A cached hash holds only for the variant it was made with.
  if (variant_ == other.variant_) {
    hash_ = other.hash_;
  } else {
    rehash();
  }
  return true;
}

template <class T>
uint8_t* BasicKey<T>::Reserve(uint32_t n) {
  if (n > capacity_ || buffer_ == nullptr) {
    delete[] buffer_;
    // Cleared before the allocation so that, if new throws, the destructor does not free the old
    // block again.
    buffer_ = nullptr;
    capacity_ = 0;
    buffer_ = new uint8_t[n == 0 ? 1 : n];
    capacity_ = n;
  }
  return buffer_;
}

template <class T>
void KeyAddress<T>::SetAddress(FileDB<T>* database, T valueOffset, uint32_t valueLength) {
  database_ = database;
  valueOffset_ = valueOffset;
  this->valueLength_ = valueLength;
  generation_ = database ? database->Generation() : 0;
}

template <class T>
bool KeyAddress<T>::GetAddress(FileDB<T>*& database, T& valueOffset, uint32_t& valueLength) const {
  // A stale address leaves the outputs untouched: one stored at generation 7 is refused once
  // Generation() returns 8.
  if (database_ == nullptr || database_->Generation() != generation_) return false;
  database = database_;
  valueOffset = valueOffset_;
  valueLength = this->valueLength_;
  return true;
}

template class BasicKey<uint32_t>;
template class BasicKey<uint64_t>;
template class KeyAddress<uint32_t>;
template class KeyAddress<uint64_t>;

}  // namespace Storage
