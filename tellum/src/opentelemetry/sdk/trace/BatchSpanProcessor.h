#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "opentelemetry/sdk/trace/SpanExporter.h"
#include "opentelemetry/sdk/trace/SpanProcessor.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

struct OPENTELEMETRY_API BatchSpanProcessorOptions {
  // Ended spans waiting for export; a span that finds the queue full is dropped and counted.
  size_t max_queue_size = 2048;
  // How long the worker waits before exporting a batch that is not yet full.
  std::chrono::milliseconds schedule_delay_millis{5000};
  size_t max_export_batch_size = 512;
  // The longest a shutdown waits for the final export before it cuts the exporter off.
  std::chrono::milliseconds export_timeout{30000};

  // The defaults above, each replaced by its standard variable when that holds a whole number in range:
  // OTEL_BSP_MAX_QUEUE_SIZE (1 to 1048576), OTEL_BSP_SCHEDULE_DELAY and OTEL_BSP_EXPORT_TIMEOUT (ms, 0 to
  // 3600000), OTEL_BSP_MAX_EXPORT_BATCH_SIZE (1 to the queue size). Other values are ignored.
  static BatchSpanProcessorOptions FromEnvironment();
};

// Hands ended spans to a worker thread that exports them in batches, so the thread that ends a span never
// waits for the exporter: a slow or absent collector costs at most a dropped span.
//
// The exporter is called from the worker only, except that a shutdown whose bound runs out calls the
// exporter's Shutdown while an export may still run; exporters used here must allow that and must make the
// running export return soon after.
class OPENTELEMETRY_API BatchSpanProcessor final : public SpanProcessor {
public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, const BatchSpanProcessorOptions& options);
  // Shuts down within the options' export time-out.
  ~BatchSpanProcessor() override;

  void OnStart(SpanData&, const opentelemetry::trace::SpanContext&) noexcept override {}
  void OnEnd(std::unique_ptr<SpanData>&& span) noexcept override;
  // Exports every span that ended before the call; false when that took longer than `timeout`.
  bool ForceFlush(std::chrono::microseconds timeout) noexcept override;
  // Exports what is queued and stops the worker, waiting at most `timeout` (and never longer than the
  // export time-out) before the exporter is shut down under a running export. Spans that end later are
  // dropped.
  bool Shutdown(std::chrono::microseconds timeout) noexcept override;

  // Spans dropped because the queue was full or the processor was shut down.
  uint64_t GetDroppedSpans() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
  void Run();
  void ExportBatch(std::unique_lock<std::mutex>& lock);

  const BatchSpanProcessorOptions options_;
  const std::unique_ptr<SpanExporter> exporter_;
  std::atomic<uint64_t> dropped_{0};

  std::mutex lock_;
  std::condition_variable work_;      // the worker waits here
  std::condition_variable progress_;  // flushes and the shutdown wait here
  std::deque<std::unique_ptr<SpanData>> queue_;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  bool is_shutdown_ = false;
  std::thread worker_;
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
