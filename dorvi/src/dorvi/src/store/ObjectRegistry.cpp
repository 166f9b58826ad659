/*
 * Gives skeletons their ids and keeps one record per id with the skeleton, its pool, the place of
 * activation and its bound connections. Registration writes the id and core into the skeleton
 * through setActivation and Unregister clears them, so Unregister and Bind can find the record by
 * the skeleton's own id. One lock guards the map and the id counter. Lookups hand out a copy of
 * the record with its own references, which stays usable after the entry is removed.
 */
#include "DORVI/ObjectRegistry.h"

#include <sstream>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "DORVI/ICore.h"
#include "DORVI/ISkeletonObject.h"
#include "DORVI/PacketDispatcherPool.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr objectRegistryLogger = log4cxx::Logger::getLogger("DORVI.Core.ObjectRegistry");

}  // namespace

std::string ActivatedSkeleton::toString() const {
  std::ostringstream text;
  text << "'" << name << "'(" << objectId << ")";
  // A line of 0 means that no place was given, so the text ends after the id, as in 'Probe'(2).
  if (line > 0) text << ", activated from " << file << "(" << line << ")";
  return text.str();
}

ObjectRegistry::ObjectRegistry(ICore* core) : core_(core) {}

ObjectRegistry::~ObjectRegistry() {
  if (skeletons_.empty()) return;
  LOG4CXX_WARN(objectRegistryLogger, "while terminating the following " << skeletons_.size() << " HostedObjects(s) were active:");
  Common::AutoLock guard(lock_);
  for (const auto& entry : skeletons_) {
    const ActivatedSkeleton& s = entry.second;
    LOG4CXX_WARN(objectRegistryLogger, "still active: '" << s.objectId << "' and name '" << s.name << "' activated from " << s.file
                                           << "(" << s.line << ")");
  }
  skeletons_.clear();
}

void ObjectRegistry::Register(ISkeletonObject* skeleton, PacketDispatcherPool* pool, const char* file, int line) {
  Common::AutoLock guard(lock_);
  LOG4CXX_TRACE(objectRegistryLogger, "Register('" << static_cast<const void*>(skeleton) << "')");
  // A non-zero id marks a skeleton as active; Unregister sets it back to 0, after which it may
  // register again.
  if (skeleton->objectId() != 0)
    throw InvalidUseException("ObjectRegistry::Register: 'hostedObject' was already registered", true);
  // Ids are never handed out twice; -1 and 0 are skipped should the counter ever wrap.
  do {
    // Adding through unsigned avoids signed overflow at the largest int. The loop also steps over
    // ids that callers have fixed themselves through the other overload.
    lastObjectId_ = static_cast<int>(static_cast<unsigned>(lastObjectId_) + 1u);
  } while (lastObjectId_ == 0 || lastObjectId_ == -1 || skeletons_.count(lastObjectId_));
  Register_nolock(lastObjectId_, skeleton, pool, file, line);
}

// The caller picks the id and the counter is not moved, so automatic numbering carries on as if
// this call had not happened.
void ObjectRegistry::Register(const int& objectId, ISkeletonObject* skeleton, PacketDispatcherPool* pool,
                              const char* file, int line) {
  Common::AutoLock guard(lock_);
  LOG4CXX_TRACE(objectRegistryLogger, "Register(" << objectId << "," << static_cast<const void*>(skeleton) << ")");
  Register_nolock(objectId, skeleton, pool, file, line);
}

// Expects lock_ to be held by the caller. The duplicate check comes before setActivation, so a
// skeleton refused for a taken id keeps the id and core it had.
void ObjectRegistry::Register_nolock(const int& objectId, ISkeletonObject* skeleton, PacketDispatcherPool* pool,
                                     const char* file, int line) {
  auto existing = skeletons_.find(objectId);
  if (existing != skeletons_.end()) {
    const ActivatedSkeleton& s = existing->second;
    std::ostringstream text;
    text << "object with id'" << objectId << "' and name '" << s.name << "' was already activated from " << s.file
         << "(" << s.line << ")";
    throw InvalidUseException(text.str().c_str(), true);
  }
  skeleton->setActivation(objectId, core_.get());
  ActivatedSkeleton entry;
  entry.objectId = objectId;
  const char* name = skeleton->getInterfaceName();
  // A null name or file is stored as empty text, since a std::string cannot be assigned from null.
  entry.name = name ? name : "";
  entry.file = file ? file : "";
  entry.line = line;
  entry.skeleton = skeleton;
  entry.pool = pool;
  LOG4CXX_DEBUG(objectRegistryLogger, "registering object with objectId='" << objectId << "' and name '" << entry.name
                                                             << "' activated from " << entry.file << "(" << line
                                                             << ")");
  skeletons_.emplace(objectId, std::move(entry));
}

void ObjectRegistry::Unregister(ISkeletonObject* skeleton) {
  ActivatedSkeleton removed;  // the references go after the lock is released
  Common::AutoLock guard(lock_);
  const int id = skeleton->objectId();
  LOG4CXX_TRACE(objectRegistryLogger, "Unregister(" << id << ")");
  auto it = skeletons_.find(id);
  // Finding the id is not enough: the record must hold this very skeleton. Otherwise a skeleton
  // with the same id from another registry could remove a record that is not its own.
  if (it == skeletons_.end() || it->second.skeleton.get() != skeleton)
    throw InvalidUseException("ObjectRegistry::Unregister: 'objID' does not exist in map", true);
  skeleton->setActivation(0, nullptr);
  removed = std::move(it->second);
  skeletons_.erase(it);
}

void ObjectRegistry::Bind(ISkeletonObject* skeleton, IConnection* connection) {
  Common::AutoLock guard(lock_);
  auto it = skeletons_.find(skeleton->objectId());
  if (it == skeletons_.end() || it->second.skeleton.get() != skeleton)
    throw InvalidUseException("ObjectRegistry::Bind: 'hostedObject' is not activated", true);
  auto& bound = it->second.connections;
  // Looking for a duplicate before checking the limit lets a connection that is already bound be
  // bound again even when the list is full.
  for (const auto& c : bound)
    if (c.get() == connection) return;
  if (bound.size() >= ICore2::kMaxBoundConnections)
    throw InvalidUseException("ObjectRegistry::Bind: 'hostedObject' is bound to too many connections", true);
  bound.emplace_back(connection);
}

bool ActivatedSkeleton::admits(const IConnection* connection) const {
  // An empty list means unbound, which admits every connection. From the first Bind on, the list
  // works as an allow list compared by pointer.
  if (connections.empty()) return true;
  for (const auto& c : connections)
    if (c.get() == connection) return true;
  return false;
}

bool ObjectRegistry::getActivatedSkeleton(const int& objectId, ActivatedSkeleton& entry) const {
  LOG4CXX_TRACE(objectRegistryLogger, "getActivatedSkeleton(" << objectId << ")");
  Common::AutoLock guard(lock_);
  auto it = skeletons_.find(objectId);
  if (it == skeletons_.end()) return false;
  // Copied under the lock, so the caller sees a consistent record; later Bind calls do not show up
  // in it. On a miss, entry is left as it was.
  entry = it->second;
  return true;
}

bool ObjectRegistry::servesPool(const PacketDispatcherPool* pool) const {
  Common::AutoLock guard(lock_);
  for (const auto& entry : skeletons_)
    if (entry.second.pool.get() == pool) return true;
  return false;
}

}  // namespace DORVI
