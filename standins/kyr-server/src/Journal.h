#pragma once

// The stand-in's call journal: one JSON object per served call, in the order the calls ended, kept in memory
// (the newest kMaxLines) and, when a file is named, appended to it line by line so that a test in another
// process can read it while the stand-in runs.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyrstandin {

class Journal {
public:
  static constexpr size_t kMaxLines = 20000;

  // Appends to `path` as well (created owner-only); empty: memory only.
  explicit Journal(const std::string& path = std::string());

  void write(const nlohmann::json& entry);
  std::vector<nlohmann::json> entries() const;
  // Calls that have started and not yet ended, so that a test can wait for a call to be under way.
  int64_t callsUnderWay() const;
  void callStarted();
  void callEnded();

private:
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> entries_;
  std::ofstream file_;
  int64_t sequence_ = 0;
  int64_t underWay_ = 0;
};

// The fingerprint the journal gives a ticket: the first 16 hex digits of the SHA-256 of its hash, enough to
// tell tickets apart without writing the credential itself; "" for an empty hash.
std::string ticketFingerprint(const std::wstring& ticketHash);
// The same for any other secret's bytes, so that a test can tell which one came without the journal
// holding it.
std::string secretFingerprint(const std::string& bytes);

}  // namespace kyrstandin
