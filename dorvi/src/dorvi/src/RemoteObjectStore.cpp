/*
 * Resolves names to remote objects through the object store of another process. The manager asks
 * the core for the store's own object at a URI and wraps it in a stub; the store then asks that
 * stub for the id of a name and builds a remote object on the stub's connection. That connection
 * is found at the first lookup and kept under a mutex.
 */
#include "DORVI/RemoteObjectStore.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/RemoteObject.h"

namespace DORVI {

namespace {

// The C library's conversion in the process's locale; a text it cannot convert becomes empty.
std::wstring widen(const char* text) {
  // One element more than the bytes leaves room for the terminator; n does not count it.
  std::vector<wchar_t> out(std::strlen(text) + 1);
  const size_t n = std::mbstowcs(out.data(), text, out.size());
  if (n == static_cast<size_t>(-1)) return std::wstring();
  return std::wstring(out.data(), n);
}

}  // namespace

RemoteObjectStore::RemoteObjectStore(const std::string& uri, internals::IObjectStore* stub) : uri_(uri), stub_(stub) {}

RemoteObjectStore::~RemoteObjectStore() = default;

IRemoteObject* RemoteObjectStore::lookupRemoteObject(const char* name) {
  if (!name) throw InvalidUseException("IObjectRegister::lookupRemoteObject: argument 'name' should not be null", true);
  if (!stub_) return nullptr;
  // The remote call is made before the mutex is taken, so a slow answer does not hold up other
  // lookups at the lock.
  const int id = stub_->getObjectId(widen(name).c_str());
  Common::SmartPtr<IPacketConnection> connection;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // While no packet connection has been found the field stays null, and the next lookup tries
    // again.
    if (!connection_) {
      auto* stub = dynamic_cast<internals::ObjectStoreStub*>(stub_.get());
      IConnection* c = stub && stub->remoteObject() ? stub->remoteObject()->getConnection() : nullptr;
      connection_ = dynamic_cast<IPacketConnection*>(c);
    }
    connection = connection_;
  }
  // An id of 0 gives the caller null instead of an object.
  if (id == 0 || !connection) return nullptr;
  return new RemoteObject(id, connection.get());
}

RemoteObjectStoreManager::RemoteObjectStoreManager(ICore* core) : core_(core) {}

RemoteObjectStoreManager::~RemoteObjectStoreManager() = default;

RemoteObjectStore* RemoteObjectStoreManager::getRemoteObjectStore(const char* uri, const char* options) {
  const std::string base = uri ? uri : "";
  const std::string objectUri = base + "?-1";
  Common::SmartPtr<IRemoteObject> remote(core_->uri2object(objectUri.c_str(), options ? options : ""));
  Common::SmartPtr<internals::IObjectStore> stub(internals::ObjectStoreStub::create(remote.get()));
  return new RemoteObjectStore(base, stub.get());
}

}  // namespace DORVI
