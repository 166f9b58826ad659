#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Storage {

// Makes a commit atomic: every page the commit changes goes to a journal file beside the database
// ("<path>.commit") as it is written, the journal is synced, then its pages are copied into the database file and
// synced, and only then is the journal removed. A commit holds at most kCachePages pages in memory, plus a small
// index entry per changed page, whatever its size.
//
// The journal names the database it belongs to: for each page it holds the checksum of the page as it was before
// the commit and as the commit leaves it, and the file's size before and after (the header page is always among
// them). Whoever opens the database next settles a journal left by a crash (settle): one that was cut short is
// dropped (the database file was not touched yet); a complete one is finished when every page it names holds its
// old or its new content, and left alone with a warning when the file beside it is another database.
//
// Used on the database's thread; the database's descriptor must outlive the journal.
class CommitJournal {
public:
  static constexpr size_t kPageSize = 4096;
  static constexpr size_t kCachePages = 256;

  // A journal at `path` for a commit to the database open on fd, physicalSize bytes long. The journal file is
  // made when the first page leaves the cache; a journal destroyed before persist removes it.
  // durable false: nothing is synced, which guards against the process dying, not against the machine stopping.
  CommitJournal(int fd, uint64_t physicalSize, std::string path, bool durable = true);
  ~CommitJournal();
  CommitJournal(const CommitJournal&) = delete;
  CommitJournal& operator=(const CommitJournal&) = delete;

  // The database as the commit has left it so far.
  bool read(uint64_t offset, void* buffer, size_t length);
  bool write(uint64_t offset, const void* bytes, size_t length);
  // The database's new end; space up to it reads as zero bytes.
  void grow(uint64_t size);
  // The database's size with the journal's changes.
  uint64_t size() const { return size_ > physicalSize_ ? size_ : physicalSize_; }

  // Writes the rest of the journal and syncs it and its folder; from then on it outlives this object.
  bool persist();
  // Copies the journal's pages into the database file and syncs it.
  bool apply();
  // Removes the journal file (after apply).
  bool remove();

  static std::string pathFor(const std::string& databasePath) { return databasePath + ".commit"; }

  // Settles the journal beside databasePath for the database open on fd. A writable open finishes a complete
  // journal that belongs to the file and removes one that was cut short. A read-only open writes nothing: a
  // complete journal that belongs to the file is handed back in `reading`, through which the database reads as
  // committed. False when a journal exists that cannot be read or finished.
  static bool settle(const std::string& databasePath, int fd, bool writable, std::unique_ptr<CommitJournal>& reading);
  // Syncs the folder holding path, so that a created, renamed or removed name is durable.
  static bool syncFolderOf(const std::string& path);

private:
  struct Page {
    uint64_t slot;
    uint64_t before;  // checksum of the page in the database before the commit
    uint64_t after;   // checksum of the page as the journal holds it
  };
  struct Cached {
    uint64_t number;
    std::vector<uint8_t> bytes;
  };

  CommitJournal(int fd, std::string path, int journalFd);
  // The page as the commit has it, held in the cache; null when it cannot be read or room cannot be made.
  uint8_t* cached(uint64_t number);
  bool spill(Cached& page);
  bool openFile();
  bool readDatabase(uint64_t offset, uint8_t* out, size_t length) const;
  bool readSlot(uint64_t slot, uint8_t* out) const;

  int fd_;
  uint64_t physicalSize_ = 0;
  uint64_t size_ = 0;
  std::string path_;
  int journalFd_ = -1;
  bool persisted_ = false;
  bool durable_ = true;
  std::unordered_map<uint64_t, Page> pages_;
  std::vector<uint64_t> order_;  // page number of each slot
  std::list<Cached> cache_;      // most recently used first
  std::unordered_map<uint64_t, std::list<Cached>::iterator> cacheIndex_;
};

}  // namespace Storage
