/*
 * Gives tests a shell runner, whole-stream writes and reads through IBaseStorage, a folder
 * listing, a hex decoder and repeatable sample bytes. The functions share no state, so tests may
 * combine them freely. Failures of putStream show up as test assertions, while the others report
 * through their return values.
 */
#pragma once

// Helpers shared by the tests of gzip streams, storage files and generic files.

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FileDBTestSupport.h"
#include "storage/DirectoryStorage.h"
#include "storage/IBaseStorage.h"
#include "storage/PortableStorage.h"

namespace Storage {
namespace test {

// The status stays -1 when the command could not be launched or did not exit normally.
struct ShellResult {
  int status = -1;
  std::string output;
};

// Runs a shell command for at most 60 seconds; its standard output and error.
inline ShellResult shell(const std::string& command) {
  ShellResult r;
  // The command sits between single quotes, so it must not contain one itself.
  FILE* p = ::popen(("timeout 60 sh -c '" + command + "' 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) r.output.append(buffer, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Takes two digits at a time and drops an odd last one: "4a6" gives the single byte "J". Text that
// is not hexadecimal makes std::stoi throw.
inline std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

inline void putStream(IBaseStorage& storage, const std::wstring& name, const std::string& bytes) {
  std::unique_ptr<IBaseStream> stream;
  ASSERT_EQ(S_OK, storage.CreateStream(name, STGM_CREATE | STGM_READWRITE, stream));
  uint64_t written = 0;
  // Without a Write call the count stays 0, which matches an empty input below.
  if (!bytes.empty()) {
    ASSERT_EQ(S_OK, stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), written));
  }
  ASSERT_EQ(bytes.size(), written);
}

inline std::string streamBytes(IBaseStorage& storage, const std::wstring& name) {
  std::unique_ptr<IBaseStream> stream;
  if (storage.OpenStream(name, STGM_SHARE_EXCLUSIVE, stream) != S_OK) return "<missing>";
  uint64_t size = 0;
  stream->GetSize(size);
  std::string bytes(size, '\0');
  uint64_t read = 0;
  if (size) stream->Read(&bytes[0], static_cast<uint32_t>(size), read);
  bytes.resize(read);
  return bytes;
}

// The names in a folder, sorted, hidden ones left out.
inline std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes that compress, but not to nothing.
inline std::string sampleData(size_t size) {
  // The fixed seed makes equal sizes give equal bytes, and a shorter sample is a prefix of a
  // longer one. The first step wraps x to 3554416254; its upper half is 54236, and 54236 % 10 = 6
  // picks "g".
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>("abcdefgh \n"[(x >> 16) % 10]);
  }
  return s;
}

}  // namespace test
}  // namespace Storage
