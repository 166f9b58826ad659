#pragma once

#include <chrono>
#include <memory>

#include "opentelemetry/Export.h"
#include "opentelemetry/nostd/NoStd.h"
#include "opentelemetry/sdk/trace/SpanData.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace common {
enum class ExportResult { kSuccess = 0, kFailure = 1 };
}
namespace trace {

// Sends ended spans somewhere. The processor that owns the exporter calls it from one thread at a time.
class OPENTELEMETRY_API SpanExporter {
public:
  virtual ~SpanExporter() = default;
  // Takes ownership of the spans (the pointers are moved out).
  virtual common::ExportResult Export(const nostd::span<std::unique_ptr<SpanData>>& spans) noexcept = 0;
  virtual bool ForceFlush(std::chrono::microseconds timeout) noexcept = 0;
  // After Shutdown, Export fails and drops what it is given.
  virtual bool Shutdown(std::chrono::microseconds timeout) noexcept = 0;
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
