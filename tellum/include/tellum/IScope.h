#pragma once

#include "tellum/Export.h"

namespace tellum {

// One activation of a span on the thread that made it; destroying the scope ends the activation (see
// ITracer::WithActiveSpan). Owned by one caller and destroyed on the thread that created it.
class TELLUM_API IScope {
public:
  virtual ~IScope() = default;
};

}  // namespace tellum
