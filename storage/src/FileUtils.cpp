/*
 * Turns wide paths containing %NAME% variables into system paths and runs file operations on them.
 * The file and folder operations that take a path go through SystemPathOf, which expands, checks
 * the length and converts before any system call. The registered resolver and the directory stack
 * are process-wide state without a lock, so callers must not use them from several threads at
 * once.
 */
#include "storage/FileUtils.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "PathText.h"

namespace Storage {

namespace {

// Not owned: it must stay alive until another resolver or null is registered. While it is null,
// each variable counts as unresolved.
PathVariableResolver* pathResolver = nullptr;

constexpr size_t kDirectoryStackDepth = 64;
std::vector<std::string> directoryStack;

// The expanded path as system bytes; false (errno set) when it is too long or cannot be converted.
bool SystemPathOf(const std::wstring& path, std::string& system) {
  std::wstring expanded;
  if (!ExpandPathForSystem(path, expanded)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (!NarrowPath(expanded, system)) {
    // Sets errno here so that callers such as OpenPlainFile can tell a failed conversion from a
    // path that is too long.
    errno = EINVAL;
    return false;
  }
  return true;
}

FILE* OpenWithMode(const std::string& path, const std::string& mode) { return ::fopen(path.c_str(), mode.c_str()); }

}  // namespace

PathVariableResolver::~PathVariableResolver() = default;

void SetPathVariableResolver(PathVariableResolver* resolver) { pathResolver = resolver; }

// Scans left to right for pairs of percent signs. Returns 0 when there is no pair, 1 when every
// pair was resolved and -1 when at least one was not; cutting the output to capacity - 1
// characters does not change the result.
int ExpandPathVariables(const std::wstring& path, std::wstring& out, size_t capacity) {
  std::wstring work = path;
  size_t search = 0;
  bool found = false;
  bool unresolved = false;
  for (;;) {
    const size_t open = work.find(L'%', search);
    if (open == std::wstring::npos) break;
    const size_t close = work.find(L'%', open + 1);
    if (close == std::wstring::npos) break;
    found = true;
    const std::wstring name = work.substr(open + 1, close - open - 1);
    std::optional<std::wstring> value;
    if (pathResolver != nullptr) value = pathResolver->resolve(name);
    if (value) {
      work.replace(open, close - open + 1, *value);
      // Continues behind the inserted text, so percent signs inside a value are not expanded and a
      // value that names itself cannot loop.
      search = open + value->size();
    } else {
      unresolved = true;
      // The closing sign may open the next pair: in "%B%A%" with B unknown, the search resumes at
      // index 2 and finds "%A%".
      search = close;
    }
  }
  out = capacity == 0 ? std::wstring() : work.substr(0, std::min(work.size(), capacity - 1));
  if (!found) return 0;
  return unresolved ? -1 : 1;
}

bool ExpandPathForSystem(const std::wstring& path, std::wstring& out) {
  // Expanding into one character more than allowed tells a path that fits from one that was cut.
  ExpandPathVariables(path, out, kMaxPath + 1);
  if (out.size() >= kMaxPath) {
    out.clear();
    return false;
  }
  return true;
}

bool FileExists(const std::wstring& path, int* readOnly) {
  std::string system;
  if (!SystemPathOf(path, system)) return false;
  struct stat st;
  if (::stat(system.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Looks at the permission bits alone: 1 means that neither owner, group nor others may write,
  // whatever the calling user's rights are.
  if (readOnly != nullptr) *readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? 1 : 0;
  return true;
}

FILE* OpenPlainFile(const std::wstring& path, const char* mode) {
  std::string system;
  if (mode == nullptr || !SystemPathOf(path, system)) return nullptr;
  const std::string given(mode);
  // "u" asks for UTF-16 text with a mark; "e" keeps the descriptor from child processes.
  std::string built = given;
  const size_t u = built.find('u');
  const bool unicode = u != std::string::npos;
  if (unicode) built.erase(u, 1);
  built += 'e';
  if (given.find('b') != std::string::npos) return OpenWithMode(system, built);

  const bool writing = given.find_first_of("wa+") != std::string::npos;
  // Text reading probes for the FF FE mark in binary mode. With a mark the stream is returned
  // positioned behind it, at offset 2; otherwise the file is reopened from the start in the
  // requested mode.
  if (!writing) {
    FILE* file = OpenWithMode(system, "rbe");
    if (file == nullptr) return nullptr;
    unsigned char mark[2];
    if (::fread(mark, 1, 2, file) == 2 && mark[0] == 0xFF && mark[1] == 0xFE) return file;
    ::fclose(file);
    return OpenWithMode(system, built);
  }
  if (!unicode) return OpenWithMode(system, built);
  // A "w" mode empties the file, so it starts with a mark whether or not "+" is given.
  bool markDue = given[0] == 'w' || given.find_first_of("a+") == std::string::npos;
  // For appending or updating, a mark belongs only at the start of a file that is missing or
  // empty; existing contents stay unmarked.
  if (!markDue) {
    struct stat st;
    markDue = ::stat(system.c_str(), &st) != 0 || st.st_size == 0;
  }
  built += 'b';
  FILE* file = OpenWithMode(system, built);
  if (file != nullptr && markDue) {
    static const unsigned char kMark[2] = {0xFF, 0xFE};
    if (::fwrite(kMark, 1, 2, file) != 2) {
      ::fclose(file);
      return nullptr;
    }
  }
  return file;
}

// Moves path to path-1, path-1 to path-2 and so on up to depth, after deleting the oldest.
void RotateFileVersions(const std::wstring& path, int depth) {
  if (depth < 1) return;
  auto version = [&path](int number) { return path + L"-" + std::to_wstring(number); };
  std::string oldest;
  if (SystemPathOf(version(depth), oldest)) ::unlink(oldest.c_str());
  // Runs from the highest number down so that each target name is vacated before it is needed:
  // with depth 3, -2 moves to -3, then -1 to -2, then the plain path to -1.
  for (int k = depth - 1; k >= 0; --k) {
    const std::wstring from = k == 0 ? path : version(k);
    std::string systemFrom, systemTo;
    if (!FileExists(from) || !SystemPathOf(from, systemFrom) || !SystemPathOf(version(k + 1), systemTo)) continue;
    // Never replaces: a version that could not be deleted or moved on stays as it is.
    ::renameat2(AT_FDCWD, systemFrom.c_str(), AT_FDCWD, systemTo.c_str(), RENAME_NOREPLACE);
  }
}

void RotateFilePair(const std::wstring& path1, const std::wstring& path2, int depth) {
  RotateFileVersions(path1, depth);
  RotateFileVersions(path2, depth);
}

// Returns 0 on success and 1 on failure. The old folder is read before the change and pushed after
// it, so a failure leaves both the folder and the stack as they were.
int PushCurrentDirectory(const std::wstring& folder) {
  if (directoryStack.size() >= kDirectoryStackDepth) return 1;
  std::string target;
  if (!SystemPathOf(folder, target)) return 1;
  char current[PATH_MAX];
  if (::getcwd(current, sizeof current) == nullptr) return 1;
  if (::chdir(target.c_str()) != 0) return 1;
  directoryStack.emplace_back(current);
  return 0;
}

int PopCurrentDirectory() {
  if (directoryStack.empty()) return 1;
  if (::chdir(directoryStack.back().c_str()) != 0) return 1;
  // Removed only after the change succeeded, so a failed pop can be tried again.
  directoryStack.pop_back();
  return 0;
}

std::wstring CurrentDirectory() {
  char current[PATH_MAX];
  std::wstring wide;
  if (::getcwd(current, sizeof current) == nullptr || !WidePath(current, wide)) return std::wstring();
  return wide;
}

}  // namespace Storage
