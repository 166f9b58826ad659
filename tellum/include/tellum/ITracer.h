#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "tellum/Export.h"
#include "tellum/IScope.h"
#include "tellum/ISpan.h"
#include "tellum/SpanContext.h"
#include "tellum/SpanContextKeyValueIterableView.h"
#include "tellum/StartSpanOptions.h"
#include "tellum/common/KeyValueIterable.h"
#include "tellum/common/KeyValueIterableView.h"

namespace tellum {

// A tracer of one instrumentation scope (name, version), shared by its holders and usable from any thread.
// A tracer taken while telemetry is off stays a no-op tracer for its whole life.
class TELLUM_API ITracer {
public:
  virtual ~ITracer() = default;

  // Starts a span, never returning an empty pointer; the new span is not made active. With an all-zero
  // `options.parent` the span becomes a child of the calling thread's active span, or a new trace's root
  // when none is active. Attributes and links are read before the call returns.
  virtual std::shared_ptr<ISpan> StartSpan(std::string_view name, const common::KeyValueIterable& attributes,
                                           const SpanContextKeyValueIterable& links,
                                           const StartSpanOptions& options) noexcept = 0;
  // Both export what has ended so far, waiting at most `timeoutMicroseconds`; neither stops anything.
  virtual void ForceFlush(uint64_t timeoutMicroseconds) noexcept = 0;
  virtual void Close(uint64_t timeoutMicroseconds) noexcept = 0;

  std::shared_ptr<ISpan> StartSpan(std::string_view name, std::initializer_list<common::KeyValue> attributes,
                                   const StartSpanOptions& options) noexcept {
    return StartSpan(name, attributes, {}, options);
  }

  std::shared_ptr<ISpan> StartSpan(std::string_view name, std::initializer_list<common::KeyValue> attributes,
                                   std::initializer_list<SpanLink> links,
                                   const StartSpanOptions& options) noexcept {
    common::KeyValueIterableView<std::initializer_list<common::KeyValue>> attributeView(attributes);
    SpanContextKeyValueIterableView<std::initializer_list<SpanLink>> linkView(links);
    return StartSpan(name, attributeView, linkView, options);
  }

  // Makes `span` the active span of the calling thread until the returned scope is destroyed; the pointer
  // itself is not changed. Scopes nest: destroying one also ends every activation made after it on this
  // thread that is still in force. Destroy the scope on the thread that made it: destroyed elsewhere it ends
  // nothing, and the making thread keeps the span active. For an empty pointer, or a span that this library
  // did not make, the scope activates nothing.
  static std::unique_ptr<IScope> WithActiveSpan(std::shared_ptr<ISpan>& span);
};

}  // namespace tellum
