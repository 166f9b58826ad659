#include "startup/SecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/Descriptor.h"

namespace KYRLauncher {

namespace {

// Reads up to maxBytes + 1 bytes, so that a longer source shows.
bool readBounded(int fd, size_t maxBytes, std::string& out) {
  out.clear();
  char buffer[4096];
  while (out.size() <= maxBytes) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

std::string octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool readSecret(const std::string& path, int input, size_t maxBytes, std::string& secret, std::string& why) {
  secret.clear();
  std::string content;
  const std::string source = path == "-" ? std::string("standard input") : "'" + path + "'";
  if (path == "-") {
    if (!readBounded(input, maxBytes, content)) {
      why = "cannot read " + source + ": " + strerror(errno);
      return false;
    }
  } else {
    Common::Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
      why = "cannot open " + source + ": " + strerror(errno);
      return false;
    }
    struct stat info;
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      why = source + " is not a regular file";
      return false;
    }
    if (info.st_uid != geteuid()) {
      why = source + " belongs to another user";
      return false;
    }
    if ((info.st_mode & 077) != 0) {
      why = source + " may be read or written by others (mode " + octal(info.st_mode) + "); it must be 0600";
      return false;
    }
    if (!readBounded(fd.get(), maxBytes, content)) {
      why = "cannot read " + source + ": " + strerror(errno);
      return false;
    }
  }
  if (content.size() > maxBytes) {
    why = source + " holds more than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  if (!content.empty() && content.back() == '\n') content.pop_back();
  if (!content.empty() && content.back() == '\r') content.pop_back();
  secret = std::move(content);
  return true;
}

}  // namespace KYRLauncher
