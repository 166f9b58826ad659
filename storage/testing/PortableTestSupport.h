#pragma once

// Helpers shared by the portable-file tests.

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>

#include "DirectoryStream.h"
#include "StorageTreeTestSupport.h"
#include "common/TextConversion.h"
#include "FileDBTestSupport.h"
#include "storage/IBaseStorage.h"
#include "storage/PortableStorage.h"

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
  if (!db.Open(wide(path), 2, false)) return {};
  auto records = all(db);
  db.Close(false);
  return records;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The usual creation of each variant.
template <class T>
struct Variant {
  static constexpr uint32_t kBlockSize = sizeof(T) == 4 ? 4096 : 16384;
  static constexpr uint32_t kHint = sizeof(T) == 4 ? 2048 : 16384;
  static constexpr uint32_t kChunkSize = sizeof(T) == 4 ? 2032 : 16368;
};

// The tree below `storage` as the independent reader prints it: "storage <path>" and
// "stream <path> <length> <hex>", in enumeration order.
inline std::string describe(IBaseStorage& storage) {
  std::string out = "storage /\n";
  walkTree(storage, [&](const std::wstring& relative, TreeElement kind, const std::string& bytes) {
    const std::string path = "/" + Common::wideToUtf8(relative);
    switch (kind) {
      case TreeElement::kStream:
        out += "stream " + path + " " + std::to_string(bytes.size()) + " " + hex(bytes) + "\n";
        break;
      case TreeElement::kStorage: out += "storage " + path + "\n"; break;
      case TreeElement::kUnreadableStream: out += "unreadable " + path + "\n"; break;
      case TreeElement::kUnreadableStorage: out += "unreadable " + path + "/\n"; break;
    }
  });
  return out;
}

// Checks that the independent reader reads the closed file at `path` whole and sees the tree the library sees;
// with lostRecordsAllowed, records that no element names are space lost rather than damage.
inline void expectReaderAgrees(const std::string& path, bool lostRecordsAllowed = false) {
  const ReaderResult r = runReader(path, lostRecordsAllowed ? "--lost-records" : "", "portable_reader.py");
  ASSERT_EQ(r.status, 0) << r.output;
  std::unique_ptr<IBaseStorage> top;
  ASSERT_EQ(S_OK, OpenPortableStorage(wide(path), STGM_READ, top));
  const std::string mine = describe(*top);
  const size_t firstLine = r.output.find('\n');
  ASSERT_NE(firstLine, std::string::npos);
  // Compared line by line, each cut short in the message: stream lines carry whole contents.
  std::istringstream theirs(r.output.substr(firstLine + 1)), ours(mine);
  std::string a, b;
  int line = 0;
  for (;;) {
    const bool moreA = static_cast<bool>(std::getline(theirs, a)), moreB = static_cast<bool>(std::getline(ours, b));
    ++line;
    if (!moreA && !moreB) break;
    if (a != b || moreA != moreB) {
      ADD_FAILURE() << path << " line " << line << "\n reader:  " << a.substr(0, 160) << "\n library: " << b.substr(0, 160);
      break;
    }
  }
}

}  // namespace test
}  // namespace Storage
