#pragma once

// Writing and reading whole streams in pieces, for the storage benchmarks.

#include <cstdint>
#include <vector>

#include "storage/IBaseStorage.h"

// Writes `total` bytes in pieces of `piece`'s size; false at the first short write.
inline bool fillStream(Storage::IBaseStream& stream, size_t total, const std::vector<char>& piece) {
  for (size_t done = 0; done < total; done += piece.size()) {
    uint64_t written = 0;
    stream.Write(piece.data(), static_cast<uint32_t>(piece.size()), written);
    if (written != piece.size()) return false;
  }
  return true;
}

// Reads to the end in pieces of `piece`'s size; the bytes read.
inline size_t drainStream(Storage::IBaseStream& stream, std::vector<char>& piece) {
  size_t total = 0;
  uint64_t read = 0;
  do {
    stream.Read(piece.data(), static_cast<uint32_t>(piece.size()), read);
    total += read;
  } while (read != 0);
  return total;
}
