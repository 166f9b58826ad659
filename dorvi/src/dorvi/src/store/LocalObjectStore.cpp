/*
 * Maps names to objects and guards the map with one lock. The narrow-character overloads widen the
 * name and forward to the wide ones, so both kinds of caller share the same entries. A null wide
 * name is treated as the empty name.
 */
#include "DORVI/LocalObjectStore.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <log4cxx/logger.h>

#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "LocaleText.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr localObjectStoreLogger = log4cxx::Logger::getLogger("DORVI.Core.LocalObjectStore");

std::string forLog(const wchar_t* name) { return Common::wideToUtf8(name ? name : L""); }

}  // namespace

LocalObjectStore::LocalObjectStore() = default;

LocalObjectStore::~LocalObjectStore() = default;

int LocalObjectStore::getObjectId(const wchar_t* objectName) {
  LOG4CXX_TRACE(localObjectStoreLogger, "getObjectId('" << forLog(objectName) << "')");
  Common::SmartPtr<IObject> object;
  {
    Common::AutoLock guard(lock_);
    auto it = objects_.find(objectName ? objectName : L"");
    // The copied SmartPtr keeps the object alive for the objectId() call after the lock is gone,
    // even if another thread unregisters the name meanwhile.
    if (it != objects_.end()) object = it->second;
  }
  return object ? object->objectId() : 0;
}

IObject* LocalObjectStore::lookupObject(const wchar_t* name) {
  {
    Common::AutoLock guard(lock_);
    auto it = objects_.find(name ? name : L"");
    if (it != objects_.end()) return it->second.get();
  }
  LOG4CXX_WARN(localObjectStoreLogger, "request for named object '" << forLog(name) << "' failed");
  return nullptr;
}

void LocalObjectStore::registerObject(const wchar_t* name, IObject* object) {
  LOG4CXX_TRACE(localObjectStoreLogger, "registerObject('" << forLog(name) << "', " << (object ? object->objectId() : 0) << ")");
  // A null object leaves an existing entry in place; it does not act as an unregister.
  if (!object) return;
  Common::SmartPtr<IObject> previous;  // released after the lock
  Common::AutoLock guard(lock_);
  // A new name gets an empty slot here, so previous stays null; a known name has its object
  // replaced.
  Common::SmartPtr<IObject>& slot = objects_[name ? name : L""];
  previous = slot;
  slot = object;
}

void LocalObjectStore::unregisterObject(const wchar_t* name) {
  LOG4CXX_TRACE(localObjectStoreLogger, "unregisterObject('" << forLog(name) << "')");
  // Declared ahead of the guard because locals are destroyed in reverse order: the lock goes
  // first, so an object's destructor cannot run under it.
  Common::SmartPtr<IObject> previous;
  Common::AutoLock guard(lock_);
  auto it = objects_.find(name ? name : L"");
  if (it == objects_.end()) return;
  previous = it->second;
  objects_.erase(it);
}

IObject* LocalObjectStore::lookupObject(const char* name) { return lookupObject(localeWiden(name).c_str()); }

void LocalObjectStore::registerObject(const char* name, IObject* object) {
  registerObject(localeWiden(name).c_str(), object);
}

void LocalObjectStore::unregisterObject(const char* name) { unregisterObject(localeWiden(name).c_str()); }

}  // namespace DORVI
