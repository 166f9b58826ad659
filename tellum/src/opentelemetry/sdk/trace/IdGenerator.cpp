#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <random>

#include "opentelemetry/sdk/trace/IdGenerator.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

namespace {

std::mt19937_64& engine() noexcept {
  thread_local std::mt19937_64 generator([] {
    uint64_t entropy[4] = {};
    // getrandom never fails for a request this small once the pool is ready; should it fail anyway, the
    // clock and the thread's stack address still give each thread a different sequence.
    if (getrandom(entropy, sizeof entropy, 0) != static_cast<ssize_t>(sizeof entropy)) {
      entropy[0] = static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
      entropy[1] = reinterpret_cast<uintptr_t>(&entropy);
    }
    std::seed_seq sequence{entropy[0], entropy[1], entropy[2], entropy[3]};
    return std::mt19937_64(sequence);
  }());
  return generator;
}

// Fills `out` with random bytes, drawing again until at least one is non-zero: the all-zero id means "none".
void fillNonZero(uint8_t* out, size_t size) noexcept {
  std::mt19937_64& random = engine();
  for (;;) {
    bool nonZero = false;
    for (size_t offset = 0; offset < size; offset += sizeof(uint64_t)) {
      const uint64_t value = random();
      std::memcpy(out + offset, &value, sizeof value);
      nonZero = nonZero || value != 0;
    }
    if (nonZero) {
      return;
    }
  }
}

}  // namespace

opentelemetry::trace::SpanId RandomIdGenerator::GenerateSpanId() noexcept {
  uint8_t bytes[opentelemetry::trace::SpanId::kSize];
  fillNonZero(bytes, sizeof bytes);
  return opentelemetry::trace::SpanId(bytes);
}

opentelemetry::trace::TraceId RandomIdGenerator::GenerateTraceId() noexcept {
  uint8_t bytes[opentelemetry::trace::TraceId::kSize];
  fillNonZero(bytes, sizeof bytes);
  return opentelemetry::trace::TraceId(bytes);
}

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
