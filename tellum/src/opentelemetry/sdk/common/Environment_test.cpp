#include "opentelemetry/sdk/common/Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "opentelemetry/sdk/trace/BatchSpanProcessor.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace common {
namespace {

const char kName[] = "TELLUM_TEST_VARIABLE";

void set(const char* name, const char* value) {
  value ? setenv(name, value, 1) : unsetenv(name);
}

TEST(Environment, NumberInRangeOrFallback) {
  const std::pair<const char*, int64_t> cases[] = {
      {nullptr, 7}, {"", 7}, {"12", 12}, {"0", 0}, {"100", 100}, {"101", 7},
      {"-1", 7},    {"12x", 7}, {" 12", 12}, {"99999999999999999999", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first ? c.first : "(unset)");
    set(kName, c.first);
    EXPECT_EQ(EnvironmentNumber(kName, 0, 100, 7), c.second);
  }
  unsetenv(kName);
}

// Header lists never yield a header that would break the request: a decoded line break or a key that is
// not a header name drops the entry.
TEST(Environment, HeadersSkipWhatCannotBeAHeader) {
  set(kName, "a=b, c = d%20e ,bad,=x,x-inj=ok%0D%0AX-Evil: 1,sp ace=1,tab=x%09y");
  const std::vector<std::pair<std::string, std::string>> expected{{"a", "b"}, {"c", "d e"}, {"tab", "x\ty"}};
  EXPECT_EQ(EnvironmentHeaders(kName), expected);
  unsetenv(kName);
  EXPECT_TRUE(EnvironmentHeaders(kName).empty());
}

TEST(Environment, BatchOptionsFromTheStandardVariables) {
  struct Case {
    const char* queue;
    const char* batch;
    const char* delay;
    size_t expectedQueue, expectedBatch;
    int64_t expectedDelay;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 2048, 512, 5000},
      {"100", "10", "20", 100, 10, 20},
      {"100", "1000", "x", 100, 100, 5000},  // a batch larger than the queue is not taken
      {"0", "0", "-5", 2048, 512, 5000},
      {"99999999", nullptr, nullptr, 2048, 512, 5000},  // no queue beyond the bound
  };
  for (const auto& c : cases) {
    set("OTEL_BSP_MAX_QUEUE_SIZE", c.queue);
    set("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", c.batch);
    set("OTEL_BSP_SCHEDULE_DELAY", c.delay);
    const auto o = trace::BatchSpanProcessorOptions::FromEnvironment();
    EXPECT_EQ(o.max_queue_size, c.expectedQueue);
    EXPECT_EQ(o.max_export_batch_size, c.expectedBatch);
    EXPECT_EQ(o.schedule_delay_millis.count(), c.expectedDelay);
    EXPECT_EQ(o.export_timeout.count(), 30000);
  }
  for (const char* name : {"OTEL_BSP_MAX_QUEUE_SIZE", "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "OTEL_BSP_SCHEDULE_DELAY"}) {
    unsetenv(name);
  }
}

}  // namespace
}  // namespace common
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
