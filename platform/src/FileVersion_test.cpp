#include "platform/FileVersion.h"

#include <gtest/gtest.h>

#include <time.h>

namespace {

// A version is settled only once both its times are at least the margin old: a file changed again within
// the file system's clock tick keeps every field, so a cache must not trust what it read from a newer one.
TEST(FileVersion, SettledOnlyWhenBothTimesAreOlderThanTheMargin) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto ago = [&](time_t seconds) { return timespec{now.tv_sec - seconds, now.tv_nsec}; };
  const struct Case {
    time_t modifiedAgo;
    time_t changedAgo;
    bool settled;
  } cases[] = {{0, 0, false}, {10, 0, false}, {0, 10, false}, {1, 1, false}, {3, 3, true}, {3600, 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.modifiedAgo) + "/" + std::to_string(c.changedAgo));
    Platform::FileVersion v;
    v.modified = ago(c.modifiedAgo);
    v.changed = ago(c.changedAgo);
    EXPECT_EQ(Platform::isSettled(v), c.settled);
  }
  // A path that is not there has no times; its absence is settled.
  EXPECT_TRUE(Platform::isSettled(Platform::FileVersion{}));
}

}  // namespace
