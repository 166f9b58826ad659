#pragma once

#include <memory>
#include <string>

#include "tellum/Export.h"
#include "tellum/IToken.h"
#include "tellum/SpanContext.h"

namespace tellum {

// Carries a trace across processes as the span-context identifier, the 55-character text
// "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>". Works on the calling thread's active span only;
// needs no initialised telemetry, keeps no state and never throws for bad input.
class TELLUM_API SpanContextPropagator {
public:
  SpanContextPropagator() = delete;

  // The identifier of the calling thread's active span in lower case, or "" when no valid span is active.
  static std::string getCurrentSpanContextIdentifier();

  // The context an identifier names, with the remote flag set; for a text that is not a well-formed
  // identifier, the context of the calling thread's active span (all zero when none is active).
  static SpanContext setSpanContextFromIdentifier(const std::string& identifier);

  // Makes the identifier's context the calling thread's active span until the token is detached or
  // destroyed; for a text that is not a well-formed identifier the active span stays as it is. Never empty.
  static std::unique_ptr<IToken> activateRemoteContextFromIdentifier(const std::string& identifier);
};

}  // namespace tellum
