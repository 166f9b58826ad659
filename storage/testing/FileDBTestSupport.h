#pragma once

// Helpers shared by the FileDB tests.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileDBInternals.h"
#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "storage/filedb/FileDB.h"
#include "testing/LogCapture.h"

namespace Storage {
namespace test {

inline std::wstring wide(const std::string& s) { return Common::utf8ToWide(s); }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
bool put(FileDB<T>& db, const std::string& key, const std::string& value) {
  KeyData<T> k(static_cast<int32_t>(key.size()), key.data(), static_cast<uint32_t>(value.size()), value.data());
  return db.Store(k, true);
}

template <class T>
std::optional<std::string> get(FileDB<T>& db, const std::string& key) {
  KeyData<T> k(static_cast<int32_t>(key.size()), key.data(), 0, nullptr);
  if (!db.Fetch(k)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(k.Value() ? k.Value() : k.Data()), k.Value() ? k.ValueLength() : 0);
}

template <class T>
bool erase(FileDB<T>& db, const std::string& key) {
  KeyData<T> k(static_cast<int32_t>(key.size()), key.data(), 0, nullptr);
  return db.Delete(k);
}

// Every record the iteration returns.
template <class T>
std::map<std::string, std::string> all(FileDB<T>& db) {
  std::map<std::string, std::string> out;
  KeyData<T> k;
  for (bool ok = db.First(k); ok; ok = db.Next(k)) {
    out[std::string(reinterpret_cast<const char*>(k.Data()), k.KeyLength())] =
        std::string(reinterpret_cast<const char*>(k.Value() ? k.Value() : k.Data()), k.Value() ? k.ValueLength() : 0);
  }
  return out;
}

struct ReaderResult {
  int status = -1;
  std::string output;
};

// Runs one of the independent python readers on a file (bounded: it only reads the file).
inline ReaderResult runReader(const std::string& path, const std::string& extra = "",
                              const std::string& reader = "filedb_reader.py") {
  const std::string script = kyrtest::sourceDir() + "/storage/testing/" + reader;
  const std::string command = "timeout 60 /usr/bin/python3 '" + script + "' '" + path + "' " + extra + " 2>&1";
  ReaderResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) r.output.append(buffer, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The usual block size of a variant (32-bit 4096, 64-bit 16384).
template <class T>
constexpr uint32_t portableBlockSize() {
  return sizeof(T) == 4 ? 4096 : 16384;
}

// Transaction logs go to TMPDIR: each test gets its own folder and puts the old value back.
class ScopedTmpDir {
public:
  explicit ScopedTmpDir(const std::string& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }

private:
  std::string old_;
};

// A file that uses the legacy hash: its meta record lies under the legacy hash only, as in a file written before
// the meta record existed and then flushed while open for writing.
template <class T>
void makeLegacyFile(const std::string& path, uint32_t blockSize) {
  FileDB<T> db(blockSize);
  ASSERT_TRUE(db.Open(wide(path), 1, false));
  static const char kMeta[] = "\x2F\x50\x2F\xFA\x6D\x85\x40\x1C\xB6\x51\xEF\x83\x22\xC5\x9B\x05";
  KeyData<T> meta(16, kMeta, 0, nullptr, 0);
  ASSERT_TRUE(FileDBInternals<T>::directory(db).remove(meta));
  FileDBInternals<T>::setHashVariant(db, 1);
  ASSERT_TRUE(db.Close(false));
}

// A file written before the meta record existed: no meta record under either hash.
template <class T>
void makeOldFormatFile(const std::string& path, uint32_t blockSize) {
  FileDB<T> db(blockSize);
  ASSERT_TRUE(db.Open(wide(path), 1, false));
  static const char kMeta[] = "\x2F\x50\x2F\xFA\x6D\x85\x40\x1C\xB6\x51\xEF\x83\x22\xC5\x9B\x05";
  KeyData<T> meta(16, kMeta, 0, nullptr, 0);
  ASSERT_TRUE(FileDBInternals<T>::directory(db).remove(meta));
  ASSERT_TRUE(FileDBInternals<T>::directory(db).flush());
  ASSERT_TRUE(FileDBInternals<T>::fileManager(db).flush());
  // Any close would flush, and every flush stores the meta record.
  FileDBInternals<T>::abandon(db);
}

}  // namespace test
}  // namespace Storage
