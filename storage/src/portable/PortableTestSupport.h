/*
 * Wraps the library's key and integer encoders so that they return strings, which tests can
 * compare with the records read from a closed file, and adds a file check and the sizes of each
 * variant.
 */
#pragma once

// Helpers shared by the portable-file tests.

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>

#include "DirectoryStream.h"
#include "filedb/FileDBTestSupport.h"

namespace Storage {
namespace test {

inline std::string headerKey(uint32_t identifier) {
  uint8_t key[16];
  portable::HeaderKey(identifier, key);
  return std::string(reinterpret_cast<char*>(key), 16);
}

inline std::string chunkKey(uint32_t identifier, uint32_t index) {
  uint8_t key[16];
  portable::ChunkKey(identifier, index, key);
  return std::string(reinterpret_cast<char*>(key), 16);
}

inline std::string rootKey() { return std::string(reinterpret_cast<const char*>(portable::kRootKey), 16); }

inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  portable::Put32(reinterpret_cast<uint8_t*>(&s[0]), v);
  return s;
}

inline std::string le64(uint64_t v) {
  std::string s(8, '\0');
  portable::Put64(reinterpret_cast<uint8_t*>(&s[0]), v);
  return s;
}

// Every record of a closed file, read through a plain database object.
template <class T>
std::map<std::string, std::string> recordsOf(const std::string& path) {
  FileDB<T> db(4096);
  // A failed open gives an empty map, just as a file without records does, so a test expecting
  // none cannot tell them apart.
  if (!db.Open(wide(path), 2, false)) return {};
  auto records = all(db);
  db.Close(false);
  return records;
}

// Follows symbolic links; any failure of stat counts as absent.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The usual creation of each variant.
template <class T>
struct Variant {
  static constexpr uint32_t kBlockSize = sizeof(T) == 4 ? 4096 : 16384;
  static constexpr uint32_t kHint = sizeof(T) == 4 ? 2048 : 16384;
  // In both variants 16 bytes below the hint: 2048 - 16 = 2032 and 16384 - 16 = 16368.
  static constexpr uint32_t kChunkSize = sizeof(T) == 4 ? 2032 : 16368;
};

}  // namespace test
}  // namespace Storage
