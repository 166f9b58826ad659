/*
 * Finds objects by name in another process's object store. The manager resolves the URI with "?-1"
 * appended, wraps the result in a stub and hands that to a new store. Each lookup asks the stub
 * for an id, then pairs it with the stub's own connection.
 */
#include "DORVI/RemoteObjectStore.h"

#include "DORVI/Exception.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/RemoteObject.h"
#include "LocaleText.h"

namespace DORVI {

RemoteObjectStore::RemoteObjectStore(const std::string& uri, internals::IObjectStore* stub) : uri_(uri), stub_(stub) {}

RemoteObjectStore::~RemoteObjectStore() = default;

IRemoteObject* RemoteObjectStore::lookupRemoteObject(const char* name) {
  if (!name) throw InvalidUseException("IObjectRegister::lookupRemoteObject: argument 'name' should not be null", true);
  if (!stub_) return nullptr;
  const int id = stub_->getObjectId(localeWiden(name).c_str());
  Common::SmartPtr<IPacketConnection> connection;
  {
    // Guards only the cached connection_; getObjectId has already run, so a slow call there holds
    // up no other lookup.
    std::lock_guard<std::mutex> guard(mutex_);
    // A failed cast leaves this null, so the next lookup tries again.
    if (!connection_) {
      auto* stub = dynamic_cast<internals::ObjectStoreStub*>(stub_.get());
      IConnection* c = stub && stub->getRemoteObject() ? stub->getRemoteObject()->getConnection() : nullptr;
      connection_ = dynamic_cast<IPacketConnection*>(c);
    }
    connection = connection_;
  }
  // Id 0 counts as not found; callers must check for null.
  if (id == 0 || !connection) return nullptr;
  return new RemoteObject(id, connection.get());
}

RemoteObjectStoreManager::RemoteObjectStoreManager(ICore* core) : core_(core) {}

RemoteObjectStoreManager::~RemoteObjectStoreManager() = default;

RemoteObjectStore* RemoteObjectStoreManager::getRemoteObjectStore(const char* uri, const char* options) {
  const std::string base = uri ? uri : "";
  // A null uri gives "?-1"; the store keeps base without the suffix.
  const std::string objectUri = base + "?-1";
  Common::SmartPtr<IRemoteObject> remote(core_->uri2object(objectUri.c_str(), options ? options : ""));
  Common::SmartPtr<internals::IObjectStore> stub(internals::ObjectStoreStub::create(remote.get()));
  return new RemoteObjectStore(base, stub.get());
}

}  // namespace DORVI
