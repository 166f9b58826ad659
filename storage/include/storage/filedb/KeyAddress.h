#pragma once

#include "storage/filedb/BasicKey.h"

namespace Storage {

template <class T>
class FileDB;

// A record passed by address: the value stays in the file and is read or written in place through
// FileDB::ReadBytes and FileDB::WriteBytes. The address is valid only while the database object has not been
// reopened since (its generation is unchanged); the database must outlive the address.
template <class T>
class KYR_EXPORT KeyAddress : public BasicKey<T> {
public:
  explicit KeyAddress(uint8_t hashVariant = 0) : BasicKey<T>(BasicKey<T>::kKeyAddress, hashVariant) {}
  KeyAddress(int32_t keyLength, const void* keyBytes, uint32_t valueLength, uint8_t hashVariant = 0)
      : BasicKey<T>(BasicKey<T>::kKeyAddress, keyLength, keyBytes, valueLength, hashVariant) {}

  void SetAddress(FileDB<T>* database, T valueOffset, uint32_t valueLength);
  // False when there is no database or it has been reopened since the address was taken.
  bool GetAddress(FileDB<T>*& database, T& valueOffset, uint32_t& valueLength) const;

private:
  FileDB<T>* database_ = nullptr;
  T valueOffset_ = 0;
  uint32_t generation_ = 0;
};

extern template class KeyAddress<uint32_t>;
extern template class KeyAddress<uint64_t>;

}  // namespace Storage
