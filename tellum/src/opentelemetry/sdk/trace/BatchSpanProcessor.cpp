/*
 * Moves ended spans from the threads that end them through a bounded queue to one worker thread,
 * which exports them in batches. OnEnd only queues or drops; ForceFlush and Shutdown raise a
 * request under the same mutex, wake the worker and wait for its progress. The worker releases
 * that mutex while the exporter runs, so spans can still be queued during a slow export.
 */
#include "opentelemetry/sdk/trace/BatchSpanProcessor.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "opentelemetry/sdk/common/Environment.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

BatchSpanProcessorOptions BatchSpanProcessorOptions::FromEnvironment() {
  BatchSpanProcessorOptions o;
  // The queue size is read first because it caps the batch size: with a queue of 100 and no batch
  // variable, the batch becomes min(512, 100) = 100.
  o.max_queue_size = static_cast<size_t>(
      common::EnvironmentNumber("OTEL_BSP_MAX_QUEUE_SIZE", 1, 1 << 20, static_cast<int64_t>(o.max_queue_size)));
  o.max_export_batch_size = static_cast<size_t>(common::EnvironmentNumber(
      "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", 1, static_cast<int64_t>(o.max_queue_size),
      std::min<int64_t>(static_cast<int64_t>(o.max_export_batch_size), static_cast<int64_t>(o.max_queue_size))));
  o.schedule_delay_millis = std::chrono::milliseconds(
      common::EnvironmentNumber("OTEL_BSP_SCHEDULE_DELAY", 0, 3600000, o.schedule_delay_millis.count()));
  o.export_timeout = std::chrono::milliseconds(
      common::EnvironmentNumber("OTEL_BSP_EXPORT_TIMEOUT", 0, 3600000, o.export_timeout.count()));
  return o;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                       const BatchSpanProcessorOptions& options)
    : options_([&options] {
        BatchSpanProcessorOptions o = options;
        // Options filled in by hand have not passed FromEnvironment's ranges. A batch size of 0
        // would make a draining Run loop forever without removing a span, and clamp needs an upper
        // bound of at least 1.
        o.max_queue_size = std::max<size_t>(o.max_queue_size, 1);
        o.max_export_batch_size = std::clamp<size_t>(o.max_export_batch_size, 1, o.max_queue_size);
        return o;
      }()),
      exporter_(std::move(exporter)),
      worker_([this] { Run(); }) {}

BatchSpanProcessor::~BatchSpanProcessor() {
  Shutdown(options_.export_timeout);
}

void BatchSpanProcessor::OnEnd(std::unique_ptr<SpanData>&& span) noexcept {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_ || queue_.size() >= options_.max_queue_size) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(span));
    // Equality signals once, as the queue reaches a full batch. Growth beyond that needs no
    // signal, since the worker tests the size again before it sleeps.
    wake = queue_.size() == options_.max_export_batch_size;
  }
  if (wake) {
    work_.notify_one();
  }
}

bool BatchSpanProcessor::ForceFlush(std::chrono::microseconds timeout) noexcept {
  std::unique_lock<std::mutex> lock(lock_);
  if (finished_) {
    return false;
  }
  // If three flushes were requested before, this one is ticket 4 and waits until flush_done_
  // reaches 4, so one drain can answer several waiting callers.
  const uint64_t ticket = ++flush_requested_;
  work_.notify_one();
  // The cap keeps the deadline from overflowing when a caller passes the largest possible
  // duration.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::min<std::chrono::microseconds>(timeout, std::chrono::hours(24));
  return progress_.wait_until(lock, deadline, [&] { return flush_done_ >= ticket || finished_; }) &&
         flush_done_ >= ticket;
}

bool BatchSpanProcessor::Shutdown(std::chrono::microseconds timeout) noexcept {
  std::unique_lock<std::mutex> lock(lock_);
  if (is_shutdown_) {
    return true;
  }
  is_shutdown_ = true;
  stopping_ = true;
  work_.notify_one();
  const auto bound = std::min<std::chrono::microseconds>(timeout, options_.export_timeout);
  const bool drained = progress_.wait_for(lock, bound, [this] { return finished_; });
  // The worker needs this mutex to finish, so joining it with the lock held would deadlock.
  lock.unlock();
  // An export that outlives the bound is cut off; the worker then ends at once, since every later export
  // of a shut-down exporter fails without trying.
  bool exporter_ok = exporter_ ? exporter_->Shutdown(drained ? bound : std::chrono::microseconds(0)) : true;
  if (worker_.joinable()) {
    worker_.join();
  }
  return drained && exporter_ok;
}

// Enters and returns with the lock held but gives it up during the export, so the caller must look
// at the queue and flags afresh afterwards.
void BatchSpanProcessor::ExportBatch(std::unique_lock<std::mutex>& lock) {
  const size_t count = std::min(queue_.size(), options_.max_export_batch_size);
  std::vector<std::unique_ptr<SpanData>> batch;
  batch.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  lock.unlock();
  if (exporter_) {
    exporter_->Export(nostd::span<std::unique_ptr<SpanData>>(batch.data(), batch.size()));
  }
  batch.clear();
  lock.lock();
}

void BatchSpanProcessor::Run() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    work_.wait_for(lock, options_.schedule_delay_millis, [this] {
      return stopping_ || flush_requested_ > flush_done_ || queue_.size() >= options_.max_export_batch_size;
    });
    // A flush or the shutdown drains the whole queue; the timer or a full batch exports one batch.
    const bool drain = stopping_ || flush_requested_ > flush_done_;
    do {
      // Read before ExportBatch releases the mutex, so a flush requested during that export is not
      // marked done by this pass.
      const uint64_t requested = flush_requested_;
      if (!queue_.empty()) {
        ExportBatch(lock);
      }
      if (queue_.empty()) {
        // Every span queued before these flush requests has now been exported.
        flush_done_ = std::max(flush_done_, requested);
        progress_.notify_all();
      }
    } while (drain && !queue_.empty());
    // Once stopping_ is set, OnEnd adds nothing more, so the queue can only shrink and the loop is
    // sure to end here.
    if (stopping_ && queue_.empty()) {
      break;
    }
  }
  finished_ = true;
  progress_.notify_all();
}

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
