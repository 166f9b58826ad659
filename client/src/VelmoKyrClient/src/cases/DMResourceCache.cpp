/*
 * Answers repeated information reads from three maps and passes the other calls to a storage
 * service that is looked up again for each call. A cached read runs takeUser, load, the remote
 * call on a miss, then store; load and store each take mutex_ for themselves, so the lock is free
 * while the server is asked. Calls that may outdate held answers end in clearCache, which an
 * exception from the service skips. items_ counts the entries of all three maps, and code that
 * adds or removes entries must keep it in step, because the size limit rests on it.
 */
#include "cases/DMResourceCache.h"

#include <chrono>
#include <sstream>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"

namespace velmokyr {
namespace client {
namespace {

using velmokyr::storage::KYRBucketInfo;
using velmokyr::storage::KYRObjectInfo;
using velmokyr::storage::KYRObjectVersionInfo;

// Made on first use, so logging does not depend on the order in which the program's static objects
// are set up.
log4cxx::LoggerPtr dmResourceCacheLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library.Cases.DMResourceCache");
  return l;
}

// The tick length is derived from kTicksPerSecond, so this clock and the division in fresh agree:
// 1 s is 10,000,000 ticks. The zero of a steady clock is arbitrary; only the difference of two
// readings means anything.
int64_t steadyTicks() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, DMResourceCache::kTicksPerSecond>>;
  return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The default source. It runs when a call is forwarded, not when the cache is built, so making the
// cache needs no bound service.
DMResourceCache::Service instanceService() {
  DMResourceCache::Service service = DLLInstanceData::getOrCreateInstance()->getStorageService();
  if (!service) throw DORVI::UserException(2000, "no binding to the storage service", false);
  return service;
}

}  // namespace

// The function-local static is initialised once even when several threads arrive together; the
// others wait for the constructor to finish.
DMResourceCache* DMResourceCache::instance() {
  // One reference held for the life of the process.
  static const Common::SmartPtr<DMResourceCache> cache(new DMResourceCache());
  return cache.get();
}

DMResourceCache::DMResourceCache(ServiceSource source, Clock clock)
    : source_(source ? std::move(source) : ServiceSource(instanceService)),
      clock_(clock ? std::move(clock) : Clock(steadyTicks)) {
  // Without this the first sweep would be measured from tick 0; now it falls due one full window
  // after construction.
  lastSweep_ = clock_();
}

// The separator goes before each component, so the root (no components) gives "" and a single
// empty name gives "/": the two stay apart as keys.
std::wstring DMResourceCache::pathKey(const Names& path) {
  std::wstring key;
  for (const auto& c : path) {
    key += L'/';
    key += c;
  }
  return key;
}

// Reads source_ without taking mutex_, which is why replaceSource must not run beside other calls.
// The null check repeats the one in instanceService because a source handed in by the caller may
// return null too.
DMResourceCache::Service DMResourceCache::service() {
  Service s = source_();
  if (!s) throw DORVI::UserException(2000, "no binding to the storage service", false);
  return s;
}

// Callers read the clock before they take the lock, so another thread may have stored a later
// stamp in between; the difference is then negative and counts as fresh.
bool DMResourceCache::fresh(int64_t stamp, int64_t now) const {
  // Whole seconds, the fraction dropped: an answer is still good at 10.9 s and gone at 11 s.
  return (now - stamp) / kTicksPerSecond <= kMaxAgeSeconds;
}

// Includes aged items until a sweep or a clear removes them, so the number can exceed what load
// would still answer.
size_t DMResourceCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_;
}

void DMResourceCache::replaceSource(ServiceSource source, Clock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = source ? std::move(source) : ServiceSource(instanceService);
  clock_ = clock ? std::move(clock) : Clock(steadyTicks);
  // The held stamps come from the old clock, whose zero need not be that of the new one. Both the
  // clearing and the new lastSweep_ are needed, or ages would be differences between unrelated
  // clocks.
  clearLocked();
  lastSweep_ = clock_();
}

void DMResourceCache::clearCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked();
}

// The caller holds mutex_. std::mutex is not recursive, so code already under the lock must call
// this and not clearCache.
void DMResourceCache::clearLocked() {
  LOG4CXX_DEBUG(dmResourceCacheLogger(), "clearCache");
  buckets_.clear();
  objects_.clear();
  versions_.clear();
  items_ = 0;
}

// Has to run before load: the keys of the maps contain no user, so load could not tell for whom an
// entry was fetched.
void DMResourceCache::takeUser(const Ticket& ticket) {
  std::wostringstream who;
  who << ticket.user.entity << L'|' << ticket.user.environment << L'|' << ticket.user.username;
  std::lock_guard<std::mutex> lock(mutex_);
  if (who.str() == user_) return;
  // With nothing held, only the name is noted. The first ticket also goes this way, while user_ is
  // still empty.
  if (items_ > 0) {
    LOG4CXX_DEBUG(dmResourceCacheLogger(), "ticket of another user, clearing cache");
    clearLocked();
  }
  user_ = who.str();
}

// Drops what has aged out, at most once per window, so that items no one asks for again do not pile up.
void DMResourceCache::sweepLocked(int64_t now) {
  // lastSweep_ is judged by the same rule as an item, so sweeps lie at least 11 s apart and an
  // item can outlast its window in the maps. Stored 1 s after a sweep, it is 10 s old at a sweep
  // at 11 s and stays; the next sweep comes at 22 s at the earliest. That is why load tests each
  // stamp itself.
  if (fresh(lastSweep_, now)) return;
  lastSweep_ = now;
  size_t dropped = 0;
  // Generic because buckets_ and objects_ hold different record types. erase returns the iterator
  // behind the removed entry, which keeps the loop valid.
  auto sweepPaths = [&](auto& map) {
    for (auto p = map.begin(); p != map.end();) {
      for (auto i = p->second.begin(); i != p->second.end();) {
        if (fresh(i->second.stamp, now)) {
          ++i;
        } else {
          i = p->second.erase(i);
          ++dropped;
        }
      }
      // Also removes a path that never held a label because it was stored with an empty label
      // list.
      p = p->second.empty() ? map.erase(p) : std::next(p);
    }
  };
  sweepPaths(buckets_);
  sweepPaths(objects_);
  for (auto i = versions_.begin(); i != versions_.end();) {
    if (fresh(i->second.stamp, now)) {
      ++i;
    } else {
      i = versions_.erase(i);
      ++dropped;
    }
  }
  items_ -= dropped;
  if (dropped > 0)
    LOG4CXX_DEBUG(dmResourceCacheLogger(), "invalidateCache: dropped " << dropped << " items older than the maximum of "
                                                        << kMaxAgeSeconds << " seconds");
}

// Has to run before the new entries go in. 19,998 held and 2 to come make 20,000 and fit; with
// 19,999 held the sum is 20,001 and everything is dropped, not just the oldest. adding includes
// labels that are already held, so the clearing can come earlier than the final count would
// demand.
void DMResourceCache::makeRoomLocked(size_t adding, int64_t now) {
  sweepLocked(now);
  if (items_ + adding > kMaxItems) {
    LOG4CXX_DEBUG(dmResourceCacheLogger(), "cache holds " << items_ << " items, at most " << kMaxItems << " kept");
    clearLocked();
  }
}

// All or nothing: one absent or aged label makes the whole request a miss, and out is emptied so
// that no partial answer reaches the caller. On a hit the records follow the order of labels,
// whatever order they were fetched in.
template <class Record>
bool DMResourceCache::load(PathMap<Record>& map, const char* kind, const Names& path, const Names& labels,
                           std::vector<Record>& out) {
  const int64_t now = clock_();
  const std::wstring key = pathKey(path);
  std::lock_guard<std::mutex> lock(mutex_);
  sweepLocked(now);
  out.clear();
  const auto at = map.find(key);
  // An unknown path is a miss even when labels is empty; for a known path an empty list is a hit
  // with an empty result.
  if (at == map.end()) {
    LOG4CXX_DEBUG(dmResourceCacheLogger(), "load " << kind << " cache miss (path='" << KYRCommon::wideStringToUtf8(key) << "')");
    return false;
  }
  for (const auto& label : labels) {
    const auto item = at->second.find(label);
    if (item == at->second.end() || !fresh(item->second.stamp, now)) {
      out.clear();
      LOG4CXX_DEBUG(dmResourceCacheLogger(), "load " << kind << " cache miss (label = '" << KYRCommon::wideStringToUtf8(label) << "')");
      return false;
    }
    out.push_back(item->second.record);
  }
  LOG4CXX_DEBUG(dmResourceCacheLogger(), "load " << kind << " whole cache hit (path='" << KYRCommon::wideStringToUtf8(key) << "')");
  return true;
}

// Versions are keyed by id alone. An empty id list passes the loop without a miss, so it is
// answered with an empty list and no call goes out.
bool DMResourceCache::load(const Names& ids, std::vector<KYRObjectVersionInfo>& out) {
  const int64_t now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  sweepLocked(now);
  out.clear();
  for (const auto& id : ids) {
    const auto item = versions_.find(id);
    if (item == versions_.end() || !fresh(item->second.stamp, now)) {
      out.clear();
      LOG4CXX_DEBUG(dmResourceCacheLogger(), "load ObjectVersionInfo cache miss (id='" << KYRCommon::wideStringToUtf8(id) << "')");
      return false;
    }
    out.push_back(item->second.record);
  }
  LOG4CXX_DEBUG(dmResourceCacheLogger(), "load ObjectVersionInfo whole cache hit");
  return true;
}

// Pairs labels[i] with records[i], so it relies on the service answering in the order asked. Only
// the length is checked, before any map is touched.
template <class Record>
void DMResourceCache::store(PathMap<Record>& map, const char* kind, const Names& path, const Names& labels,
                            const std::vector<Record>& records) {
  if (labels.size() != records.size()) {
    const std::string text =
        std::string("mismatch between size of list of labels and the list of retrieved ") + kind + "s";
    throw DORVI::UserException(416, text.c_str(), false);
  }
  // Read after the answer has arrived, so the time spent in the remote call does not count towards
  // the age.
  const int64_t now = clock_();
  const std::wstring key = pathKey(path);
  std::lock_guard<std::mutex> lock(mutex_);
  makeRoomLocked(labels.size(), now);
  // Looked up only after makeRoomLocked, which may erase this path and would leave an earlier
  // reference dangling.
  auto& byLabel = map[key];
  for (size_t i = 0; i < labels.size(); ++i) {
    auto inserted = byLabel.insert_or_assign(labels[i], Item<Record>{records[i], now});
    // second is true only for a new key. A label held before, or named twice in the request, gets
    // the new record and stamp without being counted again.
    if (inserted.second) ++items_;
  }
  LOG4CXX_DEBUG(dmResourceCacheLogger(), "stored " << kind << " for " << labels.size() << " labels at path '" << KYRCommon::wideStringToUtf8(key)
                                    << "', total paths cached = " << map.size()
                                    << ", total items cached = " << items_);
}

void DMResourceCache::store(const Names& ids, const std::vector<KYRObjectVersionInfo>& records) {
  if (ids.size() != records.size())
    throw DORVI::UserException(416, "mismatch between size of list of ids and the list of retrieved ObjectVersionInfos",
                               false);
  const int64_t now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  // Versions share kMaxItems with buckets and objects, so a large set of ids can push those out as
  // well.
  makeRoomLocked(ids.size(), now);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto inserted = versions_.insert_or_assign(ids[i], Item<KYRObjectVersionInfo>{records[i], now});
    if (inserted.second) ++items_;
  }
  LOG4CXX_DEBUG(dmResourceCacheLogger(), "stored ObjectVersionInfo for " << ids.size() << ", total ids cached = "
                                                          << versions_.size() << ", total items cached = " << items_);
}

// ---- cached reads

std::vector<KYRBucketInfo> DMResourceCache::GetBucketInfo(const Ticket& ticket, const Names& path,
                                                          const Names& label) {
  // Two threads that miss on the same labels at the same time both ask the server; the later store
  // then replaces the earlier one.
  takeUser(ticket);
  std::vector<KYRBucketInfo> out;
  if (load(buckets_, "BucketInfo", path, label, out)) return out;
  // The full label list is sent even if a single label was missing, because store needs one record
  // per label.
  out = service()->GetBucketInfo(ticket, path, label);
  store(buckets_, "BucketInfo", path, label, out);
  return out;
}

std::vector<KYRObjectInfo> DMResourceCache::GetObjectInfo(const Ticket& ticket, const Names& path,
                                                          const Names& label) {
  takeUser(ticket);
  std::vector<KYRObjectInfo> out;
  if (load(objects_, "ObjectInfo", path, label, out)) return out;
  out = service()->GetObjectInfo(ticket, path, label);
  store(objects_, "ObjectInfo", path, label, out);
  return out;
}

std::vector<KYRObjectVersionInfo> DMResourceCache::GetVersionInfo(const Ticket& ticket, const Names& id) {
  takeUser(ticket);
  std::vector<KYRObjectVersionInfo> out;
  if (load(id, out)) return out;
  out = service()->GetVersionInfo(ticket, id);
  store(id, out);
  return out;
}

// ---- forwarded as they are

const int& DMResourceCache::objectId() const {
  // The id of the service's stub at the time of asking; kept here so the reference outlives the stub.
  const Service s = source_();
  // service() is not const and cannot be used here, so its null check is repeated.
  if (!s) throw DORVI::UserException(2000, "no binding to the storage service", false);
  // A reference kept from an earlier call shows the new id from here on.
  objectId_ = s->objectId();
  return objectId_;
}
void DMResourceCache::heartbeat() { service()->heartbeat(); }
bool DMResourceCache::isSameObject(DORVI::IObject* other) { return service()->isSameObject(other); }
std::wstring DMResourceCache::getVersion() { return service()->getVersion(); }

Common::SmartPtr<velmokyr::storage::IFileRetriever> DMResourceCache::GetObjectVersion(const Ticket& ticket,
                                                                                      const wchar_t* id) {
  return service()->GetObjectVersion(ticket, id);
}
DMResourceCache::Names DMResourceCache::ListBuckets(const Ticket& ticket, const Names& path, const int32_t& maxKeys,
                                                    const int32_t& offset) {
  // Listings are not held, so a name can appear here at once while the information about it may
  // still be up to the window old.
  return service()->ListBuckets(ticket, path, maxKeys, offset);
}
DMResourceCache::Names DMResourceCache::ListObjects(const Ticket& ticket, const Names& path, const int32_t& maxKeys,
                                                    const int32_t& offset) {
  return service()->ListObjects(ticket, path, maxKeys, offset);
}
DMResourceCache::Names DMResourceCache::ListVersions(const Ticket& ticket, const Names& path, const wchar_t* label,
                                                     const int32_t& maxKeys, const int32_t& offset) {
  return service()->ListVersions(ticket, path, label, maxKeys, offset);
}
velmokyr::storage::LastObjectsVersionInfosResponse DMResourceCache::RequestLastObjectsVersionInfos(
    const Ticket& ticket, const Names& path, const wchar_t* continuationToken) {
  // The answer is not stored: versions_ is filled by GetVersionInfo alone.
  return service()->RequestLastObjectsVersionInfos(ticket, path, continuationToken);
}
velmokyr::storage::BucketInfosResponse DMResourceCache::RequestBucketInfos(const Ticket& ticket, const Names& path,
                                                                           const wchar_t* continuationToken) {
  return service()->RequestBucketInfos(ticket, path, continuationToken);
}

// ---- forwarded, then the cache is emptied (only when the call returned)

std::wstring DMResourceCache::CreateBucket(const Ticket& ticket, const Names& parentPath, const wchar_t* bucketName,
                                           const Auth& auth) {
  std::wstring result = service()->CreateBucket(ticket, parentPath, bucketName, auth);
  // Clearing before the call instead would let answers stored while it runs survive the change.
  clearCache();
  return result;
}
int32_t DMResourceCache::DeleteBucket(const Ticket& ticket, const Names& bucketPath) {
  const int32_t result = service()->DeleteBucket(ticket, bucketPath);
  clearCache();
  return result;
}
int32_t DMResourceCache::UpdateBucket(const Ticket& ticket, const Names& bucketPath, const Auth& auth) {
  const int32_t result = service()->UpdateBucket(ticket, bucketPath, auth);
  clearCache();
  return result;
}
int32_t DMResourceCache::RenameBucket(const Ticket& ticket, const Names& parentPath, const wchar_t* oldBucketName,
                                      const wchar_t* newBucketName) {
  const int32_t result = service()->RenameBucket(ticket, parentPath, oldBucketName, newBucketName);
  // Keys of paths below the bucket contain its old name: after demo becomes demo2, an entry under
  // "/projects/demo" would still be answered. Emptying everything spares a search for such keys.
  clearCache();
  return result;
}
bool DMResourceCache::ExistsBucket(const Ticket& ticket, const Names& bucketPath) {
  const bool result = service()->ExistsBucket(ticket, bucketPath);
  // Emptied whether the answer is true or false, so the next information read goes to the server.
  clearCache();
  return result;
}
std::wstring DMResourceCache::PutObjectVersion(const Ticket& ticket, const Names& path, const wchar_t* label,
                                               const wchar_t* fileName, const Auth& auth,
                                               velmokyr::storage::IFileRetriever* retriever) {
  std::wstring result = service()->PutObjectVersion(ticket, path, label, fileName, auth, retriever);
  // A held KYRObjectInfo carries lastVersionID, which a new version can outdate.
  clearCache();
  return result;
}
int32_t DMResourceCache::DeleteObjectVersion(const Ticket& ticket, const Names& id) {
  const int32_t result = service()->DeleteObjectVersion(ticket, id);
  // The ids do not say which path they belong to, so the affected entries of objects_ could not be
  // picked out here.
  clearCache();
  return result;
}
int32_t DMResourceCache::DeleteObjectAllVersions(const Ticket& ticket, const Names& path, const wchar_t* label) {
  const int32_t result = service()->DeleteObjectAllVersions(ticket, path, label);
  clearCache();
  return result;
}
int32_t DMResourceCache::UpdateObject(const Ticket& ticket, const Names& path, const wchar_t* label,
                                      const Auth& auth) {
  const int32_t result = service()->UpdateObject(ticket, path, label, auth);
  clearCache();
  return result;
}
int32_t DMResourceCache::RenameObject(const Ticket& ticket, const Names& path, const wchar_t* oldLabel,
                                      const wchar_t* newLabel) {
  const int32_t result = service()->RenameObject(ticket, path, oldLabel, newLabel);
  clearCache();
  return result;
}
bool DMResourceCache::ExistsObject(const Ticket& ticket, const Names& path) {
  const bool result = service()->ExistsObject(ticket, path);
  clearCache();
  return result;
}

}  // namespace client
}  // namespace velmokyr
