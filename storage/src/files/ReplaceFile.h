#pragma once

#include <string>

namespace Storage {

// A new file made beside the file it will replace (same folder, so the final rename stays on one file
// system), removed on destruction unless it was put in place.
class ReplacementFile {
public:
  // Creates "<folder of target>/<prefix>XXXXXX" exclusively, owner-only until put in place; false (errno set)
  // when that fails.
  bool create(const std::string& target, const char* prefix);
  ~ReplacementFile();
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  const std::string& path() const { return path_; }
  int descriptor() const { return fd_; }
  // Writes all of `count` bytes; false (errno set) otherwise.
  bool write(const void* data, size_t count);
  // Gives the file `mode`, forces it to disk, renames it onto the target and forces the folder entry to disk.
  // False (errno set) on any failure; the target is then untouched unless the rename itself happened.
  bool putInPlace(unsigned mode);

private:
  std::string target_, path_;
  int fd_ = -1;
  bool placed_ = false;
};

// The permission bits a newly created file gets under the process's umask.
unsigned NewFileMode();
// The permission bits of an existing file, or NewFileMode() when it does not exist.
unsigned ModeOf(const std::string& path);

}  // namespace Storage
