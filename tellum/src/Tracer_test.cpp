/*
 * Drives the tracer through its public interface and checks the spans that come out of a pipeline
 * held in memory. Each TracerTest starts spans with the fixture's tracer, may activate them with
 * ITracer::WithActiveSpan, and then reads the finished ones from pipeline.ended(). Spans come back
 * in the order they ended, and a call of ended() takes them away, so a second call shows only what
 * ended since the first. Passing kNoParent gives no explicit parent: the active span of the
 * calling thread then becomes the parent, and without one the span starts a new trace. Later tests
 * swap in a sampler that drops spans or go through the global provider.
 */
#include "Tracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "Span.h"
#include "TestPipeline.h"
#include "opentelemetry/trace/NoopTracer.h"
#include "opentelemetry/trace/Provider.h"

namespace tellum {
namespace {

using testing::kNoParent;
using testing::parentIdOf;
using testing::spanIdOf;
using testing::traceIdOf;

// A span id is 8 bytes, so its hexadecimal form has 16 digits; all zeros is how a span without a
// parent reports its parent.
const std::string kZeroSpanId(16, '0');

class TracerTest : public ::testing::Test {
protected:
  testing::TestPipeline pipeline;
  // Must stay below pipeline: members are initialised in declaration order, and this reference
  // binds to a member of it.
  std::shared_ptr<ITracer>& tracer = pipeline.tracer;
};

// With nothing active, two spans started one after the other are unrelated roots: their trace ids
// differ and the parent id is zero. Flag value 1 is the sampled bit.
TEST_F(TracerTest, RootSpanStartsANewTraceWithSampledFlag) {
  auto first = tracer->StartSpan("first", {}, kNoParent);
  auto second = tracer->StartSpan("second", {}, kNoParent);
  const SpanContext a = first->GetContext();
  const SpanContext b = second->GetContext();
  EXPECT_TRUE(a.IsValid());
  EXPECT_FALSE(a.isRemote);
  EXPECT_EQ(a.traceFlags, 1);
  EXPECT_NE(traceIdOf(a), traceIdOf(b));
  first->End();
  second->End();
  auto spans = pipeline.ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(parentIdOf(*spans[0]), kZeroSpanId);
  EXPECT_EQ(spans[0]->GetName(), "first");
}

// Each activation makes its span the parent of whatever the thread starts next, so leaf hangs
// under inner and inner under outer, all in one trace. Leaving a block destroys its scope and
// brings back the span that was active before.
TEST_F(TracerTest, SpansNestThroughActivation) {
  std::shared_ptr<ISpan> outer = tracer->StartSpan("outer", {}, kNoParent);
  {
    auto outerScope = ITracer::WithActiveSpan(outer);
    std::shared_ptr<ISpan> inner = tracer->StartSpan("inner", {}, kNoParent);
    {
      auto innerScope = ITracer::WithActiveSpan(inner);
      auto leaf = tracer->StartSpan("leaf", {}, kNoParent);
      EXPECT_EQ(traceIdOf(leaf->GetContext()), traceIdOf(outer->GetContext()));
      leaf->End();
    }
    EXPECT_EQ(ISpan::getActiveSpan()->GetContext(), outer->GetContext());
    inner->End();
  }
  EXPECT_FALSE(ISpan::getActiveSpan()->GetContext().IsValid());
  outer->End();

  // The spans ended as leaf, inner, outer, so the parent of each entry is the one after it, and
  // the last has none.
  auto spans = pipeline.ended();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]->GetName(), "leaf");
  EXPECT_EQ(parentIdOf(*spans[0]), spanIdOf(*spans[1]));
  EXPECT_EQ(spans[1]->GetName(), "inner");
  EXPECT_EQ(parentIdOf(*spans[1]), spanIdOf(*spans[2]));
  EXPECT_EQ(parentIdOf(*spans[2]), kZeroSpanId);
}

// A valid parent in the options takes precedence over the active span. Both other spans are still
// open when the pipeline is read, so the child is the only one delivered.
TEST_F(TracerTest, ValidExplicitParentWinsOverTheActiveSpan) {
  auto explicitParent = tracer->StartSpan("explicit", {}, kNoParent);
  std::shared_ptr<ISpan> active = tracer->StartSpan("active", {}, kNoParent);
  auto scope = ITracer::WithActiveSpan(active);

  StartSpanOptions options;
  options.parent = explicitParent->GetContext();
  auto child = tracer->StartSpan("child", {}, options);
  EXPECT_EQ(traceIdOf(child->GetContext()), traceIdOf(explicitParent->GetContext()));
  child->End();
  auto spans = pipeline.ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(parentIdOf(*spans[0]), spanIdOf(explicitParent->GetContext()));
}

// Scopes may be destroyed out of order. The thread's stack holds before, outer, inner; detaching
// outer finds it at index 1 and removes everything from there up, which leaves only before.
TEST_F(TracerTest, OuterScopeDestroyedFirstEndsTheInnerActivationToo) {
  std::shared_ptr<ISpan> outer = tracer->StartSpan("outer", {}, kNoParent);
  std::shared_ptr<ISpan> inner = tracer->StartSpan("inner", {}, kNoParent);
  std::shared_ptr<ISpan> before = tracer->StartSpan("before", {}, kNoParent);
  auto beforeScope = ITracer::WithActiveSpan(before);
  auto outerScope = ITracer::WithActiveSpan(outer);
  auto innerScope = ITracer::WithActiveSpan(inner);
  EXPECT_EQ(ISpan::getActiveSpan()->GetContext(), inner->GetContext());

  outerScope.reset();
  EXPECT_EQ(ISpan::getActiveSpan()->GetContext(), before->GetContext());
  // The entry of this scope went away together with outer's, so its token matches nothing and
  // before must stay active.
  innerScope.reset();
  EXPECT_EQ(ISpan::getActiveSpan()->GetContext(), before->GetContext());
  beforeScope.reset();
  EXPECT_FALSE(ISpan::getActiveSpan()->GetContext().IsValid());
}

// The local pointer is gone when the lambda returns, and the attached context then holds the last
// reference to the span. Destroying the scope drops that context, which ends the span without a
// call of End().
TEST_F(TracerTest, ActiveSpanReleasedByItsCreatorEndsWithItsScope) {
  auto scope = [&] {
    std::shared_ptr<ISpan> span = tracer->StartSpan("released", {}, kNoParent);
    return ITracer::WithActiveSpan(span);
  }();
  EXPECT_TRUE(pipeline.ended().empty()) << "the active context still holds the span";
  // The wrapper made here dies at the end of the statement; that must not end the span, since the
  // context still refers to it.
  ISpan::getActiveSpan()->AddEvent("still recording");
  scope.reset();
  auto spans = pipeline.ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->GetName(), "released");
  ASSERT_EQ(spans[0]->GetEvents().size(), 1u);
}

// Every call of getActiveSpan() gives a new wrapper, but the wrappers refer to one span. Ending it
// through b therefore ends it for a and span too, and their later End() calls deliver nothing
// more.
TEST_F(TracerTest, ActiveSpanWrappersShareTheSpan) {
  EXPECT_FALSE(ISpan::getActiveSpan()->GetContext().IsValid());

  std::shared_ptr<ISpan> span = tracer->StartSpan("shared", {}, kNoParent);
  auto scope = ITracer::WithActiveSpan(span);
  auto a = ISpan::getActiveSpan();
  auto b = ISpan::getActiveSpan();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->GetContext(), b->GetContext());
  EXPECT_EQ(a->GetContext(), span->GetContext());
  b->End();
  EXPECT_EQ(pipeline.ended().size(), 1u);
  a->End();
  span->End();
  EXPECT_TRUE(pipeline.ended().empty()) << "a span ends once";
}

// Without an activation the caller still gets a usable object rather than a null pointer, so it
// can call the span's methods unconditionally; its context is the default, invalid one.
TEST_F(TracerTest, ActiveSpanOfAnEmptyThreadDoesNothing) {
  auto span = ISpan::getActiveSpan();
  ASSERT_TRUE(span);
  EXPECT_EQ(span->GetContext(), SpanContext());
  span->AddEvent("ignored");
  span->SetStatus(2, "ignored");
  span->End();
  EXPECT_TRUE(pipeline.ended().empty());
}

// The stack of contexts is thread-local, so a span activated here is not active on the thread that
// std::async starts.
TEST_F(TracerTest, ActivationBelongsToTheCallingThread) {
  std::shared_ptr<ISpan> span = tracer->StartSpan("here", {}, kNoParent);
  auto scope = ITracer::WithActiveSpan(span);
  auto other = std::async(std::launch::async, [] { return ISpan::getActiveSpan()->GetContext(); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(other.get().IsValid());
  EXPECT_EQ(ISpan::getActiveSpan()->GetContext(), span->GetContext());
}

// The creating thread keeps the activation for good, so the test activates on a thread of its own.
TEST_F(TracerTest, ScopeDestroyedOnAnotherThreadDetachesNothingHere) {
  std::shared_ptr<ISpan> span = tracer->StartSpan("kept", {}, kNoParent);
  SpanContext keptHere;
  std::thread([&] {
    auto scope = ITracer::WithActiveSpan(span);
    // Detaching looks only at the stack of the thread it runs on. The inner thread has no entry
    // with this token's id, so the activation made by the enclosing thread stays in place. The
    // lambda is mutable because resetting changes the captured scope.
    std::thread([moved = std::move(scope)]() mutable { moved.reset(); }).join();
    keptHere = ISpan::getActiveSpan()->GetContext();
  }).join();
  EXPECT_EQ(keptHere, span->GetContext());
  EXPECT_FALSE(ISpan::getActiveSpan()->GetContext().IsValid());
}

// Several threads use one tracer and add events to one span at the same time. The children name
// the shared span as explicit parent, because an activation on the main thread would not reach the
// workers.
TEST_F(TracerTest, ThreadsShareTracerAndSpan) {
  std::shared_ptr<ISpan> shared = tracer->StartSpan("shared", {}, kNoParent);
  constexpr int kThreads = 8;
  constexpr int kSpansPerThread = 10;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> traceIds(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      StartSpanOptions options;
      options.parent = shared->GetContext();
      for (int i = 0; i < kSpansPerThread; ++i) {
        shared->AddEvent("from a thread");
        tracer->StartSpan("child", {{"thread", int32_t(t)}}, options)->End();
      }
      traceIds[t] = traceIdOf(tracer->StartSpan("own root", {}, kNoParent)->GetContext());
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  shared->End();
  // std::unique only finds equal neighbours, so the ids are sorted first; it returns the end when
  // no two of the 8 are alike.
  std::sort(traceIds.begin(), traceIds.end());
  EXPECT_EQ(std::unique(traceIds.begin(), traceIds.end()), traceIds.end()) << "each thread draws its own ids";

  auto spans = pipeline.data->GetSpans();
  ASSERT_FALSE(spans.empty());
  // The shared span is ended after the join and so comes last. It must hold all 8 * 10 = 80
  // events, none lost to concurrent calls.
  EXPECT_EQ(spans.back()->GetName(), "shared");
  EXPECT_EQ(spans.back()->GetEvents().size(), size_t(kThreads * kSpansPerThread));
}

// A thread-local object of the caller made before the thread first traced is destroyed after the
// thread's stack of contexts; the scope it holds must then find nothing to detach, and the span still ends.
struct LateScopeHolder {
  std::unique_ptr<IScope> scope;
};

TEST_F(TracerTest, ScopeOutlivingItsThreadsStackIsHarmless) {
  std::thread([this] {
    thread_local LateScopeHolder holder;
    std::shared_ptr<ISpan> span = tracer->StartSpan("held at thread exit", {}, kNoParent);
    holder.scope = ITracer::WithActiveSpan(span);
  }).join();
  // The join returns after the thread's thread-local objects are destroyed. By then span is gone
  // and the stack has released the context with the last reference, which ended the span; the
  // holder's scope had nothing left to detach.
  auto spans = pipeline.ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->GetName(), "held at thread exit");
}

// An ISpan that is not a tellum Span, so the dynamic_cast in WithActiveSpan yields null for it.
// Its context can be set freely by the test.
class ForeignSpan : public ISpan {
public:
  void AddEvent(std::string_view, const common::KeyValueIterable&) noexcept override {}
  void AddEvent(std::string_view) noexcept override {}
  void SetStatus(int32_t, std::string_view) noexcept override {}
  void End() noexcept override {}
  SpanContext GetContext() const noexcept override { return context; }
  SpanContext context;
};

TEST_F(TracerTest, SpansNotMadeHereActivateNothing) {
  std::shared_ptr<ISpan> active = tracer->StartSpan("active", {}, kNoParent);
  auto activeScope = ITracer::WithActiveSpan(active);

  std::shared_ptr<ISpan> empty;
  auto foreign = std::make_shared<ForeignSpan>();
  foreign->context = active->GetContext();
  // Inverting one byte makes the span id differ from the active one for certain; with equal
  // contexts a wrong activation would go unnoticed.
  foreign->context.spanId[0] ^= 0xff;
  std::shared_ptr<ISpan> foreignSpan = foreign;
  // Goes through pointers because WithActiveSpan takes a reference to a modifiable shared_ptr.
  // Both cases must return a scope that is not null yet leaves the active span as it was.
  for (std::shared_ptr<ISpan>* span : {&empty, &foreignSpan}) {
    auto scope = ITracer::WithActiveSpan(*span);
    ASSERT_TRUE(scope);
    EXPECT_EQ(ISpan::getActiveSpan()->GetContext(), active->GetContext());
  }
  EXPECT_EQ(ISpan::getActiveSpan()->GetContext(), active->GetContext());
}

// Follows one span with everything set on it through to the recorded data, including the
// conversion of numeric kinds and status codes: kind 2 arrives as kClient and status 2 as kError.
TEST_F(TracerTest, SpanCarriesKindStatusEventsLinksAndScope) {
  auto linked = tracer->StartSpan("linked", {}, kNoParent);
  const SpanContext linkContext = linked->GetContext();
  StartSpanOptions options;
  options.kind = 2;
  auto span = tracer->StartSpan("call", {{"method", "getVersion"}},
                                {{linkContext, {{"link.index", int32_t(7)}}}, {linkContext, {}}}, options);
  span->AddEvent("plain");
  {
    const int64_t bytes = 1024;
    common::KeyValue attributes[] = {{"bytes", bytes}, {"unit", std::string_view("B")}};
    // The view only refers to the array, so the array has to live until AddEvent returns.
    common::KeyValueIterableView<> view{nostd::span<const common::KeyValue>(attributes)};
    span->AddEvent("sent", view);
  }
  {
    std::string description = "a description the caller releases at once";
    span->SetStatus(2, description);
    // Overwrites the text after the call; the recorded description can only match below if
    // SetStatus made its own copy.
    description.assign(description.size(), 'x');
  }
  span->End();
  // Calls after End() must change nothing: the span keeps its two events and its error status.
  span->AddEvent("after end");
  span->SetStatus(1, "");

  auto spans = pipeline.ended();
  ASSERT_EQ(spans.size(), 1u);
  const auto& data = *spans[0];
  EXPECT_EQ(data.GetName(), "call");
  EXPECT_EQ(data.GetSpanKind(), opentelemetry::trace::SpanKind::kClient);
  EXPECT_EQ(data.GetStatus(), opentelemetry::trace::StatusCode::kError);
  EXPECT_EQ(data.GetDescription(), "a description the caller releases at once");
  ASSERT_EQ(data.GetEvents().size(), 2u);
  EXPECT_EQ(data.GetEvents()[0].name, "plain");
  EXPECT_TRUE(data.GetEvents()[0].attributes.empty());
  EXPECT_EQ(data.GetEvents()[1].name, "sent");
  ASSERT_EQ(data.GetEvents()[1].attributes.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(*data.GetEvents()[1].attributes.Find("bytes")), 1024);
  EXPECT_EQ(std::get<std::string>(*data.GetEvents()[1].attributes.Find("unit")), "B");
  EXPECT_LE(data.GetStartTime(), data.GetEvents()[0].timestamp);
  ASSERT_EQ(data.GetLinks().size(), 2u);
  // The recorded ids are raw bytes, 16 for a trace and 8 for a span, and are turned into
  // hexadecimal to compare them with the context's text form.
  EXPECT_EQ(testing::hex(data.GetLinks()[0].span_context.trace_id().Id().data(), 16), traceIdOf(linkContext));
  EXPECT_EQ(testing::hex(data.GetLinks()[0].span_context.span_id().Id().data(), 8), spanIdOf(linkContext));
  EXPECT_EQ(std::get<int32_t>(*data.GetLinks()[0].attributes.Find("link.index")), 7);
  EXPECT_TRUE(data.GetLinks()[1].attributes.empty());
  EXPECT_EQ(std::get<std::string>(*data.GetAttributes().Find("method")), "getVersion");
  ASSERT_NE(data.GetInstrumentationScope(), nullptr);
  EXPECT_EQ(data.GetInstrumentationScope()->GetName(), "tellum.test");
  EXPECT_EQ(data.GetInstrumentationScope()->GetVersion(), "1.2.3");
  ASSERT_NE(data.GetResource(), nullptr);
  EXPECT_EQ(data.GetResource()->GetAttributes().at("service.name"), "tellum-test");
  EXPECT_GE(data.GetDuration().count(), 0);
}

// A default string_view has a null data pointer and length zero; it must be recorded as an empty
// description.
TEST_F(TracerTest, StatusOkWithEmptyDescription) {
  auto span = tracer->StartSpan("ok", {}, kNoParent);
  span->SetStatus(1, std::string_view());
  span->End();
  auto spans = pipeline.ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->GetStatus(), opentelemetry::trace::StatusCode::kOk);
  EXPECT_EQ(spans[0]->GetDescription(), "");
}

// Flushing or closing a tracer does not shut down its provider, so a span started afterwards is
// still delivered, even after the largest possible timeout.
TEST_F(TracerTest, FlushAndCloseLeaveThePipelineRunning) {
  tracer->ForceFlush(1000);
  tracer->Close(UINT64_MAX);
  tracer->StartSpan("after close", {}, kNoParent)->End();
  EXPECT_EQ(pipeline.ended().size(), 1u);
}

// Shutting down the provider is final: neither the span that was open at the time nor one started
// later is delivered.
TEST_F(TracerTest, ProviderShutdownDropsLaterSpans) {
  auto open = tracer->StartSpan("open at shutdown", {}, kNoParent);
  pipeline.provider->Shutdown();
  open->End();
  tracer->StartSpan("after shutdown", {}, kNoParent)->End();
  EXPECT_TRUE(pipeline.ended().empty());
}

// Decides against every span, whatever its parent, name or attributes.
class DroppingSampler : public opentelemetry::sdk::trace::Sampler {
public:
  opentelemetry::sdk::trace::SamplingResult ShouldSample(
      const opentelemetry::trace::SpanContext&, const opentelemetry::trace::TraceId&, std::string_view,
      opentelemetry::trace::SpanKind, const opentelemetry::common::KeyValueIterable&,
      const opentelemetry::trace::SpanContextKeyValueIterable&) noexcept override {
    return {opentelemetry::sdk::trace::Decision::DROP};
  }
};

// A dropped span keeps valid ids, so its context can still be passed on, but its sampled flag is 0
// and ending it delivers nothing.
TEST(TracerSamplingTest, DroppedSpanHasIdsButRecordsNothing) {
  testing::TestPipeline dropping(std::make_unique<DroppingSampler>());
  auto span = dropping.tracer->StartSpan("dropped", {}, kNoParent);
  EXPECT_TRUE(span->GetContext().IsValid());
  EXPECT_EQ(span->GetContext().traceFlags, 0);
  span->End();
  EXPECT_TRUE(dropping.ended().empty());
}

// The global provider slot is process-wide: these tests restore the no-op provider when done.
class GlobalProviderTest : public ::testing::Test {
protected:
  // GoogleTest runs this even when an assertion has left the test body early, so the next test
  // does not inherit a provider.
  void TearDown() override { opentelemetry::trace::Provider::SetTracerProvider(nullptr); }

  // Takes the tracer from whichever provider is installed at the moment of the call.
  static std::shared_ptr<ITracer> globalTracer() {
    return std::make_shared<Tracer>(opentelemetry::trace::Provider::GetTracerProvider()->GetTracer("g", "1"));
  }
};

// Two spans from the no-op tracer are separate wrappers around the same underlying span, which has
// an invalid context and ignores what is done to it.
TEST_F(GlobalProviderTest, NoopTracerHandsOutOneSharedNonRecordingSpan) {
  auto tracer = globalTracer();
  auto a = tracer->StartSpan("a", {{"k", 1}}, kNoParent);
  auto b = tracer->StartSpan("b", {}, kNoParent);
  EXPECT_EQ(a->GetContext(), SpanContext());
  EXPECT_EQ(dynamic_cast<Span&>(*a).GetOpenTelemetrySpan(), dynamic_cast<Span&>(*b).GetOpenTelemetrySpan());
  EXPECT_FALSE(dynamic_cast<Span&>(*a).GetOpenTelemetrySpan()->IsRecording());
  a->AddEvent("x");
  a->SetStatus(2, "x");
  a->End();
  tracer->ForceFlush(10);
  tracer->Close(10);
}

// A tracer keeps the provider's tracer it was built with. The early one does not switch over when
// a real provider is installed, so only the span from the late one is delivered.
TEST_F(GlobalProviderTest, TracerTakenBeforeInitialisationStaysNoop) {
  auto early = globalTracer();
  testing::TestPipeline pipeline;
  opentelemetry::trace::Provider::SetTracerProvider(pipeline.provider);
  auto late = globalTracer();

  std::shared_ptr<ISpan> fromEarly = early->StartSpan("early", {}, kNoParent);
  EXPECT_FALSE(fromEarly->GetContext().IsValid());
  fromEarly->End();
  late->StartSpan("late", {}, kNoParent)->End();

  auto spans = pipeline.ended();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->GetName(), "late");
  EXPECT_EQ(spans[0]->GetInstrumentationScope()->GetName(), "g");
}

}  // namespace
}  // namespace tellum
