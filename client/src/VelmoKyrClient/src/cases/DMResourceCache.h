#pragma once

// The storage service as the case file system sees it: the bucket, object and version information it asks
// for again and again while the modelling system browses, tests paths and reads dates is answered from
// memory for a short while; every other call goes to the bound storage service unchanged.
//
// A cached read (GetBucketInfo, GetObjectInfo, GetVersionInfo) makes no remote call when every requested
// item is held and was fetched at most kMaxAgeSeconds whole seconds ago, for the same user; otherwise one
// remote call asks for all of them and its answer is kept. Each item keeps its own fetch time on a steady
// clock, so steady browsing never keeps an old answer alive and a step of the wall clock changes nothing.
// Every call that changes central storage, and the two existence tests, empty the cache once they have
// returned normally; a failed one leaves it as it was. A ticket of another user empties it before the read,
// so no user is answered with what was fetched for another. At most kMaxItems items are held.
//
// Ownership: reference counted; the process-wide cache (instance) lives until the process ends. The
// exports of the library do not use it. Thread: any; the maps are guarded by a mutex that is never held
// across a remote call. Failure: every exception of the storage service or of its binding passes through
// unchanged and nothing of that call is kept; an answer whose length differs from the request raises
// DORVI::UserException 416 and nothing of it is kept.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/RefCnt.h"
#include "velmokyr/storage/Services.h"

namespace velmokyr {
namespace client {

class DMResourceCache : public velmokyr::storage::IKYRStorageService {
public:
  using Service = Common::SmartPtr<velmokyr::storage::IKYRStorageService>;
  using Ticket = velmokyr::authentication::KYRTicket;
  using Auth = std::vector<velmokyr::authentication::KYREntityAuthorization>;
  using Names = std::vector<std::wstring>;
  // The bound storage service to forward to; by default the client instance's.
  using ServiceSource = std::function<Service()>;
  // Now, in 100-nanosecond ticks of a steady clock.
  using Clock = std::function<int64_t()>;

  static constexpr int64_t kMaxAgeSeconds = 10;
  static constexpr int64_t kTicksPerSecond = 10000000;
  static constexpr size_t kMaxItems = 20000;

  // The process-wide cache, made on the first call (safe under concurrent first calls).
  static DMResourceCache* instance();

  // Null arguments take the defaults: the client instance's storage service, the steady clock.
  explicit DMResourceCache(ServiceSource source = nullptr, Clock clock = nullptr);

  // Replace the service and the clock (null: the defaults) and empty the cache; only while no call runs
  // (tests that stand in for the server or the time).
  void replaceSource(ServiceSource source, Clock clock);

  // Empties the cache.
  void clearCache();
  // Number of items held (buckets, objects and versions).
  size_t size() const;

  // DORVI::IObject
  const int& objectId() const override;
  void heartbeat() override;
  bool isSameObject(DORVI::IObject* other) override;

  // IKYRStorageService
  std::wstring getVersion() override;
  std::wstring CreateBucket(const Ticket& ticket, const Names& parentPath, const wchar_t* bucketName,
                            const Auth& auth) override;
  int32_t DeleteBucket(const Ticket& ticket, const Names& bucketPath) override;
  int32_t UpdateBucket(const Ticket& ticket, const Names& bucketPath, const Auth& auth) override;
  int32_t RenameBucket(const Ticket& ticket, const Names& parentPath, const wchar_t* oldBucketName,
                       const wchar_t* newBucketName) override;
  bool ExistsBucket(const Ticket& ticket, const Names& bucketPath) override;
  std::wstring PutObjectVersion(const Ticket& ticket, const Names& path, const wchar_t* label,
                                const wchar_t* fileName, const Auth& auth,
                                velmokyr::storage::IFileRetriever* retriever) override;
  Common::SmartPtr<velmokyr::storage::IFileRetriever> GetObjectVersion(const Ticket& ticket,
                                                                       const wchar_t* id) override;
  int32_t DeleteObjectVersion(const Ticket& ticket, const Names& id) override;
  int32_t DeleteObjectAllVersions(const Ticket& ticket, const Names& path, const wchar_t* label) override;
  int32_t UpdateObject(const Ticket& ticket, const Names& path, const wchar_t* label, const Auth& auth) override;
  int32_t RenameObject(const Ticket& ticket, const Names& path, const wchar_t* oldLabel,
                       const wchar_t* newLabel) override;
  bool ExistsObject(const Ticket& ticket, const Names& path) override;
  Names ListBuckets(const Ticket& ticket, const Names& path, const int32_t& maxKeys, const int32_t& offset) override;
  Names ListObjects(const Ticket& ticket, const Names& path, const int32_t& maxKeys, const int32_t& offset) override;
  Names ListVersions(const Ticket& ticket, const Names& path, const wchar_t* label, const int32_t& maxKeys,
                     const int32_t& offset) override;
  std::vector<velmokyr::storage::KYRBucketInfo> GetBucketInfo(const Ticket& ticket, const Names& path,
                                                              const Names& label) override;
  std::vector<velmokyr::storage::KYRObjectInfo> GetObjectInfo(const Ticket& ticket, const Names& path,
                                                              const Names& label) override;
  std::vector<velmokyr::storage::KYRObjectVersionInfo> GetVersionInfo(const Ticket& ticket, const Names& id) override;
  velmokyr::storage::LastObjectsVersionInfosResponse RequestLastObjectsVersionInfos(
      const Ticket& ticket, const Names& path, const wchar_t* continuationToken) override;
  velmokyr::storage::BucketInfosResponse RequestBucketInfos(const Ticket& ticket, const Names& path,
                                                            const wchar_t* continuationToken) override;

  // "/" + each component; the empty path gives "". Keys compare code unit by code unit.
  static std::wstring pathKey(const Names& path);

private:
  template <class Record>
  struct Item {
    Record record;
    int64_t stamp;
  };
  template <class Record>
  using PathMap = std::map<std::wstring, std::map<std::wstring, Item<Record>>>;

  Service service();
  bool fresh(int64_t stamp, int64_t now) const;
  // Empties the cache when the ticket is of another user than the one whose answers it holds.
  void takeUser(const Ticket& ticket);
  void clearLocked();
  void sweepLocked(int64_t now);
  void makeRoomLocked(size_t adding, int64_t now);

  template <class Record>
  bool load(PathMap<Record>& map, const char* kind, const Names& path, const Names& labels,
            std::vector<Record>& out);
  bool load(const Names& ids, std::vector<velmokyr::storage::KYRObjectVersionInfo>& out);
  template <class Record>
  void store(PathMap<Record>& map, const char* kind, const Names& path, const Names& labels,
             const std::vector<Record>& records);
  void store(const Names& ids, const std::vector<velmokyr::storage::KYRObjectVersionInfo>& records);

  ServiceSource source_;
  Clock clock_;
  mutable std::mutex mutex_;
  PathMap<velmokyr::storage::KYRBucketInfo> buckets_;
  PathMap<velmokyr::storage::KYRObjectInfo> objects_;
  std::map<std::wstring, Item<velmokyr::storage::KYRObjectVersionInfo>> versions_;
  size_t items_ = 0;
  int64_t lastSweep_ = 0;
  std::wstring user_;
  mutable int objectId_ = 0;
};

}  // namespace client
}  // namespace velmokyr
