#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "CommitJournal.h"
#include "FileDBTestSupport.h"
#include "KillPoints.h"
#include "Layout.h"

namespace Storage {
namespace {

using namespace Storage::test;

template <class T>
class FaultTest : public ::testing::Test {
protected:
  kyrtest::TempDir dir_;
  std::string path_ = dir_.file("fault.fdb");
};

using Variants = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(FaultTest, Variants);

TYPED_TEST(FaultTest, FlushSyncAndCloseReportWriteFailures) {
  using T = TypeParam;
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
  ASSERT_TRUE(put(db, "a", "1"));
  FileDBInternals<T>::failWritesAfter(db, 0);
  EXPECT_FALSE(db.Flush(false));
  EXPECT_EQ(db.ErrorCode(), kDbWriteError);
  // The structures in memory count as flushed, the file does not hold them: nothing more is written.
  EXPECT_TRUE(FileDBInternals<T>::damaged(db));
  EXPECT_FALSE(db.Sync());
  EXPECT_EQ(db.ErrorCode(), kDbStructuralError);
  EXPECT_FALSE(db.Close(false));
  EXPECT_FALSE(db.IsOpen());
}

// A store whose record cannot be written leaves no trace; one that fails half-way through a change leaves the
// database refusing further changes, and nothing of it reaches the file.
TYPED_TEST(FaultTest, FailedStoresNeverReachTheFileHalfMade) {
  using T = TypeParam;
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
  ASSERT_TRUE(put(db, "stable", std::string(100, 's')));
  ASSERT_TRUE(db.Sync());

  FileDBInternals<T>::failWritesAfter(db, 0);
  EXPECT_FALSE(put(db, "new", "record"));
  EXPECT_EQ(db.ErrorCode(), kDbWriteError);
  EXPECT_FALSE(FileDBInternals<T>::damaged(db));
  EXPECT_FALSE(get(db, "new"));
  FileDBInternals<T>::failWritesAfter(db, -1);
  ASSERT_TRUE(put(db, "new", "record"));
  ASSERT_TRUE(erase(db, "new"));

  // Growing a record moves it; the write of the moved record fails after its slot changed.
  FileDBInternals<T>::failWritesAfter(db, 0);
  EXPECT_FALSE(put(db, "stable", std::string(200, 'S')));
  EXPECT_TRUE(FileDBInternals<T>::damaged(db));
  FileDBInternals<T>::failWritesAfter(db, -1);
  EXPECT_FALSE(put(db, "other", "x"));
  EXPECT_EQ(db.ErrorCode(), kDbStructuralError);
  std::wstring text;
  db.ErrorText(text, false);
  EXPECT_NE(text.find(L"failed change"), std::wstring::npos);
  EXPECT_FALSE(db.Flush(false));
  EXPECT_FALSE(db.Close(true));
  EXPECT_EQ(db.ErrorCode(), kDbCloseError);
  // The file holds what the last flush wrote.
  ASSERT_TRUE(db.Open(wide(this->path_), 2, false));
  EXPECT_EQ(all(db), (std::map<std::string, std::string>{{"stable", std::string(100, 's')}}));
  const ReaderResult r = runReader(this->path_);
  EXPECT_EQ(r.status, 0) << r.output;
}

TYPED_TEST(FaultTest, ThirtyTwoBitFilesStopAtFourGiBAndSixtyFourBitFilesGoBeyond) {
  using T = TypeParam;
  FileDB<T> db(4096);
  ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
  // A value of 3.75 GiB reserved in place: the file grows sparsely.
  const std::string big = "big";
  KeyAddress<T> k(3, big.data(), 0xF0000000u);
  ASSERT_TRUE(db.Store(k, true));
  const T size = db.FileSize();
  const std::string next = "next";
  KeyAddress<T> more(4, next.data(), 0x20000000u);
  if (sizeof(T) == 4) {
    EXPECT_FALSE(db.Store(more, true));
    EXPECT_EQ(db.ErrorCode(), kDbAllocError);
    EXPECT_EQ(db.FileSize(), size);
    EXPECT_FALSE(FileDBInternals<T>::damaged(db));
    // The file reaches the database's end by the next flush, and no further.
    ASSERT_TRUE(db.Flush(false));
    EXPECT_EQ(db.FileSize(), size);
    struct stat st {};
    ASSERT_EQ(::stat(this->path_.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    ASSERT_TRUE(put(db, "small", "still fits"));
    ASSERT_TRUE(db.Close(true));
    ASSERT_TRUE(db.Open(wide(this->path_), 2, false));
    EXPECT_EQ(get(db, "small"), std::optional<std::string>("still fits"));
    return;
  }
  ASSERT_TRUE(db.Store(more, true));
  FileDB<T>* owner = nullptr;
  T at = 0;
  uint32_t length = 0;
  ASSERT_TRUE(more.GetAddress(owner, at, length));
  EXPECT_GT(static_cast<uint64_t>(at) + length, 0x100000000ull);
  ASSERT_TRUE(db.WriteBytes(at + length - 5, 5, "tail!"));
  ASSERT_TRUE(db.Close(true));
  ASSERT_TRUE(db.Open(wide(this->path_), 2, false));
  KeyAddress<T> again(4, next.data(), 0);
  ASSERT_TRUE(db.Fetch(again));
  ASSERT_TRUE(again.GetAddress(owner, at, length));
  char tail[5];
  ASSERT_TRUE(db.ReadBytes(at + length - 5, 5, tail, false));
  EXPECT_EQ(std::string(tail, 5), "tail!");
}

// Damaged files, made by changing bytes of a sound one: opening and using them fails cleanly or works, but never
// reads or writes out of bounds (the sanitizer build checks that) and never hangs.
TYPED_TEST(FaultTest, DamagedFilesAreRefusedOrReadSafely) {
  using T = TypeParam;
  {
    FileDB<T> db(Layout<T>::kMinBlockSize * 2);
    ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(put(db, "key" + std::to_string(i), std::string(i % 50, 'v')));
    for (int i = 0; i < 400; i += 3) ASSERT_TRUE(erase(db, "key" + std::to_string(i)));
    ASSERT_TRUE(db.Close(true));
  }
  const std::string sound = readFile(this->path_);
  const uint32_t b = Layout<T>::kMinBlockSize * 2;
  std::mt19937 random(20261216);
  const uint32_t specials[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, b, b - 1, static_cast<uint32_t>(sound.size()),
                               static_cast<uint32_t>(sound.size()) + 1, 7, 32, 64};
  const std::string damaged = this->dir_.file("damaged.fdb");
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = sound;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      // Aim at the structures most of the time: header, free-space page, directory, bucket headers.
      size_t at;
      switch (random() % 4) {
        case 0: at = random() % (b / 4) * 4 % 64; break;
        case 1: at = random() % b; break;
        case 2: at = b + random() % (3 * b); break;
        default: at = random() % bytes.size(); break;
      }
      at &= ~size_t{3};
      if (at + 4 > bytes.size()) continue;
      const uint32_t v = random() % 2 ? specials[random() % (sizeof(specials) / sizeof(specials[0]))]
                                      : static_cast<uint32_t>(random());
      std::memcpy(&bytes[at], &v, 4);
    }
    if (random() % 8 == 0) bytes.resize(random() % bytes.size());
    writeFile(damaged, bytes);
    for (int mode : {2, 3}) {
      FileDB<T> db(b);
      if (!db.Open(wide(damaged), mode, false)) {
        EXPECT_NE(db.ErrorCode(), 0);
        continue;
      }
      ++opened;
      all(db);
      // And in windows, viewing the file and read into memory.
      for (bool views : {true, false}) {
        FileDBInternals<T>::setWalkWindows(db, 0, 0, views);
        all(db);
      }
      for (int i = 0; i < 400; i += 37) get(db, "key" + std::to_string(i));
      if (mode == 3) {
        for (int i = 0; i < 60; ++i) put(db, "new" + std::to_string(i), std::string(static_cast<size_t>(i), 'n'));
        erase(db, "key1");
        db.Reorganize();
      }
      db.Close(true);
    }
  }
  EXPECT_GT(opened, 0);
}

// Without a transaction, a flush killed before any one of its writes leaves the file as the last flush or as this
// one wrote it, whole. The flushes carry many changes each: records stored, replaced by longer and shorter
// ones, deleted, and new buckets; every kill point of the two flushes is tried, for block sizes 512 to 16384.
TYPED_TEST(FaultTest, AFlushKilledBeforeAnyOfItsWritesLeavesTheLastOrTheNewFlush) {
  using T = TypeParam;
  using State = std::map<std::string, std::string>;
  auto stateOf = [](int flush) {
    State state;
    for (int i = 0; i < 70; ++i) {
      if ((i + flush) % 5 == 0) continue;
      state["key" + std::to_string(i)] =
          "f" + std::to_string(flush) + std::string(static_cast<size_t>((i * 37 + flush * 101) % 300), 'a' + i % 26);
    }
    return state;
  };
  auto change = [](FileDB<T>& db, const State& from, const State& to) {
    for (const auto& [key, value] : from) {
      if (to.count(key) == 0 && !erase(db, key)) return false;
    }
    for (const auto& [key, value] : to) {
      const auto was = from.find(key);
      if ((was == from.end() || was->second != value) && !put(db, key, value)) return false;
    }
    return true;
  };
  const State states[] = {stateOf(0), stateOf(1), stateOf(2)};
  const std::string journal = CommitJournal::pathFor(this->path_);
  for (const uint32_t block : {512u, 2048u, 16384u}) {
    ::unlink(this->path_.c_str());
    {
      FileDB<T> db(block);
      ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
      ASSERT_TRUE(change(db, {}, states[0]));
      ASSERT_TRUE(db.Close(true));
    }
    const std::string base = readFile(this->path_);
    auto run = [&] {
      FileDB<T> db(block);
      if (!db.Open(wide(this->path_), 3, false) || !change(db, states[0], states[1])) ::_exit(3);
      if (!db.Flush(false) || !change(db, states[1], states[2])) ::_exit(4);
      if (!db.Close(true)) ::_exit(5);
    };
    const long changes = test::countFileChanges(run);
    ASSERT_GT(changes, 2) << block;
    int seen[3] = {};
    const std::vector<long> points = test::killPoints(changes, 200, 60, block);
    for (size_t i = 0; i < points.size(); ++i) {
      writeFile(this->path_, base);
      ::unlink(journal.c_str());
      ASSERT_TRUE(test::killBeforeChange(points[i], run)) << block << " change " << points[i];
      FileDB<T> db(block);
      ASSERT_TRUE(db.Open(wide(this->path_), 3, false)) << block << " change " << points[i] << " error " << db.ErrorCode();
      const State found = all(db);
      ASSERT_TRUE(db.Close(false));
      const int which = found == states[0] ? 0 : found == states[1] ? 1 : found == states[2] ? 2 : -1;
      ASSERT_GE(which, 0) << "block " << block << ", killed before change " << points[i] << " of " << changes << ": "
                          << found.size() << " records, matching no flush";
      ++seen[which];
      if (i % 25 == 0) {
        const ReaderResult r = runReader(this->path_);
        EXPECT_EQ(r.status, 0) << block << " change " << points[i] << ": " << r.output;
      }
    }
    EXPECT_GT(seen[0], 0) << block;
    EXPECT_GT(seen[1], 0) << block;
    EXPECT_GT(seen[2], 0) << block;
  }
}

// A creation killed before any of its writes leaves a file whose header was never written; an open that creates
// a missing file makes it again, and the database works as a new one.
TYPED_TEST(FaultTest, ACreationKilledBeforeAnyOfItsWritesIsMadeAgainByTheNextCreatingOpen) {
  using T = TypeParam;
  for (const uint32_t block : {512u, 16384u}) {
    auto create = [&] {
      FileDB<T> db(block);
      if (!db.Open(wide(this->path_), 1, false) || !put(db, "first", "record") || !db.Close(true)) ::_exit(3);
    };
    ::unlink(this->path_.c_str());
    const long changes = test::countFileChanges(create);
    ASSERT_GT(changes, 0);
    for (const long point : test::killPoints(changes, 200, 60, block)) {
      ::unlink(this->path_.c_str());
      ASSERT_TRUE(test::killBeforeChange(point, create)) << block << " change " << point;
      FileDB<T> db(block);
      ASSERT_TRUE(db.Open(wide(this->path_), 4, false)) << block << " change " << point << " error " << db.ErrorCode();
      const auto found = all(db);
      EXPECT_TRUE(found.empty() || found == (std::map<std::string, std::string>{{"first", "record"}}))
          << block << " change " << point;
      ASSERT_TRUE(put(db, "second", "record"));
      ASSERT_TRUE(db.Close(true));
      ASSERT_TRUE(db.Open(wide(this->path_), 2, false));
      EXPECT_EQ(get(db, "second"), std::optional<std::string>("record")) << block << " change " << point;
      ASSERT_TRUE(db.Close(false));
    }
    const ReaderResult r = runReader(this->path_);
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

// A child process commits and reorganises in a loop and is killed at a random moment; the file it leaves is
// always the state of one whole commit, and sound.
TYPED_TEST(FaultTest, KilledDuringCommitsAndReorganisationsTheFileIsOldOrNew) {
  using T = TypeParam;
  const std::string logs = this->dir_.file("logs");
  ::mkdir(logs.c_str(), 0700);
  ScopedTmpDir tmp(logs);
  constexpr int kKeys = 150;
  auto valueOf = [](int state, int i) {
    return "s" + std::to_string(state) + ":" + std::to_string(i) + std::string(static_cast<size_t>((state * 13 + i) % 120), '.');
  };
  auto present = [](int state, int i) { return state > 0 && i % 5 != state % 5; };
  {
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
    ASSERT_TRUE(db.Close(true));
  }
  std::mt19937 random(1216);
  for (int round = 0; round < 16; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileDB<T> db(1024);
      if (!db.Open(wide(this->path_), 3, true)) ::_exit(3);
      // Continue from the state found in the file.
      auto found = all(db);
      int state = 0;
      if (!found.empty()) state = std::stoi(found.begin()->second.substr(1));
      for (;;) {
        ++state;
        for (int i = 0; i < kKeys; ++i) {
          const std::string key = "key" + std::to_string(i);
          if (present(state, i)) {
            if (!put(db, key, valueOf(state, i))) ::_exit(4);
          } else if (present(state - 1, i)) {
            if (!erase(db, key)) ::_exit(5);
          }
        }
        if (!db.Commit()) ::_exit(6);
        if (state % 3 == 0 && !db.Reorganize()) ::_exit(7);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 120));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(this->path_), 3, false)) << "round " << round << " error " << db.ErrorCode();
    const auto records = all(db);
    int state = 0;
    if (!records.empty()) state = std::stoi(records.begin()->second.substr(1));
    std::map<std::string, std::string> expected;
    for (int i = 0; i < kKeys; ++i) {
      if (present(state, i)) expected["key" + std::to_string(i)] = valueOf(state, i);
    }
    EXPECT_EQ(records, expected) << "round " << round << " state " << state;
    ASSERT_TRUE(db.Close(false));
    const ReaderResult r = runReader(this->path_);
    EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.output;
  }
}

// Without a transaction, a child process changes records and flushes now and then (after every change, or
// every few changes) until it is killed at a random moment. Change n of the endless sequence is a function of n
// alone, and a counter record saved before each flush tells how many changes that flush holds. Wherever the
// kill falls, between flushes or inside one, the file holds exactly the records of one flush, no key comes back
// twice and every record is readable. The next child goes on from what it finds, so damage that shows only when
// freed space is used again shows in a later round.
TYPED_TEST(FaultTest, KilledBetweenFlushesTheFileHoldsAFlushedState) {
  using T = TypeParam;
  constexpr int kKeys = 150;
  constexpr uint32_t kBlock = 256;
  // Changes between flushes: 1 with the flush-after-every-change option, else flushes of our own.
  constexpr long kEvery[] = {1, 3, 17, 60};
  const std::string counterKey = "#changes";
  auto keyOf = [](long n) { return "key" + std::to_string(n * 7 % kKeys); };
  auto erases = [](long n) { return n % 4 == 3; };
  auto valueOf = [](long n) {
    return "v" + std::to_string(n) + ":" + std::string(static_cast<size_t>(n * 13 % 150), static_cast<char>('a' + n % 26));
  };
  auto stateAfter = [&](long count) {
    std::map<std::string, std::string> state;
    for (long n = 0; n < count; ++n) {
      if (erases(n)) {
        state.erase(keyOf(n));
      } else {
        state[keyOf(n)] = valueOf(n);
      }
    }
    return state;
  };
  {
    FileDB<T> db(kBlock);
    ASSERT_TRUE(db.Open(wide(this->path_), 1, false));
    ASSERT_TRUE(db.Close(true));
  }
  std::mt19937 random(20261217);
  long lastCount = 0;
  int exact = 0;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    const long every = kEvery[round % 4];
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      FileDB<T> db(kBlock);
      if (!db.Open(wide(this->path_), 3, false)) ::_exit(3);
      const std::optional<std::string> saved = get(db, counterKey);
      long n = saved ? std::stol(*saved) : 0;
      std::map<std::string, std::string> state = stateAfter(n);
      if (every == 1 && !db.SetOption(0, 1)) ::_exit(4);
      // The kill is timed from here, so that slow starts (sanitizer builds) still see changes.
      if (::write(ready[1], "r", 1) != 1) ::_exit(9);
      for (;; ++n) {
        const std::string key = keyOf(n);
        if (erases(n)) {
          if (state.erase(key) != 0 && !erase(db, key)) ::_exit(5);
        } else {
          state[key] = valueOf(n);
          if (!put(db, key, valueOf(n))) ::_exit(6);
        }
        if ((n + 1) % every == 0) {
          if (!put(db, counterKey, std::to_string(n + 1))) ::_exit(7);
          if (every != 1 && !db.Flush(false)) ::_exit(8);
        }
      }
    }
    ::close(ready[1]);
    pollfd started{ready[0], POLLIN, 0};
    const bool began = ::poll(&started, 1, 20000) == 1;
    ::close(ready[0]);
    if (began) std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    ASSERT_TRUE(began) << "round " << round << ": the child did not start within 20 s";

    FileDB<T> db(kBlock);
    ASSERT_TRUE(db.Open(wide(this->path_), 2, false)) << "round " << round << " error " << db.ErrorCode();
    std::map<std::string, std::string> records;
    size_t returned = 0;
    KeyData<T> k;
    for (bool ok = db.First(k); ok; ok = db.Next(k)) {
      ++returned;
      records[std::string(reinterpret_cast<const char*>(k.Data()), k.KeyLength())] =
          std::string(reinterpret_cast<const char*>(k.Value() ? k.Value() : k.Data()), k.Value() ? k.ValueLength() : 0);
    }
    EXPECT_EQ(db.ErrorCode(), kDbNoNext) << "round " << round;
    EXPECT_EQ(returned, records.size()) << "round " << round << ": a key came back twice";
    const auto counter = records.find(counterKey);
    const long count = counter == records.end() ? 0 : std::stol(counter->second);
    if (counter != records.end()) records.erase(counter);
    EXPECT_GE(count, lastCount) << "round " << round;
    lastCount = count;
    for (const auto& [key, value] : records) EXPECT_EQ(get(db, key), std::optional<std::string>(value)) << key;
    ASSERT_TRUE(db.Close(false));
    if (::testing::Test::HasFailure()) break;
    const std::map<std::string, std::string> expected = stateAfter(count);
    // Each flush is whole. With a flush after every change, change `count` may be flushed while the counter that
    // follows it is not yet.
    const bool flushed = records == expected || (every == 1 && records == stateAfter(count + 1));
    EXPECT_TRUE(flushed) << "round " << round << ": the records near change " << count << " match no flush";
    if (records == expected) ++exact;
    if (::testing::Test::HasFailure()) break;
    // The next child goes on from the counter: bring the file to exactly that state.
    ASSERT_TRUE(db.Open(wide(this->path_), 3, false));
    for (const auto& [key, value] : records) {
      if (expected.count(key) == 0) {
        ASSERT_TRUE(erase(db, key));
      }
    }
    for (const auto& [key, value] : expected) ASSERT_TRUE(put(db, key, value));
    ASSERT_TRUE(db.Close(true));
  }
  EXPECT_GT(lastCount, 0);
  // Most kills fall between flushes, where the file is exactly one flushed state.
  EXPECT_GT(exact, 0);
  const ReaderResult r = runReader(this->path_);
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
}  // namespace Storage
