#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "opentelemetry/Export.h"
#include "opentelemetry/sdk/trace/SpanData.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace memory {

// The spans an in-memory exporter received, the newest `buffer_size` of them. Thread-safe; shared by the
// exporter and the test that reads it.
class OPENTELEMETRY_API InMemorySpanData {
public:
  explicit InMemorySpanData(size_t buffer_size) noexcept : buffer_size_(buffer_size) {}

  void Add(std::unique_ptr<sdk::trace::SpanData> span);
  // Takes every span held, oldest first, and leaves the buffer empty.
  std::vector<std::unique_ptr<sdk::trace::SpanData>> GetSpans();

private:
  const size_t buffer_size_;
  std::mutex lock_;
  std::deque<std::unique_ptr<sdk::trace::SpanData>> spans_;
};

}  // namespace memory
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
