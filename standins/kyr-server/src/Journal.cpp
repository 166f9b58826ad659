/*
 * Numbers each entry, appends it to the optional file and keeps it in a bounded deque, beside a
 * separate count of calls under way. One mutex covers all of this, so sequence numbers, file lines
 * and deque share one order. The fingerprint functions stand apart and touch no journal state.
 */
#include "Journal.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "Text.h"

namespace kyrstandin {

Journal::Journal(const std::string& path) {
  if (path.empty()) return;
  // Created owner-only before the stream opens it: the journal names users and ticket fingerprints.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the journal " + path);
  ::close(fd);
  file_.open(path, std::ios::app);
  if (!file_) throw std::runtime_error("cannot open the journal " + path);
}

void Journal::write(const nlohmann::json& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json line = entry;
  line["seq"] = ++sequence_;
  if (file_.is_open()) {
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    file_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    file_.flush();
  }
  entries_.push_back(std::move(line));
  if (entries_.size() > kMaxLines) entries_.pop_front();
}

std::vector<nlohmann::json> Journal::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<nlohmann::json>(entries_.begin(), entries_.end());
}

int64_t Journal::callsUnderWay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return underWay_;
}

void Journal::callStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++underWay_;
}

void Journal::callEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  --underWay_;
}

std::string ticketFingerprint(const std::wstring& ticketHash) { return secretFingerprint(toUtf8(ticketHash)); }

std::string secretFingerprint(const std::string& bytes) {
  if (bytes.empty()) return std::string();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  char hex[17];
  // Each pass writes two digits and a NUL that the next pass overwrites. The last, at k = 7, fills
  // 14 and 15 and puts its NUL at 16, hence 17 chars.
  for (int k = 0; k < 8; ++k) std::snprintf(hex + 2 * k, 3, "%02x", digest[k]);
  return std::string(hex, 16);
}

}  // namespace kyrstandin
