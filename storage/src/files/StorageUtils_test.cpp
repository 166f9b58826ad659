/*
 * Drives the storage utilities over real files in a temporary folder made for one test, and checks
 * the result, the bytes left on disk and the last error together. Helpers first build a small
 * portable file or a compound file. A test then opens, copies, compacts, imports or exports it and
 * compares a text description of the tree, or the raw bytes, with what it noted before. The last
 * error is process state that outlives a call, so a marker value is planted in it before a test
 * and again before some steps. Storages are mostly closed by leaving a scope, and that has to
 * happen before the same file is opened again or read.
 */
#include "storage/StorageUtils.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "FilesTestSupport.h"
#include "common/TextConversion.h"
#include "PortableTestSupport.h"
#include "storage/GzFile.h"
#include "testing/Eventually.h"

namespace Storage {
namespace {

using test::readFile;
using test::shell;
using test::streamBytes;
using test::wide;
using test::writeFile;

// A positive value that differs from the codes expected below (2, 50, 1117 and the negative STG_E_
// ones), so finding it again proves that no call wrote an error in between.
constexpr int32_t kUntouched = 0x5EED;

std::string Describe(IBaseStorage& storage) { return test::describe(storage); }

// The same, in an order that does not depend on the back end's listing order.
std::string SortedDescription(IBaseStorage& storage) {
  // Whole lines are sorted, so two trees that differ just in listing order compare equal. getline
  // drops the line ends and the last loop puts them back, which gives both sides of a comparison
  // the same form.
  std::istringstream in(Describe(storage));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// GoogleTest builds a new fixture object for each test, so the folder starts empty and names such
// as "p.kyp" can be used again from test to test.
class StorageUtilities : public ::testing::Test {
protected:
  // StgGetLastError returns a pointer that can be written through. Without this reset a test would
  // start with the error of whichever test ran before it.
  void SetUp() override { *StgGetLastError() = kUntouched; }

  // A portable file of the given variant holding a small tree.
  std::string MakePortable(const std::string& name, bool large) {
    // The tree has three elements: the stream "Data", the storage "sub" and the 5000-byte stream
    // "inner" within it. Counting and description tests rely on that shape, so a change here
    // changes their numbers. The path comes back even after a failure, with the failure already
    // recorded.
    const std::string path = dir_.file(name);
    auto storage = StgCreateStorageFile(wide(path), false, 1, large);
    // EXPECT with a plain null check stands here because the ASSERT macros return without a value,
    // which a function returning a string cannot do.
    EXPECT_NE(nullptr, storage);
    if (!storage) return path;
    test::putStream(*storage, L"Data", "portable " + name);
    // The child is declared after its parent and so is destroyed before it. Both are closed by the
    // time the path is returned, and a caller may open the file exclusively.
    auto child = StgCreateSubStorage(storage.get(), L"sub");
    EXPECT_NE(nullptr, child);
    if (child) test::putStream(*child, L"inner", std::string(5000, 'i'));
    return path;
  }
  // Needs the gsf command on the machine. It leaves "member.txt" in the folder beside "doc.ole",
  // which a test that lists the folder has to allow for.
  std::string MakeCompound() {
    writeFile(dir_.file("member.txt"), "compound member\n");
    const std::string path = dir_.file("doc.ole");
    EXPECT_EQ(0, shell("gsf createole " + path + " " + dir_.file("member.txt")).status);
    return path;
  }

  kyrtest::TempDir dir_;
};

TEST_F(StorageUtilities, KindsAreDetectedInOrderOverRealFiles) {
  const std::string folder = dir_.file("tree");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  writeFile(dir_.file("plain.txt"), std::string(5000, 'p'));
  // A compound file is recognised by its signature alone, even where its body is not one.
  writeFile(dir_.file("signature-only"), test::unhex("d0cf11e0a1b11ae1") + std::string(600, '\0'));
  // The elements of a braced list are evaluated from left to right, so the portable and compound
  // files are made while the table is being filled and exist before the loop starts.
  const struct {
    std::string path;
    StorageKind kind;
  } cases[] = {
      {folder, StorageKindDirectory},
      {MakePortable("p32.kyp", false), StorageKindPortable},
      {MakePortable("p64.kyp", true), StorageKindPortable},
      {MakeCompound(), StorageKindStructured},
      {dir_.file("signature-only"), StorageKindStructured},
      {dir_.file("plain.txt"), StorageKindNone},
      {dir_.file("missing"), StorageKindNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind, DetectStorageFileKind(wide(c.path))) << c.path;
    // 77 is no kind expected here. If it is still there afterwards, the call left its output
    // alone, which is the rule for a plain or missing file: false is returned and the caller's
    // variable keeps its value.
    StorageKind kind = static_cast<StorageKind>(77);
    EXPECT_EQ(c.kind != StorageKindNone, StgGetStorageFileKind(wide(c.path), kind)) << c.path;
    EXPECT_EQ(c.kind != StorageKindNone ? c.kind : static_cast<StorageKind>(77), kind) << c.path;
    EXPECT_EQ(c.kind != StorageKindNone, StgIsKnownStorageFile(wide(c.path)));
  }
  // Finding no storage is an answer and not an error: even the missing path has left the last
  // error as it was.
  EXPECT_EQ(kUntouched, *StgGetLastError());
}

TEST_F(StorageUtilities, OpeningPicksTheBackEndOfTheKind) {
  const std::string folder = dir_.file("tree");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  auto tree = StgOpenStorageFile(wide(folder), 0x10);
  ASSERT_NE(nullptr, tree);
  EXPECT_TRUE(tree->SupportsLargeSize());
  for (const bool large : {false, true}) {
    const std::string path = MakePortable(large ? "p64.kyp" : "p32.kyp", large);
    for (int way = 0; way < 5; ++way) {
      // Declared inside the loop so that each opening is closed before the next way is tried. An
      // exclusive opening still held from the round before could refuse the following one.
      std::unique_ptr<IBaseStorage> storage;
      if (way == 0) storage = StgOpenStorageExclusive(wide(path), false);
      if (way == 1) storage = StgOpenStorageExclusive(wide(path), true);
      if (way == 2) storage = StgOpenStorageReadShared(wide(path));
      if (way == 3) storage = StgOpenStorageWriteShared(wide(path), true);
      if (way == 4) storage = StgOpenStorageForReading(wide(path));
      ASSERT_NE(nullptr, storage) << way;
      EXPECT_EQ(large, storage->SupportsLargeSize());
      EXPECT_EQ("portable " + std::string(large ? "p64.kyp" : "p32.kyp"), streamBytes(*storage, L"Data"));
    }
    // The stream is declared before the storages that read from it, so it is destroyed after them.
    std::istringstream bytes(readFile(path));
    auto onStream = StgOpenStorageOnStream(bytes);
    ASSERT_NE(nullptr, onStream);
    auto sub = StgOpenSubStorage(onStream.get(), L"sub", 1);
    ASSERT_NE(nullptr, sub);
    EXPECT_EQ(std::string(5000, 'i'), streamBytes(*sub, L"inner"));
  }
  EXPECT_EQ(kUntouched, *StgGetLastError());

  writeFile(dir_.file("plain.txt"), std::string(5000, 'p'));
  EXPECT_EQ(nullptr, StgOpenStorageFile(wide(dir_.file("plain.txt")), 0x10));
  EXPECT_NE(kUntouched, *StgGetLastError());
  // A failed HRESULT has its top bit set and is negative as a signed 32-bit number. So this
  // failure is reported as an HRESULT, unlike the small positive codes such as 2 that other tests
  // expect.
  EXPECT_GT(0, *StgGetLastError());

  // Compound files open through the structured back end.
  const std::string compound = MakeCompound();
  *StgGetLastError() = kUntouched;
  // Starts as None, so the structured kind found below must have been written by the call. The
  // storage is then released before the next opening, since it was opened with writers denied.
  StorageKind kind = StorageKindNone;
  std::unique_ptr<IBaseStorage> storage;
  EXPECT_EQ(S_OK, OpenStorageFileByPath(wide(compound), STGM_READ | STGM_SHARE_DENY_WRITE, storage, &kind));
  EXPECT_EQ(StorageKindStructured, kind);
  storage.reset();
  EXPECT_NE(nullptr, StgOpenStorageFile(wide(compound), 0x10));
  EXPECT_EQ(kUntouched, *StgGetLastError());
}

TEST_F(StorageUtilities, CreatingMapsTheKindIndexAndTheVariant) {
  // The third argument is the kind index: 0 makes a compound file, 1 a portable file and 2 a
  // folder, while 5 gives null. The last argument chooses the 64-bit variant of a portable file.
  auto large = StgCreateStorageFile(wide(dir_.file("new64.kyp")), false, 1, true);
  ASSERT_NE(nullptr, large);
  EXPECT_TRUE(large->SupportsLargeSize());
  // Closed and opened again so that the variant has to come from the file itself and not from the
  // object that created it.
  large.reset();
  large = StgOpenStorageFile(wide(dir_.file("new64.kyp")), 0x10);
  ASSERT_NE(nullptr, large);
  EXPECT_TRUE(large->SupportsLargeSize());
  auto small = StgCreateStorageFile(wide(dir_.file("new32.kyp")), true, 1, false);
  ASSERT_NE(nullptr, small);
  EXPECT_FALSE(small->SupportsLargeSize());
  // Commit (1) and revert (0) both succeed on an open storage, and a null one gives 0. Closing
  // follows the same pattern and takes ownership, so the pointer must not be used after the move.
  EXPECT_EQ(1, StgCommitOrRevert(small.get(), 1));
  EXPECT_EQ(1, StgCommitOrRevert(small.get(), 0));
  EXPECT_EQ(0, StgCommitOrRevert(nullptr, 1));
  EXPECT_EQ(1, StgCloseStorage(std::move(small)));
  EXPECT_EQ(0, StgCloseStorage(std::unique_ptr<IBaseStorage>()));

  auto tree = StgCreateStorageFile(wide(dir_.file("tree")), false, 2, false);
  ASSERT_NE(nullptr, tree);
  EXPECT_EQ(StorageKindDirectory, DetectStorageFileKind(wide(dir_.file("tree"))));
  // The folder exists by now, so creating it a second time yields null and sets an error instead
  // of handing back the existing one.
  EXPECT_EQ(nullptr, StgCreateStorageFile(wide(dir_.file("tree")), false, 2, false));
  EXPECT_NE(kUntouched, *StgGetLastError());

  auto compound = StgCreateStorageFile(wide(dir_.file("doc.ole")), false, 0, false);
  ASSERT_NE(nullptr, compound);
  compound.reset();
  EXPECT_EQ(StorageKindStructured, DetectStorageFileKind(wide(dir_.file("doc.ole"))));
  EXPECT_EQ(nullptr, StgCreateStorageFile(wide(dir_.file("x")), false, 5, false));
}

TEST_F(StorageUtilities, OverLongPathsAndNamesAreRefusedWithoutFileAccess) {
  // Pads the path to exactly 260 characters: a folder path of 20 gives 20 + 1 + 239. Linux limits
  // one name to 255 bytes, so the folder path must have at least 4 characters, and it must be
  // shorter than 260 or the subtraction wraps around.
  const std::wstring longPath = wide(dir_.path() + "/" + std::string(260 - dir_.path().size() - 1, 'L'));
  ASSERT_EQ(260u, longPath.size());
  // The file exists (Linux takes the name), so only the length can be what refuses it.
  writeFile(Common::wideToUtf8(longPath), std::string(5000, 'x'));
  const std::wstring longName(256, L'n');
  auto storage = StgCreateStorageFile(wide(dir_.file("p.kyp")), false, 1, false);
  ASSERT_NE(nullptr, storage);
  StorageKind kind = StorageKindNone;
  // Both start at 9 so that a written zero can be told from an untouched variable. A refused path
  // sets the size to 0.
  uint64_t bytes = 9, size = 9;
  EXPECT_FALSE(StgGetStorageFileKind(longPath, kind));
  EXPECT_EQ(nullptr, StgOpenStorageFile(longPath, 0x10));
  EXPECT_EQ(nullptr, StgCreateStorageFile(longPath, false, 1, false));
  EXPECT_EQ(0u, StgCountElements(longPath, &bytes, &size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(0, StgCopyStorageFile(longPath, wide(dir_.file("c.kyp")), 2));
  EXPECT_EQ(0, StgCompactStorageFile(longPath));
  EXPECT_EQ(0, StgImportFile(storage.get(), L"s", longPath));
  EXPECT_EQ(0, StgImportFileCompressed(storage.get(), L"s", longPath, 6));
  EXPECT_EQ(0, StgExportFile(storage.get(), L"s", longPath));
  EXPECT_EQ(nullptr, StgCreateSubStorage(storage.get(), longName));
  EXPECT_EQ(nullptr, StgOpenSubStorage(storage.get(), longName, 16));
  // Destroying and moving answer -1 for an argument they refuse, and keep 0 for an attempt that
  // failed. The import, export, copy and compaction calls above have just 0 for both.
  EXPECT_EQ(-1, StgDestroyElement(storage.get(), longName, 1));
  EXPECT_EQ(-1, StgMoveElement(storage.get(), longName, storage.get(), L"x", 0, 1));
  EXPECT_EQ(-1, StgDestroyElement(nullptr, L"x", 1));
  // None of these refusals writes the last error, so a caller that looks there after a 0 or a null
  // may find the code of some earlier failure.
  EXPECT_EQ(kUntouched, *StgGetLastError());
  EXPECT_EQ(std::string(5000, 'x'), readFile(Common::wideToUtf8(longPath)));
}

TEST_F(StorageUtilities, MissingElementsAndTheLastError) {
  auto portable = StgCreateStorageFile(wide(dir_.file("p.kyp")), false, 1, false);
  auto tree = StgCreateStorageFile(wide(dir_.file("tree")), false, 2, false);
  ASSERT_NE(nullptr, portable);
  ASSERT_NE(nullptr, tree);
  // With the flag 0 a portable storage takes a missing element as already destroyed, returning 1
  // and no error. With the flag 1 the same call fails with STG_E_FILENOTFOUND.
  EXPECT_EQ(1, StgDestroyElement(portable.get(), L"missing", 0));
  EXPECT_EQ(kUntouched, *StgGetLastError());
  EXPECT_EQ(0, StgDestroyElement(portable.get(), L"missing", 1));
  EXPECT_EQ(STG_E_FILENOTFOUND, *StgGetLastError());
  EXPECT_TRUE(StgLastErrorIsFileNotFound());
  for (const int flag : {0, 1}) {
    *StgGetLastError() = kUntouched;
    // A folder storage fails for either flag, and its code is the system's 2 for a missing file
    // and not the STG_E_ value. Code that handles both back ends has to accept both.
    EXPECT_EQ(0, StgDestroyElement(tree.get(), L"missing", flag));
    EXPECT_EQ(2, *StgGetLastError());
  }

  // A missing source with the flag 0 leaves the target absent; with the flag 1 it is a failure.
  test::putStream(*portable, L"target", "old");
  // The strict call comes first because it must leave "old" in place. The tolerant call after it
  // removes the target, and nothing would then be left to check.
  EXPECT_EQ(0, StgMoveElement(portable.get(), L"nothing", portable.get(), L"target", 0, 1));
  EXPECT_EQ("old", streamBytes(*portable, L"target"));
  EXPECT_EQ(1, StgMoveElement(portable.get(), L"nothing", portable.get(), L"target", 0, 0));
  EXPECT_EQ("<missing>", streamBytes(*portable, L"target"));
  test::putStream(*portable, L"a", "moved");
  // The fifth argument decides what happens to the source: after 7 the stream "a" is still there,
  // after 0 it is gone. Both calls go from a portable file to a folder, so the content crosses
  // back ends.
  EXPECT_EQ(1, StgMoveElement(portable.get(), L"a", tree.get(), L"b", 7, 1));
  EXPECT_EQ("moved", streamBytes(*portable, L"a"));
  EXPECT_EQ("moved", streamBytes(*tree, L"b"));
  EXPECT_EQ(1, StgMoveElement(portable.get(), L"a", tree.get(), L"c", 0, 1));
  EXPECT_EQ("<missing>", streamBytes(*portable, L"a"));
}

TEST_F(StorageUtilities, EnumeratingFindingAndDestroyingElements) {
  auto storage = StgCreateStorageFile(wide(dir_.file("p.kyp")), false, 1, true);
  ASSERT_NE(nullptr, storage);
  test::putStream(*storage, L"DATA", "12345");
  ASSERT_NE(nullptr, StgCreateSubStorage(storage.get(), L"folder"));
  EXPECT_EQ(nullptr, StgCreateSubStorage(nullptr, L"x"));
  EXPECT_EQ(kUntouched, *StgGetLastError());
  // Lookup ignores case: "DATA" is found as "Data" and "folder" as "FOLDER". The answer has three
  // values, 1 for present, 0 for absent and -1 for a null storage.
  EXPECT_EQ(1, StgElementExists(storage.get(), L"Data"));
  EXPECT_EQ(1, StgElementExists(storage.get(), L"FOLDER"));
  EXPECT_EQ(0, StgElementExists(storage.get(), L"other"));
  EXPECT_EQ(-1, StgElementExists(nullptr, L"other"));

  std::vector<std::pair<std::wstring, int>> seen;
  // The callback returns 0 to go on to the next element. The names arrive as they were stored,
  // with their case kept, and the flag is 1 for a storage and 0 for a stream.
  EXPECT_EQ(0, StgEnumElements(
                   storage.get(),
                   [](IBaseStorage*, const std::wstring& name, uint64_t, int isStorage, void* user) {
                     static_cast<std::vector<std::pair<std::wstring, int>>*>(user)->emplace_back(name, isStorage);
                     return 0;
                   },
                   &seen));
  EXPECT_EQ((std::vector<std::pair<std::wstring, int>>{{L"DATA", 0}, {L"folder", 1}}), seen);
  // A callback result other than 0 becomes the result of the enumeration, so a caller can pass its
  // own code out.
  EXPECT_EQ(42, StgEnumElements(
                    storage.get(), [](IBaseStorage*, const std::wstring&, uint64_t, int, void*) { return 42; }, nullptr));

  int64_t seconds = 0;
  EXPECT_EQ(1, StgGetElementTime(storage.get(), L"DATA", seconds));
  // A few seconds are allowed between storing the element and reading the clock here, so a slow
  // machine or a coarse time stamp does not fail the test.
  EXPECT_LE(std::abs(seconds - static_cast<int64_t>(::time(nullptr))), 5);
  EXPECT_EQ(0, StgGetElementTime(storage.get(), L"none", seconds));
  EXPECT_EQ(STG_E_FILENOTFOUND, *StgGetLastError());
  // Both openings are temporaries that end with their own statement, so the second does not meet
  // the first still open.
  EXPECT_NE(nullptr, StgOpenSubStorage(storage.get(), L"folder", 16));
  EXPECT_NE(nullptr, StgOpenSubStorage(storage.get(), L"folder", 1));

  EXPECT_EQ(1, StgDestroyAllElements(storage.get()));
  EXPECT_EQ(0, StgElementExists(storage.get(), L"data"));
  EXPECT_EQ(0, StgElementExists(storage.get(), L"folder"));
}

TEST_F(StorageUtilities, CountingElementsCountsEveryLevelAndRealStreamSizes) {
  writeFile(dir_.file("small"), std::string(4095, 's'));
  uint64_t bytes = 9, size = 9;
  // A file that is no storage has no elements and no stream bytes, yet its length is still
  // reported. An over-long path, by contrast, gives a size of 0.
  EXPECT_EQ(0u, StgCountElements(wide(dir_.file("small")), &bytes, &size));
  EXPECT_EQ(4095u, size);
  EXPECT_EQ(0u, bytes);

  for (const bool large : {false, true}) {
    const std::string path = MakePortable(large ? "c64.kyp" : "c32.kyp", large);
    {
      auto storage = StgOpenStorageExclusive(wide(path), false);
      auto child = StgOpenSubStorage(storage.get(), L"sub", 16);
      ASSERT_NE(nullptr, child);
      auto grandChild = StgCreateSubStorage(child.get(), L"deeper");
      ASSERT_NE(nullptr, grandChild);
      test::putStream(*grandChild, L"leaf", std::string(70000, 'l'));
    }
    // The five are "Data", "sub", "inner", "deeper" and "leaf": storages count as well as streams,
    // at every depth. The bytes are those of the streams alone, 16 + 5000 + 70000 = 75016, while
    // the size is the length of the whole file on disk.
    EXPECT_EQ(5u, StgCountElements(wide(path), &bytes, &size));
    EXPECT_EQ(std::string("portable c32.kyp").size() + 5000 + 70000, bytes);
    EXPECT_EQ(readFile(path).size(), size);
  }
  const std::string tree = dir_.file("tree");
  auto folder = StgCreateStorageFile(wide(tree), false, 2, false);
  test::putStream(*folder, L"f", std::string(10, 'f'));
  EXPECT_EQ(1u, StgCountElements(wide(tree), &bytes, &size));
  EXPECT_EQ(10u, bytes);
}

TEST_F(StorageUtilities, ImportAndExportCopyTheBytesExactly) {
  auto storage = StgCreateStorageFile(wide(dir_.file("p.kyp")), false, 1, false);
  ASSERT_NE(nullptr, storage);
  // The lengths cover the empty file, one byte either side of 512, and a long run. The same stream
  // and the same output file are used throughout, so from the second round on both directions also
  // replace earlier content.
  for (const size_t length : {size_t{0}, size_t{511}, size_t{512}, size_t{513}, size_t{100000}}) {
    const std::string data = test::sampleData(length);
    writeFile(dir_.file("in"), data);
    ASSERT_EQ(1, StgImportFile(storage.get(), L"s", wide(dir_.file("in"))));
    EXPECT_EQ(data, streamBytes(*storage, L"s")) << length;
    ASSERT_EQ(1, StgExportFile(storage.get(), L"s", wide(dir_.file("out"))));
    EXPECT_EQ(data, readFile(dir_.file("out"))) << length;
  }
  // A read-only file is read all the same; the export replaces an existing file.
  writeFile(dir_.file("ro"), "read only");
  ::chmod(dir_.file("ro").c_str(), 0444);
  EXPECT_EQ(1, StgImportFile(storage.get(), L"ro", wide(dir_.file("ro"))));
  EXPECT_EQ("read only", streamBytes(*storage, L"ro"));
  // "out" still holds the 100000 bytes of the last round. Finding exactly 9 afterwards shows that
  // no tail of the longer content is left.
  EXPECT_EQ(1, StgExportFile(storage.get(), L"ro", wide(dir_.file("out"))));
  EXPECT_EQ("read only", readFile(dir_.file("out")));
  // The exact list also proves that no scratch file stays beside the output.
  EXPECT_EQ((std::vector<std::string>{"in", "out", "p.kyp", "ro"}), test::filesIn(dir_.path()));

  EXPECT_EQ(0, StgImportFile(storage.get(), L"s", wide(dir_.file("missing"))));
  // A missing file on disk gives the system's 2, while a missing stream inside the storage gives
  // STG_E_FILENOTFOUND. The export into a folder that does not exist gives 2 again.
  EXPECT_EQ(2, *StgGetLastError());
  *StgGetLastError() = kUntouched;
  EXPECT_EQ(0, StgExportFile(storage.get(), L"missing", wide(dir_.file("out"))));
  EXPECT_EQ(STG_E_FILENOTFOUND, *StgGetLastError());
  EXPECT_EQ(0, StgExportFile(storage.get(), L"s", wide(dir_.file("no/such/folder"))));
  EXPECT_EQ(2, *StgGetLastError());
}

TEST_F(StorageUtilities, FailedImportsAndExportsLeaveWhatTheyWouldReplace) {
  auto storage = StgCreateStorageFile(wide(dir_.file("p.kyp")), false, 1, false);
  ASSERT_NE(nullptr, storage);
  test::putStream(*storage, L"s", "keep me");
  // Reading this file fails at once (EIO), though it opens.
  EXPECT_EQ(0, StgImportFile(storage.get(), L"s", L"/proc/self/mem"));
  // 1117 is the system error for a failed device read (ERROR_IO_DEVICE), to which EIO is mapped.
  // The opening itself succeeded, so the failure comes when the import is already under way.
  EXPECT_EQ(1117, *StgGetLastError());
  EXPECT_EQ(0, StgImportFileCompressed(storage.get(), L"s", L"/proc/self/mem", 6));
  EXPECT_EQ("keep me", streamBytes(*storage, L"s"));
  // Counts elements through the user pointer. The comma expression adds one and then yields 0, so
  // the enumeration runs to its end.
  int visited = 0;
  StgEnumElements(
      storage.get(), [](IBaseStorage*, const std::wstring&, uint64_t, int, void* n) { return ++*static_cast<int*>(n), 0; },
      &visited);
  EXPECT_EQ(1, visited);  // no scratch element left behind

  // Damaged gzip data: no output file, an existing one kept.
  const std::string good = test::unhex("1f8b080000000000000b4b4c4a0600c241243503000000");
  // Gzip data ends with a 4-byte checksum and a 4-byte length. Here 23 bytes are given and bytes
  // 15 to 18 are overwritten, so just the checksum is wrong. The fault shows after the data has
  // been unpacked, when an export writing straight to its target would already have changed it.
  test::putStream(*storage, L"bad", good.substr(0, 15) + "\1\2\3\4" + good.substr(19));
  writeFile(dir_.file("out"), "previous");
  EXPECT_EQ(0, StgExportFileDecompressed(storage.get(), L"bad", wide(dir_.file("out"))));
  EXPECT_EQ("previous", readFile(dir_.file("out")));
  EXPECT_EQ(0, StgExportFileDecompressed(storage.get(), L"bad", wide(dir_.file("new"))));
  // Neither "new" nor a scratch file may be there: a failed export to a name that did not exist
  // leaves that name unused.
  EXPECT_EQ((std::vector<std::string>{"out", "p.kyp"}), test::filesIn(dir_.path()));
  EXPECT_EQ(0, StgExportFileDecompressed(storage.get(), L"none", wide(dir_.file("new"))));

  // A storage opened for reading takes no import.
  storage.reset();
  auto readOnly = StgOpenStorageFile(wide(dir_.file("p.kyp")), 0x10);
  writeFile(dir_.file("in"), "x");
  // The import has to write into the storage, which was opened for reading, so it fails with an
  // access error and the stream keeps its content.
  EXPECT_EQ(0, StgImportFile(readOnly.get(), L"s", wide(dir_.file("in"))));
  EXPECT_EQ(STG_E_ACCESSDENIED, *StgGetLastError());
  EXPECT_EQ("keep me", streamBytes(*readOnly, L"s"));
}

TEST_F(StorageUtilities, CompressedImportAndDecompressedExport) {
  auto storage = StgCreateStorageFile(wide(dir_.file("p.kyp")), false, 1, true);
  ASSERT_NE(nullptr, storage);
  const std::string data = test::sampleData(200000);
  writeFile(dir_.file("in"), data);
  // Slots 0 to 10 are indexed by level. Level -1 shares slot 0 and runs first, so level 0
  // overwrites it. The comparisons below therefore speak of level 0, and -1 is checked just by its
  // round trip.
  std::string byLevel[11];
  for (const int level : {-1, 0, 1, 6, 9, 10}) {
    ASSERT_EQ(1, StgImportFileCompressed(storage.get(), L"z", wide(dir_.file("in")), level));
    byLevel[level < 0 ? 0 : level] = streamBytes(*storage, L"z");
    ASSERT_EQ(1, StgExportFileDecompressed(storage.get(), L"z", wide(dir_.file("out"))));
    EXPECT_EQ(data, readFile(dir_.file("out"))) << level;
  }
  EXPECT_EQ(byLevel[6], byLevel[0]);   // level 0 means the default
  EXPECT_EQ(byLevel[6], byLevel[10]);  // and so does 10
  EXPECT_NE(byLevel[6], byLevel[1]);
  // The raw export is a gzip file for the system's tools.
  ASSERT_EQ(1, StgExportFile(storage.get(), L"z", wide(dir_.file("z.gz"))));
  // The status is that of cmp, the last command in the pipe. If zcat fails or stops early, its
  // output is short and cmp reports a difference.
  const auto zcat = shell("zcat " + dir_.file("z.gz") + " | cmp - " + dir_.file("in"));
  EXPECT_EQ(0, zcat.status) << zcat.output;

  writeFile(dir_.file("empty"), "");
  // An empty file is stored as an empty stream without even a gzip header, and the decompressed
  // export turns that back into an empty file.
  ASSERT_EQ(1, StgImportFileCompressed(storage.get(), L"z", wide(dir_.file("empty")), 6));
  EXPECT_EQ("", streamBytes(*storage, L"z"));
  ASSERT_EQ(1, StgExportFileDecompressed(storage.get(), L"z", wide(dir_.file("out"))));
  EXPECT_EQ("", readFile(dir_.file("out")));
  // Plain data goes out unchanged.
  test::putStream(*storage, L"plain", "not compressed");
  ASSERT_EQ(1, StgExportFileDecompressed(storage.get(), L"plain", wide(dir_.file("out"))));
  EXPECT_EQ("not compressed", readFile(dir_.file("out")));
  EXPECT_EQ(0, StgImportFileCompressed(storage.get(), L"z", wide(dir_.file("missing")), 6));
  EXPECT_EQ(2, *StgGetLastError());
}

// gzip data cut anywhere after its fixed header: the decompressed export fails and the target keeps its content,
// though the cut may fall where no byte of data comes out before the end.
TEST_F(StorageUtilities, ADecompressedExportOfCutGzipDataFailsAndKeepsTheTarget) {
  auto storage = StgCreateStorageFile(wide(dir_.file("p.kyp")), false, 1, false);
  ASSERT_NE(nullptr, storage);
  writeFile(dir_.file("in"), test::sampleData(6000));
  ASSERT_EQ(1, StgImportFileCompressed(storage.get(), L"z", wide(dir_.file("in")), 9));
  const std::string gz = streamBytes(*storage, L"z");
  // A cut at 10 leaves the fixed header alone, from which no data comes, and that must not pass
  // for an empty file. The last cut, at size - 1, loses one byte of the trailer when the data
  // itself is complete.
  for (size_t cut = 10; cut < gz.size(); ++cut) {
    test::putStream(*storage, L"cut", gz.substr(0, cut));
    writeFile(dir_.file("out"), "previous");
    *StgGetLastError() = kUntouched;
    ASSERT_EQ(0, StgExportFileDecompressed(storage.get(), L"cut", wide(dir_.file("out")))) << "cut at " << cut;
    EXPECT_NE(kUntouched, *StgGetLastError());
    ASSERT_EQ("previous", readFile(dir_.file("out"))) << "cut at " << cut;
  }
  EXPECT_EQ((std::vector<std::string>{"in", "out", "p.kyp"}), test::filesIn(dir_.path()));
}

TEST_F(StorageUtilities, CopyingAStorageFileIntoEachKind) {
  const std::string source = MakePortable("src.kyp", true);
  // The opened storage is a temporary that is gone at the end of the statement, so the source is
  // closed again before it is copied.
  const std::string expected = Describe(*StgOpenStorageFile(wide(source), 0x10));
  // The last argument is not numbered like the kind index for creating: 1 makes a compound file
  // here, where StgCreateStorageFile takes 0 for that and 1 for a portable file.
  ASSERT_EQ(1, StgCopyStorageFile(wide(source), wide(dir_.file("copy.kyp")), 2));
  auto copy = StgOpenStorageFile(wide(dir_.file("copy.kyp")), 0x10);
  ASSERT_NE(nullptr, copy);
  EXPECT_TRUE(copy->SupportsLargeSize());
  EXPECT_EQ(expected, Describe(*copy));
  ASSERT_EQ(1, StgCopyStorageFile(wide(source), wide(dir_.file("copytree")), 3));
  // The copy within the portable kind was compared with its order kept. Between back ends the
  // listing order may differ, so both sides are sorted here.
  EXPECT_EQ(SortedDescription(*StgOpenStorageFile(wide(source), 0x10)),
            SortedDescription(*StgOpenStorageFile(wide(dir_.file("copytree")), 0x10)));
  ASSERT_EQ(1, StgCopyStorageFile(wide(source), wide(dir_.file("copy.ole")), 1));
  EXPECT_EQ(StorageKindStructured, DetectStorageFileKind(wide(dir_.file("copy.ole"))));
  EXPECT_EQ(SortedDescription(*StgOpenStorageFile(wide(source), 0x10)),
            SortedDescription(*StgOpenStorageFile(wide(dir_.file("copy.ole")), 0x10)));
  EXPECT_EQ(0, StgCopyStorageFile(wide(dir_.file("missing")), wide(dir_.file("x")), 2));
  EXPECT_EQ((std::vector<std::string>{"copy.kyp", "copy.ole", "copytree", "src.kyp"}), test::filesIn(dir_.path()));
}

TEST_F(StorageUtilities, CompactingKeepsContentKindVariantAndMode) {
  for (const bool large : {false, true}) {
    const std::string path = MakePortable(large ? "c64.kyp" : "c32.kyp", large);
    {
      auto storage = StgOpenStorageExclusive(wide(path), false);
      // Twenty streams of 8000 bytes are added and the ten with even numbers destroyed, which
      // frees about 80000 bytes inside the file. Without that space the smaller size expected
      // below would not be certain.
      for (int i = 0; i < 20; ++i) test::putStream(*storage, L"big" + std::to_wstring(i), test::sampleData(8000));
      for (int i = 0; i < 20; i += 2) ASSERT_EQ(1, StgDestroyElement(storage.get(), L"big" + std::to_wstring(i), 1));
    }
    ::chmod(path.c_str(), 0640);
    const std::string before = Describe(*StgOpenStorageFile(wide(path), 0x10));
    const size_t sizeBefore = readFile(path).size();
    ASSERT_EQ(1, StgCompactStorageFile(wide(path)));
    auto after = StgOpenStorageFile(wide(path), 0x10);
    ASSERT_NE(nullptr, after);
    EXPECT_EQ(large, after->SupportsLargeSize());
    EXPECT_EQ(before, Describe(*after));
    EXPECT_LT(readFile(path).size(), sizeBefore);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // Compaction puts a new file in place, and the mode has to be carried over to it. The mask
    // drops the file type bits that st_mode also holds.
    EXPECT_EQ(0640u, st.st_mode & 07777u);
  }
  EXPECT_EQ((std::vector<std::string>{"c32.kyp", "c64.kyp"}), test::filesIn(dir_.path()));
  // A compound file stays one, with the same tree.
  const std::string compound = MakeCompound();
  const std::string compoundBefore = SortedDescription(*StgOpenStorageFile(wide(compound), 0x10));
  ASSERT_EQ(1, StgCompactStorageFile(wide(compound)));
  EXPECT_EQ(StorageKindStructured, DetectStorageFileKind(wide(compound)));
  EXPECT_EQ(compoundBefore, SortedDescription(*StgOpenStorageFile(wide(compound), 0x10)));
  ASSERT_EQ(0, ::remove(compound.c_str()));
  ASSERT_EQ(0, ::remove(dir_.file("member.txt").c_str()));
  ASSERT_EQ(0, ::mkdir(dir_.file("tree").c_str(), 0700));
  // Compacting a folder succeeds, while a plain file is refused and keeps its bytes.
  EXPECT_EQ(1, StgCompactStorageFile(wide(dir_.file("tree"))));
  writeFile(dir_.file("plain"), std::string(5000, 'p'));
  EXPECT_EQ(0, StgCompactStorageFile(wide(dir_.file("plain"))));
  EXPECT_EQ(std::string(5000, 'p'), readFile(dir_.file("plain")));
}

// Export, compaction, copy and a compound file's commit put a new file in place. Through a symbolic link they
// replace the file it names, which keeps its mode, and the link stays; a file with another hard link is refused
// with ERROR_NOT_SUPPORTED and keeps its content under both names.
TEST_F(StorageUtilities, ReplacingFollowsSymbolicLinksKeepsTheModeAndRefusesHardLinkedFiles) {
  const std::string source = MakePortable("src.kyp", false);
  const std::string compound = MakeCompound();
  const std::string portableBytes = readFile(source), compoundBytes = readFile(compound);
  // A case gives the content to start from and an operation that takes just the target path, so
  // the same operation can be run through a symbolic link and through a hard link. The storage an
  // operation opens is local to it and closed before the checks begin.
  struct Case {
    const char* what;
    std::string initial;
    std::function<int(const std::string&)> run;
  } cases[] = {
      {"export", "previous",
       [&](const std::string& path) {
         auto storage = StgOpenStorageFile(wide(source), 0x10);
         return StgExportFile(storage.get(), L"Data", wide(path));
       }},
      {"decompressed export", "previous",
       [&](const std::string& path) {
         auto storage = StgOpenStorageFile(wide(source), 0x10);
         return StgExportFileDecompressed(storage.get(), L"Data", wide(path));
       }},
      {"portable compaction", portableBytes, [](const std::string& path) { return StgCompactStorageFile(wide(path)); }},
      {"compound compaction", compoundBytes, [](const std::string& path) { return StgCompactStorageFile(wide(path)); }},
      {"copy", "previous",
       [&](const std::string& path) { return StgCopyStorageFile(wide(source), wide(path), 2); }},
      {"compound commit", compoundBytes,
       [](const std::string& path) {
         auto storage = StgOpenStorageExclusive(wide(path), false);
         if (!storage) return 0;
         test::putStream(*storage, L"added", "new member");
         return StgCommitOrRevert(storage.get(), 1);
       }},
  };
  const std::string real = dir_.file("real"), link = dir_.file("link"), other = dir_.file("other");
  for (const Case& c : cases) {
    writeFile(real, c.initial);
    ASSERT_EQ(0, ::chmod(real.c_str(), 0644));
    ASSERT_EQ(0, ::symlink("real", link.c_str()));
    struct stat st;
    ASSERT_EQ(0, ::stat(real.c_str(), &st));
    // The inode number tells replacing from overwriting: writing into the old file would keep the
    // number, a new file put in its place has another.
    const ino_t before = st.st_ino;
    EXPECT_EQ(1, c.run(link)) << c.what;
    // lstat looks at the link itself and shows that it was not replaced by a regular file. The
    // stat that follows goes through it to the file it names.
    ASSERT_EQ(0, ::lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what;
    ASSERT_EQ(0, ::stat(real.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777u) << c.what;
    EXPECT_NE(before, st.st_ino) << c.what << ": the file the link names was not replaced";
    ASSERT_EQ(0, ::unlink(link.c_str()));

    writeFile(real, c.initial);
    ASSERT_EQ(0, ::link(real.c_str(), other.c_str()));
    *StgGetLastError() = kUntouched;
    EXPECT_EQ(0, c.run(other)) << c.what;
    EXPECT_EQ(50, *StgGetLastError()) << c.what;
    // Compared with == inside EXPECT_TRUE so that a failure does not print whole binary files.
    EXPECT_TRUE(c.initial == readFile(real)) << c.what << ": a hard-linked file changed";
    ASSERT_EQ(0, ::stat(other.c_str(), &st));
    // Two links mean that both names still lead to one file, so the content read through "real"
    // holds for "other" too. Both names are then removed, or creating them in the next round would
    // meet existing ones.
    EXPECT_EQ(2u, st.st_nlink) << c.what;
    ASSERT_EQ(0, ::unlink(other.c_str()));
    ASSERT_EQ(0, ::unlink(real.c_str()));
  }
}

TEST_F(StorageUtilities, AKilledCompactionLeavesAUsableFile) {
  const std::string original = MakePortable("orig.kyp", false);
  {
    auto storage = StgOpenStorageExclusive(wide(original), false);
    // Forty streams are added and every third one destroyed, 14 in number. The gaps make a
    // compacted file differ in its bytes while its description stays the same, and the count of
    // compacted rounds below depends on that difference.
    for (int i = 0; i < 40; ++i) test::putStream(*storage, L"s" + std::to_wstring(i), test::sampleData(3000 + i));
    for (int i = 0; i < 40; i += 3) ASSERT_EQ(1, StgDestroyElement(storage.get(), L"s" + std::to_wstring(i), 1));
  }
  const std::string expected = Describe(*StgOpenStorageFile(wide(original), 0x10));
  const std::string bytes = readFile(original);
  const std::string work = dir_.file("work.kyp");
  writeFile(work, bytes);
  // One undisturbed compaction is timed to scale the kills to the speed of the machine. A step is
  // a tenth of that time: if it took 2000 microseconds, step 3 kills after 600 and step 20 after
  // 4000.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(1, StgCompactStorageFile(wide(work)));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  int compacted = 0;
  // The last round is left to finish (within a bound), so at least one round ends compacted however slow the
  // machine is.
  for (const int step : {0, 1, 2, 3, 4, 5, 6, 8, 10, 20, 40, -1}) {
    writeFile(work, bytes);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it runs neither the fixture's destructors nor
    // GoogleTest's exit work, which belong to the parent.
    if (child == 0) {
      ::_exit(StgCompactStorageFile(wide(work)) == 1 ? 0 : 1);
    }
    int status = 0;
    // The child may have finished before the signal. It has not been waited for yet, so its
    // process number cannot have passed to another process and the kill does no harm.
    if (step >= 0) {
      ::usleep(static_cast<useconds_t>(took.count() * step / 10));
      ::kill(child, SIGKILL);
    } else if (kyrtest::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30000)) {
      // The status was filled in by the polling waitpid, which returns 0 while the child runs and
      // its number once it has ended.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the compaction did not end within 30 s";
      return;
    }
    // The last round has already collected its child, and a second waitpid would fail. In the
    // others the wait makes sure that the killed process is gone before its file is opened.
    if (step >= 0) {
      ASSERT_EQ(child, ::waitpid(child, &status, 0));
    }
    auto storage = StgOpenStorageFile(wide(work), 0x10);
    ASSERT_NE(nullptr, storage) << "step " << step;
    // Old and compacted files give the same description, so this holds wherever the kill fell. The
    // byte comparison below tells which of the two was left.
    EXPECT_EQ(expected, Describe(*storage)) << "step " << step;
    if (readFile(work) != bytes) ++compacted;
    // What a killed compaction leaves is its own scratch file beside the target, never a changed target.
    for (const std::string& name : test::filesIn(dir_.path())) {
      // 13 is the length of the prefix, 8 for "work.kyp" and 5 for ".~dat". The leftover is
      // removed so that the next round starts from the same folder content.
      if (name.compare(0, 13, "work.kyp.~dat") == 0) ::unlink(dir_.file(name).c_str());
    }
  }
  EXPECT_GT(compacted, 0);
}

}  // namespace
}  // namespace Storage
