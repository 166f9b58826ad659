/*
 * Passes each ended span straight to the exporter on the calling thread. One mutex is held across
 * every exporter call, so exports, flushes and the shutdown never overlap, and a slow export holds
 * up other threads that end spans.
 */
#include "opentelemetry/sdk/trace/SimpleSpanProcessor.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

SimpleSpanProcessor::SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter) noexcept
    : exporter_(std::move(exporter)) {}

SimpleSpanProcessor::~SimpleSpanProcessor() {
  Shutdown(std::chrono::microseconds::max());
}

void SimpleSpanProcessor::OnEnd(std::unique_ptr<SpanData>&& span) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (is_shutdown_ || !exporter_) {
    return;
  }
  exporter_->Export(nostd::span<std::unique_ptr<SpanData>>(&span, 1));
}

bool SimpleSpanProcessor::ForceFlush(std::chrono::microseconds timeout) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return exporter_ && !is_shutdown_ ? exporter_->ForceFlush(timeout) : false;
}

bool SimpleSpanProcessor::Shutdown(std::chrono::microseconds timeout) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  // The destructor comes here again after an explicit shutdown; the flag keeps the exporter from
  // being shut down twice.
  if (is_shutdown_) {
    return true;
  }
  is_shutdown_ = true;
  return exporter_ ? exporter_->Shutdown(timeout) : true;
}

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
