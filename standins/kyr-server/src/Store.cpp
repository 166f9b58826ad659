#include "Store.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "Basics.h"
#include "DORVI/Exception.h"
#include "Text.h"

namespace kyrstandin {

namespace {

// Reads a path from the seed data, so mistakes are reported as exceptions about the configuration
// and not as codes for a client. A part that is no string makes get throw; an empty list gives an
// empty path.
Path widePath(const nlohmann::json& path) {
  if (!path.is_array()) throw std::invalid_argument("a bucket path is a list of names");
  Path out;
  for (const auto& part : path) out.push_back(fromUtf8(part.get<std::string>()));
  return out;
}

// Only emptiness is refused. The empty string has to stay unused as a label because labelsIn
// starts its search from it.
void checkName(const std::wstring& name) {
  if (name.empty()) fail(400, "an empty name");
}

// Cuts a window out of a full list. Four names with maxKeys 2 and offset 3 give from = 3 and to =
// min(4, 5) = 4, so one name.
std::vector<std::wstring> page(const std::vector<std::wstring>& all, int32_t maxKeys, int32_t offset) {
  // Must come before the casts below, which would turn a negative number into a huge size_t.
  if (offset < 0 || maxKeys < 0) fail(400, "negative paging");
  // An offset past the end is pulled back to the end, which gives an empty page and keeps both
  // iterators in range.
  const size_t from = std::min(all.size(), static_cast<size_t>(offset));
  const size_t to = std::min(all.size(), from + static_cast<size_t>(maxKeys));
  return std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                   all.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

// Writes seconds since 1970 as UTC text without a zone mark; 0 becomes "1970-01-01 00:00:00".
// gmtime_r fills the local tm, so threads do not share a buffer.
std::wstring dateText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return fromUtf8(text);
}

// Reduces a ticket to what the rights check compares: the user's own entity and the groups.
Store::Caller Store::callerOf(const velmokyr::authentication::KYRTicket& ticket) {
  return Caller{ticket.user.entity, ticket.groups};
}

// Fills the store from configuration. An entry is either a bare path or an object with "path" and
// optional "auth" and "objects". Parents are neither created nor required here, so each bucket
// needs an entry of its own. It takes no lock and so belongs before the store is used from several
// threads.
void Store::seed(const nlohmann::json& buckets) {
  for (const auto& entry : buckets) {
    const bool bare = entry.is_array();
    const Path path = widePath(bare ? entry : entry.at("path"));
    if (path.empty()) throw std::invalid_argument("a seeded bucket needs a name");
    Node& node = buckets_[path];
    node.id = newId(L'b');
    node.created = secondsNow();
    // A bare bucket has no access list, so the nearest list above it applies.
    if (bare) continue;
    node.auth = authorizationsOf(entry.value("auth", nlohmann::json::array()));
    for (const auto& item : entry.value("objects", nlohmann::json::array())) {
      const std::wstring label = fromUtf8(item.at("label").get<std::string>());
      // A label given twice in one bucket finds the same object again and adds a second version to
      // it.
      Node& object = objects_[{path, label}];
      object.id = newId(L'o');
      object.created = secondsNow();
      object.fileName = fromUtf8(item.value("fileName", item.at("label").get<std::string>()));
      object.auth = authorizationsOf(item.value("auth", nlohmann::json::array()));
      Version version;
      version.id = newId(L'v');
      version.path = path;
      version.label = label;
      version.fileName = object.fileName;
      version.content = std::make_shared<const std::string>(item.value("text", std::string()));
      version.created = object.created;
      // Counted here because dropVersion takes the same size off again.
      bytes_ += static_cast<int64_t>(version.content->size());
      object.versions.push_back(version.id);
      versions_[version.id] = std::move(version);
    }
  }
  // Checked once at the end with >, so a seed may fill the store exactly to its limits; the later
  // calls use >= because they test before adding.
  if (buckets_.size() + objects_.size() > kMaxNodes || versions_.size() > kMaxVersions || bytes_ > kMaxBytes) {
    throw std::invalid_argument("the seeded store is too large");
  }
}

void Store::setPageSize(size_t entries) {
  // With a page size of 0 the offset would not advance, and a client following the tokens would
  // never reach the end.
  if (entries == 0) throw std::invalid_argument("a page holds at least one entry");
  std::lock_guard<std::mutex> lock(mutex_);
  pageSize_ = entries;
}

// One counter serves all kinds, so no number is used twice: if a bucket gets b7, the object made
// next is o8.
std::wstring Store::newId(wchar_t kind) { return std::wstring(1, kind) + std::to_wstring(next_++); }

// Finds the one list that decides: the object's own, else its bucket's, else that of the nearest
// parent with a list. Lists are not merged, so an object's list replaces the bucket's entirely. An
// empty list counts as none, and where no list is found the caller has all rights.
int32_t Store::rightsOn(const Caller& caller, const Path& path, const std::wstring* label) const {
  const Auth* list = nullptr;
  if (label != nullptr) {
    const auto found = objects_.find({path, *label});
    if (found != objects_.end() && !found->second.auth.empty()) list = &found->second.auth;
  }
  // Drops the last name at each step and ends before the empty path, so the top level has no list
  // and grants everything.
  for (Path at = path; list == nullptr && !at.empty(); at.pop_back()) {
    const auto found = buckets_.find(at);
    if (found != buckets_.end() && !found->second.auth.empty()) list = &found->second.auth;
  }
  return list == nullptr ? kAllRights : rightsFrom(*list, caller);
}

// Gathers allowed and denied bits separately and subtracts at the end, so the order of entries
// does not matter and one deny outweighs any number of allows. Allow 0b111 with deny 0b001 leaves
// 0b110. A caller no entry matches gets 0.
int32_t Store::rightsFrom(const Auth& list, const Caller& caller) {
  int32_t allow = 0;
  int32_t deny = 0;
  for (const auto& entry : list) {
    // An entry does not say whether it means a user or a group; its number is compared with both.
    const bool mine = entry.entity == caller.entity ||
                      std::find(caller.groups.begin(), caller.groups.end(), entry.entity) != caller.groups.end();
    if (!mine) continue;
    (entry.deny ? deny : allow) |= entry.authorization;
  }
  return allow & ~deny & kAllRights;
}

void Store::require(const Caller& caller, const Path& path, const std::wstring* label, int32_t right) const {
  // Each bit of the right asked for must be present, not just one of them.
  if ((rightsOn(caller, path, label) & right) != right) fail(kRefused, "access denied");
}

// Finds a bucket or fails with 404. Several callers ignore the result and use it only as an
// existence check. The reference points into the map, so it holds only while the lock is held and
// the entry stays.
Store::Node& Store::bucket(const Path& path) {
  const auto found = buckets_.find(path);
  if (found == buckets_.end()) fail(404, "no such bucket");
  return found->second;
}

Store::Node& Store::object(const Path& path, const std::wstring& label) {
  const auto found = objects_.find({path, label});
  if (found == objects_.end()) fail(404, "no such object");
  return found->second;
}

// Paths sort name by name, so everything below a bucket follows it directly. The walk starts after
// the bucket and stops at the first path without its prefix. For {a} it passes {a,x}, {a,x,y} and
// {a,z}, keeps the first and third, and stops at {b}. An empty path gives the top-level buckets.
std::vector<Path> Store::childrenOf(const Path& path) const {
  std::vector<Path> out;
  for (auto it = buckets_.upper_bound(path); it != buckets_.end(); ++it) {
    const Path& candidate = it->first;
    if (candidate.size() <= path.size() || !std::equal(path.begin(), path.end(), candidate.begin())) break;
    if (candidate.size() == path.size() + 1) out.push_back(candidate);
  }
  return out;
}

std::vector<std::wstring> Store::labelsIn(const Path& path) const {
  std::vector<std::wstring> out;
  // The empty label sorts before all others, so this lands on the bucket's first object; the
  // labels come out in sorted order.
  for (auto it = objects_.lower_bound({path, std::wstring()}); it != objects_.end() && it->first.first == path; ++it) {
    out.push_back(it->first.second);
  }
  return out;
}

std::wstring Store::createBucket(const Caller& caller, const Path& parent, const std::wstring& name,
                                 const Auth& auth) {
  checkName(name);
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty parent means the top level, which has no entry to look up.
  if (!parent.empty()) bucket(parent);
  require(caller, parent, nullptr, kWrite);
  Path path = parent;
  path.push_back(name);
  if (buckets_.count(path) != 0) fail(409, "the bucket exists");
  // Buckets and objects share one limit.
  if (buckets_.size() + objects_.size() >= kMaxNodes) fail(507, "the stand-in's store is full");
  Node& node = buckets_[path];
  node.id = newId(L'b');
  node.auth = auth;
  node.created = secondsNow();
  return node.id;
}

// A missing bucket is answered with false, but one that exists and may not be read is refused.
// Existence has to be looked up first, since the rights check also works for paths that do not
// exist.
bool Store::bucketExists(const Caller& caller, const Path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buckets_.count(path) == 0) return false;
  require(caller, path, nullptr, kRead);
  return true;
}

void Store::deleteBucket(const Caller& caller, const Path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  bucket(path);
  require(caller, path, nullptr, kDelete);
  // The erase below removes this one entry only, so anything inside would be left without its
  // bucket.
  if (!childrenOf(path).empty() || !labelsIn(path).empty()) fail(409, "the bucket is not empty");
  buckets_.erase(path);
}

void Store::updateBucket(const Caller& caller, const Path& path, const Auth& auth) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = bucket(path);
  require(caller, path, nullptr, kWrite);
  // Replaces the whole list. The right was judged by the old one, so callers can shut themselves
  // out; an empty list makes the bucket follow its parents again.
  node.auth = auth;
}

// Needs the write right on the bucket itself, not on its parent. Renaming to the same name fails
// with 409, because the target is then found to exist.
void Store::renameBucket(const Caller& caller, const Path& parent, const std::wstring& from, const std::wstring& to) {
  checkName(to);
  std::lock_guard<std::mutex> lock(mutex_);
  Path old = parent;
  old.push_back(from);
  bucket(old);
  require(caller, old, nullptr, kWrite);
  Path renamed = parent;
  renamed.push_back(to);
  if (buckets_.count(renamed) != 0) fail(409, "a bucket of that name exists");
  // The bucket moves with everything under it.
  const auto moved = [&](const Path& path) {
    // Swaps the old prefix for the new one: with {projects,a} renamed to {projects,z},
    // {projects,a,deep} becomes {projects,z,deep}. Call it only for paths that under() accepts,
    // since a shorter path would put the start of the copy past its end.
    Path out = renamed;
    out.insert(out.end(), path.begin() + static_cast<std::ptrdiff_t>(old.size()), path.end());
    return out;
  };
  const auto under = [&](const Path& path) {
    // The length is tested first so that equal does not read past a shorter path. Whole names are
    // compared, so {projects,ab} is not under {projects,a}.
    return path.size() >= old.size() && std::equal(old.begin(), old.end(), path.begin());
  };
  // Keys in a map cannot be changed in place, so the map is built anew with the nodes moved over,
  // which also sorts the new paths correctly.
  std::map<Path, Node> buckets;
  for (auto& entry : buckets_) buckets[under(entry.first) ? moved(entry.first) : entry.first] = std::move(entry.second);
  buckets_.swap(buckets);
  std::map<Key, Node> objects;
  for (auto& entry : objects_) {
    const Path& path = entry.first.first;
    objects[{under(path) ? moved(path) : path, entry.first.second}] = std::move(entry.second);
  }
  objects_.swap(objects);
  // Versions carry their own path, which rights checks and info records use, so it has to follow.
  // The ids stay, and clients can go on using them.
  for (auto& entry : versions_) {
    if (under(entry.second.path)) entry.second.path = moved(entry.second.path);
  }
}

// Makes the name, bucket and rights checks of putVersion without needing the content. putVersion
// repeats them, because the lock is released in between and the store may have changed.
void Store::checkCanPut(const Caller& caller, const Path& path, const std::wstring& label) {
  checkName(label);
  std::lock_guard<std::mutex> lock(mutex_);
  bucket(path);
  require(caller, path, &label, kWrite);
}

std::wstring Store::putVersion(const Caller& caller, const Path& path, const std::wstring& label,
                               const std::wstring& fileName, const Auth& auth,
                               std::shared_ptr<const std::string> content) {
  checkName(label);
  std::lock_guard<std::mutex> lock(mutex_);
  bucket(path);
  require(caller, path, &label, kWrite);
  const auto size = static_cast<int64_t>(content->size());
  // All limits are tested before the first change, so a refused upload leaves no trace.
  if (versions_.size() >= kMaxVersions || bytes_ + size > kMaxBytes || buckets_.size() + objects_.size() >= kMaxNodes) {
    fail(507, "the stand-in's store is full");
  }
  // Creates an empty node for a new label, which the missing id then shows. Nothing below may
  // refuse the upload, or an object without versions would remain, and objectPage counts on each
  // having at least one.
  Node& node = objects_[{path, label}];
  if (node.id.empty()) {
    node.id = newId(L'o');
    node.created = secondsNow();
    node.auth = auth;
  } else if (!auth.empty()) {
    // An upload without a list keeps the one the object has; a non-empty list replaces it.
    node.auth = auth;
  }
  // The object takes the file name of its newest upload, while each version keeps the one it came
  // with.
  node.fileName = fileName;
  Version version;
  version.id = newId(L'v');
  version.path = path;
  version.label = label;
  version.fileName = fileName;
  version.content = std::move(content);
  version.created = secondsNow();
  bytes_ += size;
  node.versions.push_back(version.id);
  // Copied out because the next line moves the version into the map and the id is still to be
  // returned.
  const std::wstring id = version.id;
  versions_[id] = std::move(version);
  return id;
}

// An unknown id gives a default Version, not a failure. The result is a copy that shares the
// content by pointer, so the caller can read the bytes after the lock is gone, even if the version
// is deleted meanwhile.
Store::Version Store::version(const Caller& caller, const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = versions_.find(id);
  if (found == versions_.end()) return Version();
  require(caller, found->second.path, &found->second.label, kRead);
  return found->second;
}

// Takes a version out of versions_ and its size out of bytes_, but leaves the object's id list
// alone. That part is up to the caller, and it is why deleteObject can loop over the list while
// calling this.
void Store::dropVersion(const std::wstring& id) {
  const auto found = versions_.find(id);
  if (found == versions_.end()) return;
  bytes_ -= static_cast<int64_t>(found->second.content->size());
  versions_.erase(found);
}

int32_t Store::deleteVersions(const Caller& caller, const std::vector<std::wstring>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every right is checked before anything goes, so a refusal leaves all versions in place.
  for (const auto& id : ids) {
    const auto found = versions_.find(id);
    if (found != versions_.end()) require(caller, found->second.path, &found->second.label, kDelete);
  }
  // Unknown ids are skipped, and an id given twice counts once, since it is gone by the second
  // time. Only a non-empty list that matched nothing fails with 404; an empty list returns 0.
  int32_t deleted = 0;
  for (const auto& id : ids) {
    const auto found = versions_.find(id);
    if (found == versions_.end()) continue;
    // A copy, because dropVersion erases the version these names belong to and the key is still
    // needed after it.
    const Key key{found->second.path, found->second.label};
    Node& node = objects_.at(key);
    node.versions.erase(std::remove(node.versions.begin(), node.versions.end(), id), node.versions.end());
    dropVersion(id);
    // An object goes with its last version, so no object stays without one.
    if (node.versions.empty()) objects_.erase(key);
    ++deleted;
  }
  if (deleted == 0 && !ids.empty()) fail(404, "no such version");
  return deleted;
}

int32_t Store::deleteObject(const Caller& caller, const Path& path, const std::wstring& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = object(path, label);
  require(caller, path, &label, kDelete);
  // Taken before the erase, which destroys the node and its list.
  const auto count = static_cast<int32_t>(node.versions.size());
  for (const auto& id : node.versions) dropVersion(id);
  objects_.erase({path, label});
  return count;
}

void Store::updateObject(const Caller& caller, const Path& path, const std::wstring& label, const Auth& auth) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node& node = object(path, label);
  require(caller, path, &label, kWrite);
  // With an empty list the object follows its bucket's rights again.
  node.auth = auth;
}

void Store::renameObject(const Caller& caller, const Path& path, const std::wstring& from, const std::wstring& to) {
  checkName(to);
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, not a reference, because the old entry is erased before the node is stored under its
  // new label.
  Node node = object(path, from);
  require(caller, path, &from, kWrite);
  if (objects_.count({path, to}) != 0) fail(409, "an object of that label exists");
  // The versions repeat the label, and rights checks look the object up by it; with the old label
  // they would miss the object's own list.
  for (const auto& id : node.versions) versions_.at(id).label = to;
  objects_.erase({path, from});
  objects_[{path, to}] = std::move(node);
}

// The last name is the label and the names before it are the bucket: {projects,demo,case.cas} asks
// for "case.cas" in {projects,demo}. The empty path has no last name and must be answered before
// it is split.
bool Store::objectExists(const Caller& caller, const Path& path) {
  if (path.empty()) return false;
  const Path bucketPath(path.begin(), path.end() - 1);
  std::lock_guard<std::mutex> lock(mutex_);
  if (objects_.count({bucketPath, path.back()}) == 0) return false;
  require(caller, bucketPath, &path.back(), kRead);
  return true;
}

std::vector<std::wstring> Store::listBuckets(const Caller& caller, const Path& path, int32_t maxKeys,
                                             int32_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!path.empty()) bucket(path);
  // Only the right on the listed bucket counts. Children are named even if their own lists shut
  // the caller out, while bucketInfo leaves those out.
  require(caller, path, nullptr, kRead);
  std::vector<std::wstring> names;
  for (const Path& child : childrenOf(path)) names.push_back(child.back());
  return page(names, maxKeys, offset);
}

std::vector<std::wstring> Store::listObjects(const Caller& caller, const Path& path, int32_t maxKeys,
                                             int32_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Objects live only in buckets, so unlike in listBuckets the empty path is not let through and
  // fails with 404.
  bucket(path);
  require(caller, path, nullptr, kRead);
  return page(labelsIn(path), maxKeys, offset);
}

std::vector<std::wstring> Store::listVersions(const Caller& caller, const Path& path, const std::wstring& label,
                                              int32_t maxKeys, int32_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = objects_.find({path, label});
  // An unknown object has no versions and gives an empty list, not a 404. It still goes through
  // page so that negative paging is refused.
  if (found == objects_.end()) return page({}, maxKeys, offset);
  require(caller, path, &label, kRead);
  return page(found->second.versions, maxKeys, offset);
}

std::vector<velmokyr::storage::KYRBucketInfo> Store::bucketInfo(const Caller& caller, const Path& path,
                                                                const std::vector<std::wstring>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<velmokyr::storage::KYRBucketInfo> out;
  for (const auto& name : names) {
    Path at = path;
    at.push_back(name);
    const auto found = buckets_.find(at);
    // Missing and unreadable buckets are skipped alike, so one of them does not spoil the whole
    // answer. Callers must match records by label, not by position.
    if (found == buckets_.end() || (rightsOn(caller, at, nullptr) & kRead) == 0) continue;
    velmokyr::storage::KYRBucketInfo info;
    info.id = found->second.id;
    info.label = name;
    // Counts the objects directly in this bucket, not those in buckets below it.
    info.objects = static_cast<int32_t>(labelsIn(at).size());
    info.path = path;
    info.authorization = found->second.auth;
    info.createDate = dateText(found->second.created);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<velmokyr::storage::KYRObjectInfo> Store::objectInfo(const Caller& caller, const Path& path,
                                                                const std::vector<std::wstring>& labels) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<velmokyr::storage::KYRObjectInfo> out;
  for (const auto& label : labels) {
    const auto found = objects_.find({path, label});
    if (found == objects_.end() || (rightsOn(caller, path, &label) & kRead) == 0) continue;
    const Node& node = found->second;
    velmokyr::storage::KYRObjectInfo info;
    info.id = node.id;
    info.label = label;
    info.path = path;
    info.authorization = node.auth;
    info.fileName = node.fileName;
    info.type = L"file";
    info.versions = static_cast<int32_t>(node.versions.size());
    // Uploads are added at the end, so the last id is the newest.
    info.lastVersionID = node.versions.empty() ? std::wstring() : node.versions.back();
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<velmokyr::storage::KYRObjectVersionInfo> Store::versionInfo(const Caller& caller,
                                                                        const std::vector<std::wstring>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<velmokyr::storage::KYRObjectVersionInfo> out;
  for (const auto& id : ids) {
    const auto found = versions_.find(id);
    if (found == versions_.end()) continue;
    const Version& version = found->second;
    // The rights are those of the object the version belongs to, found through the version's own
    // path and label.
    if ((rightsOn(caller, version.path, &version.label) & kRead) == 0) continue;
    velmokyr::storage::KYRObjectVersionInfo info;
    info.id = id;
    info.path = version.path;
    info.label = version.label;
    info.size = static_cast<int64_t>(version.content->size());
    info.createDate = dateText(version.created);
    out.push_back(std::move(info));
  }
  return out;
}

// Turns a token back into an offset, with the empty token meaning the first page. It uses no
// stored state, so callers run it before taking the lock.
size_t Store::pageStart(const std::wstring& token) {
  if (token.empty()) return 0;
  // Tokens are "p<offset>" as this store hands them out; anything else is refused.
  if (token.size() > 10 || token[0] != L'p' || token.size() == 1 ||
      !std::all_of(token.begin() + 1, token.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
    fail(400, "not a continuation token of this store");
  }
  // The length limit leaves at most nine digits, so the largest value is 999999999, which fits an
  // unsigned long of 32 bits and cannot make stoul throw.
  return static_cast<size_t>(std::stoul(toUtf8(token.substr(1))));
}

velmokyr::storage::BucketInfosResponse Store::bucketPage(const Caller& caller, const Path& path,
                                                         const std::wstring& token) {
  const size_t from = pageStart(token);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!path.empty()) bucket(path);
  require(caller, path, nullptr, kRead);
  const std::vector<Path> children = childrenOf(path);
  velmokyr::storage::BucketInfosResponse out;
  // An offset beyond the end, for example after buckets were deleted between two pages, sets to
  // below from; the loop then does nothing and no token is set, which ends the listing.
  const size_t to = std::min(children.size(), from + pageSize_);
  for (size_t k = from; k < to; ++k) {
    const Node& node = buckets_.at(children[k]);
    velmokyr::storage::KYRSimpleBucketInfo info;
    info.id = node.id;
    info.label = children[k].back();
    info.createDate = dateText(node.created);
    out.bucketObjectInfos.push_back(std::move(info));
  }
  // A token is given only while entries remain. Four children at two per page give "p2" and then
  // none, so no empty page follows.
  if (to < children.size()) out.continuationToken = L"p" + std::to_wstring(to);
  return out;
}

velmokyr::storage::LastObjectsVersionInfosResponse Store::objectPage(const Caller& caller, const Path& path,
                                                                     const std::wstring& token) {
  const size_t from = pageStart(token);
  std::lock_guard<std::mutex> lock(mutex_);
  bucket(path);
  require(caller, path, nullptr, kRead);
  const std::vector<std::wstring> labels = labelsIn(path);
  velmokyr::storage::LastObjectsVersionInfosResponse out;
  const size_t to = std::min(labels.size(), from + pageSize_);
  for (size_t k = from; k < to; ++k) {
    const Node& node = objects_.at({path, labels[k]});
    // Each object is shown by its newest version. back() needs a non-empty list, which putVersion
    // and deleteVersions maintain.
    const Version& last = versions_.at(node.versions.back());
    velmokyr::storage::KYRLastObjectVersionInfo info;
    info.objectId = node.id;
    info.versionId = last.id;
    info.label = labels[k];
    info.size = static_cast<int64_t>(last.content->size());
    info.createDate = dateText(last.created);
    out.lastObjectInfos.push_back(std::move(info));
  }
  // The token is a plain offset into the labels as they stand at the next call, so an object added
  // or removed in between shifts what the next page shows.
  if (to < labels.size()) out.continuationToken = L"p" + std::to_wstring(to);
  return out;
}

}  // namespace kyrstandin
