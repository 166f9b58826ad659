#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "opentelemetry/exporters/otlp/OtlpHttpClient.h"
#include "opentelemetry/sdk/metrics/MetricData.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace otlp {

// The body of one OTLP metrics export (an ExportMetricsServiceRequest in binary protobuf).
OPENTELEMETRY_API std::string SerializeMetricsRequest(const sdk::metrics::ResourceMetrics& data);

// Posts collected metrics to an OTLP/HTTP receiver. Failed exports are counted and otherwise dropped.
class OPENTELEMETRY_API OtlpHttpMetricExporter final : public sdk::metrics::MetricExporter {
public:
  explicit OtlpHttpMetricExporter(OtlpHttpClientOptions options) : client_(std::move(options)) {}

  bool Export(const sdk::metrics::ResourceMetrics& data) noexcept override;
  bool Shutdown() noexcept override {
    client_.Shutdown();
    return true;
  }
  uint64_t GetFailedExports() const noexcept { return failed_.load(std::memory_order_relaxed); }

private:
  OtlpHttpClient client_;
  std::atomic<uint64_t> failed_{0};
};

}  // namespace otlp
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
