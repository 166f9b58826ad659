#include "platform/PathTrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace Platform {

namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

void pushFront(std::deque<std::string>& names, const std::string& path) {
  std::vector<std::string> parts;
  for (size_t from = 0; from <= path.size();) {
    size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    if (to > from) parts.push_back(path.substr(from, to - from));
    from = to + 1;
  }
  names.insert(names.begin(), parts.begin(), parts.end());
}

bool othersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string shown(const std::string& path) { return "'" + (path.empty() ? std::string("/") : path) + "'"; }

std::string cannotExamine(const std::string& path, int error) {
  return "cannot examine " + shown(path) + ": " + std::strerror(error);
}

// A fault of the object itself, apart from who may change its folder; empty when none.
std::string ownFault(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return shown(path) + " belongs to user " + std::to_string(st.st_uid);
  // A link's own mode means nothing: it cannot be written, only replaced through its folder.
  if (S_ISLNK(st.st_mode) || !othersMayWrite(st)) return {};
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return {};
  return shown(path) + " is writable by others";
}

}  // namespace

std::string whyOthersCouldChange(const std::string& path) {
  std::deque<std::string> names;
  pushFront(names, path);
  if (path.empty() || path[0] != '/') {
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE || cwd.size() >= (1u << 20)) return cannotExamine(".", errno);
      cwd.resize(cwd.size() * 2);
    }
    pushFront(names, cwd.data());
  }

  // `at` never holds a link, so its parent is its text up to the last "/"; "" stands for the root.
  std::string at;
  struct stat st {};
  if (::lstat("/", &st) != 0) return cannotExamine(at, errno);
  std::string fault = ownFault(at, st);
  bool othersMayAdd = othersMayWrite(st);
  int links = 0;
  while (fault.empty() && !names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Every folder above `at` was judged on the way down; only whether others may add to it is needed.
      at.erase(at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
      if (::lstat(at.empty() ? "/" : at.c_str(), &st) != 0) return cannotExamine(at, errno);
      othersMayAdd = othersMayWrite(st);
      continue;
    }
    const std::string next = at + "/" + name;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return cannotExamine(next, errno);
      // Only those who may add to the folder could make what is missing appear.
      return othersMayAdd ? shown(at) + " lets others add " + shown(next) : std::string();
    }
    fault = ownFault(next, st);
    if (!fault.empty()) break;
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return cannotExamine(next, ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n < 0) return cannotExamine(next, errno);
      if (static_cast<size_t>(n) >= sizeof target) return cannotExamine(next, ENAMETOOLONG);
      const std::string text(target, static_cast<size_t>(n));
      pushFront(names, text);
      if (!text.empty() && text[0] == '/') {
        at.clear();
        if (::lstat("/", &st) != 0) return cannotExamine(at, errno);
        othersMayAdd = othersMayWrite(st);
      }
      continue;
    }
    if (!names.empty() && !S_ISDIR(st.st_mode)) return cannotExamine(next, ENOTDIR);
    othersMayAdd = othersMayWrite(st);
    at = next;
  }
  return fault;
}

}  // namespace Platform
