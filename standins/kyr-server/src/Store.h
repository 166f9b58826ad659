#pragma once

// The stand-in's central storage: a tree of buckets named by their paths, objects named by bucket path and
// label, and object versions named by the ids the store issues. Buckets and objects carry access lists;
// a caller's rights on an object come from the object's own list, else from the nearest bucket above it
// with a list; where no list applies the caller has every right. An entry applies to the caller's user
// entity and to each of its groups; deny entries take their rights away from what allow entries give.
//
// Seeded from the fixture's "buckets" (see State.h). Bounded by kMaxVersions, kMaxBytes and kMaxNodes.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmokyr/authentication/Records.h"
#include "velmokyr/storage/Records.h"

namespace kyrstandin {

using Auth = std::vector<velmokyr::authentication::KYREntityAuthorization>;
using Path = std::vector<std::wstring>;

class Store {
public:
  // The right bits as the client reads them: 4 lets a caller read, 2 write; 1 is the third right, delete.
  static constexpr int32_t kRead = 4;
  static constexpr int32_t kWrite = 2;
  static constexpr int32_t kDelete = 1;
  static constexpr int32_t kAllRights = kRead | kWrite | kDelete;
  static constexpr size_t kMaxVersions = 10000;
  static constexpr size_t kMaxNodes = 100000;  // buckets and objects together
  static constexpr int64_t kMaxBytes = int64_t{512} << 20;
  static constexpr int kRefused = 403;

  // Who is asking: the ticket's user entity and groups.
  struct Caller {
    int32_t entity = 0;
    std::vector<int32_t> groups;
  };
  static Caller callerOf(const velmokyr::authentication::KYRTicket& ticket);
  // The rights an access list gives the caller: its allow entries for the caller's entity and groups, less
  // its deny entries for them.
  static int32_t rightsFrom(const Auth& list, const Caller& caller);

  struct Version {
    std::wstring id;
    Path path;
    std::wstring label;
    std::wstring fileName;
    std::shared_ptr<const std::string> content;
    int64_t created = 0;
  };

  // Fixture entries: a path (list of names) or {"path": [...], "auth": [{"entity": 42, "authorization": 7,
  // "deny": false}], "objects": [{"label": "a.txt", "fileName": "a.txt", "text": "...", "auth": [...]}]}.
  void seed(const nlohmann::json& buckets);
  // Listing pages of the continuation-token calls hold at most this many entries.
  void setPageSize(size_t entries);

  // Each throws DORVI::UserException: 400 for a malformed request, 403 when the caller lacks the right,
  // 404 for what does not exist, 409 for a conflict, 507 when the store is full.
  std::wstring createBucket(const Caller& caller, const Path& parent, const std::wstring& name, const Auth& auth);
  bool bucketExists(const Caller& caller, const Path& path);
  void deleteBucket(const Caller& caller, const Path& path);
  void updateBucket(const Caller& caller, const Path& path, const Auth& auth);
  void renameBucket(const Caller& caller, const Path& parent, const std::wstring& from, const std::wstring& to);

  std::wstring putVersion(const Caller& caller, const Path& path, const std::wstring& label,
                          const std::wstring& fileName, const Auth& auth, std::shared_ptr<const std::string> content);
  // Checks the right to the bucket before anything is pulled from the caller.
  void checkCanPut(const Caller& caller, const Path& path, const std::wstring& label);
  Version version(const Caller& caller, const std::wstring& id);
  int32_t deleteVersions(const Caller& caller, const std::vector<std::wstring>& ids);
  int32_t deleteObject(const Caller& caller, const Path& path, const std::wstring& label);
  void updateObject(const Caller& caller, const Path& path, const std::wstring& label, const Auth& auth);
  void renameObject(const Caller& caller, const Path& path, const std::wstring& from, const std::wstring& to);
  // `path` is the bucket path followed by the label.
  bool objectExists(const Caller& caller, const Path& path);

  // Names in order, from `offset`, at most `maxKeys` of them.
  std::vector<std::wstring> listBuckets(const Caller& caller, const Path& path, int32_t maxKeys, int32_t offset);
  std::vector<std::wstring> listObjects(const Caller& caller, const Path& path, int32_t maxKeys, int32_t offset);
  std::vector<std::wstring> listVersions(const Caller& caller, const Path& path, const std::wstring& label,
                                         int32_t maxKeys, int32_t offset);
  // Records of the named entries that exist and the caller may read; the others are left out.
  std::vector<velmokyr::storage::KYRBucketInfo> bucketInfo(const Caller& caller, const Path& path,
                                                           const std::vector<std::wstring>& names);
  std::vector<velmokyr::storage::KYRObjectInfo> objectInfo(const Caller& caller, const Path& path,
                                                           const std::vector<std::wstring>& labels);
  std::vector<velmokyr::storage::KYRObjectVersionInfo> versionInfo(const Caller& caller,
                                                                   const std::vector<std::wstring>& ids);
  // One page after `token` ("" for the first); the reply's token is "" on the last page.
  velmokyr::storage::BucketInfosResponse bucketPage(const Caller& caller, const Path& path, const std::wstring& token);
  velmokyr::storage::LastObjectsVersionInfosResponse objectPage(const Caller& caller, const Path& path,
                                                                const std::wstring& token);

private:
  struct Node {
    std::wstring id;
    Auth auth;
    int64_t created = 0;
    std::wstring fileName;              // objects
    std::vector<std::wstring> versions;  // objects, oldest first
  };
  using Key = std::pair<Path, std::wstring>;  // bucket path, object label

  // Callers hold mutex_.
  int32_t rightsOn(const Caller& caller, const Path& path, const std::wstring* label) const;
  void require(const Caller& caller, const Path& path, const std::wstring* label, int32_t right) const;
  Node& bucket(const Path& path);
  Node& object(const Path& path, const std::wstring& label);
  std::vector<Path> childrenOf(const Path& path) const;
  std::vector<std::wstring> labelsIn(const Path& path) const;
  std::wstring newId(wchar_t kind);
  void dropVersion(const std::wstring& id);
  static size_t pageStart(const std::wstring& token);

  mutable std::mutex mutex_;
  std::map<Path, Node> buckets_;
  std::map<Key, Node> objects_;
  std::map<std::wstring, Version> versions_;
  int64_t bytes_ = 0;
  int64_t next_ = 1;
  size_t pageSize_ = 100;
};

// "2026-12-17 08:00:00" (UTC) for seconds since the epoch: the form the client reads dates of records in,
// year, month, day, hour, minute and second.
std::wstring dateText(int64_t seconds);

}  // namespace kyrstandin
