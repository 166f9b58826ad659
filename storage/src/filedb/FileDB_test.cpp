/*
 * Each scenario runs twice, with 32-bit and 64-bit file offsets, on files in a temporary
 * directory. Most tests write through put and erase, close and reopen, then check the answers
 * against values kept in memory. Several also hand the finished file to a separate reader program,
 * so that a mistake shared by writing and reading in FileDB still shows up. Others compare the
 * file byte for byte, or reach through FileDBInternals into the directory and the free list to
 * check where space was taken. These last ones depend on exact allocation order, so a change in
 * how space is handed out breaks them even when no record is lost.
 */
#include "storage/filedb/FileDB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>

#include "FileDBTestSupport.h"
#include "Layout.h"
#include "storage/filedb/KeyHash.h"

namespace Storage {
namespace {

using namespace Storage::test;

// The test framework builds a new fixture for each test and each offset type, so every run starts
// with its own directory and tests cannot see each other's files. Several names may be used within
// one test through path.
template <class T>
class FileDBTest : public ::testing::Test {
protected:
  std::string path(const std::string& name = "db.fdb") const { return dir_.file(name); }
  kyrtest::TempDir dir_;
};

using Variants = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(FileDBTest, Variants);

// The bytes go in as the host machine stores them, which is also how a file made on this machine
// is expected to look. T is spelled out by callers because it fixes how many bytes are written.
// The caller must keep at + sizeof(T) within the image; memcpy allows any alignment.
template <class T>
void putInt(std::string& image, size_t at, T v) {
  std::memcpy(&image[at], &v, sizeof(T));
}

// The file is read right after Open, with no Flush or Close, so creating a database must already
// have put all five blocks on disk. The expected layout is: header and root page in block 0,
// directory at b, bucket at 2b, the bucket's free extent at 3b, and the meta record at 4b.
TYPED_TEST(FileDBTest, NewFileIsByteExactAfterItsFirstFlush) {
  using T = TypeParam;
  using L = Layout<T>;
  const uint32_t b = portableBlockSize<T>();
  FileDB<T> db(b);
  ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
  const std::string file = readFile(this->path());
  const uint32_t o = L::kOffsetSize;
  // The meta record is a 16-byte key followed directly by its value. It sits at the start of the
  // block at 4b, so the free list's single entry must begin at 4b + metaLength and run to 5b.
  const uint32_t metaLength = 16 + L::kMetaValueSize;
  std::string image(5 * b, '\0');
  putInt<uint32_t>(image, 0, L::kMagic);
  putInt<uint32_t>(image, 4, b);
  putInt<T>(image, 8, b);
  putInt<uint32_t>(image, 8 + o, b);
  // The directory fills one block with b / o offsets, and the header stores the base-2 logarithm
  // of that count. With b = 4096 and o = 4 there are 1024 entries and the value is 10. Counting
  // trailing zeros gives the logarithm only because b / o is a power of two.
  putInt<uint32_t>(image, 12 + o, static_cast<uint32_t>(__builtin_ctz(b / o)));
  putInt<uint32_t>(image, 16 + o, b);
  putInt<uint32_t>(image, 20 + o, slotCount<T>(b));
  putInt<T>(image, 24 + o, 5 * b);
  // Free-space root page: one entry, the rest of the block grown for the meta record.
  const size_t root = L::kHeaderSize;
  putInt<uint32_t>(image, root, rootCapacity<T>(b));
  putInt<uint32_t>(image, root + 4, 1);
  putInt<uint32_t>(image, root + L::kPageHeaderSize, b - metaLength);
  putInt<T>(image, root + L::kPageHeaderSize + L::kEntryOffset, 4 * b + metaLength);
  // Every directory entry starts out pointing at the one bucket at 2b, so any hash leads there
  // until the first split.
  for (uint32_t i = 0; i < b / o; ++i) putInt<T>(image, b + i * o, 2 * b);
  // The first bucket keeps [3B, 4B) as its one local extent and holds the meta record.
  const size_t bucket = 2 * b;
  putInt<uint32_t>(image, bucket, 1);
  putInt<uint32_t>(image, bucket + L::kLocalExtents, b);
  putInt<T>(image, bucket + L::kLocalExtents + L::kLocalOffset, 3 * b);
  putInt<uint32_t>(image, bucket + L::kUsedSlots, 1);
  const uint32_t slots = slotCount<T>(b);
  const std::string metaKey("\x2F\x50\x2F\xFA\x6D\x85\x40\x1C\xB6\x51\xEF\x83\x22\xC5\x9B\x05", 16);
  const uint32_t metaHash = 0x5F2B6CEA;
  // Slots without a record are not zero: each holds a pattern that depends on its index and has
  // the top bit set. The hash of the meta record has that bit clear, so an unused slot cannot be
  // mistaken for it. The record takes slot metaHash % slots directly, as nothing else occupies the
  // bucket yet.
  for (uint32_t i = 0; i < slots; ++i) {
    const size_t s = bucket + L::kBucketHeaderSize + i * L::kSlotSize;
    if (i == metaHash % slots) {
      putInt<uint32_t>(image, s, metaHash);
      // The slot repeats just the first four bytes of the key; the whole key stands in the record
      // at 4b.
      std::memcpy(&image[s + 4], metaKey.data(), 4);
      putInt<T>(image, s + L::kSlotOffset, 4 * b);
      putInt<uint32_t>(image, s + L::kSlotKeyLength, 16);
      putInt<uint32_t>(image, s + L::kSlotValueLength, L::kMetaValueSize);
    } else {
      putInt<uint32_t>(image, s, i * 0xDBBC3DDBu | 0x80000000u);
    }
  }
  std::memcpy(&image[4 * b], metaKey.data(), 16);
  // The first o bytes of the meta value stay zero from the image's initial fill; only the two
  // words after it are set.
  putInt<T>(image, 4 * b + 16 + o, 3 * b);
  putInt<T>(image, 4 * b + 16 + 2 * o, b);
  // The sizes must agree before the loop, which indexes both strings with one counter. Comparing
  // byte by byte reports the offset of the first mismatch, which can be looked up in the layout
  // above.
  ASSERT_EQ(file.size(), image.size());
  for (size_t i = 0; i < image.size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t>(file[i]), static_cast<uint8_t>(image[i])) << "first difference at " << i;
  }
}

TYPED_TEST(FileDBTest, FirstRecordOfANewFileTakesTheBucketsLocalExtent) {
  using T = TypeParam;
  const uint32_t b = portableBlockSize<T>();
  FileDB<T> db(b);
  ASSERT_TRUE(db.Open(wide(this->path()), 0, false));
  const std::string key = "first";
  // This key object asks for 100 bytes of value space without supplying the bytes. The record
  // starts at 3b with the 5 key bytes, so the value address is 3b + 5. The file must stay at five
  // blocks, because the space comes from the bucket's own extent and not from growing the file.
  KeyAddress<T> k(5, key.data(), 100);
  ASSERT_TRUE(db.Store(k, true));
  FileDB<T>* owner = nullptr;
  T at = 0;
  uint32_t length = 0;
  ASSERT_TRUE(k.GetAddress(owner, at, length));
  EXPECT_EQ(owner, &db);
  EXPECT_EQ(at, 3 * b + 5);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(db.FileSize(), 5 * b);
}

TYPED_TEST(FileDBTest, BlockSizeIsRoundedDownToAPowerOfTwo) {
  using T = TypeParam;
  const struct {
    uint32_t requested;
    uint32_t expected;
  } cases[] = {{1000, 512}, {100, Layout<T>::kMinBlockSize}, {4096, 4096}, {5000, 4096}};
  // All cases reuse one path; mode 1 empties it each time. For 1000 the result is 512, as the next
  // power, 1024, would exceed the request.
  for (const auto& c : cases) {
    FileDB<T> db(c.requested);
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false)) << c.requested;
    EXPECT_EQ(db.BlockSize(), c.expected) << c.requested;
    ASSERT_TRUE(put(db, "k", "v"));
    ASSERT_TRUE(db.Close(true));
    // The 4096 given here must lose against the size recorded in the file, since every offset in
    // the file was laid out with that size.
    FileDB<T> again(4096);
    ASSERT_TRUE(again.Open(wide(this->path()), 2, false));
    EXPECT_EQ(again.BlockSize(), c.expected);
    EXPECT_EQ(get(again, "k"), std::optional<std::string>("v"));
  }
}

// Many records of varied sizes survive a reopen, the iteration returns each exactly once, and the python
// reader finds every one of them in the file.
TYPED_TEST(FileDBTest, RecordsRoundTripAndTheIndependentReaderFindsThemAll) {
  using T = TypeParam;
  std::map<std::string, std::string> expected;
  {
    FileDB<T> db(sizeof(T) == 4 ? 512 : 1024);
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
    for (int i = 0; i < 3000; ++i) {
      const std::string key = "key-" + std::to_string(i);
      // Lengths run from 0 to 96, so i = 0, 97, 194 and so on store empty values, which must come
      // back as present and empty, not as missing.
      const std::string value(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
      ASSERT_TRUE(put(db, key, value)) << i;
      expected[key] = value;
    }
    for (int i = 0; i < 3000; i += 7) {
      const std::string key = "key-" + std::to_string(i);
      ASSERT_TRUE(erase(db, key));
      expected.erase(key);
    }
    // This pass changes lengths in both directions: i = 100 grows from 3 to 100 bytes, while i =
    // 320 shrinks from 29 to 20. Keys erased before, such as i = 56, are skipped, because storing
    // them again would bring them back. The 429 erased keys leave 2571 records.
    for (int i = 1; i < 3000; i += 11) {
      const std::string key = "key-" + std::to_string(i);
      if (!expected.count(key)) continue;
      expected[key] = std::string(static_cast<size_t>(i % 300), 'z');
      ASSERT_TRUE(put(db, key, expected[key]));
    }
    ASSERT_TRUE(db.Close(true));
  }
  FileDB<T> db;
  ASSERT_TRUE(db.Open(wide(this->path()), 2, false));
  EXPECT_EQ(all(db), expected);
  for (const auto& kv : expected) ASSERT_EQ(get(db, kv.first), std::optional<std::string>(kv.second)) << kv.first;
  EXPECT_FALSE(get(db, "key-0"));
  EXPECT_EQ(db.ErrorCode(), kDbKeyNotFound);

  const ReaderResult r = runReader(this->path());
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream lines(r.output);
  std::string line;
  std::getline(lines, line);
  EXPECT_NE(line.find("records " + std::to_string(expected.size())), std::string::npos) << line;
  std::map<std::string, std::string> seen;
  while (std::getline(lines, line)) {
    // The meta record belongs to the file itself and does not appear in the iteration of FileDB,
    // so its line is left out of the comparison.
    if (line.rfind("meta ", 0) == 0) continue;
    const size_t blank = line.find(' ');
    seen[line.substr(0, blank)] = line.substr(blank + 1);
  }
  // The reader prints keys and values in hex, which keeps a record on one line whatever bytes it
  // holds and makes the first blank a reliable separator. An empty value gives an empty string
  // after that blank.
  std::map<std::string, std::string> expectedHex;
  for (const auto& kv : expected) expectedHex[hex(kv.first)] = hex(kv.second);
  EXPECT_EQ(seen, expectedHex);
}

TYPED_TEST(FileDBTest, AFileOfTheOtherByteOrderIsReadAndRefusesWrites) {
  using T = TypeParam;
  std::map<std::string, std::string> expected;
  {
    FileDB<T> db(512);
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
    for (int i = 0; i < 500; ++i) {
      expected["k" + std::to_string(i)] = std::string(static_cast<size_t>(i % 40), 'x');
      ASSERT_TRUE(put(db, "k" + std::to_string(i), expected["k" + std::to_string(i)]));
    }
    ASSERT_TRUE(db.Close(true));
  }
  const std::string swapped = this->path("swapped.fdb");
  const ReaderResult r = runReader(this->path(), "--swap-to '" + swapped + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string bytes = readFile(swapped);
  // This proves that the copy really is in reversed order before it is opened; otherwise the
  // remaining checks could pass on an ordinary file.
  const uint32_t reversedMagic = __builtin_bswap32(Layout<T>::kMagic);
  ASSERT_EQ(std::memcmp(bytes.data(), &reversedMagic, 4), 0);

  FileDB<T> db;
  // The file is opened with mode 3, for reading and writing, and Open succeeds. The refusal comes
  // only when a change is tried, and the final comparison shows that even Close(true) leaves the
  // bytes as they were.
  ASSERT_TRUE(db.Open(wide(swapped), 3, false));
  EXPECT_TRUE(db.IsOtherByteOrder());
  EXPECT_EQ(all(db), expected);
  EXPECT_EQ(get(db, "k17"), std::optional<std::string>(expected["k17"]));
  EXPECT_FALSE(put(db, "new", "value"));
  EXPECT_EQ(db.ErrorCode(), kDbReadOnly);
  // Raw reads with conversion reverse each word back.
  uint32_t magic = 0;
  ASSERT_TRUE(db.ReadBytes(0, 4, &magic, true));
  EXPECT_EQ(magic, Layout<T>::kMagic);
  ASSERT_TRUE(db.Close(true));
  EXPECT_TRUE(readFile(swapped) == bytes);
}

TYPED_TEST(FileDBTest, OpenStreamReadsADatabaseFromMemory) {
  using T = TypeParam;
  {
    FileDB<T> db(1024);
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
    ASSERT_TRUE(put(db, "alpha", "one"));
    ASSERT_TRUE(put(db, "beta", "two"));
    ASSERT_TRUE(db.Close(true));
  }
  std::istringstream stream(readFile(this->path()));
  FileDB<T> db;
  ASSERT_TRUE(db.OpenStream(stream));
  EXPECT_EQ(db.Path(), L"reading from stream");
  EXPECT_TRUE(db.IsReadOnly());
  EXPECT_EQ(get(db, "beta"), std::optional<std::string>("two"));
  EXPECT_EQ(all(db).size(), 2u);
  // A database read from a stream reports that it is not open when written to, although IsReadOnly
  // is true; code that looks for kDbReadOnly would miss this case. The same object can load
  // another stream only after Close.
  EXPECT_FALSE(put(db, "gamma", "three"));
  EXPECT_EQ(db.ErrorCode(), kDbNotOpen);
  EXPECT_FALSE(db.OpenStream(stream));
  EXPECT_EQ(db.ErrorCode(), kDbAlreadyOpen);
  EXPECT_TRUE(db.Close(false));

  std::istringstream foreign(std::string("not a database at all, just text"));
  EXPECT_FALSE(db.OpenStream(foreign));
  EXPECT_EQ(db.ErrorCode(), kDbNoSuchFile);
}

TYPED_TEST(FileDBTest, OpenModes) {
  using T = TypeParam;
  const std::string missing = this->path("missing.fdb");
  const std::string empty = this->path("empty.fdb");
  const std::string foreign = this->path("foreign.fdb");
  const std::string existing = this->path("existing.fdb");
  writeFile(empty, "");
  writeFile(foreign, std::string(200, 'Q'));
  {
    FileDB<T> db;
    ASSERT_TRUE(db.Open(wide(existing), 0, false));
    ASSERT_TRUE(put(db, "kept", "yes"));
    ASSERT_TRUE(db.Close(true));
  }
  // The rows run in order and share files. The empty file must be tried with mode 3 before mode 4
  // turns it into a database, and "nothing.fdb" must still be missing after its failed open with
  // mode 2. Emptying existing.fdb waits until after the loop, because the rows with modes 2 and 3
  // look for its "kept" record.
  const struct {
    const char* name;
    std::string path;
    int mode;
    bool opens;
    int error;
    bool hasKept;
  } cases[] = {
      {"create on missing", missing, 0, true, 0, false},
      {"create on existing", existing, 0, false, kDbOpenError, false},
      {"truncate existing", this->path("trunc.fdb"), 1, true, 0, false},
      {"read only missing", this->path("nothing.fdb"), 2, false, kDbOpenError, false},
      {"read only existing", existing, 2, true, 0, true},
      {"read-write missing", this->path("nothing.fdb"), 3, false, kDbOpenError, false},
      {"read-write existing", existing, 3, true, 0, true},
      {"read-write empty file", empty, 3, false, kDbNoSuchFile, false},
      {"create when missing", this->path("made.fdb"), 4, true, 0, false},
      {"create in empty file", empty, 4, true, 0, false},
      {"foreign first word", foreign, 4, false, kDbNoSuchFile, false},
      {"mode 5", existing, 5, false, kDbUnknownOpenMode, false},
  };
  for (const auto& c : cases) {
    FileDB<T> db;
    EXPECT_EQ(db.Open(wide(c.path), c.mode, false), c.opens) << c.name;
    EXPECT_EQ(db.ErrorCode(), c.error) << c.name;
    if (c.opens) {
      EXPECT_EQ(get(db, "kept").has_value(), c.hasKept) << c.name;
      EXPECT_TRUE(db.Close(false)) << c.name;
    }
  }
  // Mode 1 empties an existing file.
  FileDB<T> db;
  ASSERT_TRUE(db.Open(wide(existing), 1, false));
  EXPECT_FALSE(get(db, "kept"));
  // A second Open on an open object fails without disturbing the first, so the Close that follows
  // still succeeds. Only the Close after that has nothing left to close.
  EXPECT_FALSE(db.Open(wide(existing), 3, false));
  EXPECT_EQ(db.ErrorCode(), kDbAlreadyOpen);
  EXPECT_TRUE(db.IsOpen());
  EXPECT_TRUE(db.Close(false));
  EXPECT_FALSE(db.Close(false));
  EXPECT_EQ(db.ErrorCode(), kDbNotInitialized);
}

// A writer has the file alone; readers share it. The check runs in a child process, as another program would.
TYPED_TEST(FileDBTest, OpenFilesAreLockedAgainstOtherWriters) {
  using T = TypeParam;
  {
    FileDB<T> db;
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
    ASSERT_TRUE(db.Close(true));
  }
  // The child passes its result through its exit status: 0 when the open worked, 1 for
  // kDbOpenError, 2 for another error; -1 means it did not end normally. It leaves through _exit
  // so that it does not run the test program's exit handlers or destroy objects copied from the
  // parent. Waiting here keeps the holder's file open for the whole attempt.
  auto otherProcessOpens = [&](int mode) {
    const pid_t child = ::fork();
    if (child == 0) {
      FileDB<T> other;
      const bool ok = other.Open(wide(this->path()), mode, false);
      ::_exit(ok ? 0 : (other.ErrorCode() == kDbOpenError ? 1 : 2));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const struct {
    int holderMode;
    int otherMode;
    int expected;
  } cases[] = {{3, 2, 1}, {3, 3, 1}, {2, 2, 0}, {2, 3, 1}, {4, 4, 1}};
  for (const auto& c : cases) {
    FileDB<T> holder;
    ASSERT_TRUE(holder.Open(wide(this->path()), c.holderMode, false));
    EXPECT_EQ(otherProcessOpens(c.otherMode), c.expected) << c.holderMode << " then " << c.otherMode;
    ASSERT_TRUE(holder.Close(false));
  }
  // With the last holder closed, the same attempt must succeed, which shows that Close gives up
  // the lock.
  EXPECT_EQ(otherProcessOpens(3), 0);
}

TYPED_TEST(FileDBTest, ReadOnlyDatabaseRefusesChangesAndLeavesTheFileAlone) {
  using T = TypeParam;
  {
    FileDB<T> db;
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
    ASSERT_TRUE(put(db, "a", "1"));
    ASSERT_TRUE(db.Close(true));
  }
  const std::string before = readFile(this->path());
  FileDB<T> db;
  ASSERT_TRUE(db.Open(wide(this->path()), 2, false));
  EXPECT_FALSE(put(db, "b", "2"));
  EXPECT_EQ(db.ErrorCode(), kDbReadOnly);
  EXPECT_FALSE(erase(db, "a"));
  EXPECT_EQ(db.ErrorCode(), kDbReadOnly);
  // Raw writes bypass keys and buckets, so they need their own refusal.
  EXPECT_FALSE(db.WriteBytes(4096, 1, "x"));
  EXPECT_EQ(db.ErrorCode(), kDbReadOnly);
  EXPECT_TRUE(db.Flush(false));
  EXPECT_TRUE(db.Close(true));
  EXPECT_TRUE(readFile(this->path()) == before);
}

TYPED_TEST(FileDBTest, ErrorTextsInBothWordings) {
  // The second argument selects wording that speaks of a plain file instead of a DB file; some
  // texts are the same in both. Codes 999 and 1025 are unlisted and must give the general text.
  const struct {
    int code;
    const wchar_t* db;
    const wchar_t* file;
  } cases[] = {
      {0, L"No error", L"No error"},
      {1002, L"No such DB file", L"No such file"},
      {1011, L"DB file is read only", L"File is read only"},
      {1016, L"Discarding changes failed: no log file", L"Discarding changes failed: no log file"},
      {1019, L"Retrieving next key failed: not initialized", L"Retrieving next key failed: not initialized"},
      {1021, L"Key not found in DB file", L"Information not found in file"},
      {1023, L"Internal bucket error in DB file", L"Internal bucket error in file"},
      {1024, L"Structural error in DB file", L"Structural error in file"},
      {999, L"Unknown error", L"Unknown error"},
      {1025, L"Unknown error", L"Unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileDBErrorText(c.code, false), c.db) << c.code;
    EXPECT_EQ(fileDBErrorText(c.code, true), c.file) << c.code;
  }
  using T = TypeParam;
  FileDB<T> db;
  EXPECT_FALSE(db.Open(wide(this->path()), 7, false));
  std::wstring text;
  EXPECT_EQ(db.ErrorText(text, false), kDbUnknownOpenMode);
  EXPECT_EQ(text, L"Unknown open mode");
  ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
  EXPECT_FALSE(get(db, "absent"));
  EXPECT_EQ(db.ErrorText(text, true), kDbKeyNotFound);
  EXPECT_EQ(text, L"Information not found in file");
}

TYPED_TEST(FileDBTest, OptionsAndTrace) {
  using T = TypeParam;
  FileDB<T> db;
  ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
  EXPECT_FALSE(db.SetOption(7, 1));
  EXPECT_EQ(db.ErrorCode(), kDbUnknownOption);
  EXPECT_TRUE(db.SetOption(1, 0));
  const std::string key("\x01\x02\x03\x04\x05", 5);
  ASSERT_TRUE(put(db, key, std::string(33, 'v')));
  ASSERT_TRUE(db.SetOption(2, 1));
  const std::string trace = readFile(this->path() + ".trace");
  // The key is printed in groups of four bytes, so its five bytes become "01020304 05". Setting
  // option 2 writes the trace at once, before any Close, and the hash is the one superFastHash
  // gives for the whole key.
  char expected[128];
  std::snprintf(expected, sizeof(expected), "\nBegin of trace\nKey = 01020304 05, key size = 5, hash = %08x, value size = 33\n",
                superFastHash(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  EXPECT_EQ(trace, expected);

  // With flush after every change, a store reaches the file at once.
  ASSERT_TRUE(db.SetOption(0, 1));
  ASSERT_TRUE(put(db, "now", "on disk"));
  // The database is still open for writing, so the reader works on a copy of the current bytes.
  // Finding the record there shows that nothing was waiting in memory.
  FileDB<T> reader;
  std::istringstream copy(readFile(this->path()));
  ASSERT_TRUE(reader.OpenStream(copy));
  EXPECT_EQ(get(reader, "now"), std::optional<std::string>("on disk"));
}

// Values change in place while the record does not grow and shrinks by at most 8 bytes; otherwise they move.
TYPED_TEST(FileDBTest, ReplacingKeepsOrMovesTheRecord) {
  using T = TypeParam;
  FileDB<T> db;
  ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
  const std::string key = "record";
  auto offsetOf = [&]() {
    KeyAddress<T> k(static_cast<int32_t>(key.size()), key.data(), 0);
    EXPECT_TRUE(db.Fetch(k));
    FileDB<T>* owner = nullptr;
    T at = 0;
    uint32_t length = 0;
    EXPECT_TRUE(k.GetAddress(owner, at, length));
    return at;
  };
  // The rows sit on both sides of the limit: 100 to 92 loses exactly 8 bytes and stays, 100 to 91
  // loses 9 and moves, and 101 no longer fits the old space.
  const struct {
    size_t from;
    size_t to;
    bool moves;
  } cases[] = {{100, 95, false}, {100, 91, true}, {100, 92, false}, {100, 100, false}, {100, 101, true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(put(db, key, std::string(c.from, 'a')));
    // The position is taken after the value has been set back to 100 bytes, since that store may
    // move the record too.
    const T before = offsetOf();
    ASSERT_TRUE(put(db, key, std::string(c.to, 'b')));
    EXPECT_EQ(offsetOf() != before, c.moves) << c.from << " -> " << c.to;
    EXPECT_EQ(get(db, key), std::optional<std::string>(std::string(c.to, 'b')));
  }
}

// Keys that share their top hash bits fill one bucket; one more splits it and doubles the directory.
TYPED_TEST(FileDBTest, FullBucketSplitsAndDoublesTheDirectory) {
  using T = TypeParam;
  FileDB<T> db(512);
  ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
  const uint32_t slots = slotCount<T>(512);
  const uint32_t depth = FileDBInternals<T>::directory(db).table().depth;
  // Keys whose hashes agree in the top depth + 1 bits land in one bucket even after a split.
  std::vector<std::string> keys;
  uint32_t top = 0xFFFFFFFF;
  for (uint32_t i = 0; keys.size() <= slots; ++i) {
    const std::string key = "s" + std::to_string(i);
    const uint32_t h = superFastHash(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // Hashes have 31 bits, so shifting by 30 - depth keeps the top depth + 1; with depth 7 the
    // shift is 23 and 8 bits remain. The start value of top cannot be a real prefix. The loop
    // collects slots + 1 keys, one too many for a bucket, and they can be parted only by a bit the
    // first directory does not yet use, which forces a doubling.
    if (top == 0xFFFFFFFF) top = h >> (30 - depth);
    if ((h >> (30 - depth)) == top) keys.push_back(key);
  }
  // The meta record lives in its own bucket unless it shares those bits too.
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(put(db, keys[i], "v" + keys[i])) << i;
  const DirectoryTable<T>& table = FileDBInternals<T>::directory(db).table();
  EXPECT_GT(table.depth, depth);
  EXPECT_EQ(table.entries.size(), size_t{1} << table.depth);
  ASSERT_TRUE(db.Close(true));
  ASSERT_TRUE(db.Open(wide(this->path()), 2, false));
  for (const std::string& key : keys) EXPECT_EQ(get(db, key), std::optional<std::string>("v" + key));
  const ReaderResult r = runReader(this->path());
  EXPECT_EQ(r.status, 0) << r.output;
}

// The two buckets of a split take their space one after the other: the first its page and then up to three
// free extents (the root page being dirty), and only then the second its page. Offsets worked out by hand for
// block size 512 from a free list of known extents.
TYPED_TEST(FileDBTest, SplitBucketsTakePageAndExtentsOneAfterTheOther) {
  using T = TypeParam;
  constexpr uint32_t b = 512;
  FileDB<T> db(b);
  ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
  // The meta record and slots - 1 keys fill the one bucket; their records come from its local extent.
  const uint32_t slots = slotCount<T>(b);
  // Counting from 1 adds slots - 1 keys; with the meta record the bucket is exactly full, so the
  // next new key must split it.
  for (uint32_t i = 1; i < slots; ++i) ASSERT_TRUE(put(db, "k" + std::to_string(i), "v"));
  const DirectoryTable<T>& table = FileDBInternals<T>::directory(db).table();
  ASSERT_EQ(table.entries.front(), table.entries.back());
  ASSERT_EQ(FileDBInternals<T>::directory(db).current()->usedSlots, slots);

  BlockList<T>& root = FileDBInternals<T>::fileManager(db).root();
  const T metaLength = 16 + Layout<T>::kMetaValueSize;
  ASSERT_EQ(root.entries.size(), 1u);
  const Extent<T> rest = root.entries[0];
  ASSERT_EQ(rest.length, b - metaLength);
  ASSERT_EQ(rest.offset, 4 * b + metaLength);
  // The file ends at 5b = 2560, and growing it by 8b moves the end to 13b = 6656. The listed
  // extents cover only g to g + 6b; the last 2b stay off the list, so nothing may be taken from
  // there.
  const T g = db.Grow(8 * b);
  ASSERT_EQ(g, 5 * b);
  root.entries = {rest, {b, g}, {2 * b, static_cast<T>(g + b)}, {3 * b, static_cast<T>(g + 3 * b)}};
  // The flag is set by hand because the entries were assigned directly. A new bucket takes extra
  // extents only while the root page is dirty, so without it the expected offsets would not come
  // about.
  root.dirty = true;

  ASSERT_TRUE(put(db, "split", "v"));
  // First bucket: page = (b, g), exact fit; then it takes (3b, g + 3b), (2b, g + b) and the rest, which empties
  // the list. Second bucket: nothing fits, so the file grows by one block at g + 8b.
  EXPECT_EQ(table.entries.front(), g);
  EXPECT_EQ(table.entries.back(), g + 8 * b);
  EXPECT_EQ(db.FileSize(), g + 9 * b);
  std::vector<std::pair<uint32_t, T>> lower;
  ASSERT_TRUE(FileDBInternals<T>::directory(db).forEachBucket([&](Bucket<T>& bucket) {
    if (bucket.pageOffset == g) {
      for (const Extent<T>& e : bucket.local) lower.emplace_back(e.length, e.offset);
    }
    return true;
  }));
  // The new key's record came from whichever half it went to; the first half's extents are the three taken.
  ASSERT_EQ(lower.size(), 3u);
  EXPECT_EQ(lower[1], (std::pair<uint32_t, T>(2 * b, g + b)));
  EXPECT_EQ(lower[2], (std::pair<uint32_t, T>(3 * b, g + 3 * b)));
  // A record cut from the front of this extent raises its offset and lowers its length by the same
  // amount. The end stays at 5b = 2560 whichever half got the new key, so the end is what is
  // compared.
  EXPECT_EQ(lower[0].first + lower[0].second, rest.length + rest.offset);

  ASSERT_TRUE(db.Close(true));
  ASSERT_TRUE(db.Open(wide(this->path()), 2, false));
  for (uint32_t i = 1; i < slots; ++i) EXPECT_EQ(get(db, "k" + std::to_string(i)), std::optional<std::string>("v"));
  EXPECT_EQ(get(db, "split"), std::optional<std::string>("v"));
  const ReaderResult r = runReader(this->path());
  EXPECT_EQ(r.status, 0) << r.output;
}

// More keys with one 31-bit hash than a bucket has slots cannot be parted by splitting: the store fails with
// 1023 at once, the directory stays small and the file stays sound.
TYPED_TEST(FileDBTest, KeysWithOneHashBeyondABucketFailWithoutGrowingTheDirectory) {
  using T = TypeParam;
  const uint32_t b = sizeof(T) == 4 ? 128 : 256;
  makeLegacyFile<T>(this->path(), b);
  FileDB<T> db(b);
  ASSERT_TRUE(db.Open(wide(this->path()), 3, false));
  ASSERT_EQ(db.HashVariant(), kLegacyHash);
  const uint32_t slots = slotCount<T>(b);
  // Under the legacy hash the two-byte keys {255 - 32 i, i} all hash alike.
  std::vector<std::string> keys;
  // For each pair, the first byte plus 32 times the second is 255: i = 1 gives 223 + 32. With i up
  // to 7 the first byte stays at 31 or more. The braces build two-character strings, so the zero
  // byte in the first key is kept.
  for (int i = 0; i < 8; ++i) keys.push_back(std::string{static_cast<char>(255 - 32 * i), static_cast<char>(i)});
  ASSERT_GT(keys.size(), slots);
  const uint32_t depth = FileDBInternals<T>::directory(db).table().depth;
  for (uint32_t i = 0; i < slots; ++i) ASSERT_TRUE(put(db, keys[i], "v")) << i;
  EXPECT_FALSE(put(db, keys[slots], "v"));
  EXPECT_EQ(db.ErrorCode(), kDbBucketError);
  // A store that kept splitting would double the directory until memory ran out. The bound allows
  // at most two doublings, and the checks after it show that the failed store neither marks the
  // database as damaged nor loses earlier keys.
  EXPECT_LE(FileDBInternals<T>::directory(db).table().depth, depth + 2);
  EXPECT_FALSE(FileDBInternals<T>::damaged(db));
  for (uint32_t i = 0; i < slots; ++i) EXPECT_TRUE(get(db, keys[i])) << i;
  ASSERT_TRUE(db.Close(false));
  const ReaderResult r = runReader(this->path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("records " + std::to_string(slots)), std::string::npos) << r.output;
}

// With the smallest block size the bucket cache holds far fewer buckets than the file has: buckets are written
// back on eviction and read again, through many splits and doublings.
TYPED_TEST(FileDBTest, MoreBucketsThanCachePlaces) {
  using T = TypeParam;
  std::map<std::string, std::string> expected;
  {
    FileDB<T> db(Layout<T>::kMinBlockSize);
    ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
    for (int i = 0; i < 4000; ++i) {
      const std::string key = "evict" + std::to_string(i);
      expected[key] = std::to_string(i * 7);
      ASSERT_TRUE(put(db, key, expected[key])) << i;
    }
    for (int i = 0; i < 4000; i += 5) {
      const std::string key = "evict" + std::to_string(i);
      ASSERT_TRUE(erase(db, key)) << i;
      expected.erase(key);
    }
    const DirectoryTable<T>& table = FileDBInternals<T>::directory(db).table();
    // Several directory entries can hold the same offset, so the set is needed to count each
    // bucket once.
    std::set<T> buckets(table.entries.begin(), table.entries.end());
    EXPECT_GT(buckets.size(), db.BlockSize());
    EXPECT_EQ(all(db), expected);
    ASSERT_TRUE(db.Close(true));
  }
  FileDB<T> db;
  ASSERT_TRUE(db.Open(wide(this->path()), 2, false));
  EXPECT_EQ(all(db), expected);
  for (const auto& kv : expected) ASSERT_EQ(get(db, kv.first), std::optional<std::string>(kv.second)) << kv.first;
  const ReaderResult r = runReader(this->path());
  EXPECT_EQ(r.status, 0) << r.output;
}

TYPED_TEST(FileDBTest, DeletedSlotsDoNotEndTheSearch) {
  using T = TypeParam;
  FileDB<T> db(1024);
  ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back("d" + std::to_string(i));
  for (const auto& k : keys) ASSERT_TRUE(put(db, k, k));
  // Erasing every second key leaves gaps in front of keys that had been pushed past an occupied
  // slot. A search that stopped at a deleted slot would lose some of the 30 keys that remain.
  for (size_t i = 0; i < keys.size(); i += 2) ASSERT_TRUE(erase(db, keys[i]));
  for (size_t i = 1; i < keys.size(); i += 2) EXPECT_EQ(get(db, keys[i]), std::optional<std::string>(keys[i]));
  EXPECT_FALSE(erase(db, keys[0]));
  EXPECT_EQ(db.ErrorCode(), kDbKeyNotFound);
  KeyData<T> empty;
  EXPECT_FALSE(db.Store(empty, true));
  EXPECT_EQ(db.ErrorCode(), kDbInvalidKey);
  KeyData<T> k;
  EXPECT_FALSE(db.Next(k));
  EXPECT_EQ(db.ErrorCode(), kDbNextNotInitialized);
}

TYPED_TEST(FileDBTest, KeyAddressValuesAreWrittenAndReadInPlace) {
  using T = TypeParam;
  FileDB<T> db;
  ASSERT_TRUE(db.Open(wide(this->path()), 1, false));
  const std::string key = "chunk";
  KeyAddress<T> k(5, key.data(), 64);
  ASSERT_TRUE(db.Store(k, true));
  FileDB<T>* owner = nullptr;
  T at = 0;
  uint32_t length = 0;
  ASSERT_TRUE(k.GetAddress(owner, at, length));
  const std::string value(64, 'w');
  // Store has only reserved the space; the value is filled in here through its file offset, and
  // get must then see it without a second Store.
  ASSERT_TRUE(db.WriteBytes(at, length, value.data()));
  EXPECT_EQ(get(db, key), std::optional<std::string>(value));
  std::string back(64, '\0');
  ASSERT_TRUE(db.ReadBytes(at, 64, &back[0], false));
  EXPECT_EQ(back, value);
  ASSERT_TRUE(db.Close(true));
  // A reopen invalidates every address taken before.
  ASSERT_TRUE(db.Open(wide(this->path()), 3, false));
  EXPECT_FALSE(k.GetAddress(owner, at, length));
  // FileSize is the first offset past the end, so even a single byte there must fail.
  EXPECT_FALSE(db.ReadBytes(db.FileSize(), 1, &back[0], false));
  EXPECT_EQ(db.ErrorCode(), kDbReadError);
}

TYPED_TEST(FileDBTest, GenerationsStartAtMultiplesOf16AndCountOpens) {
  using T = TypeParam;
  FileDB<T> a;
  FileDB<T> b;
  EXPECT_EQ(a.Generation() % 16, 0u);
  // The two objects must be created directly after each other, as each new one takes the next
  // multiple of 16. An open then adds 1, as a shows, so numbers of different objects stay apart
  // for up to 15 opens.
  EXPECT_EQ(b.Generation(), a.Generation() + 16);
  ASSERT_TRUE(a.Open(wide(this->path()), 1, false));
  EXPECT_EQ(a.Generation() % 16, 1u);
}

}  // namespace
}  // namespace Storage
