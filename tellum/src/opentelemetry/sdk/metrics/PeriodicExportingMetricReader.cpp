#include "opentelemetry/sdk/metrics/PeriodicExportingMetricReader.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace metrics {

PeriodicExportingMetricReader::PeriodicExportingMetricReader(std::unique_ptr<MetricExporter> exporter,
                                                             const PeriodicExportingMetricReaderOptions& options)
    : options_(options), exporter_(std::move(exporter)) {}

PeriodicExportingMetricReader::~PeriodicExportingMetricReader() {
  Shutdown();
}

void PeriodicExportingMetricReader::Start(std::function<ResourceMetrics()> collect) {
  std::lock_guard<std::mutex> guard(lock_);
  if (worker_.joinable() || is_shutdown_) {
    return;
  }
  collect_ = std::move(collect);
  worker_ = std::thread([self = shared_from_this()] { self->Run(); });
}

bool PeriodicExportingMetricReader::CollectAndExport() noexcept {
  std::lock_guard<std::mutex> guard(export_lock_);
  if (!collect_ || !exporter_) {
    return false;
  }
  try {
    return exporter_->Export(collect_());
  } catch (...) {
    return false;  // out of memory while collecting: this interval is lost
  }
}

void PeriodicExportingMetricReader::Run() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!stopping_) {
    if (wake_.wait_for(lock, options_.export_interval_millis, [this] { return stopping_; })) {
      break;
    }
    lock.unlock();
    CollectAndExport();
    lock.lock();
  }
  if (!abandoned_) {
    lock.unlock();
    CollectAndExport();
    lock.lock();
  }
  finished_ = true;
  wake_.notify_all();
}

bool PeriodicExportingMetricReader::Shutdown() noexcept {
  std::unique_lock<std::mutex> lock(lock_);
  if (is_shutdown_) {
    return true;
  }
  is_shutdown_ = true;
  stopping_ = true;
  wake_.notify_all();
  if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) {
    // Reached from a callback that ended the pipeline: the worker cannot wait for itself. It ends after
    // the collection it is in, keeping the reader alive until then.
    abandoned_ = true;
    worker_.detach();
    return false;
  }
  bool drained = true;
  if (worker_.joinable()) {
    // A periodic export may be running too, so the wait allows for two.
    drained = wake_.wait_for(lock, 2 * options_.export_timeout_millis, [this] { return finished_; });
  }
  lock.unlock();
  if (exporter_) {
    exporter_->Shutdown();
  }
  if (worker_.joinable()) {
    worker_.join();
  }
  std::lock_guard<std::mutex> guard(export_lock_);
  collect_ = nullptr;  // what it collected from may be gone from now on
  return drained;
}

}  // namespace metrics
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
