#include "basic_ringbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

namespace {

std::string drainAll(tools::ringbuf& r) {
  std::string out;
  while (r.readAvailable() > 0) {
    const int64_t n = r.readSpan();
    out.append(r.readPointer(), static_cast<size_t>(n));
    r.consume(n);
  }
  return out;
}

TEST(RingBuffer, EmptyOrNegativeCapacityAcceptsNothing) {
  for (int64_t capacity : {0, -5}) {
    tools::ringbuf r(capacity);
    EXPECT_EQ(r.write("abc", 3), 0);
    EXPECT_LE(r.readAvailable(), 0);
    EXPECT_LE(r.readSpan(), 0);
    EXPECT_EQ(r.writeAvailable(), 0);
  }
}

TEST(RingBuffer, FillsWrapsAndDrainsInOrder) {
  const int64_t cap = 8;
  tools::ringbuf r(cap);
  std::ostringstream printed;
  printed << r;
  EXPECT_EQ(printed.str(), "{ readAvailable=0, writeAvailable=8, size=8 }");

  EXPECT_EQ(r.write("12345678", 8), 8);  // exactly the free count: full
  EXPECT_EQ(r.writeAvailable(), 0);
  EXPECT_EQ(r.write("9", 1), 0);
  EXPECT_EQ(r.readPointer(), r.readPointer());
  EXPECT_EQ(drainAll(r), "12345678");

  // The put pointer is back at the start; fill 6, drain 4, then a write of 5 wraps.
  EXPECT_EQ(r.write("abcdef", 6), 6);
  r.consume(4);
  EXPECT_EQ(r.write("ghijk", 5), 5);
  EXPECT_EQ(r.readSpan(), 4);  // "efgh" up to the end of the storage first
  EXPECT_EQ(drainAll(r), "efghijk");

  // More than the free count: only the free count is taken.
  tools::ringbuf small(4);
  EXPECT_EQ(small.write("abcdef", 6), 4);
  EXPECT_EQ(drainAll(small), "abcd");
}

TEST(RingBuffer, StorageGrowsToTheCapacityKeepingHeldBytesInOrder) {
  // Wrapped bytes held when the storage must grow come out in order, and the capacity stays the bound.
  const int64_t first = tools::ringbuf::kFirstStorage;
  tools::ringbuf r(4 * first);
  const std::string a(static_cast<size_t>(first) - 10, 'a');
  EXPECT_EQ(r.write(a.data(), static_cast<int64_t>(a.size())), static_cast<int64_t>(a.size()));
  r.consume(r.readSpan() - 5);  // 5 'a' left near the end of the first storage
  const std::string b(20, 'b');
  EXPECT_EQ(r.write(b.data(), 20), 20);  // wraps
  const std::string c(static_cast<size_t>(2 * first), 'c');
  EXPECT_EQ(r.write(c.data(), static_cast<int64_t>(c.size())), static_cast<int64_t>(c.size()));  // grows
  EXPECT_EQ(drainAll(r), std::string(5, 'a') + b + c);
  const std::string d(static_cast<size_t>(5 * first), 'd');
  EXPECT_EQ(r.write(d.data(), static_cast<int64_t>(d.size())), 4 * first);
  EXPECT_EQ(r.writeAvailable(), 0);
  EXPECT_EQ(drainAll(r), d.substr(0, static_cast<size_t>(4 * first)));
}

TEST(RingBuffer, InPlaceWritesCountOnceCommittedAndWrap) {
  tools::ringbuf r(8);
  EXPECT_EQ(r.write("123456", 6), 6);
  r.consume(4);
  r.reserve(5);
  std::string out;
  const std::string in = "vwxyz";
  size_t done = 0;
  while (done < in.size()) {
    const size_t span = std::min(static_cast<size_t>(r.writeSpan()), in.size() - done);
    ASSERT_GT(span, 0u);
    std::memcpy(r.writePointer(), in.data() + done, span);
    EXPECT_EQ(r.readAvailable(), static_cast<int64_t>(2 + done));
    r.commit(static_cast<int64_t>(span));
    done += span;
  }
  EXPECT_EQ(drainAll(r), "56vwxyz");
}

}  // namespace
