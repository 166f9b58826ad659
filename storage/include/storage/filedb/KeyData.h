#pragma once

#include "storage/filedb/BasicKey.h"

namespace Storage {

// A record passed by value: key bytes and value bytes, neither owned (after a read both point into the key's
// own buffer).
template <class T>
class KYR_EXPORT KeyData : public BasicKey<T> {
public:
  explicit KeyData(uint8_t hashVariant = 0) : BasicKey<T>(BasicKey<T>::kKeyData, hashVariant) {}
  KeyData(int32_t keyLength, const void* keyBytes, uint32_t valueLength, const void* valueBytes,
          uint8_t hashVariant = 0)
      : BasicKey<T>(BasicKey<T>::kKeyData, keyLength, keyBytes, valueLength, hashVariant),
        value_(static_cast<const uint8_t*>(valueBytes)) {}

  const uint8_t* Value() const { return this->valueLength_ == 0 ? nullptr : value_; }
  bool GetValue(uint32_t& length, const uint8_t*& bytes) const {
    length = this->valueLength_;
    bytes = Value();
    return length != 0;
  }
  bool SetValue(uint32_t length, const void* bytes) {
    this->valueLength_ = length;
    value_ = static_cast<const uint8_t*>(bytes);
    return length != 0;
  }

private:
  const uint8_t* value_ = nullptr;
};

}  // namespace Storage
