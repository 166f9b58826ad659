#pragma once

#include "opentelemetry/Export.h"
#include "opentelemetry/common/KeyValueIterable.h"
#include "opentelemetry/nostd/NoStd.h"
#include "opentelemetry/trace/SpanContext.h"

namespace tellum {
namespace opentelemetry {
namespace trace {

// The context key under which a context holds its active span.
constexpr char kSpanKey[] = "active_span";

// Values are passed on as given, also outside the named range.
enum class SpanKind : int32_t { kInternal = 0, kServer = 1, kClient = 2, kProducer = 3, kConsumer = 4 };
enum class StatusCode : int32_t { kUnset = 0, kOk = 1, kError = 2 };

// A span as the tracing API sees it. Implementations serialise calls on one span themselves; every
// operation on a non-recording or ended span does nothing.
class OPENTELEMETRY_API Span {
public:
  virtual ~Span() = default;
  virtual void AddEvent(nostd::string_view name) noexcept = 0;
  virtual void AddEvent(nostd::string_view name, const common::KeyValueIterable& attributes) noexcept = 0;
  virtual void SetStatus(StatusCode code, nostd::string_view description) noexcept = 0;
  virtual void End() noexcept = 0;
  virtual SpanContext GetContext() const noexcept = 0;
  virtual bool IsRecording() const noexcept = 0;
};

}  // namespace trace
}  // namespace opentelemetry
}  // namespace tellum
