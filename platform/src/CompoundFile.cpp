/*
 * Reads and writes compound files, the container that keeps a tree of storages and streams in
 * sectors chained through a file allocation table (FAT). Reading checks the header, loads the FAT,
 * the directory and the mini FAT, and builds a tree of nodes whose stream bytes stay in the file
 * and are fetched on demand through one shared descriptor; the file must therefore stay unchanged
 * while such a tree is in use. Writing plans the whole layout first and then puts it out front to
 * back in 512-byte sectors. A live tree can also take over the contents of a freshly read one of
 * the same shape.
 */
#include "platform/CompoundFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Platform {
namespace Compound {

namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Ids above this are markers in the FAT, not sectors, so a chain that meets one other than the end
// marker is broken.
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
// Same value as the free-sector marker but used in another place: the sibling and child links of
// directory entries.
constexpr uint32_t kNoStream = 0xFFFFFFFF;
// The list fills the header from byte 76 to its end: (512 - 76) / 4 = 109.
constexpr uint32_t kHeaderDifatEntries = 109;
constexpr uint32_t kEntrySize = 128;

constexpr uint8_t kTypeStorage = 1;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;

// Numbers are put together byte by byte, low byte first, so neither the machine's byte order nor
// the alignment of `p` matters.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  // Widened before the shift: a byte of 0x80 or more moved up by 24 would not fit a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Case folding for name comparison, by fixed ranges: basic Latin, Latin-1, Greek and Cyrillic.
// 0xE9 becomes 0xC9, for example, while the division sign 0xF7 and the final sigma 0x3C2 stay as
// they are. Other characters compare unchanged. Both the sibling order and the test for equal
// names rest on this, so a change here alters which files are accepted.
char16_t Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// Fills the whole buffer or fails; reaching the end of the file early is a failure too. pread
// leaves the descriptor's position alone, which lets several contents share one descriptor.
bool ReadAll(int fd, uint64_t offset, void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<size_t>(n);
  }
  return true;
}

// One open descriptor shared by every content read from a file.
class Source {
public:
  // Takes over the descriptor and closes it when the last content or reader holding this object is
  // gone.
  explicit Source(int fd) : fd_(fd) {}
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  int fd() const { return fd_; }
  // Set by Reader::Read before any content is created; reads are clipped against it.
  uint64_t fileSize = 0;

private:
  int fd_;
};

// A stream kept in the file: runs of adjacent units (sectors or mini sectors, already turned into file
// offsets) in stream order.
class FileContent : public Content {
public:
  // Runs are ordered by streamOffset and adjoin each other in the stream. Their lengths are whole
  // units, so the last one can reach past the stream's size; Read clips to the size first.
  struct Run {
    uint64_t streamOffset;
    uint64_t fileOffset;
    uint64_t length;
  };
  FileContent(std::shared_ptr<Source> source, std::vector<Run> runs, uint64_t size)
      : source_(std::move(source)), runs_(std::move(runs)), size_(size) {}
  uint64_t Size() const override { return size_; }
  // Returns the number of bytes delivered, 0 at or past the end and -1 on failure.
  int64_t Read(uint64_t offset, void* buffer, size_t count) const override {
    if (offset >= size_) return 0;
    count = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
    // Finds the first run that starts after `offset`; the one before it holds the offset. With
    // runs at 0 (1024 bytes) and 1024 (512 bytes), offset 1100 gives the end, one step back is the
    // second run, and inRun is 76.
    auto run = std::upper_bound(runs_.begin(), runs_.end(), offset,
                                [](uint64_t value, const Run& r) { return value < r.streamOffset; });
    if (run == runs_.begin()) return -1;
    --run;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count && run != runs_.end()) {
      // Not zero in the first round at most; later rounds begin at the start of their run.
      const uint64_t inRun = offset + done - run->streamOffset;
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(count - done, run->length - inRun));
      const uint64_t at = run->fileOffset + inRun;
      // The last sector of a file may be cut short by its writer: bytes past the end read as zeros.
      const size_t present =
          at >= source_->fileSize ? 0 : static_cast<size_t>(std::min<uint64_t>(piece, source_->fileSize - at));
      if (present > 0 && !ReadAll(source_->fd(), at, out + done, present)) return -1;
      std::memset(out + done + present, 0, piece - present);
      done += piece;
      ++run;
    }
    return static_cast<int64_t>(done);
  }

private:
  std::shared_ptr<Source> source_;
  std::vector<Run> runs_;
  uint64_t size_;
};

void SortByName(std::vector<std::shared_ptr<Node>>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) {
    return CompareNames(a->name, b->name) < 0;
  });
}

// Good for one Read: the mini FAT is appended to, and the marks of taken sectors belong to that
// one pass. The contents it hands out hold the source themselves and outlive it.
class Reader {
public:
  Reader(std::shared_ptr<Source> source) : source_(std::move(source)), fd_(source_->fd()) {}

  // The order is fixed by need: chains can be followed once the FAT is loaded, the mini stream's
  // place is known from the directory's root entry, and the tree needs all of them. `root` may be
  // half built when a later step fails, so it counts only together with Ok; `info` is filled on
  // success.
  Status Read(std::shared_ptr<Node>& root, ReadInfo* info) {
    struct stat st = {};
    if (::fstat(fd_, &st) != 0) return Status::IoError;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    source_->fileSize = fileSize;
    uint8_t header[512];
    if (fileSize < sizeof(header)) return Status::NotCompound;
    if (!ReadAll(fd_, 0, header, sizeof(header))) return Status::IoError;
    if (!HasSignature(header, sizeof(header))) return Status::NotCompound;
    const uint16_t major = Get16(header + 26);
    const uint16_t shift = Get16(header + 30);
    // The byte order mark, and a mini sector shift of 6, which makes mini sectors of 64 bytes.
    if (Get16(header + 28) != 0xFFFE || Get16(header + 32) != 6) return Status::BadHeader;
    // Version 3 goes with 512-byte sectors (1 << 9) and version 4 with 4096-byte ones (1 << 12);
    // other pairs are refused.
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12))) return Status::BadHeader;
    if (Get32(header + 56) != kMiniStreamCutoff) return Status::BadHeader;
    if (fileSize > kMaxFileSize) return Status::Corrupt;
    major_ = major;
    sectorSize_ = 1u << shift;
    // The header takes up one full sector even when that is 4096 bytes, so a file without anything
    // behind it has no directory.
    if (fileSize <= sectorSize_) return Status::Corrupt;
    // Counts the sectors behind the header, with a cut-short last one as a whole. A file of 1300
    // bytes with 512-byte sectors has 788 bytes there, which makes 2.
    sectorCount_ = static_cast<uint32_t>((fileSize - sectorSize_ + sectorSize_ - 1) / sectorSize_);
    used_.assign(sectorCount_, false);

    const uint32_t fatSectors = Get32(header + 44);
    const uint32_t firstDirectory = Get32(header + 48);
    const uint32_t firstMiniFat = Get32(header + 60);
    const uint32_t miniFatSectors = Get32(header + 64);
    const uint32_t firstDifat = Get32(header + 68);
    const uint32_t difatSectors = Get32(header + 72);
    // These counts come from the file and size the allocations below, so they are held against the
    // real number of sectors first.
    if (fatSectors > sectorCount_ || difatSectors > sectorCount_ || miniFatSectors > sectorCount_) {
      return Status::Corrupt;
    }

    // The FAT's own sectors: the header's 109 entries, then the DIFAT chain.
    std::vector<uint32_t> fatIds;
    fatIds.reserve(fatSectors);
    for (uint32_t i = 0; i < kHeaderDifatEntries && fatIds.size() < fatSectors; ++i) {
      fatIds.push_back(Get32(header + 76 + 4 * i));
    }
    std::vector<uint8_t> sector(sectorSize_);
    // The last word of a DIFAT sector links to the next one, which leaves 127 ids in a 512-byte
    // sector and 1023 in a 4096-byte one.
    const uint32_t perDifat = sectorSize_ / 4 - 1;
    uint32_t difat = firstDifat;
    for (uint32_t n = 0; fatIds.size() < fatSectors; ++n) {
      // Claim also ends a list that stops too early: the end marker is out of range for a sector,
      // so running short of FAT ids is reported as Corrupt.
      if (n >= difatSectors || !Claim(difat)) return Status::Corrupt;
      if (!ReadSector(difat, sector.data())) return Status::IoError;
      for (uint32_t i = 0; i < perDifat && fatIds.size() < fatSectors; ++i) fatIds.push_back(Get32(&sector[4 * i]));
      difat = Get32(&sector[4 * perDifat]);
    }
    fat_.assign(static_cast<size_t>(fatSectors) * (sectorSize_ / 4), kFreeSector);
    for (uint32_t i = 0; i < fatSectors; ++i) {
      // The FAT's own sectors are claimed like the others, so a stream chain that runs into them
      // is refused.
      if (!Claim(fatIds[i])) return Status::Corrupt;
      if (!ReadSector(fatIds[i], sector.data())) return Status::IoError;
      // Sector i of the FAT describes a consecutive block of ids: with 128 words per sector,
      // sector 2 starts at id 256.
      const size_t base = static_cast<size_t>(i) * (sectorSize_ / 4);
      for (uint32_t k = 0; k < sectorSize_ / 4; ++k) fat_[base + k] = Get32(&sector[4 * k]);
    }

    std::vector<uint32_t> directoryChain;
    Status status = Chain(firstDirectory, directoryChain);
    if (status != Status::Ok) return status;
    if (directoryChain.empty()) return Status::Corrupt;
    const uint64_t entryCount = static_cast<uint64_t>(directoryChain.size()) * (sectorSize_ / kEntrySize);
    // Checked before the directory is allocated, so the limit bounds the memory as well.
    if (entryCount > kMaxDirectoryEntries) return Status::Corrupt;
    directory_.resize(static_cast<size_t>(entryCount) * kEntrySize);
    for (size_t i = 0; i < directoryChain.size(); ++i) {
      if (!ReadSector(directoryChain[i], &directory_[i * sectorSize_])) return Status::IoError;
    }
    entryCount_ = static_cast<uint32_t>(entryCount);
    // Entry 0 has to be the root; the mini stream and the first child are both taken from it.
    if (Entry(0)[66] != kTypeRoot) return Status::Corrupt;

    // The mini stream belongs to the root entry; its sectors are found through the mini FAT.
    if (miniFatSectors > 0 || (firstMiniFat != kEndOfChain && firstMiniFat != kFreeSector)) {
      std::vector<uint32_t> miniFatChain;
      status = Chain(firstMiniFat, miniFatChain);
      if (status != Status::Ok) return status;
      miniFat_.reserve(miniFatChain.size() * (sectorSize_ / 4));
      for (uint32_t id : miniFatChain) {
        if (!ReadSector(id, sector.data())) return Status::IoError;
        for (uint32_t k = 0; k < sectorSize_ / 4; ++k) miniFat_.push_back(Get32(&sector[4 * k]));
      }
    }
    const uint64_t miniSize = EntrySize(Entry(0));
    if (miniSize > 0) {
      std::vector<uint32_t> miniChain;
      status = Chain(Get32(Entry(0) + 116), miniChain);
      if (status != Status::Ok) return status;
      // Later lookups index this chain by position in the mini stream, so it has to cover the full
      // size.
      if (static_cast<uint64_t>(miniChain.size()) * sectorSize_ < miniSize) return Status::Corrupt;
      miniStream_ = std::move(miniChain);
      // Derived from the size, not from the chain, so the unused rest of the last sector holds no
      // valid mini sectors. A size of 100 gives (100 + 63) / 64 = 2.
      miniSectorCount_ = static_cast<uint32_t>((miniSize + kMiniSectorSize - 1) / kMiniSectorSize);
      miniUsed_.assign(miniSectorCount_, false);
    }

    root = std::make_shared<Node>();
    root->isStorage = true;
    status = FillEntry(0, *root);
    if (status != Status::Ok) return status;
    // The root's stored name is checked for its length but not kept; WriteFile puts in the fixed
    // one.
    root->name.clear();
    status = Tree(root);
    if (status != Status::Ok) return status;
    if (info != nullptr) {
      info->majorVersion = major_;
      info->sectorSize = sectorSize_;
    }
    return Status::Ok;
  }

private:
  // Callers keep `id` below entryCount_. The pointer stays good through the tree walk, since
  // directory_ is not resized once loaded.
  const uint8_t* Entry(uint32_t id) const { return &directory_[static_cast<size_t>(id) * kEntrySize]; }

  // Version 3 files may hold anything in a size's high half.
  uint64_t EntrySize(const uint8_t* entry) const {
    return major_ == 3 ? Get32(entry + 120) : Get64(entry + 120);
  }

  // Sector 0 follows the header, hence the + 1: with 512-byte sectors, id 3 lies at 2048. Bytes
  // past the end of the file are filled with zeros, as FileContent does.
  bool ReadSector(uint32_t id, uint8_t* out) {
    const uint64_t at = (static_cast<uint64_t>(id) + 1) * sectorSize_;
    const uint64_t present = std::min<uint64_t>(sectorSize_, source_->fileSize - std::min(at, source_->fileSize));
    if (present > 0 && !ReadAll(fd_, at, out, static_cast<size_t>(present))) return false;
    std::memset(out + present, 0, sectorSize_ - present);
    return true;
  }

  // Marks a sector as taken; false when it is out of range or already part of another structure.
  bool Claim(uint32_t id) {
    if (id >= sectorCount_ || used_[id]) return false;
    used_[id] = true;
    return true;
  }

  // Follows a FAT chain. Each sector may appear once in all chains together, so no walk is longer than the file.
  Status Chain(uint32_t start, std::vector<uint32_t>& chain) {
    uint32_t id = start;
    while (id != kEndOfChain) {
      // A free or other marker in the middle of a chain fails here, as does an id the FAT has no
      // word for.
      if (id > kMaxRegularSector || id >= fat_.size() || !Claim(id)) return Status::Corrupt;
      chain.push_back(id);
      id = fat_[id];
    }
    return Status::Ok;
  }

  // Stops once `needed` mini sectors are found, so no end marker has to follow and later links are
  // neither followed nor claimed. A chain that ends sooner is Corrupt.
  Status MiniChain(uint32_t start, std::vector<uint32_t>& chain, uint64_t needed) {
    uint32_t id = start;
    while (id != kEndOfChain && chain.size() < needed) {
      if (id >= miniSectorCount_ || id >= miniFat_.size() || miniUsed_[id]) return Status::Corrupt;
      miniUsed_[id] = true;
      chain.push_back(id);
      id = miniFat_[id];
    }
    return chain.size() < needed ? Status::Corrupt : Status::Ok;
  }

  Status FillEntry(uint32_t id, Node& node) {
    const uint8_t* entry = Entry(id);
    const uint16_t nameBytes = Get16(entry + 64);
    // The length is in bytes and includes the terminator: 22 means ten characters. It must be
    // even, and 64 leaves room for 31 characters.
    if (nameBytes < 2 || nameBytes > 64 || nameBytes % 2 != 0) return Status::Corrupt;
    node.name.clear();
    for (uint32_t i = 0; i + 1 < nameBytes / 2u; ++i) node.name.push_back(static_cast<char16_t>(Get16(entry + 2 * i)));
    std::memcpy(node.clsid.data(), entry + 80, 16);
    node.stateBits = Get32(entry + 96);
    node.created = Get64(entry + 100);
    node.modified = Get64(entry + 108);
    return Status::Ok;
  }

  // Reads no stream bytes; it turns the chain into file offsets and leaves the reading to
  // FileContent.
  Status StreamContent(const uint8_t* entry, std::shared_ptr<Content>& content) {
    const uint64_t size = EntrySize(entry);
    // An empty stream needs no sectors, so whatever its start field holds is ignored.
    if (size == 0) {
      content = std::make_shared<BufferContent>();
      return Status::Ok;
    }
    std::vector<FileContent::Run> runs;
    // Pieces that lie next to each other in the file are joined, so a stream of 100 adjacent
    // sectors ends up as one run and one read. This works because pieces are added in stream
    // order.
    auto add = [&runs](uint64_t streamOffset, uint64_t fileOffset, uint64_t length) {
      if (!runs.empty() && runs.back().fileOffset + runs.back().length == fileOffset) {
        runs.back().length += length;
      } else {
        runs.push_back({streamOffset, fileOffset, length});
      }
    };
    const uint32_t start = Get32(entry + 116);
    // Below the cutoff, the start field counts mini sectors; from the cutoff up, it counts whole
    // ones. WriteFile divides streams by the same test.
    if (size < kMiniStreamCutoff) {
      std::vector<uint32_t> chain;
      const uint64_t needed = (size + kMiniSectorSize - 1) / kMiniSectorSize;
      const Status status = MiniChain(start, chain, needed);
      if (status != Status::Ok) return status;
      for (size_t i = 0; i < chain.size(); ++i) {
        const uint64_t inMini = static_cast<uint64_t>(chain[i]) * kMiniSectorSize;
        // With 512-byte sectors, mini sector 9 starts at 576, which is 64 bytes into the mini
        // stream's sector 1. If that is file sector 20, the piece lies at 21 * 512 + 64 = 10816.
        // The index is in range because MiniChain admits ids within the mini stream's size and the
        // chain covers that size.
        const uint32_t sectorId = miniStream_[static_cast<size_t>(inMini / sectorSize_)];
        add(i * kMiniSectorSize, (static_cast<uint64_t>(sectorId) + 1) * sectorSize_ + inMini % sectorSize_,
            kMiniSectorSize);
      }
    } else {
      std::vector<uint32_t> chain;
      const Status status = Chain(start, chain);
      if (status != Status::Ok) return status;
      if (static_cast<uint64_t>(chain.size()) * sectorSize_ < size) return Status::Corrupt;
      for (size_t i = 0; i < chain.size(); ++i) {
        add(static_cast<uint64_t>(i) * sectorSize_, (static_cast<uint64_t>(chain[i]) + 1) * sectorSize_, sectorSize_);
      }
    }
    // The content shares the source, so the descriptor stays open for as long as one of them is
    // alive.
    content = std::make_shared<FileContent>(source_, std::move(runs), size);
    return Status::Ok;
  }

  // Walks the sibling trees from the root: every entry is reached at most once, storages nest to a bounded depth,
  // and the walk keeps its own stack.
  Status Tree(const std::shared_ptr<Node>& root) {
    std::vector<bool> seen(entryCount_, false);
    seen[0] = true;
    struct Pending {
      uint32_t id;
      // A plain pointer is enough: nodes live on the heap and are owned by their parent's list, so
      // they do not move when that list grows or is sorted.
      Node* parent;
      uint32_t depth;
    };
    std::vector<Pending> stack;
    const uint32_t firstChild = Get32(Entry(0) + 76);
    if (firstChild != kNoStream) stack.push_back({firstChild, root.get(), 1});
    while (!stack.empty()) {
      const Pending item = stack.back();
      stack.pop_back();
      // A second visit means that links form a loop or that two parents share an entry.
      if (item.id >= entryCount_ || seen[item.id]) return Status::Corrupt;
      seen[item.id] = true;
      const uint8_t* entry = Entry(item.id);
      const uint8_t type = entry[66];
      // An unused entry or a second root must not be linked into the tree.
      if (type != kTypeStorage && type != kTypeStream) return Status::Corrupt;
      auto node = std::make_shared<Node>();
      node->isStorage = type == kTypeStorage;
      Status status = FillEntry(item.id, *node);
      if (status != Status::Ok) return status;
      if (!IsValidName(node->name)) return Status::Corrupt;
      if (node->isStorage) {
        // The root's children have depth 1. WriteFile refuses storages at the same depth, so a
        // tree that was read does not fail on nesting when it is written back.
        if (item.depth >= kMaxNestingDepth) return Status::Corrupt;
        const uint32_t child = Get32(entry + 76);
        if (child != kNoStream) stack.push_back({child, node.get(), item.depth + 1});
      } else {
        node->modified = 0;
        status = StreamContent(entry, node->content);
        if (status != Status::Ok) return status;
      }
      const uint32_t left = Get32(entry + 68);
      const uint32_t right = Get32(entry + 72);
      // Siblings belong to the same parent at the same depth. The order the links imply is not
      // relied on, as the children are sorted afterwards.
      if (left != kNoStream) stack.push_back({left, item.parent, item.depth});
      if (right != kNoStream) stack.push_back({right, item.parent, item.depth});
      item.parent->children.push_back(std::move(node));
    }
    // Children in the format's order; two of one name would make lookups ambiguous.
    std::vector<Node*> storages{root.get()};
    // The list grows during the loop, so it is walked by index. `children` refers into a node and
    // not into the list, and survives the growth.
    for (size_t i = 0; i < storages.size(); ++i) {
      auto& children = storages[i]->children;
      SortByName(children);
      for (size_t k = 0; k < children.size(); ++k) {
        if (k > 0 && CompareNames(children[k - 1]->name, children[k]->name) == 0) return Status::Corrupt;
        if (children[k]->isStorage) storages.push_back(children[k].get());
      }
    }
    return Status::Ok;
  }

  // Must stay declared ahead of fd_, which is initialised from it.
  std::shared_ptr<Source> source_;
  int fd_;
  uint16_t major_ = 0;
  uint32_t sectorSize_ = 0;
  uint32_t sectorCount_ = 0;
  // One mark per sector, shared by the FAT, the DIFAT, the directory, the mini FAT, the mini
  // stream and the big streams, so no two of them can overlap.
  std::vector<bool> used_;
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> miniFat_;
  // The mini stream's file sectors in order: element k holds its bytes from k * sectorSize_ on.
  std::vector<uint32_t> miniStream_;
  uint32_t miniSectorCount_ = 0;
  std::vector<bool> miniUsed_;
  std::vector<uint8_t> directory_;
  uint32_t entryCount_ = 0;
};

// Writes whole sectors through one buffer.
class Output {
public:
  explicit Output(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  // A full buffer is flushed at once, so there is room again whenever the loop starts over and
  // `piece` cannot be zero.
  bool Append(const void* bytes, size_t count) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
      const size_t piece = std::min(count, kBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), in, in + piece);
      in += piece;
      count -= piece;
      if (buffer_.size() == kBuffer && !Flush()) return false;
    }
    return true;
  }
  bool Zeros(size_t count) {
    static const uint8_t zeros[4096] = {};
    while (count > 0) {
      const size_t piece = std::min(count, sizeof(zeros));
      if (!Append(zeros, piece)) return false;
      count -= piece;
    }
    return true;
  }
  bool Put32s(const std::vector<uint32_t>& values) {
    uint8_t word[4];
    for (uint32_t v : values) {
      Put32(word, v);
      if (!Append(word, 4)) return false;
    }
    return true;
  }
  // Writes from the descriptor's current position on. Nothing calls this at destruction, so the
  // last bytes need an explicit call.
  bool Flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return true;
  }

private:
  static constexpr size_t kBuffer = 1u << 20;
  int fd_;
  std::vector<uint8_t> buffer_;
};

// A directory entry being prepared; its index in the list is its directory id. `start` is a FAT id
// for big streams and a mini FAT id for small ones.
struct Planned {
  const Node* node;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint32_t start = kEndOfChain;
};

// Builds a balanced tree over the sorted siblings, every node black; returns the id of its top.
uint32_t Balance(std::vector<Planned>& entries, const std::vector<uint32_t>& sorted, size_t from, size_t to) {
  // An empty range ends the branch with the marker for "no entry"; an empty storage gets its child
  // link the same way.
  if (from >= to) return kNoStream;
  // For ids 5, 6 and 7 the top is 6, with 5 to its left and 7 to its right. Halving keeps the
  // recursion at about log2 of the sibling count.
  const size_t middle = from + (to - from) / 2;
  const uint32_t id = sorted[middle];
  entries[id].left = Balance(entries, sorted, from, middle);
  entries[id].right = Balance(entries, sorted, middle + 1, to);
  return id;
}

constexpr uint32_t kSector = 512;

// Rounds up: 0 bytes need no sector, 512 need one and 513 need two.
uint32_t SectorsFor(uint64_t bytes) { return static_cast<uint32_t>((bytes + kSector - 1) / kSector); }

}  // namespace

int64_t BufferContent::Read(uint64_t offset, void* buffer, size_t count) const {
  if (offset >= bytes_.size()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, bytes_.size() - offset));
  std::memcpy(buffer, bytes_.data() + offset, n);
  return static_cast<int64_t>(n);
}

ScratchContent::~ScratchContent() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t ScratchContent::Read(uint64_t offset, void* buffer, size_t count) const {
  if (offset >= size_) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
  if (fd_ < 0) {
    std::memcpy(buffer, memory_.data() + offset, n);
    return static_cast<int64_t>(n);
  }
  // Bytes past what the file holds are a gap that was never written.
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    // A short read is continued from where it stopped.
    const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) {
      std::memset(out + done, 0, n - done);
      break;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(n);
}

// Moves the bytes from memory into a temporary file without a name, which the system frees once
// its descriptor is closed.
bool ScratchContent::Spill() {
  const char* folder = std::getenv("TMPDIR");
  std::string where = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Not every file system supports O_TMPFILE. The fallback creates a named file and removes the
  // name at once, to the same effect.
  if (fd < 0) {
    std::string name = where + "/kyr-scratch-XXXXXX";
    fd = ::mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) return false;
    ::unlink(name.c_str());
  }
  size_t done = 0;
  while (done < memory_.size()) {
    const ssize_t n = ::pwrite(fd, memory_.data() + done, memory_.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, and the caller should see why the write failed.
      const int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Switched over after all bytes have arrived; a failure before this point leaves the content in
  // memory and usable.
  fd_ = fd;
  // Swapping with an empty vector gives the memory back, while clear() would keep the capacity.
  std::vector<uint8_t>().swap(memory_);
  return true;
}

bool ScratchContent::Write(uint64_t offset, const void* bytes, size_t count) {
  const uint64_t end = offset + count;
  // The move to the file happens before the write that would cross the limit, and there is no way
  // back to memory afterwards.
  if (fd_ < 0 && end > kScratchInMemory && !Spill()) return false;
  if (fd_ < 0) {
    // A write beyond the current end leaves zeros in between: resize fills them in here, and in
    // the file the unwritten gap reads as zeros.
    if (end > memory_.size()) memory_.resize(static_cast<size_t>(end));
    std::memcpy(memory_.data() + offset, bytes, count);
  } else {
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pwrite(fd_, in + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
  }
  // The size only grows, so overwriting bytes in the middle leaves it as it is.
  size_ = std::max(size_, end);
  return true;
}

// Copies in pieces of 64 KiB, whatever the size. A source that delivers nothing before its stated
// size is a failure, and what was copied by then stays.
bool ScratchContent::Fill(const Content& from) {
  std::vector<uint8_t> piece(1u << 16);
  const uint64_t size = from.Size();
  for (uint64_t done = 0; done < size;) {
    const int64_t n = from.Read(done, piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done)));
    if (n <= 0 || !Write(done, piece.data(), static_cast<size_t>(n))) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// Looks at direct children and ignores case as CompareNames does. It goes through all of them one
// by one, so the list need not be sorted.
std::shared_ptr<Node> Node::Find(const std::u16string& childName) const {
  for (const auto& child : children) {
    if (CompareNames(child->name, childName) == 0) return child;
  }
  return nullptr;
}

// Counts levels of storages below this one: 0 for a storage that holds nothing but streams, 1 with
// an empty storage inside it.
uint32_t Height(const Node& node) {
  uint32_t height = 0;
  for (const auto& child : node.children) {
    if (child->isStorage) height = std::max(height, Height(*child) + 1);
  }
  return height;
}

std::shared_ptr<Node> CopyTree(const Node& node) {
  auto copy = std::make_shared<Node>();
  copy->name = node.name;
  copy->isStorage = node.isStorage;
  copy->clsid = node.clsid;
  copy->stateBits = node.stateBits;
  copy->created = node.created;
  copy->modified = node.modified;
  // The content object is shared, not duplicated, so a change made through one tree shows in the
  // other.
  copy->content = node.content;
  // Nesting is bounded on every path that builds a tree, so the recursion is too.
  for (const auto& child : node.children) copy->children.push_back(CopyTree(*child));
  return copy;
}

int CompareNames(const std::u16string& a, const std::u16string& b) {
  // The shorter name comes first whatever its letters, so "B" sorts before "AA"; letters decide
  // between names of equal length. Sibling trees are ordered this way, so it must not become plain
  // alphabetical order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    const char16_t x = Upper(a[i]), y = Upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool IsValidName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // The length is given explicitly because the set ends in a NUL character, which would otherwise
  // be taken for the terminator and left out.
  return name.find_first_of(std::u16string(u"/\\:!\0", 5)) == std::u16string::npos;
}

bool HasSignature(const uint8_t* bytes, size_t size) {
  return size >= sizeof(kSignature) && std::memcmp(bytes, kSignature, sizeof(kSignature)) == 0;
}

// `root` is emptied first and set on success alone, so a failed read leaves it null.
Status ReadFile(int fd, std::shared_ptr<Node>& root, ReadInfo* info) {
  root.reset();
  // The tree gets its own descriptor, so the caller may close `fd` while streams are still being
  // read.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Status::IoError;
  Reader reader(std::make_shared<Source>(own));
  std::shared_ptr<Node> tree;
  const Status status = reader.Read(tree, info);
  if (status == Status::Ok) root = std::move(tree);
  return status;
}

// Writes from the descriptor's current position and does not shorten the file. Every Corrupt
// return comes before the first write. Stream bytes are fetched while writing, so a tree that
// still reads from a file must not be written over that same file.
Status WriteFile(int fd, const Node& root) {
  // Directory ids in breadth-first order; each storage's children sorted and balanced.
  std::vector<Planned> entries;
  std::vector<uint32_t> depthOf;
  entries.push_back({&root});
  depthOf.push_back(0);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Refers to the tree's node and not into `entries`, which may be reallocated as children are
    // added below.
    const Node& node = *entries[i].node;
    if (!node.isStorage) continue;
    if (depthOf[i] >= kMaxNestingDepth) return Status::Corrupt;
    std::vector<const Node*> children;
    for (const auto& child : node.children) {
      if (!IsValidName(child->name)) return Status::Corrupt;
      if (!child->isStorage && (!child->content || child->content->Size() > kMaxStreamSize)) return Status::Corrupt;
      children.push_back(child.get());
    }
    std::sort(children.begin(), children.end(),
              [](const Node* a, const Node* b) { return CompareNames(a->name, b->name) < 0; });
    std::vector<uint32_t> sorted;
    for (size_t k = 0; k < children.size(); ++k) {
      if (k > 0 && CompareNames(children[k - 1]->name, children[k]->name) == 0) return Status::Corrupt;
      if (entries.size() >= kMaxDirectoryEntries) return Status::Corrupt;
      sorted.push_back(static_cast<uint32_t>(entries.size()));
      entries.push_back({children[k]});
      depthOf.push_back(depthOf[i] + 1);
    }
    // Called once all children are in the list, since the links are stored in their entries.
    entries[i].child = Balance(entries, sorted, 0, sorted.size());
  }

  // Layout: big streams, the mini stream, the directory, the mini FAT, the FAT, the DIFAT.
  std::vector<uint32_t> fat;
  std::vector<uint32_t> miniFat;
  // Appends a chain of adjacent sectors, so `first` has to be the table's current size. For first
  // 5 and count 3 the words are 6, 7 and the end marker; a count of 0 adds nothing.
  auto chainAt = [](std::vector<uint32_t>& table, uint32_t first, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) table.push_back(k + 1 < count ? first + k + 1 : kEndOfChain);
  };
  std::vector<const Node*> bigStreams, miniStreams;
  for (size_t i = 1; i < entries.size(); ++i) {
    const Node& node = *entries[i].node;
    if (node.isStorage || node.Size() == 0) continue;
    if (node.Size() >= kMiniStreamCutoff) {
      const uint32_t count = SectorsFor(node.Size());
      // The number of words so far is the id of the next sector. This holds as long as the sectors
      // are written below in the same order in which their chains are added here.
      entries[i].start = static_cast<uint32_t>(fat.size());
      chainAt(fat, static_cast<uint32_t>(fat.size()), count);
      bigStreams.push_back(&node);
    } else {
      const uint32_t count = static_cast<uint32_t>((node.Size() + kMiniSectorSize - 1) / kMiniSectorSize);
      entries[i].start = static_cast<uint32_t>(miniFat.size());
      chainAt(miniFat, static_cast<uint32_t>(miniFat.size()), count);
      miniStreams.push_back(&node);
    }
  }
  const uint64_t miniBytes = static_cast<uint64_t>(miniFat.size()) * kMiniSectorSize;
  const uint32_t miniStreamStart = miniBytes > 0 ? static_cast<uint32_t>(fat.size()) : kEndOfChain;
  chainAt(fat, static_cast<uint32_t>(fat.size()), SectorsFor(miniBytes));
  const uint32_t directoryStart = static_cast<uint32_t>(fat.size());
  chainAt(fat, directoryStart, SectorsFor(static_cast<uint64_t>(entries.size()) * kEntrySize));
  const uint32_t miniFatSectors = SectorsFor(static_cast<uint64_t>(miniFat.size()) * 4);
  const uint32_t miniFatStart = miniFatSectors > 0 ? static_cast<uint32_t>(fat.size()) : kEndOfChain;
  chainAt(fat, static_cast<uint32_t>(fat.size()), miniFatSectors);
  const uint64_t used = fat.size();
  uint32_t fatSectors = 0, difatSectors = 0;
  // The FAT also describes its own sectors and the DIFAT's, so its size depends on itself and is
  // raised until it fits. With 128 sectors in use the first round asks for 1 FAT sector; that
  // makes 129, which needs 2, and 130 still fits. The counts never shrink, so the loop settles.
  for (;;) {
    const uint64_t total = used + fatSectors + difatSectors;
    const uint32_t needFat = static_cast<uint32_t>((total + kSector / 4 - 1) / (kSector / 4));
    // The header has room for 109 FAT sectors; the 110th calls for the first DIFAT sector, (1 +
    // 126) / 127 = 1.
    const uint32_t needDifat = needFat > kHeaderDifatEntries ? (needFat - kHeaderDifatEntries + 126) / 127 : 0;
    if (needFat == fatSectors && needDifat == difatSectors) break;
    fatSectors = std::max(fatSectors, needFat);
    difatSectors = std::max(difatSectors, needDifat);
  }
  if (used + fatSectors + difatSectors >= kMaxRegularSector) return Status::Corrupt;
  const uint32_t fatStart = static_cast<uint32_t>(fat.size());
  for (uint32_t k = 0; k < fatSectors; ++k) fat.push_back(kFatSector);
  const uint32_t difatStart = static_cast<uint32_t>(fat.size());
  for (uint32_t k = 0; k < difatSectors; ++k) fat.push_back(kDifatSector);
  // The rest of the last FAT sector describes sectors that do not exist and is marked free.
  fat.resize(static_cast<size_t>(fatSectors) * (kSector / 4), kFreeSector);

  // Header.
  uint8_t header[kSector] = {};
  std::memcpy(header, kSignature, sizeof(kSignature));
  Put16(header + 24, 0x3E);
  // Version 3 with a sector shift of 9 and a mini sector shift of 6, a combination that
  // Reader::Read accepts.
  Put16(header + 26, 3);
  Put16(header + 28, 0xFFFE);
  Put16(header + 30, 9);
  Put16(header + 32, 6);
  Put32(header + 44, fatSectors);
  Put32(header + 48, directoryStart);
  Put32(header + 56, kMiniStreamCutoff);
  Put32(header + 60, miniFatStart);
  Put32(header + 64, miniFatSectors);
  Put32(header + 68, difatSectors > 0 ? difatStart : kEndOfChain);
  Put32(header + 72, difatSectors);
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) {
    // The FAT's sectors are adjacent, so their ids simply count up.
    Put32(header + 76 + 4 * i, i < fatSectors ? fatStart + i : kFreeSector);
  }

  Output out(fd);
  if (!out.Append(header, sizeof(header))) return Status::IoError;
  std::vector<uint8_t> piece(1u << 16);
  auto copyContent = [&](const Node& node, uint32_t unit) -> Status {
    const uint64_t size = node.Size();
    uint64_t done = 0;
    while (done < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
      const int64_t n = node.content->Read(done, piece.data(), want);
      // The layout was fixed from Size(), so a content that ends sooner cannot be made good and
      // fails the write.
      if (n <= 0) return Status::IoError;
      if (!out.Append(piece.data(), static_cast<size_t>(n))) return Status::IoError;
      done += static_cast<uint64_t>(n);
    }
    // Fills the last unit with zeros: a stream of 100 bytes in units of 64 has a tail of 36 and
    // gets 28 more.
    const uint64_t tail = size % unit;
    if (tail != 0 && !out.Zeros(static_cast<size_t>(unit - tail))) return Status::IoError;
    return Status::Ok;
  };
  for (const Node* node : bigStreams) {
    const Status status = copyContent(*node, kSector);
    if (status != Status::Ok) return status;
  }
  for (const Node* node : miniStreams) {
    const Status status = copyContent(*node, kMiniSectorSize);
    if (status != Status::Ok) return status;
  }
  // Small streams end on mini sectors, but what follows must start on a sector. Three mini sectors
  // make 192 bytes and need 320 zeros.
  if (miniBytes % kSector != 0 && !out.Zeros(static_cast<size_t>(kSector - miniBytes % kSector))) {
    return Status::IoError;
  }

  // Directory.
  const size_t entrySlots = static_cast<size_t>(SectorsFor(static_cast<uint64_t>(entries.size()) * kEntrySize)) *
                            (kSector / kEntrySize);
  // Directory sectors are filled up with blank entries: 5 entries take 640 bytes, so 2 sectors
  // with 8 slots. The sibling and child links of a blank entry are still set to the "none" marker,
  // as zero would point to the root.
  for (size_t i = 0; i < entrySlots; ++i) {
    uint8_t entry[kEntrySize] = {};
    Put32(entry + 68, kNoStream);
    Put32(entry + 72, kNoStream);
    Put32(entry + 76, kNoStream);
    if (i < entries.size()) {
      const Planned& planned = entries[i];
      const Node& node = *planned.node;
      for (size_t k = 0; k < node.name.size(); ++k) Put16(entry + 2 * k, node.name[k]);
      if (i == 0) {
        static const char16_t kRoot[] = u"Root Entry";
        for (size_t k = 0; k < 10; ++k) Put16(entry + 2 * k, kRoot[k]);
        Put16(entry + 64, 22);
      } else {
        // Counted in bytes with the terminator, so a name of three characters gives 8. The entry
        // starts out as zeros, which supplies the terminator.
        Put16(entry + 64, static_cast<uint16_t>((node.name.size() + 1) * 2));
      }
      entry[66] = i == 0 ? kTypeRoot : node.isStorage ? kTypeStorage : kTypeStream;
      entry[67] = 1;  // black
      Put32(entry + 68, planned.left);
      Put32(entry + 72, planned.right);
      Put32(entry + 76, node.isStorage ? planned.child : kNoStream);
      // For streams the class id, the state bits and both times stay zero.
      if (node.isStorage) {
        std::memcpy(entry + 80, node.clsid.data(), 16);
        Put32(entry + 96, node.stateBits);
        if (i != 0) {
          Put64(entry + 100, node.created);
          Put64(entry + 108, node.modified);
        }
      }
      if (i == 0) {
        // In the root entry the start and size fields describe the mini stream. Its size is in
        // whole mini sectors, since each small stream was padded to one.
        Put32(entry + 116, miniStreamStart);
        Put64(entry + 120, miniBytes);
      } else if (!node.isStorage) {
        Put32(entry + 116, node.Size() > 0 ? planned.start : kEndOfChain);
        Put64(entry + 120, node.Size());
      }
    }
    if (!out.Append(entry, sizeof(entry))) return Status::IoError;
  }

  // Padded to whole sectors with free marks, so that the FAT behind it starts at the sector
  // planned for it.
  miniFat.resize(static_cast<size_t>(miniFatSectors) * (kSector / 4), kFreeSector);
  if (!out.Put32s(miniFat) || !out.Put32s(fat)) return Status::IoError;
  // DIFAT sectors: 127 FAT sector ids each and the next DIFAT sector.
  for (uint32_t d = 0; d < difatSectors; ++d) {
    std::vector<uint32_t> words(kSector / 4, kFreeSector);
    for (uint32_t k = 0; k < 127; ++k) {
      // The header already lists the first 109 FAT sectors, so the first word of the first DIFAT
      // sector stands for index 109 and the second sector begins at 236.
      const uint64_t index = kHeaderDifatEntries + static_cast<uint64_t>(d) * 127 + k;
      if (index < fatSectors) words[k] = fatStart + static_cast<uint32_t>(index);
    }
    words[127] = d + 1 < difatSectors ? difatStart + d + 1 : kEndOfChain;
    if (!out.Put32s(words)) return Status::IoError;
  }
  // The buffer still holds the end of the file here, so success is known after this flush and not
  // earlier.
  return out.Flush() ? Status::Ok : Status::IoError;
}

namespace {

// Pairs the children of two storages by name; false when the names differ.
bool Pair(const Node& a, const Node& b, std::vector<std::pair<Node*, const Node*>>& pairs) {
  if (a.children.size() != b.children.size()) return false;
  // Copies of the lists are sorted, so the order of children in both trees stays as it was. The
  // pairs hold plain pointers and are good while both trees live.
  auto left = a.children;
  auto right = b.children;
  SortByName(left);
  SortByName(right);
  for (size_t i = 0; i < left.size(); ++i) {
    if (CompareNames(left[i]->name, right[i]->name) != 0) return false;
    pairs.emplace_back(left[i].get(), right[i].get());
  }
  return true;
}

// Compares kinds, names without regard to case, and stream sizes, all the way down. The bytes,
// class ids, state bits and times are not looked at.
bool SameShape(const Node& a, const Node& b) {
  if (a.isStorage != b.isStorage) return false;
  if (!a.isStorage) return a.Size() == b.Size();
  std::vector<std::pair<Node*, const Node*>> pairs;
  if (!Pair(a, b, pairs)) return false;
  for (const auto& p : pairs) {
    if (!SameShape(*p.first, *p.second)) return false;
  }
  return true;
}

// Expects trees that SameShape has accepted, which is why Pair's result is not checked. Streams of
// `a` get the content objects of `b`; names, class ids, state bits and times of `a` stay.
void Adopt(Node& a, const Node& b) {
  if (!a.isStorage) {
    a.content = b.content;
    return;
  }
  std::vector<std::pair<Node*, const Node*>> pairs;
  Pair(a, b, pairs);
  for (const auto& p : pairs) Adopt(*p.first, *p.second);
}

}  // namespace

bool AdoptContents(Node& live, const Node& fresh) {
  // The whole comparison runs before the first change, so a mismatch deep in the tree leaves
  // `live` untouched. On success its nodes remain the same objects, and pointers to them stay
  // good.
  if (!SameShape(live, fresh)) return false;
  Adopt(live, fresh);
  return true;
}

}  // namespace Compound
}  // namespace Platform
