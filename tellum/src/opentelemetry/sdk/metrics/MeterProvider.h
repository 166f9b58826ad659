#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "opentelemetry/metrics/Meter.h"
#include "opentelemetry/sdk/metrics/Meter.h"
#include "opentelemetry/sdk/metrics/PeriodicExportingMetricReader.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace metrics {

// The meters of one pipeline, its resource, its clock and its readers. Thread-safe.
class OPENTELEMETRY_API MeterContext {
public:
  explicit MeterContext(resource::Resource resource = resource::Resource(),
                        Clock clock = [] { return std::chrono::system_clock::now(); });
  // Shuts the readers down first, so no reader collects from a context being destroyed.
  ~MeterContext();

  void AddMetricReader(std::shared_ptr<PeriodicExportingMetricReader> reader);
  std::shared_ptr<Meter> GetMeter(nostd::string_view name, nostd::string_view version, nostd::string_view schema_url);
  ResourceMetrics Collect();
  void Shutdown() noexcept;

private:
  const std::shared_ptr<const resource::Resource> resource_;
  const Clock clock_;
  std::mutex lock_;
  std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<Meter>> meters_;
  std::vector<std::shared_ptr<PeriodicExportingMetricReader>> readers_;
};

// Destroying the provider shuts its pipeline down: a last collection is exported and the readers stop.
class OPENTELEMETRY_API MeterProvider final : public opentelemetry::metrics::MeterProvider {
public:
  explicit MeterProvider(std::shared_ptr<MeterContext> context) : context_(std::move(context)) {}
  ~MeterProvider() override { context_->Shutdown(); }

  nostd::shared_ptr<opentelemetry::metrics::Meter> GetMeter(nostd::string_view name, nostd::string_view version = "",
                                                            nostd::string_view schema_url = "") noexcept override;

private:
  const std::shared_ptr<MeterContext> context_;
};

}  // namespace metrics
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
