/*
 * Value types that identify a span: fixed-size ids, a flags byte, and a context that joins them
 * with a remote mark. Default-constructed ids are all zero, and a context counts as valid only
 * when both of its ids are non-zero.
 */
#pragma once

#include <cstdint>
#include <cstring>

#include "opentelemetry/nostd/NoStd.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

// A fixed-size identifier; all zero is the invalid value.
template <size_t N>
class IdBytes {
public:
  static constexpr size_t kSize = N;

  IdBytes() noexcept = default;
  // Input of the wrong length is accepted: for an 8-byte id, 5 bytes fill the front and leave
  // three zeros, while 12 bytes are cut to the first 8.
  explicit IdBytes(nostd::span<const uint8_t> bytes) noexcept {
    std::memcpy(bytes_, bytes.data(), bytes.size() < N ? bytes.size() : N);
  }

  bool IsValid() const noexcept {
    static constexpr uint8_t zero[N] = {};
    return std::memcmp(bytes_, zero, N) != 0;
  }
  // The view points into this object and must not outlive it, so don't keep one taken from a
  // temporary id.
  nostd::span<const uint8_t> Id() const noexcept { return {bytes_, N}; }
  // The destination must have room for N bytes; no length is passed to check it.
  void CopyBytesTo(uint8_t* dest) const noexcept { std::memcpy(dest, bytes_, N); }

  friend bool operator==(const IdBytes& a, const IdBytes& b) noexcept {
    return std::memcmp(a.bytes_, b.bytes_, N) == 0;
  }
  friend bool operator!=(const IdBytes& a, const IdBytes& b) noexcept { return !(a == b); }

private:
  uint8_t bytes_[N] = {};
};

using TraceId = IdBytes<16>;
using SpanId = IdBytes<8>;

// IsSampled tests only the lowest bit, but equality compares the whole byte: flags 1 and 3 are
// both sampled yet unequal.
class TraceFlags {
public:
  static constexpr uint8_t kIsSampled = 1;

  TraceFlags() noexcept = default;
  explicit TraceFlags(uint8_t flags) noexcept : flags_(flags) {}
  bool IsSampled() const noexcept { return (flags_ & kIsSampled) != 0; }
  uint8_t flags() const noexcept { return flags_; }
  friend bool operator==(TraceFlags a, TraceFlags b) noexcept { return a.flags_ == b.flags_; }

private:
  uint8_t flags_ = 0;
};

// The identity of a span. The trace state is always empty in this system (nothing carries one), so it is
// not represented.
class SpanContext {
public:
  // Leaves both ids zero, so the result is invalid even when sampled is true.
  SpanContext(bool sampled, bool is_remote) noexcept
      : trace_flags_(sampled ? TraceFlags::kIsSampled : 0), is_remote_(is_remote) {}
  SpanContext(TraceId trace_id, SpanId span_id, TraceFlags trace_flags, bool is_remote) noexcept
      : trace_id_(trace_id), span_id_(span_id), trace_flags_(trace_flags), is_remote_(is_remote) {}

  static SpanContext GetInvalid() noexcept { return SpanContext(false, false); }

  bool IsValid() const noexcept { return trace_id_.IsValid() && span_id_.IsValid(); }
  bool IsSampled() const noexcept { return trace_flags_.IsSampled(); }
  const TraceId& trace_id() const noexcept { return trace_id_; }
  const SpanId& span_id() const noexcept { return span_id_; }
  TraceFlags trace_flags() const noexcept { return trace_flags_; }
  bool IsRemote() const noexcept { return is_remote_; }

  // The remote mark takes part, so a local and a remote context with the same ids and flags are
  // not equal.
  friend bool operator==(const SpanContext& a, const SpanContext& b) noexcept {
    return a.trace_id_ == b.trace_id_ && a.span_id_ == b.span_id_ && a.trace_flags_ == b.trace_flags_ &&
           a.is_remote_ == b.is_remote_;
  }

private:
  TraceId trace_id_;
  SpanId span_id_;
  TraceFlags trace_flags_;
  bool is_remote_ = false;
};

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
