#include "CommitJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "FileDBTestSupport.h"

namespace Storage {
namespace {

using namespace Storage::test;

template <class T>
class CommitJournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkdir(logs_.c_str(), 0700);
    // Two records far apart, so that a commit that changes both writes pages that a crash can separate.
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(path_), 1, false));
    ASSERT_TRUE(put(db, "first", "aaaaaa"));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(put(db, "pad" + std::to_string(i), std::string(200, 'p')));
    ASSERT_TRUE(put(db, "second", "bbbbbb"));
    ASSERT_TRUE(db.Close(true));
    committed_ = readFile(path_);
    first_ = committed_.find("aaaaaa");
    second_ = committed_.find("bbbbbb");
    ASSERT_GT(second_ / CommitJournal::kPageSize, first_ / CommitJournal::kPageSize);
  }

  // Leaves what a commit killed while copying its pages leaves: a complete journal that changes both values,
  // and a file whose first changed page is copied and whose second is not.
  void leaveHalfAppliedCommit() {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
      CommitJournal j(fd, committed_.size(), journal_);
      ASSERT_TRUE(j.write(first_, "AAAAAA", 6));
      ASSERT_TRUE(j.write(second_, "BBBBBB", 6));
      ASSERT_TRUE(j.persist());
    }
    ::close(fd);
    std::string half = committed_;
    half.replace(first_, 6, "AAAAAA");
    writeFile(path_, half);
  }

  kyrtest::TempDir dir_;
  std::string path_ = dir_.file("db.fdb");
  std::string journal_ = CommitJournal::pathFor(path_);
  std::string logs_ = dir_.file("logs");
  ScopedTmpDir tmp_{logs_};
  std::string committed_;
  size_t first_ = 0;
  size_t second_ = 0;
};

using Variants = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(CommitJournalTest, Variants);

// However the database is opened, it reads as the commit left it, or not at all; only a writable open by path
// writes, and it finishes the commit.
TYPED_TEST(CommitJournalTest, AHalfAppliedCommitReadsAsCommitted) {
  using T = TypeParam;
  this->leaveHalfAppliedCommit();
  const std::string half = readFile(this->path_);
  const std::map<std::string, std::optional<std::string>> expected = {{"first", "AAAAAA"}, {"second", "BBBBBB"}};
  auto check = [&](FileDB<T>& db, const char* how) {
    for (const auto& e : expected) EXPECT_EQ(get(db, e.first), e.second) << how;
    EXPECT_EQ(all(db).size(), 62u) << how;
  };
  {
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(this->path_), 2, false));
    check(db, "read-only open");
    ASSERT_TRUE(db.Close(false));
  }
  {
    std::ifstream file(this->path_, std::ios::binary);
    FileDB<T> db(1024);
    ASSERT_TRUE(db.OpenStream(file));
    check(db, "stream of the file");
    ASSERT_TRUE(db.Close(false));
  }
  EXPECT_TRUE(readFile(this->path_) == half);
  EXPECT_EQ(::access(this->journal_.c_str(), F_OK), 0);
  {
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(this->path_), 3, false));
    EXPECT_NE(::access(this->journal_.c_str(), F_OK), 0);
    check(db, "writable open");
    ASSERT_TRUE(db.Close(false));
  }
  EXPECT_EQ(runReader(this->path_).status, 0);
}

// A journal left beside a file that is now another database is reported and never applied to it, by any open.
TYPED_TEST(CommitJournalTest, AJournalOfAnotherDatabaseIsNotApplied) {
  using T = TypeParam;
  this->leaveHalfAppliedCommit();
  const std::string other = this->dir_.file("other.fdb");
  {
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(other), 1, false));
    ASSERT_TRUE(put(db, "other", std::string(300, 'o')));
    ASSERT_TRUE(db.Close(true));
  }
  const std::string otherBytes = readFile(other);
  enum How { kReadOnly, kStream, kWritable };
  for (How how : {kReadOnly, kStream, kWritable}) {
    SCOPED_TRACE(how);
    writeFile(this->path_, otherBytes);
    kyrtest::LogCapture log;
    FileDB<T> db(1024);
    std::ifstream file(this->path_, std::ios::binary);
    ASSERT_TRUE(how == kStream ? db.OpenStream(file) : db.Open(wide(this->path_), how == kReadOnly ? 2 : 3, false));
    EXPECT_EQ(all(db), (std::map<std::string, std::string>{{"other", std::string(300, 'o')}}));
    EXPECT_FALSE(get(db, "first"));
    if (how != kWritable) {
      EXPECT_TRUE(readFile(this->path_) == otherBytes);
    }
    EXPECT_EQ(log.count("", "WARN"), 1u);
    EXPECT_TRUE(log.contains(this->journal_));
    ASSERT_TRUE(db.Close(false));
    EXPECT_EQ(::access(this->journal_.c_str(), F_OK), 0);
  }
  EXPECT_EQ(runReader(this->path_).status, 0);
}

// Writes at random places (overlapping, growing the file, some longer than what the journal holds in memory) read
// back through the journal as they were made, reach the file as made when the journal is copied, and again when a
// copy cut short is finished by settle; a journal cut short before its end is written is never taken as complete.
TEST(CommitJournalLog, WritesReadBackAndReachTheFileAsMade) {
  struct Case {
    const char* name;
    size_t fileSize;
    int writes;
    size_t longest;
    bool durable;
  };
  const Case cases[] = {
      {"held in memory", 64 << 10, 300, 700, true},
      {"beyond what memory holds", 6 << 20, 60, CommitJournal::kMemoryBound * 3 / 2, true},
      {"not synced", 6 << 20, 60, CommitJournal::kMemoryBound * 3 / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kyrtest::TempDir dir;
    const std::string path = dir.file("db");
    const std::string journalPath = CommitJournal::pathFor(path);
    std::mt19937 random(7);
    std::string model(c.fileSize, '\0');
    for (char& b : model) b = static_cast<char>(random());
    writeFile(path, model);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string original = model;
    {
      CommitJournal j(fd, model.size(), journalPath, c.durable);
      for (int i = 0; i < c.writes; ++i) {
        const size_t length = 1 + random() % (i % 10 == 9 ? c.longest : c.longest / 8);
        const size_t at = random() % (model.size() + model.size() / 8);
        std::string bytes(length, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        ASSERT_TRUE(j.write(at, bytes.data(), bytes.size()));
        if (at + length > model.size()) model.resize(at + length, '\0');
        model.replace(at, length, bytes);
        const size_t from = random() % model.size();
        const size_t n = std::min<size_t>(model.size() - from, 1 + random() % (2 * c.longest));
        std::string seen(n, '\0');
        ASSERT_TRUE(j.read(from, &seen[0], n));
        ASSERT_TRUE(seen == model.substr(from, n)) << "write " << i;
      }
      EXPECT_EQ(j.size(), model.size());
      if (c.fileSize > CommitJournal::kMemoryBound) {
        // Cut short here: the journal file holds what memory could not.
        ASSERT_EQ(::access(journalPath.c_str(), F_OK), 0);
        std::unique_ptr<CommitJournal> reading;
        ASSERT_TRUE(CommitJournal::settle(path, fd, false, reading));
        EXPECT_FALSE(reading);
        EXPECT_TRUE(readFile(path) == original);
      }
      ASSERT_TRUE(j.persist());
      ASSERT_TRUE(j.apply());
      EXPECT_TRUE(readFile(path) == model);
    }
    // A copy killed before any of its writes: the journal is complete, the file as it was.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, original.data(), original.size(), 0), static_cast<ssize_t>(original.size()));
    std::unique_ptr<CommitJournal> reading;
    ASSERT_TRUE(CommitJournal::settle(path, fd, false, reading));
    ASSERT_TRUE(reading);
    std::string seen(model.size(), '\0');
    ASSERT_TRUE(reading->read(0, &seen[0], seen.size()));
    EXPECT_TRUE(seen == model);
    reading.reset();
    ASSERT_TRUE(CommitJournal::settle(path, fd, true, reading));
    EXPECT_TRUE(readFile(path) == model);
    EXPECT_NE(::access(journalPath.c_str(), F_OK), 0);
    ::close(fd);
  }
}

size_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return static_cast<size_t>(std::stoul(line.substr(std::strlen(field))));
  }
  return 0;
}

// A commit streams its pages to the journal: its memory does not grow with the transaction. KYR_COMMIT_MB sets
// the transaction's size in MiB for a run by hand.
TEST(CommitJournalMemory, ACommitHoldsLittleOfTheTransactionInMemory) {
  kyrtest::TempDir dir;
  ScopedTmpDir tmp(dir.path());
  const std::string path = dir.file("big.fdb");
  const size_t megabytes = std::getenv("KYR_COMMIT_MB") ? std::stoul(std::getenv("KYR_COMMIT_MB")) : 64;
  const std::string value(64 * 1024, 'v');
  FileDB<uint64_t> db(16384);
  ASSERT_TRUE(db.Open(wide(path), 1, true));
  for (size_t i = 0; i < megabytes * 16; ++i) ASSERT_TRUE(put(db, "r" + std::to_string(i), value));
  // The peak resident size from here on (where the kernel lets the peak be reset).
  std::ofstream("/proc/self/clear_refs") << "5";
  const size_t before = statusKiB("VmRSS:");
  [[maybe_unused]] const bool peakReset = statusKiB("VmHWM:") <= before + 1024;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(db.Commit());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t growth = statusKiB("VmHWM:") - std::min(before, statusKiB("VmHWM:"));
  std::printf("commit of %zu MiB: %.2f s, peak resident growth %zu KiB\n", megabytes, seconds, growth);
  ASSERT_TRUE(db.Close(false));
  EXPECT_NE(::access(CommitJournal::pathFor(path).c_str(), F_OK), 0);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks resident for a while, so the bound is checked in plain builds only.
  if (peakReset) {
    EXPECT_LT(growth, megabytes * 1024 / 8);
  } else {
    std::printf("the peak resident size cannot be reset here; its bound is not checked\n");
  }
#endif
  FileDB<uint64_t> check(16384);
  ASSERT_TRUE(check.Open(wide(path), 2, false));
  EXPECT_EQ(get(check, "r" + std::to_string(megabytes * 16 - 1)), std::optional<std::string>(value));
}

}  // namespace
}  // namespace Storage
