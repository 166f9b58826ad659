#include "tellum/SpanContextPropagator.h"

#include "SpanContextConversion.h"
#include "Token.h"
#include "opentelemetry/context/RuntimeContext.h"
#include "opentelemetry/trace/Context.h"
#include "opentelemetry/trace/DefaultSpan.h"

namespace tellum {

namespace {

namespace otel = opentelemetry;

// "00-" trace id "-" span id "-" flags.
constexpr size_t kIdentifierSize = 55;
constexpr size_t kTraceIdOffset = 3;
constexpr size_t kSpanIdOffset = 36;
constexpr size_t kFlagsOffset = 53;

constexpr char kHexDigits[] = "0123456789abcdef";

char* writeHex(char* out, const uint8_t* bytes, size_t size) noexcept {
  for (size_t i = 0; i < size; ++i) {
    *out++ = kHexDigits[bytes[i] >> 4];
    *out++ = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes `2 * size` hex digits at `text`; false on any character that is not one.
bool readHex(const char* text, uint8_t* bytes, size_t size) noexcept {
  for (size_t i = 0; i < size; ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// The context an identifier names, marked remote, or the invalid context for a text that is not exactly
// a well-formed identifier. Any version but "ff" is read with this layout.
otel::trace::SpanContext parseIdentifier(const std::string& text) noexcept {
  const otel::trace::SpanContext invalid = otel::trace::SpanContext::GetInvalid();
  if (text.size() != kIdentifierSize || text[2] != '-' || text[kSpanIdOffset - 1] != '-' ||
      text[kFlagsOffset - 1] != '-') {
    return invalid;
  }
  const char* const s = text.data();
  uint8_t version = 0;
  uint8_t traceId[otel::trace::TraceId::kSize];
  uint8_t spanId[otel::trace::SpanId::kSize];
  uint8_t flags = 0;
  if (!readHex(s, &version, 1) || !readHex(s + kTraceIdOffset, traceId, sizeof traceId) ||
      !readHex(s + kSpanIdOffset, spanId, sizeof spanId) || !readHex(s + kFlagsOffset, &flags, 1) ||
      version == 0xff) {
    return invalid;
  }
  const otel::trace::SpanContext context(otel::trace::TraceId(traceId), otel::trace::SpanId(spanId),
                                         otel::trace::TraceFlags(flags), true);
  return context.IsValid() ? context : invalid;
}

// The current context with the identifier's context as its active span, or the current context itself
// when the identifier is not accepted.
otel::context::Context deriveContext(const std::string& identifier) {
  otel::context::Context current = otel::context::RuntimeContext::GetCurrent();
  const otel::trace::SpanContext parsed = parseIdentifier(identifier);
  if (!parsed.IsValid()) {
    return current;
  }
  return otel::trace::SetSpan(current, std::make_shared<otel::trace::DefaultSpan>(parsed));
}

}  // namespace

std::string SpanContextPropagator::getCurrentSpanContextIdentifier() {
  const otel::trace::SpanContext context =
      otel::trace::GetSpan(otel::context::RuntimeContext::GetCurrent())->GetContext();
  if (!context.IsValid()) {
    return std::string();
  }
  std::string identifier(kIdentifierSize, '-');
  char* const out = &identifier[0];
  out[0] = '0';
  out[1] = '0';
  writeHex(out + kTraceIdOffset, context.trace_id().Id().data(), otel::trace::TraceId::kSize);
  writeHex(out + kSpanIdOffset, context.span_id().Id().data(), otel::trace::SpanId::kSize);
  const uint8_t flags = context.trace_flags().flags();
  writeHex(out + kFlagsOffset, &flags, 1);
  return identifier;
}

SpanContext SpanContextPropagator::setSpanContextFromIdentifier(const std::string& identifier) {
  // What the derived context would hold as its active span, without building it.
  const otel::trace::SpanContext parsed = parseIdentifier(identifier);
  return fromOpenTelemetry(parsed.IsValid()
                               ? parsed
                               : otel::trace::GetSpan(otel::context::RuntimeContext::GetCurrent())->GetContext());
}

std::unique_ptr<IToken> SpanContextPropagator::activateRemoteContextFromIdentifier(const std::string& identifier) {
  return std::unique_ptr<IToken>(new Token(otel::context::RuntimeContext::Attach(deriveContext(identifier))));
}

}  // namespace tellum
