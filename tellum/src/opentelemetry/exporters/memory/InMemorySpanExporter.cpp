/*
 * Moves exported spans into the shared buffer until shutdown, after which batches are refused.
 */
#include "opentelemetry/exporters/memory/InMemorySpanExporter.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace memory {

sdk::common::ExportResult InMemorySpanExporter::Export(
    const nostd::span<std::unique_ptr<sdk::trace::SpanData>>& spans) noexcept {
  if (is_shutdown_) {
    return sdk::common::ExportResult::kFailure;
  }
  for (std::unique_ptr<sdk::trace::SpanData>& span : spans) {
    // Leaves null pointers in the caller's batch; a batch refused above keeps its spans.
    data_->Add(std::move(span));
  }
  return sdk::common::ExportResult::kSuccess;
}

}  // namespace memory
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
