// Shared copy and move operations, run across two back ends: the directory tree and a small in-memory
// storage that can refuse existing names, accept short writes and fail reads, as other back ends do.
#include "storage/IBaseStorage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "storage/DirectoryStorage.h"
#include "testing/LogCapture.h"

namespace Storage {
namespace {

// A node is either a stream with bytes or a storage with children. Handles share ownership, so an
// open stream keeps its node alive after the name is erased. The map keeps children sorted, which
// makes enumeration order predictable.
struct MemoryNode {
  bool isStream = true;
  std::vector<unsigned char> bytes;
  std::map<std::wstring, std::shared_ptr<MemoryNode>> children;
};

// One instance is shared by every stream and storage made from the fixture's memory_, so the
// totals run across streams and not per stream. Assigning a fresh Faults() resets limits and
// counters in place, and the references held by open objects stay valid.
struct Faults {
  uint64_t shortWriteAfter = UINT64_MAX;  // bytes accepted in total before writes come up short
  uint64_t failReadAfter = UINT64_MAX;    // bytes delivered in total before reads fail
  std::vector<uint32_t> readRequests;
  uint64_t written = 0;
  uint64_t delivered = 0;
};

class MemoryStream : public IBaseStream {
public:
  MemoryStream(std::shared_ptr<MemoryNode> node, Faults& faults) : node_(std::move(node)), faults_(faults) {}
  StorageResult Read(void* buffer, uint32_t count, uint64_t& read) override {
    read = 0;
    faults_.readRequests.push_back(count);
    // Tested before delivery, so the read that reaches the limit still succeeds and the next one
    // fails. With a limit of 65536, the first full chunk arrives and the second request fails. The
    // code differs from E_FAIL, which lets a test see that it is passed on unchanged.
    if (faults_.delivered >= faults_.failReadAfter) return static_cast<StorageResult>(0x8003001Du);
    const uint64_t left = node_->bytes.size() - position_;
    read = std::min<uint64_t>(count, left);
    if (read > 0) std::memcpy(buffer, node_->bytes.data() + position_, read);
    position_ += read;
    faults_.delivered += read;
    return S_OK;
  }
  StorageResult Write(const void* buffer, uint32_t count, uint64_t& written) override {
    // What is left of the allowance, with the inner min keeping the subtraction from going below
    // zero. With a limit of 70000, a first chunk of 65536 is taken whole and a second one gets
    // only 4464 bytes, still with S_OK.
    written = std::min<uint64_t>(count, faults_.shortWriteAfter - std::min(faults_.shortWriteAfter, faults_.written));
    // Writing only ever grows the node. Overwriting a longer stream would leave its old tail,
    // which is why a replacing copy has to destroy the element first.
    if (node_->bytes.size() < position_ + written) node_->bytes.resize(position_ + written);
    if (written > 0) std::memcpy(node_->bytes.data() + position_, buffer, written);
    position_ += written;
    faults_.written += written;
    return S_OK;
  }
  StorageResult Seek(int64_t offset, int origin) override {
    // Origin 1 counts from the current position, 2 from the end, anything else from the start. The
    // sum is unsigned, and wrapping makes negative offsets work: position 10 with offset -4 gives
    // 6.
    position_ = static_cast<uint64_t>(offset + (origin == 1 ? position_ : origin == 2 ? node_->bytes.size() : 0));
    return S_OK;
  }
  StorageResult Tell(uint64_t& position) override {
    position = position_;
    return S_OK;
  }
  StorageResult GetSize(uint64_t& size) override {
    size = node_->bytes.size();
    return S_OK;
  }
  StorageResult GetModificationTime(int64_t& seconds) override {
    seconds = 0;
    return S_OK;
  }

private:
  std::shared_ptr<MemoryNode> node_;
  Faults& faults_;
  uint64_t position_ = 0;
};

// Walks a list of children copied when the enumeration began, so creating or destroying elements
// meanwhile does not disturb it.
class MemoryEnum : public IBaseEnumStorages {
public:
  explicit MemoryEnum(std::vector<std::pair<std::wstring, std::shared_ptr<MemoryNode>>> items) : items_(std::move(items)) {}
  StorageResult Next(std::wstring& name, bool& isStream, uint64_t& size) override {
    // S_FALSE marks the end, and the copy loop stops on it because it continues only on S_OK.
    if (next_ >= items_.size()) return S_FALSE;
    name = items_[next_].first;
    isStream = items_[next_].second->isStream;
    size = items_[next_].second->bytes.size();
    ++next_;
    return S_OK;
  }

private:
  std::vector<std::pair<std::wstring, std::shared_ptr<MemoryNode>>> items_;
  size_t next_ = 0;
};

// Refuses to create over an existing name, as a compound file does.
class MemoryStorage : public IBaseStorage {
public:
  MemoryStorage(std::shared_ptr<MemoryNode> node, Faults& faults) : node_(std::move(node)), faults_(faults) {}
  StorageResult OpenStream(const std::wstring& name, StorageMode, std::unique_ptr<IBaseStream>& stream) override {
    // Cleared first, so that a failed call leaves the caller with a null pointer and not an
    // earlier stream.
    stream.reset();
    auto it = node_->children.find(name);
    // A storage under this name gives the same code as a missing one. MoveElementTo relies on the
    // failure to go on to OpenStorage.
    if (it == node_->children.end() || !it->second->isStream) return STG_E_FILENOTFOUND;
    stream = std::make_unique<MemoryStream>(it->second, faults_);
    return S_OK;
  }
  StorageResult CreateStream(const std::wstring& name, StorageMode, std::unique_ptr<IBaseStream>& stream) override {
    stream.reset();
    if (node_->children.count(name) != 0) return STG_E_FILEALREADYEXISTS;
    auto node = std::make_shared<MemoryNode>();
    // The node is shared between the tree and the stream, so bytes written through the stream are
    // visible to later opens at once.
    node_->children[name] = node;
    stream = std::make_unique<MemoryStream>(node, faults_);
    return S_OK;
  }
  StorageResult OpenStorage(const std::wstring& name, StorageMode, std::unique_ptr<IBaseStorage>& storage) override {
    storage.reset();
    auto it = node_->children.find(name);
    if (it == node_->children.end() || it->second->isStream) return STG_E_FILENOTFOUND;
    storage = std::make_unique<MemoryStorage>(it->second, faults_);
    return S_OK;
  }
  StorageResult CreateStorage(const std::wstring& name, StorageMode, std::unique_ptr<IBaseStorage>& storage) override {
    storage.reset();
    if (node_->children.count(name) != 0) return STG_E_FILEALREADYEXISTS;
    auto node = std::make_shared<MemoryNode>();
    node->isStream = false;
    node_->children[name] = node;
    storage = std::make_unique<MemoryStorage>(node, faults_);
    return S_OK;
  }
  StorageResult Commit() override { return S_OK; }
  StorageResult Revert() override { return S_OK; }
  StorageResult DestroyElement(const std::wstring& name) override {
    // Erasing a storage node drops its whole subtree, apart from nodes still held by open handles.
    return node_->children.erase(name) != 0 ? S_OK : STG_E_FILENOTFOUND;
  }
  StorageResult EnumElements(std::unique_ptr<IBaseEnumStorages>& enumerator) override {
    enumerator = std::make_unique<MemoryEnum>(
        std::vector<std::pair<std::wstring, std::shared_ptr<MemoryNode>>>(node_->children.begin(), node_->children.end()));
    return S_OK;
  }
  MemoryNode& node() { return *node_; }

private:
  std::shared_ptr<MemoryNode> node_;
  Faults& faults_;
};

// Repeatable test data in which the salt shifts every byte, so streams with different salts cannot
// be mistaken for each other. Pattern(3, 3) is 3, 134, 9, the last being 265 reduced to eight
// bits.
std::vector<unsigned char> Pattern(size_t size, unsigned salt) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + salt) & 0xFF);
  return bytes;
}

class SharedOperations : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(S_OK, CreateDirectoryStorage(utf8(dir_.file("tree")), STGM_READWRITE, tree_));
    root_ = std::make_shared<MemoryNode>();
    root_->isStream = false;
    memory_ = std::make_unique<MemoryStorage>(root_, faults_);
  }
  static std::wstring utf8(const std::string& text) { return std::wstring(text.begin(), text.end()); }
  // A failed ASSERT here leaves only this helper, and the test goes on. Writes into memory_ count
  // towards faults_.written, so tests that limit writes reset the counter after their setup.
  void PutStream(IBaseStorage& storage, const std::wstring& name, const std::vector<unsigned char>& bytes) {
    std::unique_ptr<IBaseStream> stream;
    ASSERT_EQ(S_OK, storage.CreateStream(name, STGM_READWRITE, stream));
    uint64_t written = 0;
    ASSERT_EQ(S_OK, stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), written));
    ASSERT_EQ(bytes.size(), written);
  }
  // Reads the whole stream in one request and trims the result to what arrived, so a short read
  // shows up as a size mismatch in the caller. Reads from memory_ also count towards the fault
  // totals.
  std::vector<unsigned char> GetStream(IBaseStorage& storage, const std::wstring& name) {
    std::unique_ptr<IBaseStream> stream;
    EXPECT_EQ(S_OK, storage.OpenStream(name, STGM_READ, stream));
    if (!stream) return {};
    uint64_t size = 0;
    stream->GetSize(size);
    std::vector<unsigned char> bytes(size);
    uint64_t read = 0;
    EXPECT_EQ(S_OK, stream->Read(bytes.data(), static_cast<uint32_t>(size), read));
    bytes.resize(read);
    return bytes;
  }

  kyrtest::TempDir dir_;
  std::unique_ptr<IBaseStorage> tree_;
  std::shared_ptr<MemoryNode> root_;
  // Declared before memory_, which keeps a reference to it, so it is destroyed after it.
  Faults faults_;
  std::unique_ptr<MemoryStorage> memory_;
};

// The sizes cover no data, a partial last chunk, exactly one chunk and several chunks. The
// recorded requests show that an empty copy never reads and that an exact multiple causes no extra
// read.
TEST_F(SharedOperations, StreamCopyMovesChunksOf64KiB) {
  struct Case {
    size_t size;
    std::vector<uint32_t> requests;
  };
  const Case cases[] = {
      {0, {}},
      {100000, {65536, 34464}},
      {65536, {65536}},
      {200000, {65536, 65536, 65536, 3392}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto bytes = Pattern(c.size, 7);
    root_->children.clear();
    // Clears the request list left by the previous size.
    faults_ = Faults();
    PutStream(*memory_, L"src", bytes);
    std::unique_ptr<IBaseStream> source, target;
    ASSERT_EQ(S_OK, memory_->OpenStream(L"src", STGM_READ, source));
    // The same name is created again for each size, so the 65536-byte case after the 100000-byte
    // one also checks that no old tail remains.
    ASSERT_EQ(S_OK, tree_->CreateStream(L"dst", STGM_READWRITE, target));
    EXPECT_EQ(S_OK, source->CopyTo(target.get(), c.size));
    EXPECT_EQ(c.requests, faults_.readRequests);
    target.reset();
    EXPECT_EQ(bytes, GetStream(*tree_, L"dst"));
  }
}

TEST_F(SharedOperations, StreamCopyFailsOnShortWriteAndOnReadFailure) {
  const auto bytes = Pattern(150000, 3);
  PutStream(*tree_, L"src", bytes);
  {
    // The first chunk of 65536 fits and the second is cut to 4464 bytes. The stream still returns
    // S_OK, so only the comparison of counts can detect it.
    faults_.shortWriteAfter = 70000;
    std::unique_ptr<IBaseStream> source, target;
    ASSERT_EQ(S_OK, tree_->OpenStream(L"src", STGM_READ, source));
    ASSERT_EQ(S_OK, memory_->CreateStream(L"short", STGM_WRITE, target));
    EXPECT_EQ(E_FAIL, source->CopyTo(target.get(), bytes.size()));
  }
  {
    // A read that fails part-way is no end of data: the copy must not claim success.
    faults_ = Faults();
    // The first chunk is delivered, then the second read fails.
    faults_.failReadAfter = 65536;
    PutStream(*memory_, L"flaky", bytes);
    faults_.delivered = 0;
    std::unique_ptr<IBaseStream> source, target;
    ASSERT_EQ(S_OK, memory_->OpenStream(L"flaky", STGM_READ, source));
    ASSERT_EQ(S_OK, tree_->CreateStream(L"copy", STGM_READWRITE, target));
    // The reader's own code must come back, not a general E_FAIL.
    EXPECT_EQ(static_cast<StorageResult>(0x8003001Du), source->CopyTo(target.get(), bytes.size()));
  }
}

// First an empty source, then a tree two levels deep holding an empty stream and one of 70000
// bytes, which needs two chunks.
TEST_F(SharedOperations, StorageCopyOfEmptyAndNestedTrees) {
  // Empty storage: the status of EnumElements and nothing created.
  EXPECT_EQ(S_OK, memory_->CopyTo(tree_.get()));
  std::unique_ptr<IBaseEnumStorages> listing;
  ASSERT_EQ(S_OK, tree_->EnumElements(listing));
  std::wstring name;
  bool isStream;
  uint64_t size;
  EXPECT_NE(S_OK, listing->Next(name, isStream, size));

  PutStream(*memory_, L"empty", {});
  PutStream(*memory_, L"data", Pattern(70000, 1));
  std::unique_ptr<IBaseStorage> sub, subsub;
  ASSERT_EQ(S_OK, memory_->CreateStorage(L"sub", STGM_READWRITE, sub));
  PutStream(*sub, L"inner", Pattern(10, 2));
  ASSERT_EQ(S_OK, sub->CreateStorage(L"deeper", STGM_READWRITE, subsub));
  PutStream(*subsub, L"leaf", Pattern(3, 3));
  // Drops the handles on the source tree; the pointers are reused below for the copies.
  subsub.reset();
  sub.reset();

  EXPECT_EQ(S_OK, memory_->CopyTo(tree_.get()));
  EXPECT_TRUE(GetStream(*tree_, L"empty").empty());
  EXPECT_EQ(Pattern(70000, 1), GetStream(*tree_, L"data"));
  ASSERT_EQ(S_OK, tree_->OpenStorage(L"sub", STGM_READ, sub));
  EXPECT_EQ(Pattern(10, 2), GetStream(*sub, L"inner"));
  ASSERT_EQ(S_OK, sub->OpenStorage(L"deeper", STGM_READ, subsub));
  EXPECT_EQ(Pattern(3, 3), GetStream(*subsub, L"leaf"));
}

TEST_F(SharedOperations, MoveAndCopyOfStreamsAcrossBackEnds) {
  PutStream(*tree_, L"s", Pattern(1000, 9));
  PutStream(*memory_, L"t", Pattern(5000, 4));

  // A move onto an existing stream of a back end that refuses existing names leaves both as they were.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, tree_->MoveElementTo(L"s", memory_.get(), L"t", false));
  EXPECT_EQ(Pattern(1000, 9), GetStream(*tree_, L"s"));
  EXPECT_EQ(Pattern(5000, 4), GetStream(*memory_, L"t"));

  // A copy replaces it; nothing of the longer old stream survives past the copy's end.
  EXPECT_EQ(S_OK, tree_->MoveElementTo(L"s", memory_.get(), L"t", true));
  EXPECT_EQ(Pattern(1000, 9), GetStream(*memory_, L"t"));
  EXPECT_EQ(Pattern(1000, 9), GetStream(*tree_, L"s"));

  // A move destroys the source after the copy.
  EXPECT_EQ(S_OK, tree_->MoveElementTo(L"s", memory_.get(), L"moved", false));
  EXPECT_EQ(Pattern(1000, 9), GetStream(*memory_, L"moved"));
  std::unique_ptr<IBaseStream> gone;
  // The directory tree answers E_FAIL for a missing stream, where the memory storage answers
  // STG_E_FILENOTFOUND.
  EXPECT_EQ(E_FAIL, tree_->OpenStream(L"s", STGM_READ, gone));
  EXPECT_EQ(nullptr, gone);
}

// The source has a nested storage, so the recursion has to finish before the top element is
// destroyed, and the destroy has to take the whole subtree.
TEST_F(SharedOperations, MoveOfSubStorageCopiesTreeThenDestroysSource) {
  std::unique_ptr<IBaseStorage> sub, inner;
  ASSERT_EQ(S_OK, memory_->CreateStorage(L"sub", STGM_READWRITE, sub));
  PutStream(*sub, L"a", Pattern(100, 1));
  ASSERT_EQ(S_OK, sub->CreateStorage(L"inner", STGM_READWRITE, inner));
  PutStream(*inner, L"b", Pattern(200, 2));
  inner.reset();
  sub.reset();

  EXPECT_EQ(S_OK, memory_->MoveElementTo(L"sub", tree_.get(), L"copied", false));
  EXPECT_EQ(0u, root_->children.count(L"sub"));
  ASSERT_EQ(S_OK, tree_->OpenStorage(L"copied", STGM_READ, sub));
  EXPECT_EQ(Pattern(100, 1), GetStream(*sub, L"a"));
  ASSERT_EQ(S_OK, sub->OpenStorage(L"inner", STGM_READ, inner));
  EXPECT_EQ(Pattern(200, 2), GetStream(*inner, L"b"));
}

// Runs a move that breaks off midway for streams and storages and for both kinds of fault. In the
// storage cases a small stream accompanies the large one, so the clean-up may face a partly filled
// tree and not just a single stream.
TEST_F(SharedOperations, FailedMoveKeepsSourceAndLeavesNoDestination) {
  struct Case {
    const char* what;
    bool storage;
    uint64_t shortWriteAfter;
    uint64_t failReadAfter;
  };
  const Case cases[] = {
      {"stream, short write", false, 70000, UINT64_MAX},
      {"stream, read failure", false, UINT64_MAX, 65536},
      {"storage, short write", true, 70000, UINT64_MAX},
      {"storage, read failure", true, UINT64_MAX, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_->children.clear();
    faults_ = Faults();
    if (c.storage) {
      std::unique_ptr<IBaseStorage> sub;
      ASSERT_EQ(S_OK, memory_->CreateStorage(L"src", STGM_READWRITE, sub));
      PutStream(*sub, L"first", Pattern(10, 1));
      PutStream(*sub, L"second", Pattern(150000, 2));
    } else {
      PutStream(*memory_, L"src", Pattern(150000, 2));
    }
    // The setup wrote its own bytes through the same counters. Without the reset, the 150000 bytes
    // already written would use up the 70000 allowance before the move starts.
    faults_.written = 0;
    faults_.delivered = 0;
    faults_.shortWriteAfter = c.shortWriteAfter;
    faults_.failReadAfter = c.failReadAfter;
    // The destination is the memory storage for short writes, the directory tree for read failures.
    const bool intoMemory = c.shortWriteAfter != UINT64_MAX;
    std::unique_ptr<IBaseStorage> otherTree;
    // Each case gets its own tree, named tfm, tfr, tsm or tsr, so elements left by one case cannot
    // affect the next.
    ASSERT_EQ(S_OK, CreateDirectoryStorage(utf8(dir_.file(std::string("t") + (c.storage ? "s" : "f") +
                                                          (intoMemory ? "m" : "r"))),
                                           STGM_READWRITE, otherTree));
    if (intoMemory) {
      // Short writes need the source outside the memory storage.
      ASSERT_EQ(S_OK, memory_->MoveElementTo(L"src", otherTree.get(), L"src", true));
      root_->children.clear();
      faults_.written = 0;
      // The large stream exceeds the allowance whichever order the tree lists its elements in:
      // after the 10-byte stream, 4454 bytes remain for its second chunk, otherwise 4464.
      EXPECT_NE(S_OK, otherTree->MoveElementTo(L"src", memory_.get(), L"dst", false));
      EXPECT_EQ(0u, root_->children.count(L"dst"));
      std::unique_ptr<IBaseStream> stillThere;
      std::unique_ptr<IBaseStorage> stillThereStorage;
      // The source is a stream in some cases and a storage in others, so either kind of open may
      // succeed.
      EXPECT_TRUE(S_OK == otherTree->OpenStream(L"src", STGM_READ, stillThere) ||
                  S_OK == otherTree->OpenStorage(L"src", STGM_READ, stillThereStorage));
    } else {
      // In the storage case the 10-byte stream comes first by name, then one chunk of the large
      // one brings the total to 65546, and the next read fails. By then the destination holds one
      // finished stream and one partial one.
      EXPECT_NE(S_OK, memory_->MoveElementTo(L"src", otherTree.get(), L"dst", false));
      EXPECT_EQ(1u, root_->children.count(L"src"));
      std::unique_ptr<IBaseStream> none;
      std::unique_ptr<IBaseStorage> noneStorage;
      // Both kinds are tried, since a leftover of either would mean the clean-up missed it.
      EXPECT_NE(S_OK, otherTree->OpenStream(L"dst", STGM_READ, none));
      EXPECT_NE(S_OK, otherTree->OpenStorage(L"dst", STGM_READ, noneStorage));
    }
  }
}

// The name is tried as a stream and then as a storage, and the second result is returned. The two
// back ends therefore report different codes for the same situation.
TEST_F(SharedOperations, MoveOfMissingElementReportsOpenStorageCode) {
  EXPECT_EQ(STG_E_FILENOTFOUND, memory_->MoveElementTo(L"nothing", tree_.get(), L"x", false));
  EXPECT_EQ(E_FAIL, tree_->MoveElementTo(L"nothing", memory_.get(), L"x", false));
  // The move gives up before anything is created in the destination.
  EXPECT_TRUE(root_->children.empty());
}

// Passing true asks for replacement, the variant that could destroy the source before reading it.
// The call is refused up front, so the bytes must be unchanged in both back ends.
TEST_F(SharedOperations, CopyOntoItselfIsRefusedAndKeepsData) {
  PutStream(*memory_, L"same", Pattern(500, 5));
  EXPECT_EQ(E_FAIL, memory_->MoveElementTo(L"same", memory_.get(), L"same", true));
  EXPECT_EQ(Pattern(500, 5), GetStream(*memory_, L"same"));
  PutStream(*tree_, L"same", Pattern(500, 6));
  EXPECT_EQ(E_FAIL, tree_->MoveElementTo(L"same", tree_.get(), L"same", true));
  EXPECT_EQ(Pattern(500, 6), GetStream(*tree_, L"same"));
}

}  // namespace
}  // namespace Storage
