#pragma once

// Writes packed applications (".velmopack") from a folder: the header lines, then per level a file list
// "0", one stream per file (gzip or plain) and one sub-storage per folder, as the reader expects them.
// Used by tests, benchmarks and the demo; not shipped.
//
// Failure: std::runtime_error naming what could not be written. Symbolic links and special files in the
// folder are left out.

#include <string>
#include <utility>
#include <vector>

namespace Storage {
class IBaseStorage;
}

namespace kyrtools {
namespace package {

struct PackOptions {
  // Header lines in this order, each written as "<key>: <value>".
  std::vector<std::pair<std::string, std::string>> header;
  bool compress = true;
  // gzip level 1-9.
  int level = 6;
  // The 64-bit variant of the portable storage file (packages past 4 GiB).
  bool large = false;
};

void writePackage(const std::string& folder, const std::string& packFile, const PackOptions& options);

// Writes `bytes` as the stream `name` of the storage (created or replaced).
void writeStream(Storage::IBaseStorage& storage, const std::string& name, const std::string& bytes);

}  // namespace package
}  // namespace kyrtools
