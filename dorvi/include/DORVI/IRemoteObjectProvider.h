#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICore;
class IRemoteObject;

// Hands out remote objects by name.
class DORVI_API IRemoteObjectProvider : public virtual Common::IRefCnt {
public:
  // A provider (no reference taken for the caller) that looks names up in the named-object store of the
  // core at `address`, connecting with `options`. Both texts are copied; null texts raise
  // InvalidUseException. The provider holds `core` until it is freed.
  static IRemoteObjectProvider* createDefaultProvider(ICore* core, const char* address, const char* options);

  // The remote object registered under `name` (no reference taken for the caller); never null: an unknown
  // name raises InvalidUseException "unable to retrieve '<name>' at remote '<address>'". Failures of the
  // core or the lookup pass through.
  virtual IRemoteObject* getRemoteObject(const char* name) = 0;
};

}  // namespace DORVI
