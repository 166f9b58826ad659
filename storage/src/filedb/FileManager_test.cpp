#include "FileManager.h"

#include "FileDBTestSupport.h"

namespace Storage {
namespace {

using namespace Storage::test;

template <class T>
class FileManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Open(wide(dir_.file("space.fdb")), 1, false));
    // Room to hand out: every test below works on offsets inside the grown file.
    ASSERT_NE(db_.Grow(128 * 4096), 0u);
  }
  FileManager<T>& fm() { return FileDBInternals<T>::fileManager(db_); }
  std::vector<std::pair<uint32_t, T>> entries() {
    std::vector<std::pair<uint32_t, T>> out;
    for (const auto& e : fm().root().entries) out.emplace_back(e.length, e.offset);
    return out;
  }
  void setEntries(const std::vector<std::pair<uint32_t, T>>& list) {
    fm().root().entries.clear();
    for (const auto& e : list) fm().root().entries.push_back(Extent<T>{e.first, e.second});
    fm().root().dirty = true;
  }

  kyrtest::TempDir dir_;
  FileDB<T> db_{4096};
};

using Variants = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(FileManagerTest, Variants);

TYPED_TEST(FileManagerTest, BestFitTakesWholeExtentsWithinEightBytesAndSplitsLargerOnes) {
  using T = TypeParam;
  const T x = 5 * 4096;
  const struct {
    uint32_t length;
    std::vector<std::pair<uint32_t, T>> left;
  } cases[] = {{108, {}}, {109, {{9, x + 100}}}, {100, {}}, {400, {{300, x + 100}}}};
  for (const auto& c : cases) {
    this->setEntries({{c.length, x}});
    const T usedBefore = this->db_.UsedBytes();
    uint32_t size = 100;
    EXPECT_EQ(this->fm().Allocate(size, false), x) << c.length;
    EXPECT_EQ(this->entries(), c.left) << c.length;
    EXPECT_EQ(this->db_.UsedBytes(), usedBefore + 100) << c.length;
  }
  // The remainder moves forward to keep the list sorted.
  this->setEntries({{50, x}, {60, x + 50}, {500, x + 200}});
  uint32_t size = 445;
  EXPECT_EQ(this->fm().Allocate(size, false), x + 200);
  EXPECT_EQ(this->entries(), (std::vector<std::pair<uint32_t, T>>{{50, x}, {55, x + 645}, {60, x + 50}}));
}

TYPED_TEST(FileManagerTest, NothingFitsGrowsTheFileByWholeBlocks) {
  using T = TypeParam;
  this->setEntries({});
  const T oldSize = this->db_.FileSize();
  uint32_t size = 5000;
  EXPECT_EQ(this->fm().Allocate(size, false), oldSize);
  EXPECT_EQ(this->db_.FileSize(), oldSize + 8192);
  EXPECT_EQ(this->entries(), (std::vector<std::pair<uint32_t, T>>{{3192, oldSize + 5000}}));
  // With whole set the caller gets the grown amount.
  this->setEntries({});
  size = 100;
  EXPECT_EQ(this->fm().Allocate(size, true), oldSize + 8192);
  EXPECT_EQ(size, 4096u);
  EXPECT_TRUE(this->entries().empty());
}

TYPED_TEST(FileManagerTest, FreedExtentsAreSortedAndNeverJoined) {
  using T = TypeParam;
  this->setEntries({});
  const T x = 6 * 4096;
  this->fm().Free(100, x);
  this->fm().Free(100, x + 100);
  this->fm().Free(50, x + 300);
  this->fm().Free(0, x + 400);
  this->fm().Free(100, x + 500);
  EXPECT_EQ(this->entries(),
            (std::vector<std::pair<uint32_t, T>>{{50, x + 300}, {100, x}, {100, x + 100}, {100, x + 500}}));
}

// A full root page spills every other entry into an overflow page; a sparse one merges it back.
TYPED_TEST(FileManagerTest, RootPageSpillsAndMergesBack) {
  using T = TypeParam;
  const uint32_t capacity = rootCapacity<T>(4096);
  std::vector<std::pair<uint32_t, T>> list;
  for (uint32_t i = 0; i + 1 < capacity; ++i) list.emplace_back(16 + i, static_cast<T>(5 * 4096 + i * 600));
  this->setEntries(list);
  this->fm().Free(8, 100 * 4096);
  const uint32_t n = capacity / 2;
  ASSERT_NE(this->fm().root().next, 0u);
  // Kept entries, the rest of the block grown for the overflow page, and the freed extent.
  EXPECT_EQ(this->entries().size(), capacity - 1 - (n - 1) + 1 + 1);
  EXPECT_EQ(this->entries().front(), (std::pair<uint32_t, T>{8, 100 * 4096}));
  EXPECT_EQ(this->entries()[1], list[1]);
  if (sizeof(T) == 4) {
    EXPECT_EQ(n, 253u);
    EXPECT_EQ(this->entries().size(), 255u);
  }
  // Allocating until the root page is sparse brings the overflow page's entries back.
  size_t taken = 0;
  while (this->fm().root().next != 0 && taken < capacity) {
    uint32_t size = this->entries().front().first;
    ASSERT_NE(this->fm().Allocate(size, false), 0u);
    ++taken;
  }
  EXPECT_EQ(this->fm().root().next, 0u);
  EXPECT_GE(this->entries().size(), n - 1);
  ASSERT_TRUE(this->db_.Close(true));
  const ReaderResult r = runReader(this->dir_.file("space.fdb"));
  EXPECT_EQ(r.status, 0) << r.output;
}

// While the root page is dirty, buckets keep at most four extents and lend none below three.
TYPED_TEST(FileManagerTest, BucketLocalListsDependOnTheRootPage) {
  using T = TypeParam;
  Bucket<T>& bucket = *FileDBInternals<T>::directory(this->db_).current();
  const T x = 7 * 4096;
  bucket.local.clear();
  for (int i = 0; i < 4; ++i) bucket.insertLocal(Extent<T>{static_cast<uint32_t>(64 + i), static_cast<T>(x + i * 128)});
  this->fm().root().dirty = true;
  EXPECT_FALSE(bucket.FreeLocal(32, x + 1024));
  this->fm().root().dirty = false;
  EXPECT_TRUE(bucket.FreeLocal(32, x + 1024));
  EXPECT_EQ(bucket.local.size(), 5u);
  EXPECT_EQ(bucket.local.front().length, 32u);
  EXPECT_TRUE(bucket.FreeLocal(33, x + 2048));
  EXPECT_FALSE(bucket.FreeLocal(34, x + 3072));
  bucket.local.resize(2);
  this->fm().root().dirty = true;
  EXPECT_EQ(bucket.AllocateLocal(16), 0u);
  this->fm().root().dirty = false;
  EXPECT_EQ(bucket.AllocateLocal(16), x + 1024);
}

}  // namespace
}  // namespace Storage
