// The page cache under FileDB: what a read returns is what the file (or the commit under way) holds, through every
// path that changes the file, and the memory it holds stays within its bound.

#include <functional>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "FileDBTestSupport.h"
#include "Layout.h"

namespace Storage {
namespace {

using namespace Storage::test;

template <class T>
class FileDBPageCacheTest : public ::testing::Test {
protected:
  FileDBPageCacheTest() : tmp_(dir_.path()) {}
  std::string path() const { return dir_.file("cache.fdb"); }
  kyrtest::TempDir dir_;
  ScopedTmpDir tmp_;
};

using Variants = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(FileDBPageCacheTest, Variants);

using Model = std::map<std::string, std::string>;

std::string valueFor(int i, size_t length, char tag) {
  std::string v(length, tag);
  for (size_t j = 0; j < length; j += 7) v[j] = static_cast<char>('a' + (i + static_cast<int>(j)) % 26);
  return v;
}

// Every key of the model fetches its value, the walk returns the model (record by record and in windows read
// ahead, a few buckets each), and a key taken out is not found.
template <class T>
void expectReads(FileDB<T>& db, const Model& model, const std::string& gone) {
  for (const auto& kv : model) ASSERT_EQ(get(db, kv.first), std::optional<std::string>(kv.second)) << kv.first;
  FileDBInternals<T>::setWalkWindows(db, UINT64_MAX, 0);
  ASSERT_EQ(all(db), model);
  for (bool views : {false, true}) {
    FileDBInternals<T>::setWalkWindows(db, 0, 4096, views);
    ASSERT_EQ(all(db), model);
    if (!db.HasLog()) {
      EXPECT_GT(FileDBInternals<T>::windowRecords(db), model.size() / 2);
    }
  }
  if (!gone.empty() && model.count(gone) == 0) {
    EXPECT_EQ(get(db, gone), std::nullopt) << gone;
  }
}

// Each step changes the database through one path right after every page it touches was read (the previous
// step's checks read them all), then everything is read back.
TYPED_TEST(FileDBPageCacheTest, EveryPathReadsWhatWasLastWritten) {
  using T = TypeParam;
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
  Model model;
  std::string gone;
  auto change = [&](int from, int to, int every, size_t length, char tag) {
    for (int i = from; i < to; i += every) {
      const std::string key = "key" + std::to_string(i);
      model[key] = valueFor(i, length, tag);
      ASSERT_TRUE(put(db, key, model[key])) << key << " error " << db.ErrorCode() << " damaged "
                                            << FileDBInternals<T>::damaged(db);
    }
  };
  auto reopen = [&](int mode, bool transacted) {
    ASSERT_TRUE(db.Close(true));
    ASSERT_TRUE(db.Open(wide(this->path()), mode, transacted));
  };
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"store", [&] { change(0, 400, 1, 100, 's'); }},
      {"replace with the same size", [&] { change(0, 400, 3, 100, 'r'); }},
      {"replace with a longer value", [&] { change(0, 400, 5, 300, 'l'); }},
      {"replace with a shorter value", [&] { change(1, 400, 5, 20, 'h'); }},
      {"remove",
       [&] {
         for (int i = 2; i < 400; i += 7) {
           gone = "key" + std::to_string(i);
           model.erase(gone);
           ASSERT_TRUE(erase(db, gone));
         }
       }},
      {"flush", [&] { ASSERT_TRUE(db.Flush(false)); change(3, 400, 11, 100, 'f'); }},
      {"reorganize", [&] { ASSERT_TRUE(db.Reorganize()); change(4, 400, 13, 100, 'o'); }},
      {"write by address",
       [&] {
         const std::string key = "key5";
         KeyAddress<T> k(static_cast<int32_t>(key.size()), key.data(), 64);
         ASSERT_TRUE(db.Store(k, true));
         FileDB<T>* owner = nullptr;
         T at = 0;
         uint32_t length = 0;
         ASSERT_TRUE(k.GetAddress(owner, at, length));
         model[key] = valueFor(5, 64, 'w');
         ASSERT_TRUE(db.WriteBytes(at, length, model[key].data()));
       }},
      {"reopen for writing", [&] { reopen(3, false); }},
      {"commit a transaction",
       [&] {
         reopen(3, true);
         change(0, 500, 4, 100, 'c');
         ASSERT_TRUE(erase(db, "key8"));
         model.erase(gone = "key8");
         ASSERT_TRUE(db.Commit());
       }},
      {"roll a transaction back",
       [&] {
         const Model before = model;
         change(0, 500, 3, 150, 'x');
         ASSERT_TRUE(db.Rollback());
         model = before;
       }},
      {"a commit that fails part-way",
       [&] {
         const Model before = model;
         // The same commit on copies of the file finds the most bytes it may write and still not reach the
         // file: its last write into the journal fails, when the journal already holds the new buckets and
         // directory, which reads saw while the commit ran.
         const std::string original = readFile(this->path());
         const std::string twinPath = this->dir_.file("twin.fdb");
         auto reachesFile = [&](int64_t budget) {
           writeFile(twinPath, original);
           FileDB<T> twin;
           EXPECT_TRUE(twin.Open(wide(twinPath), 3, true));
           for (int i = 0; i < 500; i += 2) EXPECT_TRUE(put(twin, "key" + std::to_string(i), valueFor(i, 90, 'y')));
           FileDBInternals<T>::failWritesAfter(twin, budget);
           twin.Commit();
           twin.Close(false);
           FileDB<T> reader;
           EXPECT_TRUE(reader.Open(wide(twinPath), 2, false));
           return get(reader, "key0") == std::optional<std::string>(valueFor(0, 90, 'y'));
         };
         int64_t fails = 0;
         int64_t reaches = int64_t{1} << 22;
         ASSERT_TRUE(reachesFile(reaches));
         while (reaches - fails > 1) {
           const int64_t middle = (fails + reaches) / 2;
           (reachesFile(middle) ? reaches : fails) = middle;
         }
         const int64_t written = fails + 1;
         change(0, 500, 2, 90, 'y');
         FileDBInternals<T>::failWritesAfter(db, written - 1);
         EXPECT_FALSE(db.Commit());
         FileDBInternals<T>::failWritesAfter(db, -1);
         // The file keeps the last commit, read again from it; without the transaction that is what reads see.
         ASSERT_TRUE(db.Rollback());
         model = before;
       }},
      {"commit after the failed one",
       [&] {
         // A write that failed inside a change may leave the database refusing changes until it is opened again.
         db.Close(false);
         ASSERT_TRUE(db.Open(wide(this->path()), 3, true));
         change(1, 500, 6, 100, 'z');
         ASSERT_TRUE(db.Commit());
       }},
      {"reopen read-only", [&] { reopen(2, false); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    if (this->HasFatalFailure()) return;
    expectReads(db, model, gone);
    if (this->HasFatalFailure()) return;
    EXPECT_LE(FileDBInternals<T>::cacheBytes(db), FileDBInternals<T>::cacheBound(db));
  }
  ASSERT_TRUE(db.Close(true));
  FileDB<T> again;
  ASSERT_TRUE(again.Open(wide(this->path()), 2, false));
  expectReads(again, model, gone);
}

// Records stored between flushes go to space that nothing written names yet: their bytes reach the file
// together, in fewer writes than records, and a process that dies before the next flush leaves the file as the last flush
// wrote it, every record of that flush readable.
TYPED_TEST(FileDBPageCacheTest, RecordsStoredBetweenFlushesReachTheFileInFewerWrites) {
  using T = TypeParam;
  constexpr int kRecords = 300;
  Model flushed;
  {
    FileDB<T> db(4096);
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
    for (int round = 0; round < 2; ++round) {
      const uint64_t before = FileDBInternals<T>::fileWrites(db);
      for (int i = 0; i < kRecords; ++i) {
        const std::string key = "r" + std::to_string(round) + "-" + std::to_string(i);
        ASSERT_TRUE(put(db, key, valueFor(i, 100, 'g')));
        if (round == 0) flushed[key] = valueFor(i, 100, 'g');
      }
      EXPECT_LT(FileDBInternals<T>::fileWrites(db) - before, static_cast<uint64_t>(kRecords / 2)) << round;
      // Every record is read back, the ones still held among them.
      for (int i = 0; i < kRecords; i += 37) {
        EXPECT_EQ(get(db, "r" + std::to_string(round) + "-" + std::to_string(i)), valueFor(i, 100, 'g'));
      }
      if (round == 0) {
        ASSERT_TRUE(db.Flush(false));
      }
    }
    FileDBInternals<T>::abandon(db);
  }
  FileDB<T> reader;
  ASSERT_TRUE(reader.Open(wide(this->path()), 2, false));
  expectReads(reader, flushed, "r1-0");
  EXPECT_EQ(runReader(this->path()).status, 0);
}

// Space reserved by address lies past the file's last byte until something is written there or a flush names it:
// it reads as zero bytes before it is written, what is written at its far end reads back, and the file reaches the
// database's end by the flush, no further.
TYPED_TEST(FileDBPageCacheTest, SpaceReservedPastTheFilesEndReadsAsZeroUntilWritten) {
  using T = TypeParam;
  FileDB<T> db(4096);
  ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
  constexpr uint32_t kLength = 300000;
  const std::string name = "reserved";
  KeyAddress<T> k(static_cast<int32_t>(name.size()), name.data(), kLength);
  ASSERT_TRUE(db.Store(k, true));
  FileDB<T>* owner = nullptr;
  T at = 0;
  uint32_t length = 0;
  ASSERT_TRUE(k.GetAddress(owner, at, length));
  ASSERT_EQ(length, kLength);
  std::string read(100, 'x');
  ASSERT_TRUE(db.ReadBytes(at + kLength / 2, 100, &read[0], false));
  EXPECT_EQ(read, std::string(100, '\0'));
  ASSERT_TRUE(db.WriteBytes(at + kLength - 4, 4, "end!"));
  ASSERT_TRUE(db.ReadBytes(at + kLength - 8, 8, &read[0], false));
  EXPECT_EQ(read.substr(0, 8), std::string("\0\0\0\0end!", 8));
  ASSERT_TRUE(put(db, "after", "the reserved space"));
  ASSERT_TRUE(db.Flush(false));
  struct stat st {};
  ASSERT_EQ(::stat(this->path().c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(db.FileSize()));
  ASSERT_TRUE(db.Close(true));
  FileDB<T> again;
  ASSERT_TRUE(again.Open(wide(this->path()), 2, false));
  EXPECT_EQ(get(again, "after"), std::optional<std::string>("the reserved space"));
  KeyAddress<T> found(static_cast<int32_t>(name.size()), name.data(), 0);
  ASSERT_TRUE(again.Fetch(found));
  ASSERT_TRUE(found.GetAddress(owner, at, length));
  ASSERT_TRUE(again.ReadBytes(at + kLength - 4, 4, &read[0], false));
  EXPECT_EQ(read.substr(0, 4), "end!");
}

// A file larger than the cache, fetched in random order and walked: the cache's memory reaches its bound and
// never passes it.
TYPED_TEST(FileDBPageCacheTest, TheCacheStaysWithinItsBound) {
  using T = TypeParam;
  constexpr size_t kBound = size_t{8} << 20;
  constexpr int kRecords = 7000;
  const std::string value(2000, 'v');
  {
    FileDB<T> db(4096);
    FileDBInternals<T>::setCacheBound(db, kBound);
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
    for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(put(db, "big" + std::to_string(i), value));
    EXPECT_LE(FileDBInternals<T>::cacheBytes(db), kBound);
    ASSERT_TRUE(db.Close(true));
  }
  FileDB<T> db;
  FileDBInternals<T>::setCacheBound(db, kBound);
  ASSERT_TRUE(db.Open(wide(this->path()), 2, false));
  ASSERT_GT(db.FileSize(), kBound + kBound / 2);
  std::vector<int> order(kRecords);
  for (int i = 0; i < kRecords; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  size_t most = 0;
  for (int i : order) {
    ASSERT_EQ(get(db, "big" + std::to_string(i)), std::optional<std::string>(value));
    most = std::max(most, FileDBInternals<T>::cacheBytes(db));
    ASSERT_LE(FileDBInternals<T>::cacheBytes(db), kBound);
  }
  KeyData<T> k;
  size_t seen = 0;
  for (bool ok = db.First(k); ok; ok = db.Next(k)) {
    ++seen;
    ASSERT_LE(FileDBInternals<T>::cacheBytes(db), kBound);
  }
  EXPECT_EQ(seen, static_cast<size_t>(kRecords));
  EXPECT_EQ(FileDBInternals<T>::cacheBound(db), kBound);
  EXPECT_EQ(most, kBound);
  ASSERT_TRUE(db.Close(false));
  EXPECT_EQ(FileDBInternals<T>::cacheBytes(db), 0u);
}

// A walk that reads ahead in windows (read into memory or viewing the file) returns what one reading record by
// record returns, also when the file or the buckets change in the middle of it: a record written by address after
// its window was read, a store and a delete (which move the walk to their bucket), a fetch (which moves it too),
// a flush.
TYPED_TEST(FileDBPageCacheTest, AWalkInWindowsReturnsWhatARecordByRecordWalkReturns) {
  using T = TypeParam;
  constexpr int kRecords = 3000;
  {
    FileDB<T> db(4096);
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
    for (int i = 0; i < kRecords; ++i) {
      // Every hundredth record too long for a window: the walk reads it alone. Every other fiftieth one of a few
      // kilobytes, so that records cross the pieces a window reads the file in.
      const size_t length = i % 100 == 0 ? 70000 : i % 50 == 0 ? 2000 + i * 37 % 6000 : 90 + i % 40;
      ASSERT_TRUE(put(db, "w" + std::to_string(i), valueFor(i, length, 'a')));
    }
    ASSERT_TRUE(db.Close(true));
  }
  const std::string original = readFile(this->path());
  // The keys in walk order and where their values lie, record by record and then from windows that hold keys
  // alone.
  std::vector<std::string> order;
  std::vector<T> values;
  // Record by record, then in windows read into memory, then in windows viewing the file.
  constexpr int kWalks = 3;
  auto setWalk = [](FileDB<T>& db, int walk) {
    FileDBInternals<T>::setWalkWindows(db, walk ? 0 : UINT64_MAX, 2500, walk == 2);
  };
  for (int windowed = 0; windowed < kWalks; ++windowed) {
    SCOPED_TRACE(windowed == 0 ? "keys record by record" : windowed == 1 ? "keys in windows" : "keys in views");
    FileDB<T> db;
    setWalk(db, windowed);
    ASSERT_TRUE(db.Open(wide(this->path()), 2, false));
    std::vector<std::string> keys;
    std::vector<T> places;
    KeyAddress<T> k;
    for (bool ok = db.First(k); ok; ok = db.Next(k)) {
      keys.emplace_back(reinterpret_cast<const char*>(k.Data()), k.KeyLength());
      FileDB<T>* owner = nullptr;
      T at = 0;
      uint32_t length = 0;
      ASSERT_TRUE(k.GetAddress(owner, at, length));
      places.push_back(at);
    }
    EXPECT_EQ(db.ErrorCode(), kDbNoNext);
    if (windowed) {
      EXPECT_GT(FileDBInternals<T>::windowRecords(db), 2500u);
      EXPECT_EQ(keys, order);
      EXPECT_EQ(places, values);
    } else {
      order.swap(keys);
      values.swap(places);
    }
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kRecords));
  // What happens to the database after the walk's 500th record.
  struct Case {
    const char* name;
    std::function<void(FileDB<T>&)> change;
  };
  const Case cases[] = {
      {"nothing", [](FileDB<T>&) {}},
      {"the next record and a far one written by address",
       [&](FileDB<T>& db) {
         ASSERT_TRUE(db.WriteBytes(values[500], 8, "changed!"));
         ASSERT_TRUE(db.WriteBytes(values[900], 8, "changed!"));
       }},
      {"a later record stored anew", [&](FileDB<T>& db) { ASSERT_TRUE(put(db, order[1200], std::string(50, 's'))); }},
      {"a record deleted", [&](FileDB<T>& db) { ASSERT_TRUE(erase(db, order[700])); }},
      {"an earlier record fetched", [&](FileDB<T>& db) { ASSERT_TRUE(get(db, order[10]).has_value()); }},
      {"a flush", [](FileDB<T>& db) { ASSERT_TRUE(db.Flush(false)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> walks[kWalks];
    for (int windowed = 0; windowed < kWalks; ++windowed) {
      writeFile(this->path(), original);
      FileDB<T> db;
      // Windows of a bucket each, many of them in one walk.
      setWalk(db, windowed);
      ASSERT_TRUE(db.Open(wide(this->path()), 3, false));
      KeyData<T> k;
      for (bool ok = db.First(k); ok; ok = db.Next(k)) {
        walks[windowed].emplace_back(std::string(reinterpret_cast<const char*>(k.Data()), k.KeyLength()),
                                     std::string(reinterpret_cast<const char*>(k.Value()), k.ValueLength()));
        if (walks[windowed].size() == 500) c.change(db);
        if (this->HasFatalFailure()) return;
      }
      EXPECT_EQ(db.ErrorCode(), kDbNoNext);
      if (windowed) {
        EXPECT_GT(FileDBInternals<T>::windowRecords(db), 400u);
      }
      ASSERT_TRUE(db.Close(false));
    }
    for (int windowed = 1; windowed < kWalks; ++windowed) {
      ASSERT_EQ(walks[0].size(), walks[windowed].size());
      EXPECT_TRUE(walks[0] == walks[windowed]) << windowed;
    }
  }
}

// A file cut short by someone else in the middle of a walk whose window views it, or between two walks (the
// second may find the first one's view): the walk goes on without a crash, each record it returns is the one
// stored, and it ends at the first record the file no longer has.
TYPED_TEST(FileDBPageCacheTest, AFileCutShortUnderAWalkEndsTheWalkWithoutACrash) {
  using T = TypeParam;
  constexpr int kRecords = 3000;
  Model model;
  {
    FileDB<T> db(4096);
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
    for (int i = 0; i < kRecords; ++i) {
      const std::string key = "cut" + std::to_string(i);
      model[key] = valueFor(i, 90 + i % 40, 'c');
      ASSERT_TRUE(put(db, key, model[key]));
    }
    ASSERT_TRUE(db.Close(true));
  }
  const std::string original = readFile(this->path());
  const off_t size = static_cast<off_t>(original.size());
  // One window for the whole walk, or one per bucket, so that windows are also made after the cut.
  struct Cut {
    size_t bound;
    off_t kept;
    bool betweenWalks;
  };
  for (const Cut cut : {Cut{0, size / 2, false}, Cut{0, 0, false}, Cut{2500, size / 2, false}, Cut{2500, 0, false},
                        Cut{0, size / 2, true}, Cut{0, 0, true}}) {
    SCOPED_TRACE(std::to_string(cut.bound) + " " + std::to_string(cut.kept) + (cut.betweenWalks ? " between" : ""));
    writeFile(this->path(), original);
    FileDB<T> db;
    FileDBInternals<T>::setWalkWindows(db, 0, cut.bound, true);
    ASSERT_TRUE(db.Open(wide(this->path()), 2, false));
    if (cut.betweenWalks) {
      ASSERT_EQ(all(db), model);
      ASSERT_EQ(::truncate(this->path().c_str(), cut.kept), 0);
    }
    KeyData<T> k;
    int seen = 0;
    for (bool ok = db.First(k); ok; ok = db.Next(k)) {
      const std::string key(reinterpret_cast<const char*>(k.Data()), k.KeyLength());
      ASSERT_EQ(model.count(key), 1u) << seen;
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(k.Value()), k.ValueLength()), model[key]) << key;
      ASSERT_LT(++seen, kRecords);
      if (seen == 10 && !cut.betweenWalks) {
        ASSERT_GE(FileDBInternals<T>::windowRecords(db), 10u);
        ASSERT_EQ(::truncate(this->path().c_str(), cut.kept), 0);
      }
    }
    if (!cut.betweenWalks) {
      EXPECT_GE(seen, 10);
    }
    EXPECT_EQ(db.ErrorCode(), kDbReadError);
    db.Close(false);
  }
}

}  // namespace
}  // namespace Storage
