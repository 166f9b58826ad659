#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "opentelemetry/sdk/metrics/MetricData.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace metrics {

struct PeriodicExportingMetricReaderOptions {
  std::chrono::milliseconds export_interval_millis{1000};
  // How long a collection's export may take: a shutdown cuts a longer one off.
  std::chrono::milliseconds export_timeout_millis{500};
};

// Collects and exports on a worker thread of its own, once per interval (so observable instruments'
// callbacks run on that thread), and a last time when shut down.
class OPENTELEMETRY_API PeriodicExportingMetricReader
    : public std::enable_shared_from_this<PeriodicExportingMetricReader> {
public:
  PeriodicExportingMetricReader(std::unique_ptr<MetricExporter> exporter,
                                const PeriodicExportingMetricReaderOptions& options);
  ~PeriodicExportingMetricReader();

  // Binds the reader to what it collects from and starts its worker; called once, by the meter context,
  // on a reader held by a shared pointer. The worker keeps the reader alive while it runs.
  void Start(std::function<ResourceMetrics()> collect);
  // Collects and exports now, on the calling thread; false when the export failed or the reader is shut down.
  bool CollectAndExport() noexcept;
  // Stops the worker after a last collection and export, waiting at most the export time-out for that
  // export before the exporter is cut off. Called from a callback on the worker itself (a callback that ends
  // the pipeline), it only stops the worker after the running collection, with no last one: what it
  // collects from may be gone by then.
  bool Shutdown() noexcept;

private:
  void Run();

  const PeriodicExportingMetricReaderOptions options_;
  const std::unique_ptr<MetricExporter> exporter_;
  std::function<ResourceMetrics()> collect_;
  std::mutex export_lock_;  // one collection at a time
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool finished_ = false;
  bool is_shutdown_ = false;
  bool abandoned_ = false;  // shut down from the worker: no further collection
  std::thread worker_;
};

}  // namespace metrics
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
