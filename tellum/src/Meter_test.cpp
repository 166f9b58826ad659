/*
 * Drives the metrics path from the caller-facing instruments through collection to an exporter. In
 * most tests a Pipeline joins a context, a reader and a recording exporter on a clock set by hand;
 * the test records values, collects, and compares the points as short strings. Tests with an
 * interval of a few milliseconds leave collecting to the reader's own thread and wait on the
 * shared Exports. The final tests send real OTLP requests to a test collector and check the
 * decoded text.
 */
#include "Meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "CollectorPeer.h"
#include "TelemetryProvider.h"
#include "opentelemetry/exporters/otlp/OtlpHttpMetricExporter.h"
#include "opentelemetry/sdk/metrics/MeterProvider.h"

namespace tellum {
namespace {

using namespace std::chrono_literals;
namespace sdk = opentelemetry::sdk::metrics;

// Keeps every export; signals each one.
struct Exports {
  // Guards the list, which the reader's thread may extend while the test reads it.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<sdk::ResourceMetrics> all;
  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return all.size();
  }
  bool awaitCount(size_t n, std::chrono::milliseconds bound = 5000ms) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate makes an already reached count return at once and a spurious wake-up wait on.
    // The result is false when the time runs out, so a failing test ends instead of hanging.
    return changed.wait_for(guard, bound, [&] { return all.size() >= n; });
  }
};

class RecordingExporter final : public sdk::MetricExporter {
public:
  // The test and the exporter share the record, so it can be read whichever of them goes first.
  explicit RecordingExporter(std::shared_ptr<Exports> exports) : exports_(std::move(exports)) {}
  bool Export(const sdk::ResourceMetrics& data) noexcept override {
    std::lock_guard<std::mutex> guard(exports_->lock);
    exports_->all.push_back(data);
    exports_->changed.notify_all();
    return true;
  }
  bool Shutdown() noexcept override { return true; }

private:
  std::shared_ptr<Exports> exports_;
};

// A pipeline on a clock the test moves; collections happen when the test asks (or, with a short
// interval, on the reader's own thread).
struct Pipeline {
  // The default interval of an hour keeps the reader's timer out of the way, so that the test
  // alone decides when a collection happens.
  explicit Pipeline(std::chrono::milliseconds interval = std::chrono::hours(1),
                    std::unique_ptr<sdk::MetricExporter> exporter = nullptr) {
    // With an exporter of the test's own, exports stays empty. Such a test has to call the reader
    // directly, since collect() returns the last recorded export.
    if (!exporter) exporter = std::make_unique<RecordingExporter>(exports);
    // The clock captures this, so a Pipeline has to stay at its address while the context can ask
    // for the time.
    context = std::make_shared<sdk::MeterContext>(
        opentelemetry::sdk::resource::Resource(opentelemetry::sdk::resource::Resource::Attributes{{"service.name", "meter-test"}}), [this] { return now.load(); });
    reader = std::make_shared<sdk::PeriodicExportingMetricReader>(std::move(exporter),
                                                                  sdk::PeriodicExportingMetricReaderOptions{interval, 500ms});
    context->AddMetricReader(reader);
    meter = std::make_shared<Meter>(context->GetMeter("kyr.meter", "1.0", ""));
  }
  // Runs before the members are destroyed, so the clock can still be read during the shutdown.
  ~Pipeline() { context->Shutdown(); }

  // Moves the clock on by a second and collects.
  const sdk::ResourceMetrics& collect() {
    // The first collection happens at 1001 s and the second at 1002 s, which gives each one a
    // start and end that tests can state exactly.
    now = now.load() + 1s;
    reader->CollectAndExport();
    std::lock_guard<std::mutex> guard(exports->lock);
    // Refers to an element of the vector, which the next export may move. A test has to finish
    // with one result before it collects again.
    return exports->all.back();
  }

  // Atomic because the reader's thread may ask for the time while the test moves it. As the first
  // member it is destroyed last, after the pipeline's own hold on the context.
  std::atomic<std::chrono::system_clock::time_point> now{std::chrono::system_clock::time_point(1000s)};
  std::shared_ptr<Exports> exports = std::make_shared<Exports>();
  std::shared_ptr<sdk::MeterContext> context;
  std::shared_ptr<sdk::PeriodicExportingMetricReader> reader;
  std::shared_ptr<IMeter> meter;
};

// Takes the first match across the scopes, or null when the name was not exported, which is how
// tests check that an instrument reported nothing. The pointer leads into data and lasts no longer
// than it.
const sdk::MetricData* find(const sdk::ResourceMetrics& data, const std::string& name) {
  for (const auto& scope : data.scope_metrics)
    for (const auto& metric : scope.metrics)
      if (metric.name == name) return &metric;
  return nullptr;
}

// Gives "method=get,peer=x,5" for an integer point; doubles get the six decimals of
// std::to_string, so 1.0 reads "1.000000". Attribute values have to be strings, as std::get throws
// for other kinds.
std::string describe(const sdk::PointData& point) {
  std::string text;
  for (const auto& a : point.attributes) {
    text += a.first + "=" + std::get<std::string>(a.second) + ",";
  }
  if (const auto* i = std::get_if<int64_t>(&point.value)) return text + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&point.value)) return text + std::to_string(*d);
  return text + "histogram";
}

std::vector<std::string> points(const sdk::ResourceMetrics& data, const std::string& name) {
  std::vector<std::string> out;
  // A missing metric gives an empty list, so a comparison fails with a readable message and no
  // null pointer is followed.
  if (const auto* metric = find(data, name))
    for (const auto& p : metric->points) out.push_back(describe(p));
  return out;
}

using common::KeyValue;
using Attributes = std::initializer_list<KeyValue>;
// A braced list passed here lives until the end of the calling statement, so its view has to be
// used in that statement and not stored.
common::KeyValueIterableView<Attributes> view(const Attributes& a) { return common::KeyValueIterableView<Attributes>(a); }

// Counters report the change since the last collection and only attribute sets measured in it; up-down
// counters report running totals; attribute order does not split a set.
TEST(MeterAggregation, SumsFollowTheDeltaPreference) {
  Pipeline p;
  auto requests = p.meter->CreateUInt64Counter("kyr.requests", "calls", "{call}");
  auto load = p.meter->CreateDoubleUpDownCounter("kyr.load", "", "1");
  const Attributes a = {{"method", "get"}, {"peer", "x"}};
  const Attributes aReordered = {{"peer", "x"}, {"method", "get"}};
  const Attributes b = {{"method", "put"}};
  // The first two calls name the same set in different order and add up to 5; the put set stands
  // apart with 1. Both orders are reported sorted by key.
  requests->Add(2, view(a));
  requests->Add(3, view(aReordered));
  requests->Add(1, view(b));
  load->Add(1.5);
  load->Add(-0.5);

  const auto& first = p.collect();
  EXPECT_EQ(points(first, "kyr.requests"), (std::vector<std::string>{"method=get,peer=x,5", "method=put,1"}));
  EXPECT_EQ(points(first, "kyr.load"), (std::vector<std::string>{"1.000000"}));
  const auto* sum = find(first, "kyr.requests");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->temporality, sdk::AggregationTemporality::kDelta);
  EXPECT_TRUE(sum->is_monotonic);
  // A delta covers the time since the previous collection, or since the start for the first one:
  // here 1000 s to 1001 s.
  EXPECT_EQ(sum->start_time, std::chrono::system_clock::time_point(1000s));
  EXPECT_EQ(sum->end_time, std::chrono::system_clock::time_point(1001s));
  EXPECT_EQ(find(first, "kyr.load")->temporality, sdk::AggregationTemporality::kCumulative);
  EXPECT_FALSE(find(first, "kyr.load")->is_monotonic);

  requests->Add(4, view(b));
  load->Add(2.0);
  const auto& second = p.collect();
  // The put set reports 4 and not 1 + 4, and the get set is absent because nothing was added to it
  // since the first collection.
  EXPECT_EQ(points(second, "kyr.requests"), (std::vector<std::string>{"method=put,4"}));
  EXPECT_EQ(find(second, "kyr.requests")->start_time, std::chrono::system_clock::time_point(1001s));
  EXPECT_EQ(points(second, "kyr.load"), (std::vector<std::string>{"3.000000"}));
  // The delta's start has moved to the previous collection, while the running total still counts
  // from 1000 s: 1.0 + 2.0 = 3.0.
  EXPECT_EQ(find(second, "kyr.load")->start_time, std::chrono::system_clock::time_point(1000s));

  // With no new measurements the counter vanishes from the export altogether, while the up-down
  // counter repeats its total.
  const auto& idle = p.collect();
  EXPECT_EQ(find(idle, "kyr.requests"), nullptr);
  EXPECT_EQ(points(idle, "kyr.load"), (std::vector<std::string>{"3.000000"}));
}

// However many attribute sets a caller uses, an instrument keeps a bounded number of them; the rest are
// summed in one overflow set.
TEST(MeterAggregation, AttributeSetsAreBounded) {
  Pipeline p;
  auto counter = p.meter->CreateUInt64Counter("kyr.by.user", "", "");
  for (int i = 0; i < 2100; ++i) {
    // This string ends with each pass of the loop, so the instrument has to keep its own copy of
    // the text for the set to be readable at collection.
    const std::string user = "u" + std::to_string(i);
    counter->Add(1, view({{"user", std::string_view(user)}}));
  }
  const auto* metric = find(p.collect(), "kyr.by.user");
  ASSERT_NE(metric, nullptr);
  ASSERT_EQ(metric->points.size(), 2000u);
  int64_t total = 0, overflow = 0;
  for (const auto& point : metric->points) {
    total += std::get<int64_t>(point.value);
    if (point.attributes.at(0).first == "otel.metric.overflow") overflow = std::get<int64_t>(point.value);
  }
  EXPECT_EQ(total, 2100);
  // Of the 2000 points one is the overflow set, which leaves 1999 users with a point of their own.
  // The other 2100 - 1999 = 101 calls land in the overflow, so the total is still 2100.
  EXPECT_EQ(overflow, 101);
}

TEST(MeterAggregation, HistogramUsesTheDefaultBuckets) {
  Pipeline p;
  auto latency = p.meter->CreateDoubleHistogram("kyr.latency", "", "ms");
  // A bound belongs to the bucket below it. So 5.5 goes to (5, 10] at index 2, 99 to (75, 100] at
  // index 6 and 10000 to index 14, the last bucket with an upper bound. The values add up to
  // 30109.5.
  for (double v : {0.0, 5.0, 5.5, 99.0, 10000.0, 20000.0}) latency->Record(v);
  const auto* metric = find(p.collect(), "kyr.latency");
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(metric->temporality, sdk::AggregationTemporality::kDelta);
  const auto& h = std::get<sdk::HistogramPoint>(metric->points.at(0).value);
  // Buckets are (previous bound, bound]: 0 and 5 sit in the first two, 20000 above the last bound.
  const std::vector<uint64_t> expected{1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  EXPECT_EQ(h.counts, expected);
  EXPECT_EQ(h.count, 6u);
  EXPECT_DOUBLE_EQ(h.sum, 30109.5);
  EXPECT_EQ(h.min, 0.0);
  EXPECT_EQ(h.max, 20000.0);
  // Being a delta, the histogram is absent once a collection has passed without new values.
  EXPECT_EQ(find(p.collect(), "kyr.latency"), nullptr);
}

// The fields are atomic because callbacks may write them on the reader's thread while the test
// reads. An alternative of -1 means that no callback has run.
struct Observed {
  std::atomic<int64_t> value{0};
  std::atomic<int> calls{0};
  std::atomic<int> alternative{-1};
  std::atomic<std::thread::id> thread{};
};

void observeInt(ObserverResult result, void* state) {
  auto* o = static_cast<Observed*>(state);
  o->calls++;
  o->alternative = static_cast<int>(result.index());
  o->thread = std::this_thread::get_id();
  // The index is checked first because std::get would throw on the other alternative. The list is
  // a temporary that lasts until Observe returns.
  if (result.index() == 0) std::get<0>(result)->Observe(o->value.load(), common::KeyValueIterableView<Attributes>({{"pool", "main"}}));
}

void observeDouble(ObserverResult result, void* state) {
  auto* o = static_cast<Observed*>(state);
  o->calls++;
  o->alternative = static_cast<int>(result.index());
  // Converts before dividing, so 9 is reported as 4.5 and not cut to 4, and passes no attributes,
  // so the point's text is just the number.
  if (result.index() == 1) std::get<1>(result)->Observe(static_cast<double>(o->value.load()) / 2);
}

TEST(MeterAggregation, ObservableInstrumentsReportPerKind) {
  Pipeline p;
  Observed total, memory, level;
  auto counter = p.meter->CreateInt64ObservableCounter("kyr.bytes", "", "By");
  auto upDown = p.meter->CreateInt64ObservableUpDownCounter("kyr.memory", "", "By");
  auto gauge = p.meter->CreateDoubleObservableGauge("kyr.level", "", "1");
  // Two instruments use the same function here. Each has its own map of callbacks, so neither
  // registration replaces the other.
  counter->AddCallback(&observeInt, &total);
  upDown->AddCallback(&observeInt, &memory);
  gauge->AddCallback(&observeDouble, &level);

  // Set after the callbacks were added: the values are read when a collection runs, not at
  // registration.
  total.value = 100;
  memory.value = 700;
  level.value = 9;
  const auto& first = p.collect();
  EXPECT_EQ(points(first, "kyr.bytes"), (std::vector<std::string>{"pool=main,100"}));
  EXPECT_EQ(points(first, "kyr.memory"), (std::vector<std::string>{"pool=main,700"}));
  EXPECT_EQ(points(first, "kyr.level"), (std::vector<std::string>{"4.500000"}));
  EXPECT_EQ(find(first, "kyr.level")->temporality, sdk::AggregationTemporality::kUnspecified);
  EXPECT_EQ(find(first, "kyr.memory")->temporality, sdk::AggregationTemporality::kCumulative);

  total.value = 130;
  memory.value = 650;
  const auto& second = p.collect();
  // The callback observes the total, 130, and the export holds the change since the last
  // collection, 130 - 100 = 30. The up-down counter below passes its 650 on as observed.
  EXPECT_EQ(points(second, "kyr.bytes"), (std::vector<std::string>{"pool=main,30"}));
  EXPECT_EQ(find(second, "kyr.bytes")->temporality, sdk::AggregationTemporality::kDelta);
  EXPECT_TRUE(find(second, "kyr.bytes")->is_monotonic);
  EXPECT_EQ(points(second, "kyr.memory"), (std::vector<std::string>{"pool=main,650"}));
  EXPECT_EQ(total.alternative, 0);
  EXPECT_EQ(level.alternative, 1);
  EXPECT_EQ(total.calls, 2);  // once per collection
}

// Adding a callback again replaces its state and keeps one registration; removal goes by the callback
// alone, and removing one never added changes nothing.
TEST(ObservableInstrument, CallbackRegistrationByCallback) {
  Pipeline p;
  Observed first, second;
  auto gauge = p.meter->CreateInt64ObservableGauge("kyr.gauge", "", "");
  gauge->RemoveCallback(&observeInt, &first);  // never added
  gauge->AddCallback(&observeInt, &first);
  gauge->AddCallback(&observeInt, &second);
  p.collect();
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  gauge->RemoveCallback(&observeInt, &first);  // another state: still removes it
  p.collect();
  EXPECT_EQ(second.calls, 1);
}

TEST(ObservableInstrument, CallbacksRunOnTheReaderThreadAndStopWhenRemoved) {
  Pipeline p(5ms);
  Observed o;
  auto gauge = p.meter->CreateInt64ObservableGauge("kyr.gauge", "", "");
  gauge->AddCallback(&observeInt, &o);
  ASSERT_TRUE(p.exports->awaitCount(2));
  EXPECT_NE(o.thread.load(), std::this_thread::get_id());
  // Observed starts with a default thread id, which would also pass the check above. This one
  // shows that the callback ran at all.
  EXPECT_NE(o.thread.load(), std::thread::id());

  gauge->RemoveCallback(&observeInt, &o);
  // Read after the removal has returned. The removal waits for a running collection, so the count
  // can no longer grow and later exports have to leave it as it is.
  const int calls = o.calls;
  // Collections go on without it.
  ASSERT_TRUE(p.exports->awaitCount(p.exports->count() + 3));
  EXPECT_EQ(o.calls, calls);
}

// Re-adding a callback while the reader collects changes the state the collecting thread reads only while
// no collection can read it (run under ThreadSanitizer, this shows the pair is never written under a read).
TEST(ObservableInstrument, ReAddingWhileCollectingIsSafe) {
  Pipeline p(1ms);
  Observed a, b;
  auto gauge = p.meter->CreateInt64ObservableGauge("kyr.gauge", "", "");
  // Re-add throughout several collections (bounded in time), ending with state a.
  const size_t target = p.exports->count() + 5;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; p.exports->count() < target && std::chrono::steady_clock::now() < deadline; ++i) {
    // Even passes set b and odd ones a, so the state in force after the loop depends on timing.
    // The addition after the loop settles it.
    gauge->AddCallback(&observeInt, i % 2 ? &a : &b);
  }
  gauge->AddCallback(&observeInt, &a);
  ASSERT_TRUE(p.exports->awaitCount(p.exports->count() + 2));
  const int beforeA = a.calls, beforeB = b.calls;
  // Waits for two exports because the first may belong to a collection that had already called the
  // callback when the counts were read. The second starts after that, so it has to raise a's
  // count.
  ASSERT_TRUE(p.exports->awaitCount(p.exports->count() + 2));
  EXPECT_GT(a.calls, beforeA);  // the last add (state a) is the one in force, registered once
  EXPECT_EQ(b.calls, beforeB);
  // The lookup ignores the state, so a null one removes the registration as well.
  gauge->RemoveCallback(&observeInt, nullptr);
}

// An instrument destroyed while its callback runs waits for the callback, and it is never called again.
TEST(ObservableInstrument, DestroyedDuringACollection) {
  Pipeline p;
  struct Blocking {
    std::promise<void> entered;
    std::shared_future<void> release;
    std::atomic<int> calls{0};
  } b;
  std::promise<void> release;
  b.release = release.get_future().share();
  auto gauge = p.meter->CreateInt64ObservableGauge("kyr.gauge", "", "");
  gauge->AddCallback(
      [](ObserverResult result, void* state) {
        auto* s = static_cast<Blocking*>(state);
        // A promise can be set once and throws the second time, so just the first call signals.
        if (s->calls++ == 0) s->entered.set_value();
        s->release.wait();
        std::get<0>(result)->Observe(1);
      },
      &b);
  // The collection needs a thread of its own, because the callback blocks it until the test lets
  // go.
  std::thread collector([&] { p.reader->CollectAndExport(); });
  if (b.entered.get_future().wait_for(10s) != std::future_status::ready) {
    // Lets a late callback through before joining. Leaving the test with a joinable thread would
    // end the whole program.
    release.set_value();
    collector.join();
    FAIL() << "the collection never ran the callback";
  }
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    // Drops the last reference, so the instrument's destructor runs on this thread and has to wait
    // there for the callback.
    gauge.reset();
    destroyed = true;
  });
  // Gives the destroying thread time to finish if it did not wait; in that case destroyed would
  // already be true.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(destroyed);  // still waiting for the running callback
  release.set_value();
  destroyer.join();
  collector.join();
  EXPECT_TRUE(destroyed);
  // Collects once more after the instrument is gone: the count stays at 1, so its registration
  // went with it.
  p.collect();
  EXPECT_EQ(b.calls, 1);
}

// A callback may end the pipeline it runs in (the provider's last holder lets go on the reader's own
// thread): the reader stops after that collection instead of waiting for itself.
TEST(ObservableInstrument, CallbackThatEndsItsPipeline) {
  struct State {
    std::shared_ptr<sdk::MeterProvider> provider;
    std::atomic<int> calls{0};
  } state;
  // Held by the test as well as by the exporter, so it outlasts the pipeline that the callback
  // tears down.
  auto exports = std::make_shared<Exports>();
  auto context = std::make_shared<sdk::MeterContext>();
  auto reader = std::make_shared<sdk::PeriodicExportingMetricReader>(
      std::make_unique<RecordingExporter>(exports), sdk::PeriodicExportingMetricReaderOptions{5ms, 500ms});
  context->AddMetricReader(reader);
  // Watches the reader without keeping it alive. The test gives up its own references to the
  // reader and the context, so that the provider becomes the last holder.
  std::weak_ptr<sdk::PeriodicExportingMetricReader> weakReader = reader;
  reader.reset();
  state.provider = std::make_shared<sdk::MeterProvider>(context);
  // The Meter is a temporary and the instrument goes on working without it, because it holds the
  // layer's instrument itself.
  auto gauge = Meter(state.provider->GetMeter("m", "1", "")).CreateInt64ObservableGauge("kyr.gauge", "", "");
  context.reset();
  gauge->AddCallback(
      [](ObserverResult result, void* s) {
        auto* st = static_cast<State*>(s);
        // Resets on the first call alone, on the reader's own thread. The Observe after it checks
        // that the result is still usable once the provider has been let go.
        if (st->calls++ == 0) st->provider.reset();  // the last holder of the pipeline
        std::get<0>(result)->Observe(1);
      },
      &state);
  // The teardown happens on another thread, so the test polls for it, with a limit so that a
  // reader that stays alive fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!weakReader.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weakReader.expired());
  EXPECT_EQ(state.calls, 1);
  // Releasing an instrument whose pipeline has already gone has to work too.
  gauge.reset();
}

TEST(MeterInstruments, InvalidNamesGiveInstrumentsThatRecordNothing) {
  Pipeline p;
  const std::string tooLong(256, 'a');
  // Covers an empty name, a digit or underscore in first place, a space, a forbidden character and
  // a name one character over the limit of 255.
  for (const std::string& name : {std::string(), std::string("1abc"), std::string("_x"), std::string("a b"),
                                  std::string("x!"), tooLong}) {
    SCOPED_TRACE(name);
    // A rejected name still gives a usable instrument, so callers need no null check before they
    // record.
    p.meter->CreateUInt64Counter(name, "", "")->Add(1);
    p.meter->CreateDoubleHistogram(name, "", "")->Record(1);
    Observed o;
    auto gauge = p.meter->CreateInt64ObservableGauge(name, "", "");
    gauge->AddCallback(&observeInt, &o);
    EXPECT_TRUE(p.collect().scope_metrics.empty());
    // A callback can be registered on such an instrument, but no collection runs it.
    EXPECT_EQ(o.calls, 0);
  }
  p.meter->CreateUInt64Counter("ok", "", std::string(64, 'u'))->Add(1);  // unit too long
  p.meter->CreateUInt64Counter(std::string(255, 'a'), "", "")->Add(1);   // the longest name
  // The one metric is the counter with 255 letters. The counter named "ok" is missing because its
  // unit of 64 characters was rejected.
  EXPECT_EQ(p.collect().scope_metrics.at(0).metrics.size(), 1u);
}

// Turns each run of spaces and newlines into one space and drops those at either end, so expected
// text can be written on one line: "a {\n  b\n}" becomes "a { b }".
std::string squeeze(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n') {
      space = true;
      continue;
    }
    // A space is written just before the next visible character. A trailing run is therefore
    // dropped, and the check on out drops a leading one.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The wire form as an OTLP receiver reads it: sums with their temporality and monotonicity, histograms
// with bounds and buckets, gauges, the scope and the resource.
TEST(OtlpMetricExport, CollectorReadsSumsHistogramsAndGauges) {
  testing::Collector collector;
  opentelemetry::exporter::otlp::OtlpHttpClientOptions options;
  options.url = collector.endpoint() + "/v1/metrics";
  options.headers.emplace_back("Authorization", "m-token");
  Pipeline p(std::chrono::hours(1), std::make_unique<opentelemetry::exporter::otlp::OtlpHttpMetricExporter>(options));
  // These instruments are temporaries, gone before the collection; what they recorded still has to
  // be exported.
  p.meter->CreateUInt64Counter("kyr.requests", "calls", "{call}")->Add(7, view({{"method", "get"}}));
  p.meter->CreateInt64UpDownCounter("kyr.sessions", "", "")->Add(-2);
  p.meter->CreateUInt64Histogram("kyr.size", "", "By")->Record(30);
  Observed level;
  level.value = 5;
  auto gauge = p.meter->CreateDoubleObservableGauge("kyr.level", "", "");
  gauge->AddCallback(&observeDouble, &level);
  // Sets the clock directly, so the points run from 1000 s to 2000 s, which the decoded text shows
  // in nanoseconds as 1000000000000 and 2000000000000.
  p.now = std::chrono::system_clock::time_point(2000s);
  p.reader->CollectAndExport();

  const auto requests = collector.await(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/metrics");
  // The option was given as "Authorization" and is looked for in lower case, the form in which the
  // collector reports header names.
  EXPECT_NE(requests[0].head.find("authorization: 'm-token'\n"), std::string::npos);
  EXPECT_NE(requests[0].head.find("content-type: 'application/x-protobuf'\n"), std::string::npos);
  const std::string decoded =
      squeeze(testing::protocDecode(testing::kPublicOtlpMetricsProto, "otlp.ExportMetricsServiceRequest",
                                    requests[0].body));
  // The histogram is matched in two pieces, its start and its end. The value 30 lies in (25, 50],
  // so four empty buckets come before the one that counts it. The gauge reads 2.5 because
  // observeDouble halves 5.
  for (const char* expected : {
           "key: \"service.name\" value { string_value: \"meter-test\" }",
           "scope { name: \"kyr.meter\" version: \"1.0\" }",
           "name: \"kyr.requests\" description: \"calls\" unit: \"{call}\" sum { data_points { "
           "start_time_unix_nano: 1000000000000 time_unix_nano: 2000000000000 as_int: 7 attributes { key: "
           "\"method\" value { string_value: \"get\" } } } aggregation_temporality: AGGREGATION_TEMPORALITY_DELTA "
           "is_monotonic: true }",
           "name: \"kyr.sessions\" sum { data_points { start_time_unix_nano: 1000000000000 time_unix_nano: "
           "2000000000000 as_int: -2 } aggregation_temporality: AGGREGATION_TEMPORALITY_CUMULATIVE }",
           "histogram { data_points { start_time_unix_nano: 1000000000000 time_unix_nano: 2000000000000 count: 1 "
           "sum: 30 bucket_counts: 0 bucket_counts: 0 bucket_counts: 0 bucket_counts: 0 bucket_counts: 1",
           "explicit_bounds: 7500 explicit_bounds: 10000 min: 30 max: 30 } aggregation_temporality: "
           "AGGREGATION_TEMPORALITY_DELTA }",
           "name: \"kyr.level\" gauge { data_points { start_time_unix_nano: 1000000000000 time_unix_nano: "
           "2000000000000 as_double: 2.5 } }",
       }) {
    EXPECT_NE(decoded.find(expected), std::string::npos) << expected << "\nin\n" << decoded;
  }
}

// From the provider: a meter taken before initialisation stays a no-op; one taken after it exports to
// "/v1/metrics" with the token, at the latest when the provider shuts down.
TEST(TelemetryProviderMetrics, MetersExportThroughTheProvider) {
  testing::Collector collector;
  TelemetryProvider provider;
  // Taken before initialize(), so it is bound to a no-op meter for life: its count must be missing
  // from the request below even though it is added after the initialisation.
  auto early = provider.getMeter("early", "1");
  provider.initialize({collector.endpoint(), "tok", 1}, {{"service.name", "kyr-host"}});
  early->CreateUInt64Counter("early.count", "", "")->Add(1);
  auto meter = provider.getMeter("kyr.host", "2");
  auto counter = meter->CreateUInt64Counter("host.calls", "", "");
  counter->Add(3);
  // No interval has to pass first: the shutdown itself sends what has been recorded so far.
  provider.shutdown();
  const auto requests = collector.await(1);
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/metrics");
  EXPECT_NE(requests[0].head.find("authorization: 'tok'\n"), std::string::npos);
  const std::string decoded =
      squeeze(testing::protocDecode(testing::kPublicOtlpMetricsProto, "otlp.ExportMetricsServiceRequest",
                                    requests[0].body));
  EXPECT_NE(decoded.find("name: \"host.calls\""), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("as_int: 3"), std::string::npos);
  EXPECT_EQ(decoded.find("early.count"), std::string::npos);
  // After the shutdown the old instruments accept values and nothing more is sent.
  counter->Add(1);
  // Asks for one request more than has arrived and waits 300 ms for it. An unchanged number means
  // that the late addition was not sent.
  EXPECT_EQ(collector.await(requests.size() + 1, 300ms).size(), requests.size());
}

}  // namespace
}  // namespace tellum
