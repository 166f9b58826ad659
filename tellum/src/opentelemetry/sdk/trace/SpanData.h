/*
 * Holds the record of one span as plain data, written through setters while the span runs and read
 * through getters at export. Nothing here locks: the writer must serialise its own calls, and
 * reading belongs after the writing is over, which the move of the owning pointer at the span's
 * end marks. Names and descriptions are copied in, while the scope and resource are shared with
 * other holders.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "opentelemetry/Export.h"
#include "opentelemetry/sdk/common/AttributeMap.h"
#include "opentelemetry/sdk/instrumentationscope/InstrumentationScope.h"
#include "opentelemetry/sdk/resource/Resource.h"
#include "opentelemetry/trace/Span.h"
#include "opentelemetry/trace/SpanContext.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

// The timestamp is an absolute wall-clock time, not an offset from the span's start.
struct SpanDataEvent {
  std::string name;
  std::chrono::system_clock::time_point timestamp;
  common::AttributeMap attributes;
};

// Holds the linked span's context by value, so the record does not need that span to be alive.
struct SpanDataLink {
  opentelemetry::trace::SpanContext span_context;
  common::AttributeMap attributes;
};

// Everything recorded about one span, handed to the processor when the span ends and from it to the
// exporter, which then owns it. It shares its scope and resource, so it may outlive the tracer and provider.
class OPENTELEMETRY_API SpanData {
public:
  opentelemetry::trace::SpanContext GetSpanContext() const noexcept { return span_context_; }
  const opentelemetry::trace::TraceId& GetTraceId() const noexcept { return span_context_.trace_id(); }
  const opentelemetry::trace::SpanId& GetSpanId() const noexcept { return span_context_.span_id(); }
  const opentelemetry::trace::SpanId& GetParentSpanId() const noexcept { return parent_span_id_; }
  // The reference points into this object: it dies with the SpanData and shows the new text after
  // another SetName. The getters for the description, attributes, events and links work the same
  // way.
  const std::string& GetName() const noexcept { return name_; }
  opentelemetry::trace::SpanKind GetSpanKind() const noexcept { return kind_; }
  opentelemetry::trace::StatusCode GetStatus() const noexcept { return status_code_; }
  const std::string& GetDescription() const noexcept { return status_description_; }
  std::chrono::system_clock::time_point GetStartTime() const noexcept { return start_time_; }
  // Zero until the span ends. No end time is stored; it is the start time plus this duration.
  std::chrono::nanoseconds GetDuration() const noexcept { return duration_; }
  const common::AttributeMap& GetAttributes() const noexcept { return attributes_; }
  const std::vector<SpanDataEvent>& GetEvents() const noexcept { return events_; }
  const std::vector<SpanDataLink>& GetLinks() const noexcept { return links_; }
  // Null until the tracer has set them.
  const instrumentationscope::InstrumentationScope* GetInstrumentationScope() const noexcept {
    return scope_.get();
  }
  // The pointer does not own the resource; it is valid only while this record, or another holder,
  // keeps the resource alive.
  const resource::Resource* GetResource() const noexcept { return resource_.get(); }

  void SetIdentity(const opentelemetry::trace::SpanContext& span_context,
                   const opentelemetry::trace::SpanId& parent_span_id) noexcept {
    span_context_ = span_context;
    parent_span_id_ = parent_span_id;
  }
  // Copies by length because a string_view need not end in a null byte; the caller's buffer may go
  // away afterwards.
  void SetName(nostd::string_view name) { name_.assign(name.data(), name.size()); }
  void SetSpanKind(opentelemetry::trace::SpanKind kind) noexcept { kind_ = kind; }
  // Code and description are replaced together, so no text from an earlier call remains beside a
  // new code.
  void SetStatus(opentelemetry::trace::StatusCode code, nostd::string_view description) {
    status_code_ = code;
    status_description_.assign(description.data(), description.size());
  }
  void SetStartTime(std::chrono::system_clock::time_point start_time) noexcept { start_time_ = start_time; }
  void SetDuration(std::chrono::nanoseconds duration) noexcept { duration_ = duration; }
  // Replaces the whole set; attributes from an earlier call are not merged in.
  void SetAttributes(common::AttributeMap attributes) { attributes_ = std::move(attributes); }
  // Events are appended in call order without a limit or a check for duplicates, so adding the
  // same name three times stores three events.
  void AddEvent(nostd::string_view name, std::chrono::system_clock::time_point timestamp,
                const opentelemetry::common::KeyValueIterable& attributes) {
    events_.push_back(SpanDataEvent{std::string(name), timestamp, common::AttributeMap(attributes)});
  }
  void AddLink(const opentelemetry::trace::SpanContext& span_context,
               const opentelemetry::common::KeyValueIterable& attributes) {
    links_.push_back(SpanDataLink{span_context, common::AttributeMap(attributes)});
  }
  void SetInstrumentationScope(std::shared_ptr<const instrumentationscope::InstrumentationScope> scope) noexcept {
    scope_ = std::move(scope);
  }
  void SetResource(std::shared_ptr<const resource::Resource> resource) noexcept { resource_ = std::move(resource); }

private:
  // Starts out invalid, so a record whose SetIdentity was never called does not pass for a real
  // span.
  opentelemetry::trace::SpanContext span_context_ = opentelemetry::trace::SpanContext::GetInvalid();
  opentelemetry::trace::SpanId parent_span_id_;
  std::string name_;
  opentelemetry::trace::SpanKind kind_ = opentelemetry::trace::SpanKind::kInternal;
  opentelemetry::trace::StatusCode status_code_ = opentelemetry::trace::StatusCode::kUnset;
  std::string status_description_;
  // Until it is set, this is the clock's epoch and not the time the record was created.
  std::chrono::system_clock::time_point start_time_;
  std::chrono::nanoseconds duration_{0};
  common::AttributeMap attributes_;
  std::vector<SpanDataEvent> events_;
  std::vector<SpanDataLink> links_;
  // Shared and const: many spans can point to one scope and one resource, and none of them can
  // change it through this record.
  std::shared_ptr<const instrumentationscope::InstrumentationScope> scope_;
  std::shared_ptr<const resource::Resource> resource_;
};

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
