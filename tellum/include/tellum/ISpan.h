#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "tellum/Export.h"
#include "tellum/SpanContext.h"
#include "tellum/common/KeyValueIterable.h"

namespace tellum {

// One span of a trace. Obtained from ITracer::StartSpan or getActiveSpan and shared between holders; any
// thread may call any operation. Operations on a non-recording (no-op or remote) or ended span have no
// effect, and nothing here throws. Releasing the last reference to an unended span ends it.
class TELLUM_API ISpan {
public:
  virtual ~ISpan() = default;

  // The event is stamped with the current time; the attributes are copied before the call returns.
  virtual void AddEvent(std::string_view name, const common::KeyValueIterable& attributes) noexcept = 0;
  virtual void AddEvent(std::string_view name) noexcept = 0;
  // `code`: 0 unset, 1 ok, 2 error. The description is copied; the caller may release it on return.
  virtual void SetStatus(int32_t code, std::string_view description) noexcept = 0;
  virtual void End() noexcept = 0;
  virtual SpanContext GetContext() const noexcept = 0;

  // The span active on the calling thread (see ITracer::WithActiveSpan), never empty: with nothing active,
  // a non-recording span with the invalid context. Each call makes a new wrapper over the same span, so
  // End on it ends the active span itself.
  static std::shared_ptr<ISpan> getActiveSpan();
};

}  // namespace tellum
