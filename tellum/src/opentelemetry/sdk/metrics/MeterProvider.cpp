/*
 * Keeps the meters of a pipeline and gathers their data into one ResourceMetrics. Providers hand
 * out meters cached in a shared context; a reader added there gets a callback into Collect, which
 * it runs on its worker. The context's lock guards the meter map and reader list, and is released
 * before meters or readers are called.
 */
#include "opentelemetry/sdk/metrics/MeterProvider.h"

#include "opentelemetry/metrics/NoopMeter.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace metrics {

MeterContext::MeterContext(resource::Resource resource, Clock clock)
    : resource_(std::make_shared<const resource::Resource>(std::move(resource))), clock_(std::move(clock)) {}

MeterContext::~MeterContext() {
  Shutdown();
}

void MeterContext::AddMetricReader(std::shared_ptr<PeriodicExportingMetricReader> reader) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    readers_.push_back(reader);
  }
  // The callback holds a bare pointer, so it does not keep the context alive.
  reader->Start([this] { return Collect(); });
}

std::shared_ptr<Meter> MeterContext::GetMeter(nostd::string_view name, nostd::string_view version,
                                              nostd::string_view schema_url) {
  std::lock_guard<std::mutex> guard(lock_);
  // A new key yields a null pointer, filled below; the same three strings later return the same
  // meter.
  auto& meter = meters_[std::make_tuple(std::string(name), std::string(version), std::string(schema_url))];
  if (!meter) {
    meter = std::make_shared<Meter>(
        std::make_shared<const instrumentationscope::InstrumentationScope>(name, version, schema_url), clock_);
  }
  return meter;
}

ResourceMetrics MeterContext::Collect() {
  std::vector<std::shared_ptr<Meter>> meters;
  {
    // The copied pointers keep the meters alive and let callbacks call GetMeter, which takes this
    // non-recursive lock.
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& entry : meters_) meters.push_back(entry.second);
  }
  const auto now = clock_();
  ResourceMetrics out{resource_, {}};
  // Nothing of the context is used from here on: a callback may end the pipeline, and with it the context.
  for (const auto& meter : meters) {
    ScopeMetrics scope = meter->Collect(now);
    if (!scope.metrics.empty()) {
      out.scope_metrics.push_back(std::move(scope));
    }
  }
  return out;
}

void MeterContext::Shutdown() noexcept {
  std::vector<std::shared_ptr<PeriodicExportingMetricReader>> readers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Emptying the list makes a repeated call do nothing. The readers are shut down unlocked,
    // since their last collection needs lock_ in Collect.
    readers.swap(readers_);
  }
  for (const auto& reader : readers) {
    reader->Shutdown();
  }
}

nostd::shared_ptr<opentelemetry::metrics::Meter> MeterProvider::GetMeter(nostd::string_view name,
                                                                         nostd::string_view version,
                                                                         nostd::string_view schema_url) noexcept {
  try {
    return context_->GetMeter(name, version, schema_url);
  } catch (...) {
    return std::make_shared<opentelemetry::metrics::NoopMeter>();
  }
}

}  // namespace metrics
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
