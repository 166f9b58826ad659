#pragma once

#include <map>
#include <string>

#include "DORVI/Export.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/ObjectStore.h"
#include "common/Lock.h"
#include "common/RefCnt.h"

namespace DORVI {

// The named objects of this process, served to other processes as the ObjectStore under id -1. Names
// compare exactly (wide, case-sensitive).
//
// Ownership: holds a reference on every registered object. Thread: any; one lock guards the map and is
// not held while logging.
class DORVI_API LocalObjectStore : public virtual internals::ObjectStoreSkeleton, public virtual IObjectRegistrar {
public:
  LocalObjectStore();

  // The id of the named object; 0 when there is none or it is a skeleton that is not activated.
  int getObjectId(const wchar_t* objectName) override;
  IObject* lookupObject(const wchar_t* name);
  void registerObject(const wchar_t* name, IObject* object);
  void unregisterObject(const wchar_t* name);

  IObject* lookupObject(const char* name) override;
  void registerObject(const char* name, IObject* object) override;
  void unregisterObject(const char* name) override;

private:
  ~LocalObjectStore() override;
  Common::Lock lock_;
  std::map<std::wstring, Common::SmartPtr<IObject>> objects_;
};

}  // namespace DORVI
