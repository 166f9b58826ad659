/*
 * Checks how contexts compare and how attaching and detaching change the calling thread's stack.
 * The stack cases mark each context with a span whose id has a chosen first byte and read that
 * byte back from the current context, so one number tells which attachment is on top. Tokens
 * unwind the stack before a case returns, so that the next case on the same thread starts with
 * nothing attached.
 */
#include "opentelemetry/context/RuntimeContext.h"

#include <gtest/gtest.h>

#include <thread>

#include "opentelemetry/trace/Context.h"
#include "opentelemetry/trace/DefaultSpan.h"

namespace tellum {
namespace opentelemetry {
namespace context {
namespace {

// Builds on the current context, so the result also carries whatever is attached at the time of
// the call.
Context withSpanId(uint8_t id) {
  const uint8_t trace[16] = {1};
  const uint8_t span[8] = {id};
  return trace::SetSpan(RuntimeContext::GetCurrent(),
                        std::make_shared<trace::DefaultSpan>(trace::SpanContext(
                            trace::TraceId(trace), trace::SpanId(span), trace::TraceFlags(1), false)));
}

// The cases count on 0 when nothing is attached, which is why their ids start at 1.
uint8_t currentSpanId() {
  return trace::GetSpan(RuntimeContext::GetCurrent())->GetContext().span_id().Id()[0];
}

TEST(RuntimeContextTest, ContextsAreImmutableAndCompareByDerivation) {
  const Context empty;
  const Context a = withSpanId(1);
  const Context b = a.SetValue("other", std::monostate{});
  EXPECT_FALSE(empty.HasKey(trace::kSpanKey));
  EXPECT_TRUE(a.HasKey(trace::kSpanKey));
  EXPECT_TRUE(b.HasKey(trace::kSpanKey));
  EXPECT_FALSE(a.HasKey("other"));
  EXPECT_TRUE(a == Context(a));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(withSpanId(1) == a) << "equal entries, another derivation";
}

TEST(RuntimeContextTest, DetachRemovesLaterAttachmentsAndOnlyOnce) {
  EXPECT_EQ(currentSpanId(), 0);
  auto first = RuntimeContext::Attach(withSpanId(1));
  auto second = RuntimeContext::Attach(withSpanId(2));
  auto third = RuntimeContext::Attach(withSpanId(3));
  EXPECT_EQ(currentSpanId(), 3);

  EXPECT_TRUE(RuntimeContext::Detach(*second));
  EXPECT_EQ(currentSpanId(), 1);
  // Detaching `second` already took `third` off the stack, so its token finds nothing.
  EXPECT_FALSE(RuntimeContext::Detach(*third));
  EXPECT_FALSE(RuntimeContext::Detach(*second));
  auto fourth = RuntimeContext::Attach(withSpanId(4));
  // The stack now holds 1 and 4. Destroying the two stale tokens must not pop 4.
  third.reset();
  second.reset();
  EXPECT_EQ(currentSpanId(), 4);
  fourth.reset();
  EXPECT_EQ(currentSpanId(), 1);
  first.reset();
  EXPECT_EQ(currentSpanId(), 0);
}

TEST(RuntimeContextTest, SameContextAttachedTwiceDetachesByToken) {
  auto base = RuntimeContext::Attach(withSpanId(1));
  const Context current = RuntimeContext::GetCurrent();
  auto again = RuntimeContext::Attach(current);
  auto top = RuntimeContext::Attach(withSpanId(2));
  // The base token must take everything above it, although `again` holds the same context.
  base.reset();
  EXPECT_EQ(currentSpanId(), 0);
  EXPECT_FALSE(RuntimeContext::Detach(*again));
}

TEST(RuntimeContextTest, TokenOfAnotherThreadMatchesNothingHere) {
  auto here = RuntimeContext::Attach(withSpanId(1));
  std::unique_ptr<Token> there;
  std::thread([&there] { there = RuntimeContext::Attach(withSpanId(2)); }).join();
  // The attachment was made on the other thread's stack, so neither this call nor the destructor
  // may touch span 1 here.
  EXPECT_FALSE(RuntimeContext::Detach(*there));
  there.reset();
  EXPECT_EQ(currentSpanId(), 1);
}

}  // namespace
}  // namespace context
}  // namespace opentelemetry
}  // namespace tellum
