/*
 * Records one span from construction to End. The constructor fills a SpanData and shows it to the
 * processor's OnStart; later calls change it under the span's mutex, and End moves it out and
 * passes it to OnEnd. The recordable_ pointer doubles as the ended flag: once it is null, events,
 * status changes and a further End do nothing.
 */
#include "opentelemetry/sdk/trace/Span.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace trace {

Span::Span(std::shared_ptr<TracerContext> context,
           std::shared_ptr<const instrumentationscope::InstrumentationScope> scope, nostd::string_view name,
           const opentelemetry::trace::SpanContext& span_context,
           const opentelemetry::trace::SpanContext& parent_context, opentelemetry::trace::SpanKind kind,
           const opentelemetry::common::KeyValueIterable& attributes,
           const opentelemetry::trace::SpanContextKeyValueIterable& links)
    : context_(std::move(context)),
      span_context_(span_context),
      start_steady_time_(std::chrono::steady_clock::now()),
      recordable_(std::make_unique<SpanData>()) {
  // Without a valid parent the span is a root, and a default SpanId is stored as its parent id.
  recordable_->SetIdentity(span_context_, parent_context.IsValid() ? parent_context.span_id()
                                                                   : opentelemetry::trace::SpanId());
  recordable_->SetName(name);
  recordable_->SetSpanKind(kind);
  recordable_->SetStartTime(std::chrono::system_clock::now());
  recordable_->SetAttributes(common::AttributeMap(attributes));
  links.ForEachKeyValue([this](opentelemetry::trace::SpanContext link,
                               const opentelemetry::common::KeyValueIterable& link_attributes) {
    recordable_->AddLink(link, link_attributes);
    return true;
  });
  recordable_->SetInstrumentationScope(std::move(scope));
  recordable_->SetResource(context_->GetResource());
  // Runs without the lock, since no other thread can reach a span that is still being constructed.
  context_->GetProcessor().OnStart(*recordable_, parent_context);
}

Span::~Span() {
  End();
}

void Span::AddEvent(nostd::string_view name) noexcept {
  AddEvent(name, opentelemetry::common::NoopKeyValueIterable());
}

void Span::AddEvent(nostd::string_view name, const opentelemetry::common::KeyValueIterable& attributes) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (recordable_) {
    recordable_->AddEvent(name, std::chrono::system_clock::now(), attributes);
  }
}

void Span::SetStatus(opentelemetry::trace::StatusCode code, nostd::string_view description) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (recordable_) {
    recordable_->SetStatus(code, description);
  }
}

void Span::End() noexcept {
  std::unique_ptr<SpanData> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!recordable_) {
      return;
    }
    // The duration comes from the steady clock, so setting the system clock while the span runs
    // cannot distort it or make it negative.
    recordable_->SetDuration(std::chrono::steady_clock::now() - start_steady_time_);
    // Leaves recordable_ null while the lock is still held, so of two threads calling End at once
    // only one gets the data.
    ended = std::move(recordable_);
  }
  // Outside the span's lock: an export may take long, and nothing else touches the data now.
  context_->GetProcessor().OnEnd(std::move(ended));
}

bool Span::IsRecording() const noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  return recordable_ != nullptr;
}

}  // namespace trace
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
