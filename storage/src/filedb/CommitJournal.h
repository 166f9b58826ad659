#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Storage {

// Holds every write of a commit in memory (page by page) and makes the commit atomic: the pages are first
// written to a journal file beside the database and synced, then copied into the database file and synced, and
// only then is the journal removed. Whoever opens the database next finishes a complete journal left by a crash
// (recover) and drops an incomplete one, whose commit never touched the database file.
// Used on the database's thread; the database's descriptor must outlive the journal.
class CommitJournal {
public:
  static constexpr size_t kPageSize = 4096;

  CommitJournal(int fd, uint64_t physicalSize);

  bool read(uint64_t offset, void* buffer, size_t length);
  bool write(uint64_t offset, const void* bytes, size_t length);
  // The database's new end; space up to it reads as zero bytes.
  void grow(uint64_t size);

  // Writes and syncs the journal file at path (and its folder).
  bool persist(const std::string& path);
  // Copies the pages into the database file and syncs it.
  bool apply();

  static std::string pathFor(const std::string& databasePath) { return databasePath + ".commit"; }
  // Finishes or drops the journal of databasePath, if there is one; false when one exists and cannot be handled.
  static bool recover(const std::string& databasePath);
  // Syncs the folder holding path, so that a created, renamed or removed name is durable.
  static bool syncFolderOf(const std::string& path);

private:
  std::vector<uint8_t>& page(uint64_t number);

  int fd_;
  uint64_t physicalSize_;
  uint64_t size_;
  std::map<uint64_t, std::vector<uint8_t>> pages_;
};

}  // namespace Storage
