/*
 * Checks how a stream element is laid out and behaves when its bytes are cut into database
 * records, for the 32-bit and the 64-bit file variant alike. The fixture makes a fresh file in a
 * temporary directory and opens elements by identifier, past the directory entries. Layout tests
 * drop their stream, close the file, and then compare the records read back from disk with literal
 * bytes. Other tests put crafted headers into the open database, or make its writes fail, and
 * expect a clean refusal with the stream's state unchanged.
 */
#include "ChunkedStream.h"

#include <ctime>

#include "DirectoryStream.h"
#include "PortableTestSupport.h"
#include "filedb/FileDBInternals.h"

namespace Storage {
namespace {

using namespace Storage::test;

template <class T>
class ChunkedStreamTest : public ::testing::Test {
protected:
  using V = Variant<T>;

  void SetUp() override {
    ::mkdir(logs_.c_str(), 0700);
    root_ = std::make_unique<RootDirectoryStream<T>>(V::kBlockSize);
    ASSERT_TRUE(root_->Create(wide(path_), V::kHint, false));
  }

  // A stream element of the file opened directly, as a directory entry would name it.
  std::unique_ptr<ChunkedStream<T>> element(uint32_t identifier, AccessMode mode) {
    // The test picks the identifier and no directory entry names it. It must not be 1, which
    // Create gives to the top storage.
    auto stream = std::make_unique<ChunkedStream<T>>(root_->File()->db);
    if (!stream->Open(identifier, KindStream, mode, V::kHint)) return nullptr;
    return stream;
  }

  void closeFile() { root_.reset(); }

  // Order matters here: path_ and logs_ are built from dir_, and root_ comes last so that it is
  // destroyed first and closes the database while the directory still exists.
  kyrtest::TempDir dir_;
  std::string path_ = dir_.file("layout.kyp");
  std::string logs_ = dir_.file("logs");
  ScopedTmpDir tmp_{logs_};
  std::unique_ptr<RootDirectoryStream<T>> root_;
};

using Variants = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(ChunkedStreamTest, Variants);

TYPED_TEST(ChunkedStreamTest, ANewFileHoldsTheRootRecordAndAnEmptyTopStorage) {
  using V = Variant<TypeParam>;
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  this->closeFile();
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  const auto records = recordsOf<TypeParam>(this->path_);
  // The root record, the header of element 1 and its chunk 0: an empty storage already owns one
  // chunk.
  ASSERT_EQ(records.size(), 3u);
  // The hint, then the last identifier handed out. That is 1 rather than 0 because Create draws
  // the top storage's own number from the counter.
  EXPECT_EQ(hex(records.at(rootKey())), hex(le32(V::kHint) + le32(1)));
  EXPECT_EQ(hex(headerKey(1)), "deaddead02000000e7329ca1f843adb2");
  EXPECT_EQ(hex(chunkKey(1, 0)), "0200000001000000e7329ca1f843adb2");
  const std::string header = records.at(headerKey(1));
  // Both header layouts begin with kind, chunk size and chunk count, 12 bytes in all.
  const std::string fixed = le32(KindStorage) + le32(V::kChunkSize) + le32(1);
  uint64_t mtime;
  // The narrow header adds a 4-byte length and a 4-byte time: 12 + 4 + 4 = 20. The wide one has 4
  // zero bytes first, so that its 8-byte length starts at 16 and its time at 24: 12 + 4 + 8 + 8 =
  // 32.
  if (sizeof(TypeParam) == 4) {
    ASSERT_EQ(header.size(), 20u);
    EXPECT_EQ(hex(header.substr(0, 16)), hex(fixed + le32(0)));
    mtime = portable::Get32(reinterpret_cast<const uint8_t*>(header.data()) + 16);
  } else {
    ASSERT_EQ(header.size(), 32u);
    EXPECT_EQ(hex(header.substr(0, 24)), hex(fixed + le32(0) + le64(0)));
    mtime = portable::Get64(reinterpret_cast<const uint8_t*>(header.data()) + 24);
  }
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, after);
  EXPECT_EQ(records.at(chunkKey(1, 0)), std::string(V::kChunkSize, '\0'));
}

TEST(PortableChunkSize, FillsAPowerOfTwoOfAtLeast1024WithTheKey) {
  const struct {
    // The hint is rounded down to a power of two, raised to 1024 if smaller, and 16 bytes are
    // taken off for the key: 3000 gives 2048 - 16 = 2032, while 2047 gives 1024 - 16 = 1008.
    uint32_t hint, size;
  } cases[] = {{0, 1008}, {1, 1008}, {1024, 1008}, {2047, 1008}, {2048, 2032}, {3000, 2032}, {16384, 16368},
               {0xFFFFFFFFu, 0x80000000u - 16}};
  for (const auto& c : cases) EXPECT_EQ(PortableChunkSize(c.hint), c.size) << c.hint;
}

TYPED_TEST(ChunkedStreamTest, ANewStreamIsEmptyAndGrowsChunkByChunk) {
  using V = Variant<TypeParam>;
  auto stream = this->element(7, AccessReadWrite);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->ChunkCount(), 1u);
  EXPECT_EQ(stream->Length(), 0u);
  char byte = 0;
  EXPECT_EQ(stream->Read(&byte, 1), 0u);
  // One byte just past the first chunk makes the second.
  ASSERT_TRUE(stream->Seek(V::kChunkSize, true));
  // The seek alone made the length exactly one chunk, which still fits chunk 0; this byte at
  // offset kChunkSize is the first to need chunk 1.
  EXPECT_EQ(stream->Write("x", 1), 1u);
  EXPECT_EQ(stream->Length(), V::kChunkSize + 1u);
  EXPECT_EQ(stream->ChunkCount(), 2u);
  stream.reset();
  this->closeFile();
  const auto records = recordsOf<TypeParam>(this->path_);
  ASSERT_TRUE(records.count(chunkKey(7, 1)));
  EXPECT_EQ(hex(chunkKey(7, 1)), "0800000002000000e7329ca1f843adb2");
  // Chunks are stored at full size whatever the length, so one byte of data is followed by
  // kChunkSize - 1 zeros.
  EXPECT_EQ(records.at(chunkKey(7, 1)), "x" + std::string(V::kChunkSize - 1, '\0'));
  EXPECT_EQ(records.at(chunkKey(7, 0)), std::string(V::kChunkSize, '\0'));
  EXPECT_FALSE(records.count(chunkKey(7, 2)));
}

TYPED_TEST(ChunkedStreamTest, ReadsAndWritesAcrossChunksAtAnyOffset) {
  using V = Variant<TypeParam>;
  auto stream = this->element(9, AccessReadWrite);
  ASSERT_TRUE(stream);
  std::string data(3 * V::kChunkSize + 100, '\0');
  // The pattern repeats every 256 bytes, and a chunk size 16 short of a power of two is no
  // multiple of 256, so a chunk mistaken for its neighbour shows up as different bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  EXPECT_EQ(stream->Write(data.data(), static_cast<uint32_t>(data.size())), data.size());
  EXPECT_EQ(stream->ChunkCount(), 4u);
  // The read takes the last 5 bytes of chunk 0, the whole of chunk 1 and the first 5 of chunk 2.
  ASSERT_TRUE(stream->Seek(V::kChunkSize - 5, true));
  std::string middle(V::kChunkSize + 10, '\0');
  EXPECT_EQ(stream->Read(&middle[0], static_cast<uint32_t>(middle.size())), middle.size());
  EXPECT_EQ(middle, data.substr(V::kChunkSize - 5, V::kChunkSize + 10));
  // A read at the end is cut to the length.
  ASSERT_TRUE(stream->Seek(static_cast<TypeParam>(data.size() - 3), true));
  char tail[10];
  EXPECT_EQ(stream->Read(tail, 10), 3u);
  stream.reset();
  auto again = this->element(9, AccessRead);
  ASSERT_TRUE(again);
  std::string back(data.size(), '\0');
  EXPECT_EQ(again->Read(&back[0], static_cast<uint32_t>(back.size())), data.size());
  EXPECT_EQ(back, data);
}

TYPED_TEST(ChunkedStreamTest, SetSizeToZeroDeletesEveryChunkAndAWriteGrowsAgain) {
  auto stream = this->element(4, AccessReadWrite);
  ASSERT_TRUE(stream);
  const std::string data(5000, 'd');
  ASSERT_EQ(stream->Write(data.data(), 5000), 5000u);
  ASSERT_TRUE(stream->SetSize(0));
  // Unlike a new element, which has one chunk, an element cut to zero has none, so the next write
  // must make chunk 0 again.
  EXPECT_EQ(stream->ChunkCount(), 0u);
  // The position stood at 5000 and has to come back with the length, or the write below would land
  // there and grow the element.
  EXPECT_EQ(stream->Position(), 0u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_FALSE(get(*stream->Database(), chunkKey(4, i))) << i;
  EXPECT_EQ(stream->Write("ab", 2), 2u);
  EXPECT_EQ(stream->ChunkCount(), 1u);
  ASSERT_TRUE(stream->Seek(0, true));
  char back[2];
  ASSERT_EQ(stream->Read(back, 2), 2u);
  EXPECT_EQ(std::string(back, 2), "ab");
}

// Growth never shows bytes that were there before: neither those cut off by a shrink within a chunk, nor the
// freed records of a removed element whose space new chunks take.
TYPED_TEST(ChunkedStreamTest, GrownBytesReadAsZero) {
  using V = Variant<TypeParam>;
  const std::string secret(3 * V::kChunkSize, 's');
  auto old = this->element(20, AccessReadWrite);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->Write(secret.data(), static_cast<uint32_t>(secret.size())), secret.size());
  ASSERT_TRUE(old->DestroyRecords());

  auto stream = this->element(21, AccessReadWrite);
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->Write(secret.data(), 100), 100u);
  // Bytes 10 to 99 of the chunk were written as 's'; growing over them again must not bring them
  // back.
  ASSERT_TRUE(stream->SetSize(10));
  ASSERT_TRUE(stream->Seek(static_cast<TypeParam>(secret.size()), true));  // grows by seeking
  ASSERT_TRUE(stream->Seek(0, true));
  // Filled with 'x' so that a byte Read leaves untouched cannot pass for a zero.
  std::string back(secret.size(), 'x');
  ASSERT_EQ(stream->Read(&back[0], static_cast<uint32_t>(back.size())), back.size());
  EXPECT_EQ(back, secret.substr(0, 10) + std::string(secret.size() - 10, '\0'));
}

TYPED_TEST(ChunkedStreamTest, ModesLimitReadsWritesAndSeeks) {
  auto writer = this->element(5, AccessReadWrite);
  ASSERT_TRUE(writer);
  const std::string data(200, 'w');
  ASSERT_EQ(writer->Write(data.data(), 200), 200u);
  writer.reset();

  auto reader = this->element(5, AccessRead);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Write("x", 1), 0u);
  EXPECT_FALSE(reader->SetSize(10));
  ASSERT_TRUE(reader->Seek(100, true));
  EXPECT_FALSE(reader->Seek(201, true));  // beyond the end: a reader cannot grow the element
  EXPECT_EQ(reader->Position(), 100u);
  // The offset is unsigned, so a step back relies on wrapping: in 32 bits -10 is 0xFFFFFFF6, and
  // 100 plus that is 90.
  ASSERT_TRUE(reader->Seek(static_cast<TypeParam>(-10), false));
  EXPECT_EQ(reader->Position(), 90u);
  EXPECT_EQ(reader->Length(), 200u);
  reader.reset();

  // A write-only open starts the element afresh and never moves backwards.
  auto fresh = this->element(5, AccessWrite);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Length(), 0u);
  EXPECT_EQ(fresh->ChunkCount(), 1u);
  ASSERT_EQ(fresh->Write("abc", 3), 3u);
  char byte;
  EXPECT_EQ(fresh->Read(&byte, 1), 0u);
  // The position is 3 after the write, so both this seek to 1 and the relative step to 2 go
  // backwards.
  EXPECT_FALSE(fresh->Seek(1, true));
  EXPECT_FALSE(fresh->Seek(static_cast<TypeParam>(-1), false));
  EXPECT_TRUE(fresh->Seek(10, true));
  EXPECT_EQ(fresh->Length(), 10u);
}

TYPED_TEST(ChunkedStreamTest, OpensOnlyAnElementOfTheRightKind) {
  EXPECT_FALSE(this->element(30, AccessRead));  // no header
  ASSERT_TRUE(this->element(30, AccessReadWrite));
  auto asStorage = std::make_unique<ChunkedStream<TypeParam>>(this->root_->File()->db);
  EXPECT_FALSE(asStorage->Open(30, KindStorage, AccessReadWrite, 2048));
  EXPECT_FALSE(asStorage->IsOpen());
  // A write-only open restarts an element, so the kind has to be checked before anything is
  // dropped; the last line shows that the stream survived.
  EXPECT_FALSE(asStorage->Open(30, KindStorage, AccessWrite, 2048));
  EXPECT_TRUE(this->element(30, AccessRead));
}

TYPED_TEST(ChunkedStreamTest, ADamagedHeaderDoesNotOpen) {
  auto& db = *this->root_->File()->db;
  const uint32_t size = ChunkedStream<TypeParam>::kHeaderSize;
  const struct {
    const char* what;
    // A length of 2032 fills exactly one chunk of 2032 and 2033 needs two, so the last two cases
    // miss the required count from either side.
    uint32_t chunkSize, chunkCount, length;
  } cases[] = {
      {"chunk size below the least", 1007, 1, 0},
      {"more chunks than the length needs", 2032, 5, 2032},
      {"fewer chunks than the length needs", 2032, 1, 2033},
  };
  uint32_t id = 40;
  for (const auto& c : cases) {
    std::string value = le32(KindStream) + le32(c.chunkSize) + le32(c.chunkCount);
    value += sizeof(TypeParam) == 4 ? le32(c.length) + le32(0) : le32(0) + le64(c.length) + le64(0);
    ASSERT_EQ(value.size(), size);
    ASSERT_TRUE(put(db, headerKey(id), value));
    EXPECT_FALSE(this->element(id, AccessRead)) << c.what;
    // A writable open creates a missing element, but must not take a damaged one for missing and
    // start it afresh.
    EXPECT_FALSE(this->element(id, AccessReadWrite)) << c.what;
    ++id;
  }
  ASSERT_TRUE(put(db, headerKey(id), std::string(size - 1, '\0')));
  EXPECT_FALSE(this->element(id, AccessReadWrite)) << "short header";
}

// A length or position past the width of the variant is refused, not wrapped.
TEST(ChunkedStreamLimits, TheThirtyTwoBitVariantRefusesToPassFourGiB) {
  kyrtest::TempDir dir;
  RootDirectoryStream<uint32_t> root(4096);
  ASSERT_TRUE(root.Create(wide(dir.file("limit.kyp")), 2048, false));
  const uint32_t length = 0xFFFFFFFFu - 1015;  // 1032 bytes into the last chunk
  // Rounded up in 64 bits: length + 2031 is 4294968311, which in 32 bits would wrap to 1015 and
  // give 0 chunks instead of 2113665.
  const uint32_t chunks = static_cast<uint32_t>((uint64_t{length} + 2031) / 2032);
  ASSERT_TRUE(put(*root.File()->db, headerKey(60),
                  le32(KindStream) + le32(2032) + le32(chunks) + le32(length) + le32(0)));
  // Only the last chunk is there: enough room for a write that wrapped around to land in.
  ASSERT_TRUE(put(*root.File()->db, chunkKey(60, chunks - 1), std::string(2032, '\0')));
  ChunkedStream<uint32_t> stream(root.File()->db);
  ASSERT_TRUE(stream.Open(60, KindStream, AccessReadWrite, 2048));
  ASSERT_TRUE(stream.Seek(length, true));
  const std::string bytes(2000, 'x');
  // Only 1015 more bytes fit below the limit, and a wrapped end would be 984. The write is refused
  // whole, not cut to what fits.
  EXPECT_EQ(stream.Write(bytes.data(), 2000), 0u);
  EXPECT_EQ(stream.Length(), length);
  EXPECT_EQ(stream.ChunkCount(), chunks);
  EXPECT_EQ(stream.Position(), length);
}

TYPED_TEST(ChunkedStreamTest, HandlesFailSafelyOnceTheFileIsClosed) {
  auto stream = this->element(3, AccessReadWrite);
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->Write("abc", 3), 3u);
  this->closeFile();
  EXPECT_EQ(stream->Write("d", 1), 0u);
  // A seek within the known length still works on a closed file; it is the reads, writes and size
  // changes that fail.
  ASSERT_TRUE(stream->Seek(0, true));
  char back[3];
  EXPECT_EQ(stream->Read(back, 3), 0u);
  EXPECT_FALSE(stream->SetSize(10000));
  EXPECT_FALSE(stream->DestroyRecords());
}

TYPED_TEST(ChunkedStreamTest, AFailedChunkStoreLeavesNoHalfElement) {
  auto& db = *this->root_->File()->db;
  FileDBInternals<TypeParam>::failWritesAfter(db, 0);
  ChunkedStream<TypeParam> stream(this->root_->File()->db);
  // Opening a missing element for read-write has to store its first records, so a failing store
  // must fail the open and leave the object closed.
  EXPECT_FALSE(stream.Open(50, KindStream, AccessReadWrite, 2048));
  EXPECT_FALSE(stream.IsOpen());
}

}  // namespace
}  // namespace Storage
