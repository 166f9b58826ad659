#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "storage/filedb/IFileDB.h"
#include "storage/filedb/KeyAddress.h"
#include "storage/filedb/KeyData.h"

namespace Platform {
class MappedFileRange;
}

namespace Storage {

template <class T>
class FileManager;
template <class T>
class HashDirectory;
template <class T>
class Bucket;
template <class T>
struct FileDBInternals;
class CommitJournal;
class PageCache;

// The error codes a FileDB keeps (texts through ErrorText).
enum FileDBError : int {
  kDbNoError = 0,
  kDbUnknownOpenMode = 1001,
  kDbNoSuchFile = 1002,
  kDbNotInitialized = 1003,
  kDbAlreadyOpen = 1004,
  kDbNotOpen = 1005,
  kDbOpenError = 1006,
  kDbCloseError = 1007,
  kDbSyncError = 1008,
  kDbReadError = 1009,
  kDbWriteError = 1010,
  kDbReadOnly = 1011,
  kDbAllocError = 1012,
  kDbFreeError = 1013,
  kDbMemoryError = 1014,
  kDbReorganizeError = 1015,
  kDbNoLog = 1016,
  kDbUnknownOption = 1017,
  kDbInvalidKey = 1018,
  kDbNextNotInitialized = 1019,
  kDbNoNext = 1020,
  kDbKeyNotFound = 1021,
  kDbCacheError = 1022,
  kDbBucketError = 1023,
  kDbStructuralError = 1024,
};

// The text of an error code in the "DB file" wording or, with fileWording, the "file" wording.
KYR_EXPORT std::wstring fileDBErrorText(int code, bool fileWording);

// FileDB<uint32_t> is the 32-bit variant (file offsets of 4 bytes, magic 0x7813ABFE); FileDB<uint64_t> the 64-bit
// one (0x8914ABFE). Every structure read from a file is checked against the block size and the file size before
// use; a damaged file fails to open (1002) or makes the operation that meets the damage fail (1022, 1024).
//
// Ownership: the object owns its file descriptor, its structures and its transaction log. Thread: one at a time.
// Files are locked against other writers while open: a read-only open shares the file with other readers, a
// writable open has it alone (a conflicting open fails with 1006).
//
// Failure: a Store or Delete that fails after it began changing the structures leaves the object refusing
// every further change, flush and commit (1024), and Close then writes nothing, so a half-made change never
// reaches the file. Commit streams its changes to a journal beside the file ("<path>.commit") that is made
// durable before the file is touched, holding at most 1 MiB of the changes in memory; a writable Open of the
// path finishes a journal left by a crash or drops one cut short, so a crash at any point of a commit leaves the
// file in the old or the new state. A read-only Open, and OpenStream on a stream of a file, write nothing and
// read the file as the journal's commit leaves it. A journal that was made for another file is never applied
// (a warning is logged). Without a transaction, a crash leaves the file as the last flush wrote it, or as the
// flush under way writes it: each flush goes through the journal as a commit does, without its syncs (Sync adds
// one), except the first flush of a new file (its header, written last, tells a creation cut short, which an
// open that creates a missing file makes again) and flushes while another file's journal lies at that name; a
// flush that is one write within one page of the file needs no journal. A
// flush that fails leaves the database refusing further changes as a failed Store does. Space given up since the
// last flush (and a record that flush wrote, which a replacing Store moves rather than overwrites) is not used
// again before the next flush, so a file may grow meanwhile, and a changed bucket leaving the cache brings a
// flush of all structures. Reorganize writes the new file beside the old one (beside the file a link names,
// which stays a link; "<file>.~dbf", removed by the next writable Open when a crash left it), gives it the old
// one's owner and mode as far as allowed, syncs it and renames it over the old one.
//
// Files of the other byte order are read (every integer reversed) but not changed: Store and Delete fail with
// 1011. The transaction log is a FileDB in a new owner-only "vellog*.TMP" file of the per-user temporary folder
// under $TMPDIR (else /tmp), removed at close and, when its process died, by the folder's clean-up (which every
// transacted Open runs); a transacted Open that cannot make its log fails (1006). A Close with commit whose commit fails leaves
// the database open with its log, so the caller may retry or close without commit.
//
// Reads go through a cache of the file's pages of at most 256 MiB per open database (a transacted one has as much
// again for its log), filled on demand and emptied at close; every write reaches the file (or the commit journal)
// as before and brings the cached pages it overlaps up to date, so durability and locking are those of the file.
// A walk (First, Next) through a file of 4 MiB or more takes the records of the buckets ahead (as many as what
// the cache leaves of its bound, 16 MiB at least, would hold) from a read-only mapping of the file, their pages
// brought in in file order, copying a quarter megabyte of them at a time in walk order; where the file cannot
// be mapped (a journal's view of it, no address space, SIGBUS taken by another handler) it reads them in file
// order, in long reads around the page cache, into a window of that bound. The window is freed when the walk
// ends; the mapping (no memory of the process's own beside its page tables) stays for the next walk until the
// database changes the file or closes, as unmapping it costs as much as mapping it again. A change of the file
// or the buckets during the walk makes it read record by record from then on, so it returns exactly what it
// would without windows. A file cut short by another process under the mapping costs
// no crash: the walk reads on from the file and fails (1009) at the first record the file no longer has. From
// the first mapped walk on, the process keeps a SIGBUS handler that passes every other bus error on to the
// handling it found.
// Only the bytes of records stored since the last flush, which no written structure names yet, may be held back
// (at most 64 KiB, one run of the file) to reach it in one write: at the latest with the next write of anything
// else, a read of them, a flush, a sync or a close. A write error on them marks the database damaged (1024).
//
// Destroying an open object closes it with commit (a transacted database applies its log); if that commit
// fails, the transaction is dropped and the file keeps its last committed state.
template <class T>
class KYR_EXPORT FileDB : public IFileDB<T> {
public:
  explicit FileDB(uint32_t blockSize = 4096);
  ~FileDB() override;
  FileDB(const FileDB&) = delete;
  FileDB& operator=(const FileDB&) = delete;

  bool Open(const std::wstring& path, int mode, bool transacted) override;
  // Opens a database held in a seekable input stream, read-only; the stream must outlive the open database. A
  // std::filebuf stream whose file cannot be told is refused (1006): a commit journal beside it could not be seen.
  bool OpenStream(std::istream& stream);
  bool Close(bool commit) override;
  // Closes without committing and removes the file.
  bool CloseAndDelete();
  bool Commit() override;
  bool Rollback() override;
  bool Reorganize() override;
  bool SetOption(int option, int value) override;
  bool Fetch(BasicKey<T>& key) override;
  bool Store(BasicKey<T>& key, bool replace) override;
  bool Delete(BasicKey<T>& key) override;
  bool First(BasicKey<T>& key) override;
  bool Next(BasicKey<T>& key) override;
  int ErrorText(std::wstring& text, bool fileWording) override;
  int ErrorCode() override { return error_; }

  // Raw access at a file offset (record values through KeyAddress). convert reverses each 4-byte word when the
  // file is of the other byte order.
  bool ReadBytes(T offset, uint32_t length, void* buffer, bool convert);
  bool WriteBytes(T offset, uint32_t length, const void* bytes);
  // Writes the meta record, header, buckets, directory and free-space root page; optionOnly flushes only when
  // the flush-after-every-change option is on. False (1010) when any write failed.
  bool Flush(bool optionOnly);
  // Flush, then commit the file to disk (1008 on failure).
  bool Sync();
  // Appends a listing of the records to "<path>.trace".
  void Trace();

  bool IsOpen() const { return open_; }
  bool IsReadOnly() const { return readOnly_; }
  bool IsOtherByteOrder() const { return otherByteOrder_; }
  uint32_t Generation() const { return generation_; }
  uint32_t BlockSize() const { return blockSize_; }
  uint8_t HashVariant() const { return hashVariant_; }
  const std::wstring& Path() const { return path_; }
  T FileSize() const { return fileSize_; }
  T UsedBytes() const { return used_; }
  T FreeBytes() const { return free_; }
  bool HasLog() const { return log_ != nullptr; }
  // The transaction log's path (empty without a log).
  std::wstring LogPath() const;

  // Record-space allocation used by the structures (offset 0 = none).
  T AllocateSpace(uint32_t size);
  bool FreeSpace(uint32_t length, T offset);
  // Extends the file by n bytes and returns the old file size (0 when refused).
  T Grow(T n);

private:
  friend class FileManager<T>;
  friend class HashDirectory<T>;
  friend class Bucket<T>;
  friend struct FileDBInternals<T>;

  template <class F>
  bool guard(const char* unknownText, F&& fn);
  bool openImpl(const std::wstring& path, int mode, bool transacted);
  bool openFile(int mode);
  bool reloadFromFile();
  bool isMetaKey(const uint8_t* key, uint32_t length) const;
  bool closeImpl(bool commit, bool deleteFile);
  bool loadStructures();
  bool createStructures();
  void dropStructures(bool write);
  // Where the header names the directory table.
  struct WrittenDirectory {
    T offset = 0;
    uint32_t size = 0;
    uint32_t depth = 0;
  };
  bool readHeader();
  // Whether the header was never written: a creation cut short (the header is written last), which an open
  // that creates a missing file starts again.
  bool creationUnfinished();
  bool writeHeader(const WrittenDirectory& dir);
  // Makes the file as long as the database has grown (growth is recorded first and reaches the file later).
  bool extendFile();
  bool storeMeta();
  // Writes the header, the dirty buckets, the directory and the free-space root page, as a flush does after the
  // meta record; afterwards the space given up before may be handed out again.
  bool writeStructures();
  // The same (after the meta record when `meta`) through a journal beside the file, so that a crash leaves the
  // file as the last flush or as this one wrote it; straight to a file that no header names yet and to files
  // that nothing reads after a crash (a transaction log, a reorganisation copy). On a failure the file is as
  // the last flush left it and the structures in memory are not: the database is marked damaged.
  bool writeStructuresWhole(bool meta);
  bool createLog();
  bool reopenLog();
  bool commitImpl();
  bool reorganizeImpl();
  void keepOwnerAndMode(const std::string& copyPath);
  bool checkWritable();
  // Whether a store or delete of `key` may go ahead (writable file, valid key); notes the change of a
  // file in the legacy hash form.
  bool beginChange(const BasicKey<T>& key);
  bool fetchImpl(BasicKey<T>& key);
  bool storeImpl(BasicKey<T>& key, bool replace);
  bool deleteImpl(BasicKey<T>& key);
  bool structuresLoaded();
  bool firstImpl(BasicKey<T>& key);
  bool nextImpl(BasicKey<T>& key);
  // ahead: pages to read beyond the asked ones when they are not held (a walk through the file).
  // cache: false for a structure that is kept decoded in memory once read (a bucket page).
  bool rawRead(uint64_t offset, void* buffer, size_t length, size_t ahead = 0, bool cache = true);
  // A hint that these bytes will be read soon: where the cache holds them, they are brought towards the processor.
  void prefetch(uint64_t offset, size_t length) const;
  // Reads around the page cache.
  bool readFile(uint64_t offset, uint8_t* buffer, size_t length, size_t& got);
  // The file changed in a way the page cache did not see.
  void dropCache();
  // gather: the bytes go to space that no written structure names (a record stored since the last flush), so
  // a crash before they reach the file loses nothing the file shows. Such bytes that continue the ones gathered
  // before are kept (at most kGatherBound) and reach the file in one write, before any other write, any read
  // of them, a flush, a sync and a close.
  bool rawWrite(uint64_t offset, const void* bytes, size_t length, bool gather = false);
  // Writes the gathered bytes; a failure leaves records named in memory that the file lacks, so the database
  // is marked damaged.
  bool writeGathered();
  bool finishChange(bool ok, bool changed);
  void setError(int code) { error_ = code; }
  void setException(const char* message);
  void closeFile();
  bool validExtent(uint64_t offset, uint64_t length) const;

  // The header as a record of its own.
  uint32_t magic_ = 0;
  uint32_t blockSize_;
  T dirOffset_ = 0;
  uint32_t dirSize_ = 0;
  uint32_t dirDepth_ = 0;
  uint32_t blockSizeCopy_ = 0;
  uint32_t bucketSlots_ = 0;
  T fileSize_ = 0;
  bool headerDirty_ = false;
  WrittenDirectory writtenDir_;  // as the header in the file names it

  std::unique_ptr<HashDirectory<T>> directory_;
  std::unique_ptr<FileManager<T>> fileManager_;

  int fd_ = -1;
  std::istream* stream_ = nullptr;
  uint64_t position_ = 0;
  uint64_t physicalSize_ = 0;
  std::unique_ptr<CommitJournal> journal_;
  // Pages of the file (or of the journal's view of it) beside every write; none for a database read from a stream.
  std::unique_ptr<PageCache> pageCache_;
  size_t pageCacheBound_;  // bytes; tests make it small
  int64_t writeBudget_ = -1;  // fault injection for tests: bytes that may still be written, -1 unlimited
  static constexpr size_t kGatherBound = 64 * 1024;
  std::vector<uint8_t> gathered_;
  uint64_t gatheredAt_ = 0;
  uint64_t fileWrites_ = 0;  // write calls on the file (for tests and measurements)
  // Counts every write and every change of the file the page cache did not see: bytes read around the cache
  // are only good while it stands where it stood when they were read.
  uint64_t changes_ = 0;
  // Walks read records ahead in windows from this file size on, each window holding at most walkWindowBound_
  // bytes (0: what the page cache does not use of its bound); tests make both small.
  uint64_t walkWindowFrom_ = uint64_t{4} << 20;
  size_t walkWindowBound_ = 0;
  // Windows view the file where it can be mapped (tests turn it off to reach the reads into memory).
  bool walkWindowViews_ = true;
  // While a walk's window loads its buckets: the view of the file their pages are taken from.
  const Platform::MappedFileRange* bucketView_ = nullptr;

  int mode_ = 0;
  bool readOnly_ = false;
  bool open_ = false;
  bool existing_ = false;
  bool otherByteOrder_ = false;
  bool damaged_ = false;
  std::wstring path_;
  uint32_t generation_;

  bool flushEveryChange_ = false;
  bool journalFlushes_ = true;
  int reorganizeFactor_ = 3;
  bool trace_ = false;

  T used_ = 0;
  T free_ = 0;
  uint8_t hashVariant_ = 0;
  bool legacyChanged_ = false;

  std::unique_ptr<FileDB<T>> log_;
  std::string logFile_;
  int phase_ = 0;
  size_t iterIndex_ = 0;

  int error_ = 0;
  std::string exceptionText_;
};

extern template class FileDB<uint32_t>;
extern template class FileDB<uint64_t>;

}  // namespace Storage
