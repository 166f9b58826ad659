#pragma once

// Our compound-file layer: reads compound files of versions 3 (512-byte sectors) and 4 (4096-byte sectors)
// into an in-memory tree of storages and streams, and writes such a tree as a version 3 file.
//
// Reading validates the whole structure before anything is handed out: every sector and directory id in
// range, every sector in at most one chain (so chains can neither loop nor cross), every directory entry
// reached once, and every size within its chain. Stream bytes stay in the file and are read on demand.
// Threads: a tree and its contents are used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Platform {
namespace Compound {

enum class Status {
  Ok,
  NotCompound,  // too short, or no compound-file signature
  BadHeader,    // the signature is there but the header's fields are not those of version 3 or 4
  Corrupt,      // the structure behind the header is damaged or past the bounds below
  IoError,      // the system refused a read or write (errno kept)
};

// Bounds of what is read; a file past any of them is refused as Corrupt.
constexpr uint64_t kMaxFileSize = 64ull << 30;       // 64 GiB
constexpr uint32_t kMaxDirectoryEntries = 1u << 20;  // 128 MiB of directory
constexpr uint32_t kMaxNestingDepth = 256;           // storages inside storages: the root is at depth 0
constexpr uint32_t kMaxNameLength = 31;              // UTF-16 units, without the terminator
// Streams of the written version 3 hold at most this many bytes.
constexpr uint64_t kMaxStreamSize = 0xFFFFFFFFull;

constexpr uint32_t kMiniStreamCutoff = 4096;
constexpr uint32_t kMiniSectorSize = 64;

// The bytes of one stream.
class Content {
public:
  virtual ~Content() = default;
  virtual uint64_t Size() const = 0;
  // Copies up to `count` bytes from `offset`; the number copied (0 at or past the end), or -1 when the file
  // underneath cannot be read.
  virtual int64_t Read(uint64_t offset, void* buffer, size_t count) const = 0;
};

// Bytes held in memory: a stream made or changed since the file was last read.
class BufferContent : public Content {
public:
  BufferContent() = default;
  explicit BufferContent(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  int64_t Read(uint64_t offset, void* buffer, size_t count) const override;
  std::vector<uint8_t>& Bytes() { return bytes_; }

private:
  std::vector<uint8_t> bytes_;
};

// Bytes being written: held in memory up to kScratchInMemory bytes, past that in an unnamed temporary file
// (in TMPDIR, else /tmp) that goes with the object.
class ScratchContent : public Content {
public:
  static constexpr size_t kScratchInMemory = 1u << 20;
  ScratchContent() = default;
  ~ScratchContent() override;
  ScratchContent(const ScratchContent&) = delete;
  ScratchContent& operator=(const ScratchContent&) = delete;
  uint64_t Size() const override { return size_; }
  int64_t Read(uint64_t offset, void* buffer, size_t count) const override;
  // Writes at `offset`, a gap before it reading as zeros; false (errno kept) when the temporary file fails.
  bool Write(uint64_t offset, const void* bytes, size_t count);
  // Takes a copy of `from`; false when it cannot be read or kept.
  bool Fill(const Content& from);

private:
  bool Spill();

  std::vector<uint8_t> memory_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A storage or a stream. The root is a storage without a name.
struct Node {
  std::u16string name;
  bool isStorage = false;
  std::array<uint8_t, 16> clsid{};
  uint32_t stateBits = 0;
  uint64_t created = 0;   // FILETIME; 0 when not kept
  uint64_t modified = 0;  // FILETIME; 0 when not kept (always so for streams)
  std::vector<std::shared_ptr<Node>> children;  // storages only, in no particular order
  std::shared_ptr<Content> content;             // streams only; never null for a stream

  uint64_t Size() const { return content ? content->Size() : 0; }
  // The child of that name (compared as the format compares names), or null.
  std::shared_ptr<Node> Find(const std::u16string& childName) const;
};

// A copy of the tree below `node`: new nodes, the same contents (which are replaced, never changed, once shared).
std::shared_ptr<Node> CopyTree(const Node& node);

// How many storages deep the tree below `node` goes (0 when it holds no storage).
uint32_t Height(const Node& node);

// The format's order of names: shorter first, then unit by unit after a fixed upper-case mapping (ASCII,
// Latin-1, Greek, Cyrillic) that does not depend on the locale. 0 means the same name.
int CompareNames(const std::u16string& a, const std::u16string& b);

// Whether `name` may be an element name: 1 to 31 UTF-16 units, none of them NUL, '/', '\', ':' or '!'.
bool IsValidName(const std::u16string& name);

// Whether the first bytes of a file are the compound-file signature.
bool HasSignature(const uint8_t* bytes, size_t size);

struct ReadInfo {
  uint16_t majorVersion = 0;
  uint32_t sectorSize = 0;
};

// Reads the file open on `fd` (which is duplicated; the caller keeps its own). On Ok `root` is the whole tree;
// its stream contents read from the file on demand and keep a duplicate of the descriptor open.
Status ReadFile(int fd, std::shared_ptr<Node>& root, ReadInfo* info = nullptr);

// Writes `root` as a version 3 file to `fd` from its start (the file should be empty). Streams larger than
// kMaxStreamSize, names that are not valid, duplicate names in a storage or nesting past kMaxNestingDepth give
// Corrupt; a failed read of a content or write of the file gives IoError. The descriptor is not synced.
Status WriteFile(int fd, const Node& root);

// After `fresh` was read back from the file that `live` was just written to: gives each stream of `live` the
// content of its counterpart in `fresh`, so the tree reads from the new file and holds no buffers. False when
// the two trees differ in shape (nothing is then changed).
bool AdoptContents(Node& live, const Node& fresh);

}  // namespace Compound
}  // namespace Platform
