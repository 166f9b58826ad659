// The storage utilities killed at each of their file changes in turn: what they replace is old or new, never
// missing or torn, and what a kill leaves behind goes with the next open or the next replacement.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "FilesTestSupport.h"
#include "KillPoints.h"
#include "ReplaceFile.h"
#include "PortableTestSupport.h"
#include "storage/StorageUtils.h"

namespace Storage {
namespace {

using test::readFile;
using test::streamBytes;
using test::wide;
using test::writeFile;

std::vector<std::wstring> ElementsOf(IBaseStorage& storage) {
  std::vector<std::wstring> names;
  StgEnumElements(
      &storage,
      [](IBaseStorage*, const std::wstring& name, uint64_t, int, void* user) -> int {
        static_cast<std::vector<std::wstring>*>(user)->push_back(name);
        return 0;
      },
      &names);
  std::sort(names.begin(), names.end());
  return names;
}

// Makes the files of `folder` whose names hold `mark` look untouched for longer than leftovers may be.
void Age(const std::string& folder, const std::string& mark) {
  for (const std::string& name : test::filesIn(folder)) {
    if (name.find(mark) == std::string::npos) continue;
    const timespec old[2] = {{std::time(nullptr) - kLeftoverReplacementSeconds - 5, 0},
                             {std::time(nullptr) - kLeftoverReplacementSeconds - 5, 0}};
    ::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), old, AT_SYMLINK_NOFOLLOW);
  }
}

class StorageUtilitiesKilled : public ::testing::Test {
protected:
  kyrtest::TempDir dir_;
};

// An import into a folder or a portable file (either variant, without a transaction), killed before each of
// its changes: the stream is the old one or the new one, whole, and no scratch element stays once the storage
// is opened again. The independent reader reads every portable file left.
TEST_F(StorageUtilitiesKilled, AnImportKilledAnywhereLeavesTheOldOrTheNewStream) {
  const std::string oldBytes = test::sampleData(8128);
  const std::string newBytes = test::sampleData(21000).substr(7);
  writeFile(dir_.file("in"), newBytes);
  struct Case {
    const char* what;
    int kindIndex;
    bool large;
  } cases[] = {{"folder", 2, false}, {"portable 32-bit", 1, false}, {"portable 64-bit", 1, true}};
  for (const Case& c : cases) {
    const std::string path = dir_.file(std::string("target-") + (c.kindIndex == 2 ? "tree" : c.large ? "64" : "32"));
    auto make = [&] {
      if (c.kindIndex == 2) {
        ::system(("rm -rf '" + path + "'").c_str());
      } else {
        ::unlink(path.c_str());
      }
      auto storage = StgCreateStorageFile(wide(path), false, c.kindIndex, c.large);
      ASSERT_NE(nullptr, storage);
      test::putStream(*storage, L"s", oldBytes);
      test::putStream(*storage, L"other", "kept");
    };
    auto import = [&] {
      auto storage = StgOpenStorageExclusive(wide(path), false);
      if (!storage || StgImportFile(storage.get(), L"s", wide(dir_.file("in"))) != 1) ::_exit(3);
    };
    make();
    const long changes = test::countFileChanges(import);
    ASSERT_GT(changes, 0) << c.what;
    {
      auto storage = StgOpenStorageFile(wide(path), 0x10);
      ASSERT_NE(nullptr, storage);
      ASSERT_TRUE(streamBytes(*storage, L"s") == newBytes) << c.what << ": the import left no new stream";
    }
    const std::vector<long> points = test::killPoints(changes, 400, 60, 5501);
    for (size_t i = 0; i < points.size(); ++i) {
      make();
      ASSERT_TRUE(test::killBeforeChange(points[i], import)) << c.what << " change " << points[i];
      {
        auto storage = StgOpenStorageExclusive(wide(path), false);
        ASSERT_NE(nullptr, storage) << c.what << " change " << points[i];
        const std::string found = streamBytes(*storage, L"s");
        EXPECT_TRUE(found == oldBytes || found == newBytes)
            << c.what << " change " << points[i] << " of " << changes << ": " << found.size() << " bytes";
        EXPECT_EQ(streamBytes(*storage, L"other"), "kept");
        EXPECT_EQ((std::vector<std::wstring>{L"other", L"s"}), ElementsOf(*storage))
            << c.what << " change " << points[i];
      }
      // Killed after the scratch stream's entry went and before the target's entry names its records, the
      // import leaves those records named by no entry (never an entry without records): space lost, not damage.
      if (c.kindIndex != 2 && (i % 16 == 0 || i + 1 == points.size())) test::expectReaderAgrees(path, true);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// An export, a compaction and a copy into a file, killed before each of their changes: the target is old or
// new, whole; the replacement a kill leaves beside it goes with the next replacement of that target once it is
// older than the bound, and not before; files of other names stay.
TEST_F(StorageUtilitiesKilled, ReplacementsKilledAnywhereLeaveTheOldOrTheNewFileAndTheirScratchGoesNextTime) {
  const std::string source = dir_.file("source.kyp");
  {
    auto storage = StgCreateStorageFile(wide(source), false, 1, false);
    ASSERT_NE(nullptr, storage);
    for (int i = 0; i < 12; ++i) test::putStream(*storage, L"s" + std::to_wstring(i), test::sampleData(3000 + 97 * i));
    for (int i = 0; i < 12; i += 3) ASSERT_EQ(1, StgDestroyElement(storage.get(), L"s" + std::to_wstring(i), 1));
  }
  const std::string sourceBytes = readFile(source);
  const std::string expected = test::describe(*StgOpenStorageFile(wide(source), 0x10));
  const std::string target = dir_.file("target");
  writeFile(dir_.file("unrelated.~expABCDEF"), "not ours");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::function<int()> operation;
    std::function<bool()> isNew;
  } cases[] = {
      {"export", [&] { writeFile(target, "previous"); },
       [&] {
         auto storage = StgOpenStorageFile(wide(source), 0x10);
         return storage ? StgExportFile(storage.get(), L"s1", wide(target)) : 0;
       },
       [&] { return readFile(target) == test::sampleData(3097); }},
      {"compaction", [&] { writeFile(target, sourceBytes); }, [&] { return StgCompactStorageFile(wide(target)); },
       [&] { return readFile(target) != sourceBytes; }},
      {"copy", [&] { writeFile(target, "previous"); },
       [&] { return StgCopyStorageFile(wide(source), wide(target), 2); },
       [&] { return readFile(target) != "previous"; }},
  };
  for (const Case& c : cases) {
    c.prepare();
    const std::string before = readFile(target);
    auto run = [&] {
      if (c.operation() != 1) ::_exit(3);
    };
    const long changes = test::countFileChanges(run);
    ASSERT_GT(changes, 0) << c.what;
    ASSERT_TRUE(c.isNew()) << c.what << ": no new file";
    for (const long point : test::killPoints(changes, 300, 40, 7)) {
      c.prepare();
      ASSERT_TRUE(test::killBeforeChange(point, run)) << c.what << " change " << point;
      if (c.isNew()) {
        if (std::string(c.what) != "export") {
          EXPECT_EQ(expected, test::describe(*StgOpenStorageFile(wide(target), 0x10))) << c.what << " " << point;
        }
      } else {
        EXPECT_EQ(before, readFile(target)) << c.what << " change " << point << " of " << changes;
      }
      // A fresh leftover may be another process's work under way: the next run keeps it.
      const std::vector<std::string> left = test::filesIn(dir_.path());
      ASSERT_EQ(1, c.operation()) << c.what << " change " << point;
      EXPECT_EQ(left, test::filesIn(dir_.path())) << c.what << " change " << point;
      Age(dir_.path(), "target.~");
      ASSERT_EQ(1, c.operation()) << c.what << " change " << point;
      EXPECT_EQ((std::vector<std::string>{"source.kyp", "target", "unrelated.~expABCDEF"}), test::filesIn(dir_.path()))
          << c.what << " change " << point;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace Storage
