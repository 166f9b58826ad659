#pragma once

// Test support for programs that use telemetry through the provider: a pipeline that keeps ended spans in
// memory, installed in place of the provider's, and what the spans held, as plain values.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tellum/Export.h"

namespace tellum {
namespace testing {

struct RecordedSpan {
  std::string name;
  int32_t kind = 0;        // 0 internal, 1 server, 2 client, ...
  std::string traceId;     // 32 lower-case hex digits
  std::string spanId;      // 16
  std::string parentId;    // 16; all zero for a root span
  int32_t status = 0;      // 0 unset, 1 ok, 2 error
  std::string description;
  std::vector<std::string> events;                 // names, in the order added
  std::map<std::string, std::string> attributes;   // the text attributes
  std::string scopeName;   // the tracer's instrumentation name and version
  std::string scopeVersion;
};

// Installs a recording pipeline: tracers taken from ITelemetryProvider::instance() from now on keep every span
// that ends (the newest `capacity`) until takeRecordedSpans. Installing again starts an empty record.
TELLUM_API void installSpanRecorder(size_t capacity = 10000);
// Whether spans started from now on are recorded (the default) or dropped as unsampled: a dropped span
// still has its own context, which a call carries on, but nothing of it is kept.
TELLUM_API void setSpanRecording(bool on);
// The spans ended since the last take, oldest first; the record is then empty.
TELLUM_API std::vector<RecordedSpan> takeRecordedSpans();

}  // namespace testing
}  // namespace tellum
