#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>


#include "CommitJournal.h"
#include "FileDBTestSupport.h"
#include "Layout.h"
#include "ReorganizationCopy.h"
#include "TempFolder.h"
#include "common/TextConversion.h"
#include "storage/filedb/KeyHash.h"

namespace Storage {
namespace {

using namespace Storage::test;

std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

template <class T>
class TransactionTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkdir(logs_.c_str(), 0700);
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(path_), 1, false));
    ASSERT_TRUE(put(db, "old", "before"));
    ASSERT_TRUE(put(db, "gone", "soon"));
    ASSERT_TRUE(db.Close(true));
  }

  kyrtest::TempDir dir_;
  std::string path_ = dir_.file("tx.fdb");
  std::string logs_ = dir_.file("logs");
  // Logs go to the per-user folder under TMPDIR.
  std::string ownLogs_ = logs_ + "/Velmo-" + std::to_string(::geteuid());
  ScopedTmpDir tmp_{logs_};
};

using Variants = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(TransactionTest, Variants);

TYPED_TEST(TransactionTest, RollbackForgetsAndCommitApplies) {
  using T = TypeParam;
  std::string before = readFile(this->path_);
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 3, true));
  ASSERT_TRUE(db.HasLog());
  ASSERT_TRUE(put(db, "old", "during"));
  ASSERT_TRUE(put(db, "new", "value"));
  EXPECT_EQ(get(db, "old"), std::optional<std::string>("during"));
  EXPECT_TRUE(readFile(this->path_) == before);
  ASSERT_TRUE(db.Rollback());
  EXPECT_EQ(get(db, "old"), std::optional<std::string>("before"));
  EXPECT_FALSE(get(db, "new"));
  EXPECT_EQ(db.ErrorCode(), kDbKeyNotFound);

  ASSERT_TRUE(put(db, "old", "after"));
  ASSERT_TRUE(put(db, "temp", "x"));
  ASSERT_TRUE(erase(db, "temp"));  // only in the log: removed from it
  ASSERT_TRUE(erase(db, "gone"));  // in the file: a deletion mark
  ASSERT_TRUE(put(db, "blank", "was here"));
  EXPECT_FALSE(get(db, "gone"));
  const auto seen = all(db);
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"old", "after"}, {"blank", "was here"}}));
  // The iteration gives the logged records first, then the file's own ones that the log does not hold.
  ASSERT_TRUE(put(db, "untouched", "in file only"));
  ASSERT_TRUE(db.Commit());
  before = readFile(this->path_);
  ASSERT_TRUE(put(db, "old", "after"));
  std::vector<std::string> order;
  KeyData<T> k;
  for (bool ok = db.First(k); ok; ok = db.Next(k)) order.emplace_back(reinterpret_cast<const char*>(k.Data()), k.KeyLength());
  EXPECT_EQ(db.ErrorCode(), kDbNoNext);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "old");
  ASSERT_TRUE(erase(db, "untouched"));
  ASSERT_TRUE(erase(db, "blank"));
  ASSERT_TRUE(put(db, "blank", "was here"));
  EXPECT_TRUE(readFile(this->path_) == before);
  ASSERT_TRUE(db.Commit());
  ASSERT_TRUE(db.Close(false));

  FileDB<T> check;
  ASSERT_TRUE(check.Open(wide(this->path_), 2, false));
  EXPECT_EQ(all(check), (std::map<std::string, std::string>{{"old", "after"}, {"blank", "was here"}}));
  EXPECT_EQ(runReader(this->path_).status, 0);
}

// With the trace option, a commit lists the database before and after, and the log between.
TYPED_TEST(TransactionTest, CommitTracesTheDatabaseAndTheLog) {
  using T = TypeParam;
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 3, true));
  ASSERT_TRUE(db.SetOption(2, 1));
  ASSERT_TRUE(put(db, "traced", "value"));
  const std::string logTrace = Common::wideToUtf8(db.LogPath()) + ".trace";
  ASSERT_TRUE(db.Commit());
  const std::string trace = readFile(this->path_ + ".trace");
  size_t blocks = 0;
  for (size_t at = trace.find("Begin of trace"); at != std::string::npos; at = trace.find("Begin of trace", at + 1)) ++blocks;
  EXPECT_EQ(blocks, 3u);
  // "traced" (74 72 61 63 65 64) is listed by the two listings made after the store, as the database's
  // iteration shows it.
  size_t listed = 0;
  for (size_t at = trace.find("Key = 74726163 6564, key size = 6"); at != std::string::npos;
       at = trace.find("Key = 74726163 6564, key size = 6", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 2u);
  EXPECT_NE(readFile(logTrace).find("74726163 6564, key size = 6"), std::string::npos);
  ::unlink(logTrace.c_str());
}

TYPED_TEST(TransactionTest, AnEmptyValueDeletesAtCommit) {
  using T = TypeParam;
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 3, true));
  ASSERT_TRUE(put(db, "old", ""));
  EXPECT_FALSE(get(db, "old"));
  ASSERT_TRUE(db.Close(true));
  ASSERT_TRUE(db.Open(wide(this->path_), 2, false));
  EXPECT_FALSE(get(db, "old"));
  EXPECT_EQ(get(db, "gone"), std::optional<std::string>("soon"));
}

TYPED_TEST(TransactionTest, CloseWithoutCommitLeavesTheFileAsItWas) {
  using T = TypeParam;
  const std::string before = readFile(this->path_);
  {
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(this->path_), 3, true));
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(put(db, "k" + std::to_string(i), std::string(50, 'q')));
    ASSERT_TRUE(db.Close(false));
  }
  EXPECT_TRUE(readFile(this->path_) == before);
  // The log lived in the temporary folder, owner-only, and is gone after the close.
  EXPECT_TRUE(folderNames(this->ownLogs_).empty());
  // Destroying an open transacted database commits it.
  {
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(this->path_), 3, true));
    const std::vector<std::string> logs = folderNames(this->ownLogs_);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].substr(0, 6), "vellog");
    struct stat st {};
    ASSERT_EQ(::stat((this->ownLogs_ + "/" + logs[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(put(db, "kept", "by destructor"));
  }
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 2, false));
  EXPECT_EQ(get(db, "kept"), std::optional<std::string>("by destructor"));
  EXPECT_TRUE(folderNames(this->ownLogs_).empty());
}

TYPED_TEST(TransactionTest, ATransactedOpenThatCannotMakeItsLogFails) {
  using T = TypeParam;
  // procfs takes no new folders or files, not even from root.
  ScopedTmpDir nowhere("/proc");
  FileDB<T> db(1024);
  EXPECT_FALSE(db.Open(wide(this->path_), 3, true));
  EXPECT_EQ(db.ErrorCode(), kDbOpenError);
  EXPECT_FALSE(db.IsOpen());
  // The file is not held: a plain open works.
  ASSERT_TRUE(db.Open(wide(this->path_), 3, false));
  EXPECT_FALSE(db.HasLog());
  EXPECT_FALSE(db.Rollback());
  EXPECT_EQ(db.ErrorCode(), kDbNoLog);
  // Without a log, Commit is a Sync.
  ASSERT_TRUE(put(db, "plain", "write"));
  EXPECT_TRUE(db.Commit());
  FileDB<T> reader;
  std::istringstream copy(readFile(this->path_));
  ASSERT_TRUE(reader.OpenStream(copy));
  EXPECT_EQ(get(reader, "plain"), std::optional<std::string>("write"));
  // Flush after every change cannot be chosen while a log exists.
  FileDB<T> tx(1024);
  ASSERT_TRUE(db.Close(true));
  ScopedTmpDir back(this->logs_);
  ASSERT_TRUE(tx.Open(wide(this->path_), 3, true));
  EXPECT_FALSE(tx.SetOption(0, 1));
}

TYPED_TEST(TransactionTest, AddressesIntoTheLogEndWithCommitAndRollback) {
  using T = TypeParam;
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 3, true));
  const std::string key = "addr";
  for (bool commit : {true, false}) {
    KeyAddress<T> k(4, key.data(), 10);
    ASSERT_TRUE(db.Store(k, true));
    FileDB<T>* owner = nullptr;
    T at = 0;
    uint32_t length = 0;
    ASSERT_TRUE(k.GetAddress(owner, at, length));
    EXPECT_NE(owner, &db);  // the log holds it
    ASSERT_TRUE(owner->WriteBytes(at, 10, "0123456789"));
    EXPECT_EQ(get(db, key), std::optional<std::string>("0123456789"));
    ASSERT_TRUE(commit ? db.Commit() : db.Rollback());
    EXPECT_FALSE(k.GetAddress(owner, at, length));
  }
  // An address into the database ends with a reorganisation.
  KeyAddress<T> k(4, key.data(), 0);
  ASSERT_TRUE(db.Fetch(k));
  FileDB<T>* owner = nullptr;
  T at = 0;
  uint32_t length = 0;
  ASSERT_TRUE(k.GetAddress(owner, at, length));
  EXPECT_EQ(owner, &db);
  ASSERT_TRUE(db.Reorganize());
  EXPECT_FALSE(k.GetAddress(owner, at, length));
  EXPECT_TRUE(db.HasLog());
  EXPECT_EQ(get(db, key), std::optional<std::string>("0123456789"));
}

// A commit whose writes fail changes nothing in the file and keeps the transaction for another try.
TYPED_TEST(TransactionTest, AFailedCommitKeepsTheLog) {
  using T = TypeParam;
  const std::string before = readFile(this->path_);
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 3, true));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(put(db, "k" + std::to_string(i), std::string(40, 'c')));
  FileDBInternals<T>::failWritesAfter(db, 0);
  EXPECT_FALSE(db.Commit());
  EXPECT_EQ(db.ErrorCode(), kDbWriteError);
  EXPECT_FALSE(db.Close(true));
  EXPECT_TRUE(db.IsOpen());
  EXPECT_TRUE(readFile(this->path_) == before);
  EXPECT_EQ(get(db, "k150"), std::optional<std::string>(std::string(40, 'c')));
  FileDBInternals<T>::failWritesAfter(db, -1);
  ASSERT_TRUE(db.Commit());
  ASSERT_TRUE(db.Close(true));
  ASSERT_TRUE(db.Open(wide(this->path_), 2, false));
  EXPECT_EQ(all(db).size(), 202u);
}

// When a failed commit cannot read the file back (here another writer damaged its header meanwhile), the
// database has no structures left: reads fail with an error instead of reaching for them.
TYPED_TEST(TransactionTest, ReadsAfterAFailedReloadFailCleanly) {
  using T = TypeParam;
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 3, true));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(put(db, "k" + std::to_string(i), std::string(40, 'c')));
  std::string bytes = readFile(this->path_);
  std::fill(bytes.begin(), bytes.begin() + 64, '\xAB');
  writeFile(this->path_, bytes);
  FileDBInternals<T>::failWritesAfter(db, 0);
  EXPECT_FALSE(db.Commit());
  // The log still answers for what it holds; whatever would need the file's structures fails.
  EXPECT_EQ(get(db, "k5"), std::optional<std::string>(std::string(40, 'c')));
  EXPECT_EQ(get(db, "missing"), std::nullopt);
  EXPECT_NE(db.ErrorCode(), 0);
  EXPECT_EQ(all(db).size(), 20u);
  EXPECT_NE(db.ErrorCode(), kDbNoNext);
  EXPECT_FALSE(db.Close(true));
}

// A journal left complete by a crash is finished by the next open; one cut short, or with bytes that are not what
// was written (a machine that stopped may leave a journal's end on the disk and not all before it), is dropped.
TYPED_TEST(TransactionTest, CommitJournalIsFinishedOrDroppedAtOpen) {
  using T = TypeParam;
  const std::string before = readFile(this->path_);
  const std::string journal = CommitJournal::pathFor(this->path_);
  enum Left { kCutShort, kTorn, kComplete };
  for (Left left : {kCutShort, kTorn, kComplete}) {
    SCOPED_TRACE(left);
    const bool complete = left == kComplete;
    {
      const int fd = ::open(this->path_.c_str(), O_RDONLY);
      CommitJournal j(fd, before.size(), journal);
      // A change that makes the file another database: every byte of the old value "before" becomes "BEFORE".
      const size_t at = before.find("before");
      ASSERT_NE(at, std::string::npos);
      ASSERT_TRUE(j.write(at, "BEFORE", 6));
      ASSERT_TRUE(j.persist());
      ::close(fd);
    }
    std::string bytes = readFile(journal);
    if (left == kCutShort) writeFile(journal, bytes.substr(0, bytes.size() - 3));
    if (left == kTorn) {
      const size_t at = bytes.find("BEFORE");
      ASSERT_NE(at, std::string::npos);
      bytes[at + 5] = 'X';
      writeFile(journal, bytes);
    }
    const std::optional<std::string> expected(complete ? "BEFORE" : "before");
    // A read-only open reads the file as committed and writes nothing; a writable one settles the journal.
    FileDB<T> reader(1024);
    ASSERT_TRUE(reader.Open(wide(this->path_), 2, false));
    EXPECT_EQ(get(reader, "old"), expected);
    ASSERT_TRUE(reader.Close(false));
    EXPECT_TRUE(readFile(this->path_) == before);
    EXPECT_EQ(::access(journal.c_str(), F_OK), 0);
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(this->path_), 3, false));
    EXPECT_EQ(get(db, "old"), expected);
    EXPECT_NE(::access(journal.c_str(), F_OK), 0);
    ASSERT_TRUE(db.Close(false));
    writeFile(this->path_, before);
  }
  // A file made anew never takes a journal left beside its name.
  {
    const int fd = ::open(this->path_.c_str(), O_RDONLY);
    CommitJournal j(fd, before.size(), journal);
    const std::string junk(4096, '\x55');
    ASSERT_TRUE(j.write(0, junk.data(), junk.size()));
    ASSERT_TRUE(j.persist());
    ::close(fd);
  }
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
  EXPECT_NE(::access(journal.c_str(), F_OK), 0);
  EXPECT_TRUE(all(db).empty());
  ASSERT_TRUE(db.Close(true));
  EXPECT_EQ(runReader(this->path_).status, 0);
}

// A child process opens `path` transacted, stores a record, reports its log's path and waits (at most a minute)
// to be killed. Empty when the child failed.
template <class T>
std::string startTransaction(const std::string& path, pid_t& child) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "";
  child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    FileDB<T> db(1024);
    if (!db.Open(wide(path), 4, true) || !put(db, "secret", "case data")) ::_exit(3);
    const std::string log = Common::wideToUtf8(db.LogPath());
    if (::write(pipeFds[1], log.data(), log.size()) != static_cast<ssize_t>(log.size())) ::_exit(4);
    ::close(pipeFds[1]);
    for (int i = 0; i < 600; ++i) ::usleep(100000);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string log;
  pollfd p{pipeFds[0], POLLIN, 0};
  char buffer[512];
  while (child > 0 && ::poll(&p, 1, 10000) == 1) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    log.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  return log;
}

void setAge(const std::string& path, std::time_t seconds) {
  const timespec times[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The log of a process killed mid-transaction holds case data that nothing will replay: the next transacted
// open removes it, and so does the temporary-folder clean-up; the log of a live process stays, however old.
TYPED_TEST(TransactionTest, LogsOfKilledProcessesAreRemovedAndThoseOfLiveOnesKept) {
  using T = TypeParam;
  const std::string livePath = this->dir_.file("live.fdb");
  const std::string deadPath = this->dir_.file("dead.fdb");
  pid_t live = -1;
  pid_t dead = -1;
  const std::string liveLog = startTransaction<T>(livePath, live);
  const std::string deadLog = startTransaction<T>(deadPath, dead);
  ASSERT_FALSE(liveLog.empty());
  ASSERT_FALSE(deadLog.empty());
  ASSERT_EQ(liveLog.rfind(this->ownLogs_ + "/", 0), 0u) << liveLog;
  ::kill(dead, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  ASSERT_EQ(::access(deadLog.c_str(), F_OK), 0);
  // Older than any grace.
  setAge(liveLog, 3600);
  setAge(deadLog, 3600);

  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 3, true));
  EXPECT_NE(::access(deadLog.c_str(), F_OK), 0);
  EXPECT_EQ(::access(liveLog.c_str(), F_OK), 0);
  EXPECT_EQ(CleanupTempFolderAt(this->ownLogs_ + "/", std::time(nullptr) + 30 * 86400), 0);
  EXPECT_EQ(::access(liveLog.c_str(), F_OK), 0);
  EXPECT_EQ(::access(Common::wideToUtf8(db.LogPath()).c_str(), F_OK), 0);

  ::kill(live, SIGKILL);
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  EXPECT_EQ(CleanupTempFolderAt(this->ownLogs_ + "/", std::time(nullptr) + 3600), 0);
  EXPECT_NE(::access(liveLog.c_str(), F_OK), 0);
  EXPECT_EQ(::access(Common::wideToUtf8(db.LogPath()).c_str(), F_OK), 0);
  ASSERT_TRUE(db.Close(false));
  EXPECT_TRUE(folderNames(this->ownLogs_).empty());
  // The killed transactions never reached their files.
  for (const std::string& path : {livePath, deadPath}) {
    FileDB<T> check(1024);
    ASSERT_TRUE(check.Open(wide(path), 2, false));
    EXPECT_TRUE(all(check).empty());
  }
}

// A copy left beside the file by a process killed while reorganising is removed by the next writable open,
// which holds the file's write lock, so no live process can be writing the copy then.
TYPED_TEST(TransactionTest, AReorganisationCopyOfAKilledProcessIsRemovedAtTheNextWritableOpen) {
  using T = TypeParam;
  {
    FileDB<T> db(4096);
    ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(put(db, "r" + std::to_string(i), std::string(300, 'r')));
    ASSERT_TRUE(db.Close(true));
  }
  const std::string copy = reorganizationCopyFor(this->path_);
  bool left = false;
  for (int round = 0; round < 20 && !left; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileDB<T> db(4096);
      if (!db.Open(wide(this->path_), 3, false)) ::_exit(3);
      for (int i = 0; i < 2000; ++i) {
        if (!db.Reorganize()) ::_exit(4);
      }
      ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::access(copy.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    left = ::access(copy.c_str(), F_OK) == 0;
  }
  ASSERT_TRUE(left);
  {
    FileDB<T> reader(4096);
    ASSERT_TRUE(reader.Open(wide(this->path_), 2, false));
    EXPECT_EQ(all(reader).size(), 3000u);
    ASSERT_TRUE(reader.Close(false));
    EXPECT_EQ(::access(copy.c_str(), F_OK), 0);
  }
  FileDB<T> db(4096);
  ASSERT_TRUE(db.Open(wide(this->path_), 3, false));
  EXPECT_NE(::access(copy.c_str(), F_OK), 0);
  EXPECT_EQ(all(db).size(), 3000u);
  ASSERT_TRUE(db.Reorganize());
  ASSERT_TRUE(db.Close(false));
  EXPECT_EQ(runReader(this->path_).status, 0);

  // A file of that name that no reorganisation made is not taken for a leftover.
  const struct {
    std::string content;
    bool removed;
  } cases[] = {{"", true},
               {"\xFE\xAB\x13\x78 cut short", true},
               {std::string(4096, '\0') + "records before the header", true},
               {"the user's own notes", false}};
  for (const auto& c : cases) {
    writeFile(copy, c.content);
    ASSERT_TRUE(db.Open(wide(this->path_), 3, false));
    EXPECT_EQ(::access(copy.c_str(), F_OK) != 0, c.removed) << hex(c.content.substr(0, 8));
    ASSERT_TRUE(db.Close(false));
  }
  ::unlink(copy.c_str());
}

TYPED_TEST(TransactionTest, ReorganizeRewritesBesideTheFileAndRenames) {
  using T = TypeParam;
  // Small enough (under 200 blocks) that no flush rewrites it on its own.
  FileDB<T> db(4096);
  ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
  ASSERT_TRUE(put(db, "old", "before"));
  ASSERT_TRUE(put(db, "gone", "soon"));
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(put(db, "r" + std::to_string(i), std::string(100, 'r')));
  for (int i = 0; i < 2000; i += 2) ASSERT_TRUE(erase(db, "r" + std::to_string(i)));
  ASSERT_TRUE(db.Sync());
  struct stat before {};
  ASSERT_EQ(::stat(this->path_.c_str(), &before), 0);
  const T sizeBefore = db.FileSize();
  ASSERT_TRUE(db.Reorganize());
  struct stat after {};
  ASSERT_EQ(::stat(this->path_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_LT(db.FileSize(), sizeBefore);
  EXPECT_TRUE(db.IsOpen());
  EXPECT_FALSE(db.IsReadOnly());
  EXPECT_EQ(all(db).size(), 1002u);
  EXPECT_EQ(folderNames(this->dir_.path()), (std::vector<std::string>{"logs", "tx.fdb"}));
  ASSERT_TRUE(put(db, "after", "reorganize"));
  ASSERT_TRUE(db.Close(true));
  EXPECT_EQ(runReader(this->path_).status, 0);

  FileDB<T> ro(1024);
  ASSERT_TRUE(ro.Open(wide(this->path_), 2, false));
  EXPECT_FALSE(ro.Reorganize());
  EXPECT_EQ(ro.ErrorCode(), kDbReadOnly);
}

// The rewritten file keeps the mode (and, as far as we may, the owner) of the one it replaces; opened through a
// link, the file the link names is rewritten and the link stays.
TYPED_TEST(TransactionTest, ReorganizeKeepsModeAndOwnerAndWritesThroughALink) {
  using T = TypeParam;
  const struct {
    bool throughLink;
    mode_t mode;
  } cases[] = {{false, 0664}, {false, 0640}, {true, 0664}};
  const std::string link = this->dir_.file("link.fdb");
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(this->path_.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(this->path_.c_str(), &before), 0);
    ::unlink(link.c_str());
    if (c.throughLink) {
      ASSERT_EQ(::symlink("tx.fdb", link.c_str()), 0);
    }
    const std::string opened = c.throughLink ? link : this->path_;
    const std::string value = "mode " + std::to_string(c.mode);
    {
      FileDB<T> db(1024);
      ASSERT_TRUE(db.Open(wide(opened), 3, false));
      ASSERT_TRUE(put(db, "old", value));
      ASSERT_TRUE(db.Reorganize());
      ASSERT_TRUE(db.Close(true));
    }
    struct stat after {};
    ASSERT_EQ(::stat(this->path_.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "not rewritten";
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (c.throughLink) {
      struct stat l {};
      ASSERT_EQ(::lstat(link.c_str(), &l), 0);
      EXPECT_TRUE(S_ISLNK(l.st_mode));
    }
    FileDB<T> target(1024);
    ASSERT_TRUE(target.Open(wide(this->path_), 2, false));
    EXPECT_EQ(get(target, "old"), std::optional<std::string>(value)) << c.throughLink;
  }
  EXPECT_EQ(folderNames(this->dir_.path()), (std::vector<std::string>{"link.fdb", "logs", "tx.fdb"}));
}

// With factor 2, a file of more than 200 blocks that is more than half free is rewritten at once.
TYPED_TEST(TransactionTest, SetOptionReorganizesALargelyFreeFile) {
  using T = TypeParam;
  FileDB<T> db(512);
  ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(put(db, "f" + std::to_string(i), std::string(100, 'f')));
  for (int i = 0; i < 1500; ++i) {
    if (i % 10 != 0) {
      ASSERT_TRUE(erase(db, "f" + std::to_string(i)));
    }
  }
  ASSERT_GT(db.FileSize(), 200u * 512u);
  ASSERT_GT(db.FreeBytes(), db.FileSize() / 2);
  const uint32_t generation = db.Generation();
  ASSERT_TRUE(db.SetOption(1, 2));
  EXPECT_EQ(db.Generation(), generation + 1);
  EXPECT_EQ(all(db).size(), 150u);
  // A small file is never rewritten automatically.
  FileDB<T> small(4096);
  ASSERT_TRUE(small.Open(wide(this->dir_.file("small.fdb")), 1, false));
  const uint32_t g = small.Generation();
  ASSERT_TRUE(small.SetOption(1, 2));
  EXPECT_EQ(small.Generation(), g);
}

// A legacy-hash file that was changed is rewritten with SuperFastHash at close, after the commit when the change
// was transacted; one left unchanged keeps its hash.
TYPED_TEST(TransactionTest, LegacyHashFilesAreConvertedWhenChanged) {
  using T = TypeParam;
  const std::string legacy = this->dir_.file("legacy.fdb");
  for (bool transacted : {false, true}) {
    makeLegacyFile<T>(legacy, 1024);
    {
      FileDB<T> db(1024);
      ASSERT_TRUE(db.Open(wide(legacy), 3, transacted));
      EXPECT_EQ(db.HashVariant(), kLegacyHash);
      ASSERT_TRUE(db.Close(true));
    }
    ReaderResult r = runReader(legacy);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("meta "), std::string::npos);
    EXPECT_NE(r.output.find(" 1\n"), std::string::npos) << r.output;
    {
      FileDB<T> db(1024);
      ASSERT_TRUE(db.Open(wide(legacy), 3, transacted));
      ASSERT_TRUE(put(db, "legacy", "changed"));
      EXPECT_EQ(get(db, "legacy"), std::optional<std::string>("changed"));
      ASSERT_TRUE(db.Close(true));
      ASSERT_TRUE(db.Open(wide(legacy), 2, false));
      EXPECT_EQ(db.HashVariant(), kSuperFastHash) << "transacted " << transacted;
      EXPECT_EQ(get(db, "legacy"), std::optional<std::string>("changed"));
    }
    r = runReader(legacy);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(" 0\n"), std::string::npos) << r.output;
  }
}

// A file without a meta record starts with both counters at 0. Closed unchanged with commit, it is synced twice
// (by the commit, then at close): the first sync stores the meta record, which takes its space from the
// bucket's local extent, and the second saves the counters as that left them.
TYPED_TEST(TransactionTest, AnUnchangedFileWithoutMetaRecordSavesTheCountersOfTheSecondSync) {
  using T = TypeParam;
  const std::string old = this->dir_.file("old.fdb");
  makeOldFormatFile<T>(old, 1024);
  {
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(old), 3, false));
    EXPECT_EQ(db.HashVariant(), kLegacyHash);
    EXPECT_EQ(db.UsedBytes(), T{0});
    EXPECT_EQ(db.FreeBytes(), T{0});
    ASSERT_TRUE(db.Close(true));
  }
  const T meta = 16 + Layout<T>::kMetaValueSize;
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(old), 2, false));
  EXPECT_EQ(db.HashVariant(), kLegacyHash);
  EXPECT_EQ(db.UsedBytes(), meta);
  EXPECT_EQ(db.FreeBytes(), static_cast<T>(T{0} - meta));
}

}  // namespace
}  // namespace Storage
