#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Storage {

// Makes a commit atomic with a redo journal: the commit's writes go to a journal file beside the database
// ("<path>.commit") as they are made, in the order made, and the file itself is left alone. When the journal is
// complete (persist) its bytes are copied into the database file (apply), and then the journal is removed. Nothing
// of the database is read to make the journal: a crash before the journal is complete leaves the database as it
// was, and a complete journal can be copied again whatever part of it reached the file.
//
// The writes are held in memory up to kMemoryBound bytes; beyond, they go on to the journal file, and what is held
// then is a small index entry per written range, whatever the commit's size.
//
// The journal names the database it belongs to: the checksum of the file's first kPageSize bytes as they were
// before the commit and as the commit leaves them (these are copied last), and the file's size before and after.
// Whoever opens the database next settles a journal left by a crash (settle): one that was cut short is dropped
// (the database file was not touched yet); a complete one is finished when the file's first bytes hold their old
// or their new content and its size lies between the two, and left alone with a warning when the file beside it is
// another database.
//
// Used on the database's thread; the database's descriptor must outlive the journal.
class CommitJournal {
public:
  static constexpr size_t kPageSize = 4096;
  static constexpr size_t kMemoryBound = size_t{1} << 20;

  // A journal at `path` for a commit to the database open on fd, physicalSize bytes long. The journal file is
  // made when the writes outgrow memory or at persist; a journal destroyed before persist removes it.
  // durable false: nothing is synced, which guards against the process dying, not against the machine stopping;
  // and a commit that is one write within one page of a file that keeps its size is written without a journal
  // file (a process that dies leaves that write whole or not begun).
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

  // Writes the rest of the journal (and, when durable, syncs it and its folder); from then on it outlives this
  // object.
  bool persist();
  // Copies the journal's writes into the database file (and, when durable, syncs it).
  bool apply();
  // Removes the journal file (after apply).
  bool remove();

  static std::string pathFor(const std::string& databasePath) { return databasePath + ".commit"; }

  // Settles the journal beside databasePath for the database open on fd. A writable open finishes a complete
  // journal that belongs to the file and removes one that was cut short. A read-only open writes nothing: a
  // complete journal that belongs to the file is handed back in `reading`, through which the database reads as
  // committed. False when a journal exists that cannot be read or finished.
  static bool settle(const std::string& databasePath, int fd, bool writable, std::unique_ptr<CommitJournal>& reading);

private:
  // Bytes [start, end) of the database as the commit has them, taken from the journal's log at `at`.
  struct Piece {
    uint64_t end;
    uint64_t at;
  };

  CommitJournal(int fd, std::string path, int journalFd);
  bool openFile();
  // Writes what memory holds of the log to the journal file.
  bool spill();
  bool bytesAt(uint64_t at, uint8_t* out, size_t length) const;
  bool readDatabase(uint64_t offset, uint8_t* out, size_t length) const;
  // The database's first kPageSize bytes as they are in the file, or (overlaid) as the commit leaves them.
  bool firstPage(bool overlaid, std::vector<uint8_t>& out) const;
  void place(uint64_t start, uint64_t end, uint64_t at);

  int fd_;
  uint64_t physicalSize_ = 0;
  uint64_t size_ = 0;
  std::string path_;
  int journalFd_ = -1;
  bool persisted_ = false;
  bool durable_ = true;
  bool copyInKernel_ = true;        // until the file system refuses copy_file_range
  bool direct_ = false;             // persisted without a journal file: apply writes the one piece itself
  std::map<uint64_t, Piece> pieces_;  // by start; never overlapping, the latest bytes of each range
  std::vector<uint8_t> log_;        // the log from position spilled_ on
  uint64_t spilled_ = 0;            // log bytes already in the journal file
  uint32_t crc_ = 0;                // checksum of the log bytes in the journal file
  uint64_t entries_ = 0;
};

}  // namespace Storage
