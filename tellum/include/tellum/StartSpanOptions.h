#pragma once

#include <cstdint>

#include "tellum/SpanContext.h"

namespace tellum {

// Options of ITracer::StartSpan.
struct StartSpanOptions {
  int32_t kind = 0;    // 0 internal, 1 server, 2 client, 3 producer, 4 consumer; passed on unchanged
  SpanContext parent;  // all zero: the calling thread's active span is the parent, or none
};

}  // namespace tellum
