#pragma once

#include <cstdint>
#include <cstring>

namespace tellum {

// The identity of a span, passed by value across the library boundary. The all-zero context is the invalid
// context: it stands for "no span" wherever a context is expected.
struct SpanContext {
  uint8_t traceId[16] = {};
  uint8_t spanId[8] = {};
  uint8_t traceFlags = 0;  // bit 0: sampled
  bool isRemote = false;   // received from another process

  // Valid when both ids hold at least one non-zero byte.
  bool IsValid() const noexcept {
    static constexpr uint8_t zero[16] = {};
    return std::memcmp(traceId, zero, sizeof traceId) != 0 && std::memcmp(spanId, zero, sizeof spanId) != 0;
  }

  friend bool operator==(const SpanContext& a, const SpanContext& b) noexcept {
    return std::memcmp(a.traceId, b.traceId, sizeof a.traceId) == 0 &&
           std::memcmp(a.spanId, b.spanId, sizeof a.spanId) == 0 && a.traceFlags == b.traceFlags &&
           a.isRemote == b.isRemote;
  }
  friend bool operator!=(const SpanContext& a, const SpanContext& b) noexcept { return !(a == b); }
};

}  // namespace tellum
