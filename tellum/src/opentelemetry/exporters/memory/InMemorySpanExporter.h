#pragma once

#include <atomic>
#include <memory>

#include "opentelemetry/Export.h"
#include "opentelemetry/exporters/memory/InMemorySpanData.h"
#include "opentelemetry/sdk/trace/SpanExporter.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace memory {

// Keeps exported spans in memory for tests to inspect through GetData().
class OPENTELEMETRY_API InMemorySpanExporter final : public sdk::trace::SpanExporter {
public:
  static constexpr size_t kDefaultBufferSize = 100;

  explicit InMemorySpanExporter(size_t buffer_size = kDefaultBufferSize)
      : data_(std::make_shared<InMemorySpanData>(buffer_size)) {}

  sdk::common::ExportResult Export(const nostd::span<std::unique_ptr<sdk::trace::SpanData>>& spans) noexcept override;
  bool ForceFlush(std::chrono::microseconds) noexcept override { return true; }
  bool Shutdown(std::chrono::microseconds) noexcept override {
    is_shutdown_ = true;
    return true;
  }

  // Stays valid after the exporter is gone.
  std::shared_ptr<InMemorySpanData> GetData() const noexcept { return data_; }

private:
  const std::shared_ptr<InMemorySpanData> data_;
  std::atomic<bool> is_shutdown_{false};
};

}  // namespace memory
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
