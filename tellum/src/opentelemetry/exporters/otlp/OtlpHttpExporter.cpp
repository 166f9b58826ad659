/*
 * Turns a batch of spans into one OTLP request and posts it. SerializeTraceRequest walks the batch
 * once, finds or creates the resource entry and the scope entry for each span, and lets
 * populateSpan fill a new span there. Export wraps this with the shutdown check, releases the
 * batch whatever the outcome, and counts failures.
 */
#include "opentelemetry/exporters/otlp/OtlpHttpExporter.h"

#include <map>
#include <tuple>

#include "opentelemetry/exporters/otlp/OtlpAttributes.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace otlp {

namespace {

namespace proto = ::opentelemetry::proto;

// Ids travel as raw bytes, not as hexadecimal text.
std::string bytesOf(nostd::span<const uint8_t> id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

void populateSpan(const sdk::trace::SpanData& data, proto::trace::v1::Span* out) {
  out->set_trace_id(bytesOf(data.GetTraceId().Id()));
  out->set_span_id(bytesOf(data.GetSpanId().Id()));
  // A root span has no valid parent, and its field is left unset rather than sent as zeros.
  if (data.GetParentSpanId().IsValid()) {
    out->set_parent_span_id(bytesOf(data.GetParentSpanId().Id()));
  }
  out->set_name(ValidUtf8(data.GetName()));
  // OTLP reserves 0 for an unspecified kind, so values move up by one: 0 is sent as 1, 1 as 2.
  out->set_kind(static_cast<proto::trace::v1::Span::SpanKind>(static_cast<int>(data.GetSpanKind()) + 1));
  const uint64_t start = unixNanos(data.GetStartTime());
  out->set_start_time_unix_nano(start);
  // The count is added unconverted, so the duration has to be in nanoseconds: start 1000 and
  // duration 250 give 1250.
  out->set_end_time_unix_nano(start + static_cast<uint64_t>(data.GetDuration().count()));
  PopulateAttributes(data.GetAttributes(), out->mutable_attributes());
  for (const auto& event : data.GetEvents()) {
    auto* e = out->add_events();
    e->set_time_unix_nano(unixNanos(event.timestamp));
    e->set_name(ValidUtf8(event.name));
    PopulateAttributes(event.attributes, e->mutable_attributes());
  }
  for (const auto& link : data.GetLinks()) {
    auto* l = out->add_links();
    l->set_trace_id(bytesOf(link.span_context.trace_id().Id()));
    l->set_span_id(bytesOf(link.span_context.span_id().Id()));
    l->set_flags(link.span_context.trace_flags().flags());
    PopulateAttributes(link.attributes, l->mutable_attributes());
  }
  out->set_flags(data.GetSpanContext().trace_flags().flags());
  if (data.GetStatus() != opentelemetry::trace::StatusCode::kUnset || !data.GetDescription().empty()) {
    auto* status = out->mutable_status();
    // Cast without a shift, unlike the span kind, so both enums must number their codes alike.
    status->set_code(static_cast<proto::trace::v1::Status::StatusCode>(static_cast<int>(data.GetStatus())));
    status->set_message(ValidUtf8(data.GetDescription()));
  }
}

}  // namespace

std::string SerializeTraceRequest(const nostd::span<std::unique_ptr<sdk::trace::SpanData>>& spans) {
  proto::collector::trace::v1::ExportTraceServiceRequest request;
  // Resources are compared by identity (one per pipeline), scopes by what they name.
  std::map<const sdk::resource::Resource*, proto::trace::v1::ResourceSpans*> resources;
  // The resource is part of the key, so the same scope under two resources gets two entries. The
  // stored pointers stay valid while the request grows, because protobuf keeps repeated messages
  // in place when more are added.
  std::map<std::tuple<const sdk::resource::Resource*, std::string, std::string, std::string>,
           proto::trace::v1::ScopeSpans*>
      scopes;
  for (const auto& span : spans) {
    if (!span) {
      continue;
    }
    const sdk::resource::Resource* resource = span->GetResource();
    auto& resource_spans = resources[resource];
    // A new map entry starts as null, which marks the first span of this resource. For scopes A,
    // B, A under one resource, the result is two scope entries, the first with two spans.
    if (resource_spans == nullptr) {
      resource_spans = request.add_resource_spans();
      if (resource != nullptr) {
        PopulateTextAttributes(resource->GetAttributes(), resource_spans->mutable_resource()->mutable_attributes());
        resource_spans->set_schema_url(ValidUtf8(resource->GetSchemaURL()));
      }
    }
    const auto* scope = span->GetInstrumentationScope();
    // Spans without a scope are grouped under empty strings.
    const std::string name = scope ? scope->GetName() : std::string();
    const std::string version = scope ? scope->GetVersion() : std::string();
    const std::string schema = scope ? scope->GetSchemaURL() : std::string();
    auto& scope_spans = scopes[std::make_tuple(resource, name, version, schema)];
    if (scope_spans == nullptr) {
      scope_spans = resource_spans->add_scope_spans();
      scope_spans->mutable_scope()->set_name(ValidUtf8(name));
      scope_spans->mutable_scope()->set_version(ValidUtf8(version));
      scope_spans->set_schema_url(ValidUtf8(schema));
    }
    populateSpan(*span, scope_spans->add_spans());
  }
  return request.SerializeAsString();
}

sdk::common::ExportResult OtlpHttpExporter::Export(
    const nostd::span<std::unique_ptr<sdk::trace::SpanData>>& spans) noexcept {
  // Succeeds without a request, even after shutdown.
  if (spans.empty()) {
    return sdk::common::ExportResult::kSuccess;
  }
  bool ok = false;
  if (!client_.IsShutdown()) {
    try {
      ok = client_.Post(SerializeTraceRequest(spans));
    } catch (...) {
      // Out of memory while encoding: the batch is lost like any other failed export.
    }
  }
  // The batch is consumed on failure too, so a caller cannot send the same spans again.
  for (auto& span : spans) {
    span.reset();
  }
  if (!ok) {
    // Relaxed order is enough, as the counter guards no other data.
    failed_.fetch_add(1, std::memory_order_relaxed);
    return sdk::common::ExportResult::kFailure;
  }
  return sdk::common::ExportResult::kSuccess;
}

}  // namespace otlp
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
