#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IObject;

// Local registration of named objects that remote callers find through the core's object store. Names are
// narrow texts in the process's locale.
class DORVI_API IObjectRegistrar : public virtual Common::IRefCnt {
public:
  // The registered object or null (no reference taken; valid while the name stays registered).
  virtual IObject* lookupObject(const char* name) = 0;
  // Replaces an object registered under the same name; null is ignored.
  virtual void registerObject(const char* name, IObject* object) = 0;
  // An unknown name does nothing.
  virtual void unregisterObject(const char* name) = 0;
};

}  // namespace DORVI
