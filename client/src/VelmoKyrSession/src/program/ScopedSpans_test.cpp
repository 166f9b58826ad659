/*
 * Tests scoped spans in two ways: with a recording span that shows which calls are passed on, and
 * with the real provider to see how nested spans change the active one.
 */
#include "program/ScopedSpans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tellum/ITelemetryProvider.h"
#include "tellum/ScopedSpan.h"

namespace {

// Writes each operation with its arguments as text, so that a test can compare the whole sequence
// at once.
struct RecordingSpan : tellum::ISpan {
  std::vector<std::string> calls;
  void AddEvent(std::string_view name, const tellum::common::KeyValueIterable&) noexcept override {
    calls.push_back("AddEvent " + std::string(name) + " with attributes");
  }
  void AddEvent(std::string_view name) noexcept override { calls.push_back("AddEvent " + std::string(name)); }
  void SetStatus(int32_t code, std::string_view description) noexcept override {
    calls.push_back("SetStatus " + std::to_string(code) + " '" + std::string(description) + "'");
  }
  void End() noexcept override { calls.push_back("End"); }
  tellum::SpanContext GetContext() const noexcept override {
    tellum::SpanContext context;
    // A recognisable value, which shows that a context read through the wrapper came from this
    // span.
    context.spanId[0] = 7;
    return context;
  }
};

TEST(ScopedSpan, ForwardsEveryOperationAndStartsOk) {
  auto span = std::make_shared<RecordingSpan>();
  {
    tellum::ScopedSpan scoped(span, nullptr);
    // One reference is the test's own and the other is held by the scoped span.
    EXPECT_EQ(span.use_count(), 2);
    scoped.AddEvent("e");
    scoped.SetStatus(2, "failed here");
    scoped.End();
    EXPECT_EQ(scoped.GetContext().spanId[0], 7);
  }
  EXPECT_EQ(span.use_count(), 1);  // only the span reference was dropped, nothing ended
  // The first entry comes from constructing the scoped span, which sets status 1. The single "End"
  // is the explicit call above; destruction adds none.
  EXPECT_EQ(span->calls,
            (std::vector<std::string>{"SetStatus 1 ''", "AddEvent e", "SetStatus 2 'failed here'", "End"}));
}

// Scoped spans of nested steps give the enclosing step's span back when they end.
TEST(ScopedSpan, RestoresTheEnclosingActiveSpan) {
  auto& provider = tellum::ITelemetryProvider::instance();
  // The provider is shared by the whole process, so an earlier initialisation would disturb the
  // checks that follow.
  if (provider.isInitialized()) GTEST_SKIP() << "needs a process of its own, as ctest runs it";
  // Spans record without a reachable collector; their export fails quietly.
  provider.initialize({"http://127.0.0.1:9", "", 0}, {{"service.name", "scoped-span-test"}});
  auto tracer = provider.getTracer("test", "1.0");
  // Taken before any span starts, to compare with the state after both have gone.
  const tellum::SpanContext none = tellum::ISpan::getActiveSpan()->GetContext();
  EXPECT_FALSE(none.IsValid());
  {
    const auto outer = startScopedSpan(*tracer, "outer");
    const tellum::SpanContext outerContext = outer->GetContext();
    ASSERT_TRUE(outerContext.IsValid());
    EXPECT_EQ(tellum::ISpan::getActiveSpan()->GetContext(), outerContext);
    {
      const auto inner = startScopedSpan(*tracer, "inner");
      EXPECT_EQ(tellum::ISpan::getActiveSpan()->GetContext(), inner->GetContext());
      // A child shares the 16-byte trace id of its parent.
      EXPECT_EQ(std::memcmp(inner->GetContext().traceId, outerContext.traceId, 16), 0);  // a child
    }
    // The inner span was destroyed at the end of its block, so the outer one is active again.
    EXPECT_EQ(tellum::ISpan::getActiveSpan()->GetContext(), outerContext);
  }
  EXPECT_EQ(tellum::ISpan::getActiveSpan()->GetContext(), none);
  provider.shutdown();
}

}  // namespace
