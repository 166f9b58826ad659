#include "opentelemetry/sdk/trace/BatchSpanProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {
namespace {

using namespace std::chrono_literals;

// Records span names; while `blocked`, every export waits until it is released or the exporter shut down,
// like a collector that does not answer.
struct ExporterState {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> names;
  std::vector<size_t> batchSizes;
  bool blocked = false;
  bool exporting = false;
  bool shutDown = false;
  bool shutDownDuringExport = false;
};

class ScriptedExporter final : public SpanExporter {
public:
  explicit ScriptedExporter(std::shared_ptr<ExporterState> state) : state_(std::move(state)) {}
  common::ExportResult Export(const nostd::span<std::unique_ptr<SpanData>>& spans) noexcept override {
    std::unique_lock<std::mutex> lock(state_->lock);
    state_->exporting = true;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, 10s, [this] { return !state_->blocked || state_->shutDown; });
    state_->exporting = false;
    if (state_->shutDown) return common::ExportResult::kFailure;
    state_->batchSizes.push_back(spans.size());
    for (auto& span : spans) state_->names.push_back(span->GetName());
    return common::ExportResult::kSuccess;
  }
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->shutDownDuringExport = state_->exporting;
    state_->shutDown = true;
    state_->changed.notify_all();
    return true;
  }

private:
  std::shared_ptr<ExporterState> state_;
};

std::unique_ptr<SpanData> span(const std::string& name) {
  auto data = std::make_unique<SpanData>();
  data->SetName(name);
  return data;
}

BatchSpanProcessorOptions options(size_t queue, size_t batch, std::chrono::milliseconds exportTimeout = 5000ms) {
  BatchSpanProcessorOptions o;
  o.max_queue_size = queue;
  o.max_export_batch_size = batch;
  o.schedule_delay_millis = 60000ms;  // only flushes and full batches export, so nothing depends on timing
  o.export_timeout = exportTimeout;
  return o;
}

TEST(BatchSpanProcessor, ForceFlushExportsEverySpanInOrderInBoundedBatches) {
  auto state = std::make_shared<ExporterState>();
  BatchSpanProcessor processor(std::make_unique<ScriptedExporter>(state), options(2048, 100));
  for (int i = 0; i < 250; ++i) processor.OnEnd(span("s" + std::to_string(i)));
  ASSERT_TRUE(processor.ForceFlush(5s));
  std::lock_guard<std::mutex> guard(state->lock);
  ASSERT_EQ(state->names.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(state->names[i], "s" + std::to_string(i));
  for (size_t size : state->batchSizes) EXPECT_LE(size, 100u);
  EXPECT_EQ(processor.GetDroppedSpans(), 0u);
}

// A collector that does not answer never holds up the threads that end spans: the queue fills, further
// spans are dropped and counted, and once the collector answers again everything queued goes out.
TEST(BatchSpanProcessor, StuckExporterDropsAndCountsInsteadOfBlocking) {
  auto state = std::make_shared<ExporterState>();
  state->blocked = true;
  BatchSpanProcessor processor(std::make_unique<ScriptedExporter>(state), options(100, 10));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) processor.OnEnd(span("s"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(processor.ForceFlush(50ms));

  {
    std::lock_guard<std::mutex> guard(state->lock);
    state->blocked = false;
    state->changed.notify_all();
  }
  ASSERT_TRUE(processor.ForceFlush(5s));
  std::lock_guard<std::mutex> guard(state->lock);
  // At most one batch was taken out of the queue into the stuck export before the queue filled.
  EXPECT_GE(state->names.size(), 100u);
  EXPECT_LE(state->names.size(), 110u);
  EXPECT_EQ(state->names.size() + processor.GetDroppedSpans(), 10000u);
}

TEST(BatchSpanProcessor, ShutdownExportsWhatIsQueuedThenDropsLaterSpans) {
  auto state = std::make_shared<ExporterState>();
  BatchSpanProcessor processor(std::make_unique<ScriptedExporter>(state), options(2048, 512));
  for (int i = 0; i < 3; ++i) processor.OnEnd(span("queued"));
  EXPECT_TRUE(processor.Shutdown(5s));
  processor.OnEnd(span("late"));
  EXPECT_FALSE(processor.ForceFlush(10ms));
  std::lock_guard<std::mutex> guard(state->lock);
  EXPECT_EQ(state->names, std::vector<std::string>(3, "queued"));
  EXPECT_FALSE(state->shutDownDuringExport);
  EXPECT_EQ(processor.GetDroppedSpans(), 1u);
}

// Shutdown (and so the end of a pipeline at exit) waits no longer than its bound for an export that hangs:
// the exporter is shut down under it and the worker joined.
TEST(BatchSpanProcessor, ShutdownCutsOffAHangingExportAtItsBound) {
  auto state = std::make_shared<ExporterState>();
  state->blocked = true;
  auto processor = std::make_unique<BatchSpanProcessor>(std::make_unique<ScriptedExporter>(state),
                                                        options(2048, 512, 200ms));
  processor->OnEnd(span("stuck"));
  processor->ForceFlush(0ms);
  {
    std::unique_lock<std::mutex> lock(state->lock);
    ASSERT_TRUE(state->changed.wait_for(lock, 5s, [&] { return state->exporting; }));
  }
  const auto start = std::chrono::steady_clock::now();
  processor.reset();  // the destructor's shutdown uses the export time-out as its bound
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  std::lock_guard<std::mutex> guard(state->lock);
  EXPECT_TRUE(state->shutDownDuringExport);
}

}  // namespace
}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
