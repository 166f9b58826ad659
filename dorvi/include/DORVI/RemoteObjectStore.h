#pragma once

#include <mutex>
#include <string>

#include "DORVI/Export.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IPacketConnection.h"
#include "DORVI/ObjectStore.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICore;

// The client side of a remote core's object store: names become remote objects on the connection of the
// store's stub.
//
// Ownership: holds the stub (and so the connection). Thread: any; the connection is taken once, under a
// lock.
class DORVI_API RemoteObjectStore : public virtual IObjectRegister {
public:
  // `stub` may be null when the core gave no remote object for the URI; every lookup then answers null.
  RemoteObjectStore(const std::string& uri, internals::IObjectStore* stub);
  IRemoteObject* lookupRemoteObject(const char* name) override;

private:
  ~RemoteObjectStore() override;
  const std::string uri_;
  Common::SmartPtr<internals::IObjectStore> stub_;
  std::mutex mutex_;
  Common::SmartPtr<IPacketConnection> connection_;
};

// Makes remote object stores for a core; keeps no list of them.
class DORVI_API RemoteObjectStoreManager : public virtual Common::IRefCnt {
public:
  explicit RemoteObjectStoreManager(ICore* core);
  // A new store (no reference taken) on the object store (-1) of the core at `uri`; connects if needed.
  RemoteObjectStore* getRemoteObjectStore(const char* uri, const char* options);

private:
  ~RemoteObjectStoreManager() override;
  Common::SmartPtr<ICore> core_;
};

}  // namespace DORVI
