#include "basic_ringbuf.h"

#include <gtest/gtest.h>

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

}  // namespace
