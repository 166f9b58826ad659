#pragma once

#include <string>

namespace Storage {

// The file that replacing `path` must replace: the file a symbolic link names (the link stays a link), `path`
// itself when nothing is there yet. False (errno ENOTSUP) for a file with other hard links: a replacement
// renamed over it would cut them off, so such a file is refused rather than changed under one of its names.
bool ReplacementTarget(const std::string& path, std::string& target);

// A new file made beside the file it will replace (same folder, so the final rename stays on one file
// system), removed on destruction unless it was put in place. Its name, "<target name>.~<prefix>XXXXXX", ties it
// to its target: the next replacement of that target removes the ones a killed process left.
class ReplacementFile {
public:
  // Creates the file exclusively, owner-only until put in place, beside the file `target` resolves to (see
  // ReplacementTarget); false (errno set) when that fails.
  bool create(const std::string& target, const char* prefix);
  ~ReplacementFile();
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  const std::string& path() const { return path_; }
  int descriptor() const { return fd_; }
  // Writes all of `count` bytes; false (errno set) otherwise.
  bool write(const void* data, size_t count);
  // Gives the file at path() (which whoever filled it may have replaced) `mode` and the owner of the file it
  // replaces as far as allowed, forces it to disk, renames it onto the target and forces the folder entry to
  // disk. False (errno set) on any failure; the target is then untouched unless the rename itself happened.
  bool putInPlace(unsigned mode);

private:
  std::string target_, path_;
  int fd_ = -1;
  bool placed_ = false;
};

// Replacements of `target` left behind are removed only when they belong to this user and were not written
// for this long: a live operation of another process writes to its own all the while.
constexpr long kLeftoverReplacementSeconds = 600;

// The permission bits a newly created file gets under the process's umask.
unsigned NewFileMode();
// The permission bits of an existing file, or NewFileMode() when it does not exist.
unsigned ModeOf(const std::string& path);

}  // namespace Storage
