#pragma once

#include "tellum/Export.h"

namespace tellum {

// One attachment of a remote context to the calling thread (see SpanContextPropagator). Owned by one caller;
// detached and destroyed on the thread that made it.
class TELLUM_API IToken {
public:
  // Ends the attachment unless `detach` ended it already.
  virtual ~IToken() = default;
  // Ends the attachment early; a second call does nothing.
  virtual void detach() = 0;
};

}  // namespace tellum
