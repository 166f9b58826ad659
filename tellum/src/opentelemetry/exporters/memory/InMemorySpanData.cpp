/*
 * A mutex-guarded queue that drops its oldest span when full and is emptied by reading.
 */
#include "opentelemetry/exporters/memory/InMemorySpanData.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace memory {

void InMemorySpanData::Add(std::unique_ptr<sdk::trace::SpanData> span) {
  std::lock_guard<std::mutex> guard(lock_);
  spans_.push_back(std::move(span));
  // Trimming follows the push: with a size of 2, a third span evicts the first.
  while (spans_.size() > buffer_size_) {
    spans_.pop_front();
  }
}

std::vector<std::unique_ptr<sdk::trace::SpanData>> InMemorySpanData::GetSpans() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::unique_ptr<sdk::trace::SpanData>> spans(std::make_move_iterator(spans_.begin()),
                                                           std::make_move_iterator(spans_.end()));
  // Moving left null pointers behind, which the next call must not return.
  spans_.clear();
  return spans;
}

}  // namespace memory
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
