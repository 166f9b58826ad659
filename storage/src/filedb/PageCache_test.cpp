#include "PageCache.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace Storage {
namespace {

constexpr size_t P = PageCache::kPageSize;

// A file in memory that counts the reads the cache makes of it; while refusing, a read fails having written
// garbage.
struct MemoryFile {
  std::string bytes;
  int reads = 0;
  bool refusing = false;

  PageCache::Fill fill() {
    return [this](uint64_t offset, uint8_t* out, size_t length, size_t& got) {
      ++reads;
      if (refusing) {
        std::memset(out, 0xEE, length);
        got = 0;
        return false;
      }
      got = offset >= bytes.size() ? 0 : std::min<size_t>(length, bytes.size() - offset);
      std::memcpy(out, bytes.data() + std::min<size_t>(offset, bytes.size()), got);
      return true;
    };
  }
  void write(PageCache& cache, uint64_t offset, const std::string& data) {
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
    bytes.replace(offset, data.size(), data);
    cache.wrote(offset, data.data(), data.size());
  }
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

TEST(PageCache, HeldPagesAreReadOnceAndAWalkReadsAhead) {
  MemoryFile file;
  file.bytes = pattern(20 * P, 1);
  std::string out(100, '\0');
  {
    // While frames are free a miss reads on into them: the first read brings the next pages along.
    PageCache roomy(64 * P);
    ASSERT_TRUE(roomy.read(10, &out[0], 100, 0, file.fill()));
    ASSERT_TRUE(roomy.read(7 * P + 3, &out[0], 100, 0, file.fill()));
    EXPECT_EQ(out, file.bytes.substr(7 * P + 3, 100));
    EXPECT_EQ(file.reads, 1);
    EXPECT_GT(roomy.bytesHeld(), 4 * P);
  }
  // A full cache reads on only as far as it is asked to.
  file.reads = 0;
  PageCache cache(4 * P);
  for (int page = 10; page < 14; ++page) ASSERT_TRUE(cache.read(page * P, &out[0], 100, 0, file.fill()));
  EXPECT_EQ(cache.bytesHeld(), 4 * P);
  const int filling = file.reads;
  ASSERT_TRUE(cache.read(10, &out[0], 100, 0, file.fill()));
  ASSERT_TRUE(cache.read(200, &out[0], 100, 0, file.fill()));
  EXPECT_EQ(out, file.bytes.substr(200, 100));
  EXPECT_EQ(file.reads, filling + 1);
  // Across a page boundary: one read, and the second page is held after it.
  ASSERT_TRUE(cache.read(2 * P - 50, &out[0], 60, 1, file.fill()));
  EXPECT_EQ(out.substr(0, 60), file.bytes.substr(2 * P - 50, 60));
  EXPECT_EQ(file.reads, filling + 2);
  ASSERT_TRUE(cache.read(2 * P + 1, &out[0], 100, 0, file.fill()));
  EXPECT_EQ(out, file.bytes.substr(2 * P + 1, 100));
  EXPECT_EQ(file.reads, filling + 2);
  // Read-ahead stops at the file's end; bytes beyond it are refused, and a short page read again when asked.
  ASSERT_TRUE(cache.read(19 * P, &out[0], 100, 8, file.fill()));
  EXPECT_FALSE(cache.read(20 * P - 10, &out[0], 100, 0, file.fill()));
  file.write(cache, 20 * P, std::string(200, 'g'));
  ASSERT_TRUE(cache.read(20 * P - 10, &out[0], 100, 0, file.fill()));
  EXPECT_EQ(out, file.bytes.substr(20 * P - 10, 100));
  // A large read goes straight to the file and leaves the held pages alone.
  const size_t held = cache.bytesHeld();
  std::string big(PageCache::kLargestCachedRead + 1, '\0');
  ASSERT_TRUE(cache.read(0, &big[0], big.size(), 0, file.fill()));
  EXPECT_EQ(big, file.bytes.substr(0, big.size()));
  EXPECT_EQ(cache.bytesHeld(), held);
  cache.clear();
  EXPECT_EQ(cache.bytesHeld(), 0u);
}

// Random reads (some the file refuses), writes (some reaching the file only in part), growth the cache does not
// see, and clears, checked against the file after each read; the memory held never passes the bound.
TEST(PageCache, NeverStaleAndWithinItsBound) {
  struct Case {
    size_t boundPages;
    size_t ahead;
  };
  const Case cases[] = {{1, 0}, {4, 2}, {8, 7}, {64, 7}, {512, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boundPages);
    MemoryFile file;
    file.bytes = pattern(40 * P + 123, 2);
    PageCache cache(c.boundPages * P);
    EXPECT_GE(cache.bound(), 4 * P);
    EXPECT_LE(cache.bound(), std::max<size_t>(c.boundPages, 4) * P);
    std::mt19937 random(static_cast<unsigned>(c.boundPages));
    for (int step = 0; step < 4000; ++step) {
      const size_t size = file.bytes.size();
      const uint64_t offset = random() % (size + P);
      const size_t length = 1 + random() % (3 * P);
      switch (random() % 10) {
        case 0:
        case 1:
        case 2: {
          file.write(cache, std::min<uint64_t>(offset, size), pattern(length, static_cast<unsigned>(step)));
          break;
        }
        case 3: {
          // Part of a write reached the file, then it failed: the cache is told to forget the range.
          const uint64_t at = std::min<uint64_t>(offset, size);
          const std::string data = pattern(length, static_cast<unsigned>(step) + 99);
          const size_t part = std::min<size_t>(length / 2, size - at);
          file.bytes.replace(at, part, data.substr(0, part));
          cache.drop(at, length);
          break;
        }
        case 4:
          if (step % 7 == 0) file.bytes.resize(size + random() % (2 * P), '\0');  // grown, zeros
          if (step % 50 == 0) cache.clear();
          break;
        case 5: {
          // A read the file refuses fails, unless held pages serve it, and leaves nothing taken for held.
          std::string out(length, '\0');
          file.refusing = true;
          const bool served = cache.read(offset, &out[0], length, c.ahead, file.fill());
          file.refusing = false;
          if (served) {
            ASSERT_EQ(out, file.bytes.substr(offset, length)) << step << " at " << offset;
          }
          break;
        }
        default: {
          std::string out(length, '\0');
          const bool inside = offset + length <= size;
          ASSERT_EQ(cache.read(offset, &out[0], length, c.ahead, file.fill()), inside) << step;
          if (inside) {
            ASSERT_EQ(out, file.bytes.substr(offset, length)) << step << " at " << offset;
          }
        }
      }
      ASSERT_LE(cache.bytesHeld(), cache.bound()) << step;
    }
  }
}

}  // namespace
}  // namespace Storage
