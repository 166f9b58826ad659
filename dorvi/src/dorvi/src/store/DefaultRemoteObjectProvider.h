#pragma once

#include <string>

#include "DORVI/Export.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObjectProvider.h"
#include "common/RefCnt.h"

namespace DORVI {

// Looks every name up afresh in the named-object store of one remote core; nothing is cached.
//
// Ownership: holds the core. Thread: any; the fields never change after construction.
class DORVI_API DefaultRemoteObjectProvider : public IRemoteObjectProvider {
public:
  // A null core is kept as null; getRemoteObject then refuses.
  DefaultRemoteObjectProvider(ICore* core, const std::string& address, const std::string& options);
  IRemoteObject* getRemoteObject(const char* name) override;

private:
  ~DefaultRemoteObjectProvider() override;
  Common::SmartPtr<ICore> core_;
  const std::string address_;
  const std::string options_;
};

}  // namespace DORVI
