/*
 * Walks the tree from the leaves up with nftw and removes the entries as they are met. The first
 * failure is kept per thread, as nftw hands its callback no caller data.
 */
#include "RemoveTree.h"

#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

namespace Storage {

namespace {

thread_local int firstError = 0;

void NoteFailure(int error) {
  // An error of 0 would read as success, so it becomes ENOTEMPTY.
  if (firstError == 0) firstError = error != 0 ? error : ENOTEMPTY;
}

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DNR || type == FTW_NS) NoteFailure(EACCES);
  if (::remove(path) != 0 && errno != ENOENT) NoteFailure(errno);
  // Zero keeps the walk going after a failure.
  return 0;
}

}  // namespace

bool RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  firstError = 0;
  if (::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) NoteFailure(errno);
  if (firstError == 0 && ::lstat(path.c_str(), &st) == 0) NoteFailure(ENOTEMPTY);
  if (firstError == 0) return true;
  errno = firstError;
  return false;
}

}  // namespace Storage
