#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "opentelemetry/exporters/otlp/OtlpHttpClient.h"
#include "opentelemetry/sdk/trace/SpanExporter.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace otlp {

// The body of one OTLP trace export (an ExportTraceServiceRequest in binary protobuf): one entry per
// resource, below it one per instrumentation scope, the spans in the order given.
OPENTELEMETRY_API std::string SerializeTraceRequest(const nostd::span<std::unique_ptr<sdk::trace::SpanData>>& spans);

// Posts ended spans to an OTLP/HTTP receiver. Failed exports are counted and otherwise dropped.
class OPENTELEMETRY_API OtlpHttpExporter final : public sdk::trace::SpanExporter {
public:
  explicit OtlpHttpExporter(OtlpHttpClientOptions options) : client_(std::move(options)) {}

  sdk::common::ExportResult Export(const nostd::span<std::unique_ptr<sdk::trace::SpanData>>& spans) noexcept override;
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  // Callable while an export runs, which then ends soon after.
  bool Shutdown(std::chrono::microseconds) noexcept override {
    client_.Shutdown();
    return true;
  }

  uint64_t GetFailedExports() const noexcept { return failed_.load(std::memory_order_relaxed); }
  const OtlpHttpClientOptions& GetOptions() const noexcept { return client_.GetOptions(); }

private:
  OtlpHttpClient client_;
  std::atomic<uint64_t> failed_{0};
};

}  // namespace otlp
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
