#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

// A process started on a peer's behalf that will offer itself to this one under a cookie; requests for it
// wait under that cookie until it does.
class DORVI_API ISpawnedProcess : public virtual Common::IRefCnt {
public:
  // The cookie the process brings when it offers itself. Owned by the process object.
  virtual const char* getCookie() = 0;
};

}  // namespace DORVI
