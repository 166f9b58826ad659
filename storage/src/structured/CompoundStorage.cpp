/*
 * Implements structured storage over a compound file whose elements are held as a tree of nodes.
 * Opening reads the file into a `Document`, which the storages and streams handed out share; their
 * changes go to the nodes and set `dirty`. The file changes when `Save` writes the whole tree to a
 * new file and puts that in place of the old one. After opening, a direct file is saved at a
 * Commit or when its last object goes, a transacted one at the top storage's Commit. A Revert
 * raises `generation`, by which objects made earlier notice that they are stale.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "DurableReplace.h"
#include "PathText.h"
#include "files/ReplaceFile.h"
#include "platform/CompoundFile.h"
#include "storage/StructuredStorage.h"

namespace Storage {

namespace {

namespace cf = Platform::Compound;

constexpr StorageMode kAccessBits = 0x3;
constexpr StorageMode kShareBits = 0x70;
constexpr StorageMode kKnownBits = kAccessBits | kShareBits | STGM_CREATE | STGM_TRANSACTED | STGM_CONVERT |
                                   STGM_PRIORITY;

// Seconds between 1601-01-01 and 1970-01-01, and FILETIME units per second.
constexpr int64_t kEpochDifference = 11644473600;
constexpr uint64_t kFileTimeUnits = 10000000;

struct Access {
  bool read = true;
  bool write = false;
};

StorageResult CheckMode(StorageMode mode, bool top) {
  // Of the two access bits, the values 0 to 2 are modes and 3 is none. The share bits are compared
  // as one number, so a value above `STGM_SHARE_DENY_NONE` is refused, as is a bit outside
  // `kKnownBits`.
  if ((mode & ~kKnownBits) != 0 || (mode & kAccessBits) == kAccessBits || (mode & kShareBits) > STGM_SHARE_DENY_NONE) {
    return STG_E_INVALIDFLAG;
  }
  if ((mode & STGM_CREATE) && (mode & STGM_CONVERT)) return STG_E_INVALIDFLAG;
  if ((mode & STGM_PRIORITY) && (mode & kAccessBits) != STGM_READ) return STG_E_INVALIDFLAG;
  if (!top && (mode & (STGM_CONVERT | STGM_PRIORITY))) return STG_E_INVALIDFLAG;
  return S_OK;
}

Access AccessOf(StorageMode mode) {
  Access access;
  access.read = (mode & kAccessBits) != STGM_WRITE;
  access.write = (mode & kAccessBits) != STGM_READ;
  return access;
}

// Wide names to the format's UTF-16 units; false for characters beyond UTF-16. A surrogate on its own is
// kept as its unit: names read from a file may hold one (FromUnits passes it through), and such an element
// must open under the name its listing gave.
bool ToUnits(const std::wstring& name, std::u16string& units) {
  units.clear();
  for (wchar_t w : name) {
    const auto c = static_cast<uint32_t>(w);
    if (c > 0x10FFFF) return false;
    if (c >= 0x10000) {
      // The offset above 0x10000 has 20 bits: the upper ten go into the first unit, the lower ten
      // into the second. U+1F600 has the offset 0xF600 and gives 0xD83D and 0xDE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return true;
}

std::wstring FromUnits(const std::u16string& units) {
  std::wstring name;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t c = units[i];
    // The length test comes before the look at the next unit, so a high surrogate in last place
    // reads nothing past the end; it is then kept as a character by itself.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      name.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      name.push_back(static_cast<wchar_t>(c));
    }
  }
  return name;
}

StorageResult ElementName(const std::wstring& name, std::u16string& units) {
  if (!ToUnits(name, units) || !cf::IsValidName(units)) return STG_E_INVALIDNAME;
  return S_OK;
}

StorageResult FromErrno(int error) {
  SetLastSystemErrorFromErrno(error);
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return STG_E_FILENOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return STG_E_ACCESSDENIED;
    case ENOSPC:
    case EDQUOT:
      return STG_E_MEDIUMFULL;
    default:
      return E_FAIL;
  }
}

StorageResult FromStatus(cf::Status status) {
  switch (status) {
    case cf::Status::Ok:
      return S_OK;
    case cf::Status::NotCompound:
      return STG_E_FILEALREADYEXISTS;
    case cf::Status::BadHeader:
      return STG_E_INVALIDHEADER;
    case cf::Status::Corrupt:
      return STG_E_DOCFILECORRUPT;
    case cf::Status::IoError:
      return STG_E_READFAULT;
  }
  return E_FAIL;
}

// Sharing between openers of one file, across processes: four byte ranges far past any data stand for
// "reads", "writes", "denies reading" and "denies writing". Each opener holds a shared lock on the ranges
// that describe it, and first looks for a holder of the opposite range.
constexpr off_t kLockBase = static_cast<off_t>(1) << 62;
// The values are offsets from `kLockBase`, so they must be the same in every process that shares a
// file.
enum LockRange { kReads = 0, kWrites = 1, kDeniesRead = 2, kDeniesWrite = 3 };

// Asks whether a write lock on the byte could be had, without taking it. A write lock conflicts
// with shared ones, so `l_type` stays F_WRLCK or tells of the lock in the way, and becomes F_UNLCK
// when the byte is free. Locks made through the same open file description do not conflict, so an
// opener never sees its own.
bool HeldByOther(int fd, LockRange range) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kLockBase + range;
  probe.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A shared lock, so that many openers can hold one range. It belongs to the open file description
// and goes when the last descriptor of that closes; the descriptor must be open for reading.
bool Hold(int fd, LockRange range) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockBase + range;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

struct Sharing {
  Access access;
  bool denyRead = false;
  bool denyWrite = false;
};

Sharing SharingOf(StorageMode mode) {
  Sharing sharing;
  sharing.access = AccessOf(mode);
  const StorageMode share = mode & kShareBits;
  sharing.denyRead = share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_READ;
  sharing.denyWrite = share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_WRITE;
  if (mode & STGM_PRIORITY) sharing = Sharing();
  return sharing;
}

// Whether an opener like `sharing` may join those already holding the file.
bool MayJoin(int fd, const Sharing& sharing) {
  // The test runs both ways: nobody may deny what this opener wants, and nobody may be doing what
  // it denies. A second exclusive reader fails on this first line, because the first one holds
  // `kDeniesRead`.
  if (sharing.access.read && HeldByOther(fd, kDeniesRead)) return false;
  if (sharing.access.write && HeldByOther(fd, kDeniesWrite)) return false;
  if (sharing.denyRead && HeldByOther(fd, kReads)) return false;
  if (sharing.denyWrite && HeldByOther(fd, kWrites)) return false;
  return true;
}

// Stops at the first lock that fails and keeps those already taken; closing the descriptor is what
// gives them back, so callers close it on false.
bool HoldAll(int fd, const Sharing& sharing) {
  return (!sharing.access.read || Hold(fd, kReads)) && (!sharing.access.write || Hold(fd, kWrites)) &&
         (!sharing.denyRead || Hold(fd, kDeniesRead)) && (!sharing.denyWrite || Hold(fd, kDeniesWrite));
}

// One open compound file: the live tree, and in a transacted file the tree as last committed.
class Document {
public:
  // Takes ownership of `fd`, which is negative while a new file does not exist yet. Whoever makes
  // a document must set `root` before handing out objects; `committed` is filled at opening or by
  // `Save`, and stays null in a direct file.
  Document(std::string path, int fd, Sharing sharing, bool transacted)
      : path_(std::move(path)), fd_(fd), sharing_(sharing), transacted_(transacted) {}
  ~Document() {
    // A direct file takes its changes to disk when its last object goes; there is no caller left to tell of a
    // failure, and the file then stays as it was.
    if (!transacted_ && dirty) Save();
    if (fd_ >= 0) ::close(fd_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  bool Writable() const { return sharing_.access.write; }
  bool Transacted() const { return transacted_; }
  int fd() const { return fd_; }

  // Writes the live tree beside the file, syncs it and renames it over the file; the file is the old tree
  // until the rename and the new one after it, whatever happens to the process.
  // A link is followed: the file it names is replaced and the link stays; a file with other hard links is
  // refused (the rename would cut them off).
  StorageResult Save(bool replaceExisting = true) {
    std::string target;
    if (!ReplacementTarget(path_, target)) return FromErrno(errno);
    const std::string folder = FolderOf(target);
    bool anonymous = true;
    std::string temporary;
    // O_TMPFILE makes a file without a name in the target's folder, from where it can be renamed
    // within one file system. Where that is not supported, a named temporary takes its place.
    int out = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (out < 0) {
      anonymous = false;
      temporary = target + ".XXXXXX";
      out = ::mkostemp(&temporary[0], O_CLOEXEC);
      if (out < 0) return FromErrno(errno);
    }
    // The argument is worked out before the body runs, so `errno` is read before close and unlink
    // can change it.
    auto fail = [&](StorageResult result) {
      ::close(out);
      if (!anonymous) ::unlink(temporary.c_str());
      return result;
    };
    struct stat st = {};
    // The replacement takes over the old file's permission bits; otherwise it would keep those its
    // own creation gave it.
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) ::fchmod(out, st.st_mode & 07777);
    const cf::Status written = cf::WriteFile(out, *root);
    if (written == cf::Status::Corrupt) return fail(E_FAIL);
    if (written != cf::Status::Ok) return fail(errno == ENOSPC ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT);
    // Synced while it has no name yet, so that a kill during the sync leaves nothing behind; the
    // replacement's own sync below then finds nothing left to write.
    if (::fsync(out) != 0) return fail(FromErrno(errno));
    // Locks do not pass from one file to another, so the new file needs its own. They are taken
    // before it gets the target's name, so whoever opens it by that name finds them in place.
    if (!HoldAll(out, sharing_)) return fail(FromErrno(errno));
    if (anonymous) {
      // Linked under a passing name only now, so a process killed before this leaves nothing behind.
      temporary = target + ".XXXXXX";
      // This finds an unused name and removes its empty file again, since linkat refuses a name
      // that exists.
      const int probe = ::mkostemp(&temporary[0], O_CLOEXEC);
      if (probe < 0) return fail(FromErrno(errno));
      ::close(probe);
      ::unlink(temporary.c_str());
      const std::string self = "/proc/self/fd/" + std::to_string(out);
      // The /proc entry is a symbolic link to the nameless file; AT_SYMLINK_FOLLOW makes linkat
      // link the file itself and not that entry.
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return fail(FromErrno(errno));
      }
      anonymous = false;
    }
    bool placed = false;
    // Only a failure with `placed` false ends the save here. If the new file already stands in the
    // target's place, the document has to move on to it even though the call reported a failure,
    // and the save counts as done.
    if (!DurableReplace(out, temporary, target, replaceExisting ? ReplaceExisting::Yes : ReplaceExisting::No, placed) &&
        !placed) {
      return fail(errno == EEXIST ? STG_E_FILEALREADYEXISTS : FromErrno(errno));
    }
    // From now on the tree reads its streams from the new file, which also holds this opener's locks.
    std::shared_ptr<cf::Node> fresh;
    if (cf::ReadFile(out, fresh) == cf::Status::Ok) cf::AdoptContents(*root, *fresh);
    if (fd_ >= 0) ::close(fd_);
    fd_ = out;
    dirty = false;
    if (transacted_) committed = cf::CopyTree(*root);
    return S_OK;
  }

  StorageResult Revert() {
    if (!transacted_) return S_OK;
    // A copy, so that changes made after this Revert leave `committed` untouched and a later
    // Revert can go back to it again.
    root = cf::CopyTree(*committed);
    dirty = false;
    ++generation;
    return S_OK;
  }

  std::shared_ptr<cf::Node> root;
  std::shared_ptr<cf::Node> committed;
  // Set by each change to the tree and cleared by `Save` and `Revert`; a Commit without it writes
  // nothing.
  bool dirty = false;
  uint64_t generation = 0;

private:
  std::string path_;
  int fd_;
  Sharing sharing_;
  bool transacted_;
};

// A position over the content of one node. Streams opened on the same element share the node and
// so see each other's writes, but each has its own position. Holding the document keeps the file
// open after the storages are gone.
class CompoundStream : public IBaseStream {
public:
  CompoundStream(std::shared_ptr<Document> document, std::shared_ptr<cf::Node> node, Access access)
      : document_(std::move(document)), node_(std::move(node)), access_(access), generation_(document_->generation) {}

  StorageResult Read(void* buffer, uint32_t count, uint64_t& read) override {
    read = 0;
    if (document_->generation != generation_) return STG_E_REVERTED;
    if (!access_.read) return STG_E_ACCESSDENIED;
    const int64_t n = node_->content->Read(position_, buffer, count);
    if (n < 0) return STG_E_READFAULT;
    read = static_cast<uint64_t>(n);
    position_ += read;
    return S_OK;
  }

  StorageResult Write(const void* buffer, uint32_t count, uint64_t& written) override {
    written = 0;
    if (document_->generation != generation_) return STG_E_REVERTED;
    if (!access_.write) return STG_E_ACCESSDENIED;
    if (count == 0) return S_OK;
    // `Seek` keeps the position within INT64_MAX, so adding a 32-bit count in unsigned 64-bit
    // arithmetic cannot wrap.
    if (position_ + count > cf::kMaxStreamSize) return STG_E_MEDIUMFULL;
    cf::ScratchContent* bytes = Own();
    if (bytes == nullptr || !bytes->Write(position_, buffer, count)) {
      return errno == ENOSPC || errno == EDQUOT ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
    }
    position_ += count;
    written = count;
    document_->dirty = true;
    return S_OK;
  }

  StorageResult Seek(int64_t offset, int origin) override {
    if (document_->generation != generation_) return STG_E_REVERTED;
    int64_t base;
    switch (origin) {
      case 0:
        base = 0;
        break;
      case 1:
        base = static_cast<int64_t>(position_);
        break;
      case 2:
        base = static_cast<int64_t>(node_->Size());
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    // The two signs are tested apart so that no sum overflows: `base` is not negative, so adding a
    // negative offset stays in range, and for a positive one the room left is compared instead.
    // From position 10, an offset of -11 is refused and -10 gives 0. A position past the end is
    // accepted.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<uint64_t>(base + offset);
    return S_OK;
  }

  StorageResult Tell(uint64_t& position) override {
    if (document_->generation != generation_) return STG_E_REVERTED;
    position = position_;
    return S_OK;
  }

  StorageResult CopyTo(IBaseStream* destination, uint64_t count) override {
    if (document_->generation != generation_) return STG_E_REVERTED;
    return IBaseStream::CopyTo(destination, count);
  }

  StorageResult GetSize(uint64_t& size) override {
    if (document_->generation != generation_) return STG_E_REVERTED;
    size = node_->Size();
    return S_OK;
  }

  // Stream entries carry no times in the format: the file's own modification time stands for them.
  StorageResult GetModificationTime(int64_t& seconds) override {
    if (document_->generation != generation_) return STG_E_REVERTED;
    if (node_->modified != 0) {
      // Cuts to whole seconds, then moves the start from 1601 to 1970: 116444736000000000 units
      // are 11644473600 seconds, which gives 0.
      seconds = static_cast<int64_t>(node_->modified / kFileTimeUnits) - kEpochDifference;
      return S_OK;
    }
    struct stat st = {};
    if (document_->fd() < 0 || ::fstat(document_->fd(), &st) != 0) return FromErrno(errno);
    seconds = static_cast<int64_t>(st.st_mtime);
    return S_OK;
  }

private:
  // The stream's bytes as a scratch copy held by this stream's node alone, made from the file's or a shared
  // content first.
  cf::ScratchContent* Own() {
    auto* scratch = dynamic_cast<cf::ScratchContent*>(node_->content.get());
    // A count above 1 means that something else, such as a node of another tree, points to the
    // same content; writing in place would change the bytes there too.
    if (scratch != nullptr && node_->content.use_count() == 1) return scratch;
    auto fresh = std::make_shared<cf::ScratchContent>();
    if (!fresh->Fill(*node_->content)) return nullptr;
    // Swapped in only after the fill has succeeded, so a failure leaves the node with its old
    // content.
    node_->content = fresh;
    return fresh.get();
  }

  std::shared_ptr<Document> document_;
  std::shared_ptr<cf::Node> node_;
  Access access_;
  uint64_t generation_;
  uint64_t position_ = 0;
};

// The elements as they were when enumeration began.
class CompoundEnum : public IBaseEnumStorages {
public:
  // Copies names, kinds and sizes, so elements added or removed later do not disturb the walk, and
  // it can go on even after a Revert.
  explicit CompoundEnum(const cf::Node& node) {
    for (const auto& child : node.children) {
      items_.push_back({FromUnits(child->name), !child->isStorage, child->Size()});
    }
  }
  StorageResult Next(std::wstring& name, bool& isStream, uint64_t& size) override {
    if (next_ >= items_.size()) return S_FALSE;
    const Item& item = items_[next_++];
    name = item.name;
    isStream = item.isStream;
    size = item.size;
    return S_OK;
  }

private:
  struct Item {
    std::wstring name;
    bool isStream;
    uint64_t size;
  };
  std::vector<Item> items_;
  size_t next_ = 0;
};

bool Contains(const cf::Node& tree, const cf::Node* node) {
  if (&tree == node) return true;
  for (const auto& child : tree.children) {
    if (child->isStorage && Contains(*child, node)) return true;
  }
  return false;
}

// Only takes the node out of the tree. An object still open on it keeps it alive and goes on
// working, but what it writes is no longer part of what is saved.
void Remove(cf::Node& parent, const std::u16string& name) {
  auto& children = parent.children;
  auto same = [&name](const std::shared_ptr<cf::Node>& c) { return cf::CompareNames(c->name, name) == 0; };
  children.erase(std::remove_if(children.begin(), children.end(), same), children.end());
}

// Copies every element of `from` into `to`: a stream replaces an element of its name, a storage is merged into
// a storage of its name.
void Merge(const cf::Node& from, cf::Node& to) {
  for (const auto& child : from.children) {
    auto existing = to.Find(child->name);
    // Only a storage meeting a storage is merged level by level. In any other clash the existing
    // element goes whole: a stream `a` copied over a storage `a` removes everything below that
    // storage.
    if (child->isStorage && existing && existing->isStorage) {
      Merge(*child, *existing);
      continue;
    }
    if (existing) Remove(to, child->name);
    to.children.push_back(cf::CopyTree(*child));
  }
}

// Objects opened on the same storage share its node, so a change made through one shows in the
// others. Calls that work on the nodes check state, names and access first and change the tree
// last, so a refusal leaves it as it was.
class CompoundStorage : public IBaseStorage {
public:
  CompoundStorage(std::shared_ptr<Document> document, std::shared_ptr<cf::Node> node, Access access, uint32_t depth)
      : document_(std::move(document)),
        node_(std::move(node)),
        access_(access),
        generation_(document_->generation),
        depth_(depth) {}

  StorageResult OpenStream(const std::wstring& name, StorageMode mode, std::unique_ptr<IBaseStream>& stream) override {
    stream.reset();
    std::shared_ptr<cf::Node> child;
    StorageResult result = Element(name, mode, child);
    if (Failed(result)) return result;
    if (child->isStorage) return STG_E_FILENOTFOUND;
    stream = std::make_unique<CompoundStream>(document_, child, AccessOf(mode));
    return S_OK;
  }

  StorageResult CreateStream(const std::wstring& name, StorageMode mode,
                             std::unique_ptr<IBaseStream>& stream) override {
    stream.reset();
    std::shared_ptr<cf::Node> child;
    StorageResult result = NewElement(name, mode, false, child);
    if (Failed(result)) return result;
    stream = std::make_unique<CompoundStream>(document_, child, AccessOf(mode));
    return S_OK;
  }

  StorageResult OpenStorage(const std::wstring& name, StorageMode mode,
                            std::unique_ptr<IBaseStorage>& storage) override {
    storage.reset();
    std::shared_ptr<cf::Node> child;
    StorageResult result = Element(name, mode, child);
    if (Failed(result)) return result;
    if (!child->isStorage) return STG_E_FILENOTFOUND;
    storage = std::make_unique<CompoundStorage>(document_, child, AccessOf(mode), depth_ + 1);
    return S_OK;
  }

  StorageResult CreateStorage(const std::wstring& name, StorageMode mode,
                              std::unique_ptr<IBaseStorage>& storage) override {
    storage.reset();
    // Storages nest no deeper than a file may.
    if (depth_ + 1 >= cf::kMaxNestingDepth) return E_FAIL;
    std::shared_ptr<cf::Node> child;
    StorageResult result = NewElement(name, mode, true, child);
    if (Failed(result)) return result;
    storage = std::make_unique<CompoundStorage>(document_, child, AccessOf(mode), depth_ + 1);
    return S_OK;
  }

  // A transacted file is written only by its top storage's Commit; a direct file by any Commit.
  StorageResult Commit() override {
    if (Reverted()) return STG_E_REVERTED;
    if (!document_->Writable() || !document_->dirty) return S_OK;
    // A lower storage reports success without writing; its changes are already in the shared tree
    // and go out with the top storage's Commit.
    if (document_->Transacted() && !top_) return S_OK;
    return document_->Save();
  }

  StorageResult Revert() override {
    if (Reverted()) return STG_E_REVERTED;
    if (!top_) return S_OK;
    return document_->Revert();
  }

  StorageResult MoveElementTo(const std::wstring& name, IBaseStorage* destination, const std::wstring& newName,
                              bool copy) override {
    auto* target = dynamic_cast<CompoundStorage*>(destination);
    if (target == nullptr) {
      // A destination of another class, or a null one, has no nodes to attach to and is left to
      // the base class, once this side is known not to be stale.
      if (Reverted()) return STG_E_REVERTED;
      return IBaseStorage::MoveElementTo(name, destination, newName, copy);
    }
    if (Reverted() || target->Reverted()) return STG_E_REVERTED;
    std::u16string units, newUnits;
    StorageResult result = ElementName(name, units);
    if (Succeeded(result)) result = ElementName(newName, newUnits);
    if (Failed(result)) return result;
    auto source = Node().Find(units);
    if (!source) return STG_E_FILENOTFOUND;
    if (!target->access_.write || (!copy && !access_.write)) return STG_E_ACCESSDENIED;
    cf::Node& into = target->Node();
    if (&into == &Node() && cf::CompareNames(units, newUnits) == 0) return E_FAIL;
    // A storage cannot go into itself or below itself. For the depth, the copy lands one level
    // under the target and `cf::Height` adds what it brings along: a target at depth 2 and a
    // height of 1 give 4, which must be below the limit.
    if (source->isStorage && (Contains(*source, &into) ||
                              target->depth_ + 1 + cf::Height(*source) >= cf::kMaxNestingDepth)) {
      return E_FAIL;
    }
    // Only a copied stream may replace what is there; a move, or a copy of a storage, leaves the
    // existing element alone and reports it.
    if (into.Find(newUnits)) {
      if (source->isStorage || !copy) return STG_E_FILEALREADYEXISTS;
      Remove(into, newUnits);
    }
    // Even a move attaches a copy and then removes the original. Objects still open on the moved
    // element keep the old node, so their later writes do not reach the new place.
    auto moved = cf::CopyTree(*source);
    moved->name = newUnits;
    into.children.push_back(std::move(moved));
    // Source and target may belong to different files, so each document is marked for its own
    // change and needs its own Commit.
    target->document_->dirty = true;
    if (!copy) {
      Remove(Node(), units);
      document_->dirty = true;
    }
    return S_OK;
  }

  StorageResult CopyTo(IBaseStorage* destination) override {
    if (Reverted()) return STG_E_REVERTED;
    auto* target = dynamic_cast<CompoundStorage*>(destination);
    if (target == nullptr) return IBaseStorage::CopyTo(destination);
    if (target->Reverted()) return STG_E_REVERTED;
    if (!target->access_.write) return STG_E_ACCESSDENIED;
    // Merging a storage into itself or below would add to child lists that `Merge` is still
    // walking. No level is added to the depth here, unlike in `MoveElementTo`, because only the
    // children are copied, not the storage itself.
    if (Contains(Node(), &target->Node()) || target->depth_ + cf::Height(Node()) >= cf::kMaxNestingDepth) return E_FAIL;
    Merge(Node(), target->Node());
    target->document_->dirty = true;
    return S_OK;
  }

  StorageResult DestroyElement(const std::wstring& name) override {
    if (Reverted()) return STG_E_REVERTED;
    std::u16string units;
    StorageResult result = ElementName(name, units);
    if (Failed(result)) return result;
    if (!Node().Find(units)) return STG_E_FILENOTFOUND;
    if (!access_.write) return STG_E_ACCESSDENIED;
    Remove(Node(), units);
    document_->dirty = true;
    return S_OK;
  }

  StorageResult EnumElements(std::unique_ptr<IBaseEnumStorages>& enumerator) override {
    enumerator.reset();
    if (Reverted()) return STG_E_REVERTED;
    enumerator = std::make_unique<CompoundEnum>(Node());
    return S_OK;
  }

  void MakeTop() { top_ = true; }

private:
  // The top storage follows the file's tree through a Revert; other elements are left behind by it.
  cf::Node& Node() const { return top_ ? *document_->root : *node_; }
  bool Reverted() const { return !top_ && document_->generation != generation_; }

  StorageResult Element(const std::wstring& name, StorageMode mode, std::shared_ptr<cf::Node>& child) {
    if (Reverted()) return STG_E_REVERTED;
    StorageResult result = CheckMode(mode, false);
    if (Failed(result)) return result;
    std::u16string units;
    result = ElementName(name, units);
    if (Failed(result)) return result;
    child = Node().Find(units);
    if (!child) return STG_E_FILENOTFOUND;
    const Access wanted = AccessOf(mode);
    // Writing to an element needs write access on this storage. Reading is also granted through a
    // storage opened for writing only.
    if ((wanted.write && !access_.write) || (wanted.read && !access_.read && !access_.write)) return STG_E_ACCESSDENIED;
    return S_OK;
  }

  StorageResult NewElement(const std::wstring& name, StorageMode mode, bool storage,
                           std::shared_ptr<cf::Node>& child) {
    if (Reverted()) return STG_E_REVERTED;
    StorageResult result = CheckMode(mode, false);
    if (Failed(result)) return result;
    std::u16string units;
    result = ElementName(name, units);
    if (Failed(result)) return result;
    if (!access_.write) return STG_E_ACCESSDENIED;
    if (Node().Find(units)) {
      if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
      Remove(Node(), units);
    }
    child = std::make_shared<cf::Node>();
    child->name = units;
    child->isStorage = storage;
    if (!storage) child->content = std::make_shared<cf::BufferContent>();
    Node().children.push_back(child);
    document_->dirty = true;
    return S_OK;
  }

  std::shared_ptr<Document> document_;
  std::shared_ptr<cf::Node> node_;
  Access access_;
  uint64_t generation_;
  uint32_t depth_;
  bool top_ = false;
};

std::unique_ptr<IBaseStorage> TopOf(std::shared_ptr<Document> document, Access access) {
  auto top = std::make_unique<CompoundStorage>(document, document->root, access, 0);
  top->MakeTop();
  return top;
}

}  // namespace

StorageResult StgIsStorageFile(const std::wstring& path) {
  std::string system;
  if (!NarrowPath(path, system)) return STG_E_FILENOTFOUND;
  const int fd = ::open(system.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno) == STG_E_ACCESSDENIED ? STG_E_ACCESSDENIED : STG_E_FILENOTFOUND;
  uint8_t head[8] = {};
  const ssize_t n = ::pread(fd, head, sizeof(head), 0);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof(head)) && cf::HasSignature(head, sizeof(head)) ? S_OK : S_FALSE;
}

StorageResult OpenStructuredStorageFile(const std::wstring& path, StorageMode mode,
                                        std::unique_ptr<IBaseStorage>& storage) {
  storage.reset();
  StorageResult result = CheckMode(mode, true);
  if (Failed(result)) return result;
  if (mode & (STGM_CREATE | STGM_CONVERT)) return STG_E_INVALIDFLAG;
  std::string system;
  if (!NarrowPath(path, system)) return STG_E_FILENOTFOUND;
  const Sharing sharing = SharingOf(mode);
  // A caller who only writes still gets a readable descriptor: the tree has to be read from the
  // file first, and the shared locks need one as well.
  const int fd = ::open(system.c_str(), (sharing.access.write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  struct stat st = {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? STG_E_FILEALREADYEXISTS : E_FAIL;
  }
  // A priority reader reads the file as it is, past every other opener, and holds nothing.
  const bool priority = (mode & STGM_PRIORITY) != 0;
  if (!priority && (!MayJoin(fd, sharing) || !HoldAll(fd, sharing))) {
    ::close(fd);
    SetLastSystemErrorFromErrno(EWOULDBLOCK);
    return STG_E_SHAREVIOLATION;
  }
  // From here on the document owns `fd`. If reading fails, its destructor closes the file, and
  // saves nothing because `dirty` is still false.
  auto document = std::make_shared<Document>(system, fd, sharing, (mode & STGM_TRANSACTED) != 0);
  result = FromStatus(cf::ReadFile(fd, document->root));
  if (Failed(result)) return result;
  if (document->Transacted()) document->committed = cf::CopyTree(*document->root);
  storage = TopOf(std::move(document), sharing.access);
  return S_OK;
}

StorageResult CreateStructuredStorageFile(const std::wstring& path, StorageMode mode,
                                          std::unique_ptr<IBaseStorage>& storage) {
  storage.reset();
  StorageResult result = CheckMode(mode, true);
  if (Failed(result)) return result;
  if (mode & STGM_PRIORITY) return STG_E_INVALIDFLAG;
  std::string system;
  if (!NarrowPath(path, system)) return STG_E_FILENOTFOUND;
  // Creating always writes the new file, whatever access the caller asks for afterwards.
  Sharing sharing = SharingOf(mode);
  auto root = std::make_shared<cf::Node>();
  root->isStorage = true;
  int existing = ::open(system.c_str(), O_RDONLY | O_CLOEXEC);
  // An error other than ENOENT counts as an existing file, so the name is not taken for free; a
  // caller who allowed replacing gets that error back below.
  const bool exists = existing >= 0 || errno != ENOENT;
  if (exists) {
    if (!(mode & (STGM_CREATE | STGM_CONVERT))) {
      if (existing >= 0) ::close(existing);
      return STG_E_FILEALREADYEXISTS;
    }
    if (existing < 0) return FromErrno(errno);
    // The file is about to be replaced, so an opener who denies writing must be respected even
    // when the caller wants only to read afterwards.
    Sharing writer = sharing;
    writer.access.write = true;
    if (!MayJoin(existing, writer)) {
      ::close(existing);
      SetLastSystemErrorFromErrno(EWOULDBLOCK);
      return STG_E_SHAREVIOLATION;
    }
    if (mode & STGM_CONVERT) {
      struct stat st = {};
      if (::fstat(existing, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(existing);
        return E_FAIL;
      }
      if (static_cast<uint64_t>(st.st_size) > cf::kMaxStreamSize) {
        ::close(existing);
        return STG_E_MEDIUMFULL;
      }
      std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::pread(existing, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // An early end of file or an error leaves `done` short, and the check below then reports a
        // read fault instead of converting part of the file.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done != bytes.size()) {
        ::close(existing);
        return STG_E_READFAULT;
      }
      auto contents = std::make_shared<cf::Node>();
      contents->name = u"CONTENTS";
      contents->content = std::make_shared<cf::BufferContent>(std::move(bytes));
      root->children.push_back(std::move(contents));
    }
  }
  // Takes over `existing`, or -1 for a new file; `Save` copies the permission bits from it and
  // closes it after the replacement.
  auto document = std::make_shared<Document>(system, existing, sharing, (mode & STGM_TRANSACTED) != 0);
  document->root = root;
  // When the name was free, `Save` does not replace a file that has appeared there meanwhile, but
  // returns `STG_E_FILEALREADYEXISTS`.
  result = document->Save(exists);
  if (Failed(result)) return result;
  storage = TopOf(std::move(document), sharing.access);
  return exists && (mode & STGM_CONVERT) ? STG_S_CONVERTED : S_OK;
}

}  // namespace Storage
