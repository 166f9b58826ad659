/*
 * Tests portable storages through their public interface, running most cases once for each of the
 * two file variants. The fixture creates a fresh file in a temporary folder, and after each test
 * it closes the file and has an independent reader check it, unless the test failed or reached
 * into the database directly. Helpers write and read whole streams, list entries and look up
 * identifiers. Some tests go below the interface to count records or erase them, which shows what
 * is really stored and how failures are reported.
 */
#include "IPortableStorage.h"

#include <fstream>
#include <sstream>

#include "PortableTestSupport.h"
#include "filedb/FileDBInternals.h"
#include "storage/DirectoryStorage.h"
#include "storage/PortableStorage.h"

namespace Storage {
namespace {

using namespace Storage::test;

// Creating an existing stream empties it, so a second call with the same name replaces the
// content. The stream is released on return, before the caller goes on. A failed assertion leaves
// only this helper, not the calling test.
void put(IBaseStorage& storage, const std::wstring& name, const std::string& content) {
  std::unique_ptr<IBaseStream> stream;
  ASSERT_EQ(S_OK, storage.CreateStream(name, kRW, stream));
  uint64_t written = 0;
  ASSERT_EQ(S_OK, stream->Write(content.data(), static_cast<uint32_t>(content.size()), written));
  ASSERT_EQ(written, content.size());
}

// A stream that does not open yields a marker text, so a comparison fails with a readable message
// instead of a crash.
std::string content(IBaseStorage& storage, const std::wstring& name) {
  std::unique_ptr<IBaseStream> stream;
  if (storage.OpenStream(name, kRead, stream) != S_OK) return "<missing>";
  uint64_t size = 0;
  stream->GetSize(size);
  std::string bytes(size, '\0');
  uint64_t read = 0;
  stream->Read(&bytes[0], static_cast<uint32_t>(size), read);
  // Cutting to the count really read makes a short read show up as a shorter string rather than as
  // trailing zero bytes.
  return bytes.substr(0, read);
}

// "name" for a stream, "name/" for a storage, in enumeration order.
std::vector<std::wstring> listing(IBaseStorage& storage) {
  std::vector<std::wstring> names;
  std::unique_ptr<IBaseEnumStorages> e;
  if (storage.EnumElements(e) != S_OK) return names;
  std::wstring name;
  bool isStream = false;
  // Starts at 1 so that the check for 0 proves Next sets it.
  uint64_t size = 1;
  // An E_FAIL ends the loop just as S_FALSE does, so a broken directory shows up as a list that is
  // too short.
  while (e->Next(name, isStream, size) == S_OK) {
    EXPECT_EQ(size, 0u);
    names.push_back(isStream ? name : name + L"/");
  }
  return names;
}

// T must match the variant of the storage; the cast to a reference throws otherwise.
template <class T>
DirectoryStream<T>& directoryOf(IBaseStorage& storage) {
  return dynamic_cast<IPortableStorage<T>&>(storage).Directory();
}

// Returns 0 when the name is absent. Real identifiers start at 1, which is the top storage, so the
// first element made in a new file gets 2.
template <class T>
uint32_t idOf(IBaseStorage& storage, const std::wstring& name) {
  auto& dir = directoryOf<T>(storage);
  const int index = dir.Find(name);
  uint32_t id = 0, kind = 0;
  std::wstring stored;
  if (index < 0 || !dir.GetEntry(static_cast<uint32_t>(index), id, kind, stored)) return 0;
  return id;
}

template <class T>
class PortableStorageTest : public ::testing::Test {
protected:
  static constexpr bool kLarge = sizeof(T) == 8;

  void SetUp() override {
    ::mkdir(logs_.c_str(), 0700);
    ASSERT_EQ(S_OK, CreatePortableStorage(wide(path_), kRW, kLarge, top_));
  }

  // Releases the fixture's storage first, which closes the file before it is opened again. The
  // result is not put back into top_, so the test must use the returned handle from here on, and
  // reset that one before it reopens a second time.
  std::unique_ptr<IBaseStorage> reopen(StorageMode mode = kRW) {
    top_.reset();
    std::unique_ptr<IBaseStorage> storage;
    EXPECT_EQ(S_OK, OpenPortableStorage(wide(path_), mode, storage));
    return storage;
  }

  // Every file a test leaves whole is read by the independent reader too.
  void TearDown() override {
    // The file must be closed before the reader opens it by path.
    top_.reset();
    if (!damaged_ && !HasFailure()) expectReaderAgrees(path_);
  }

  // Gives access to the database beneath the top storage, which must still be open. Merely asking
  // for it marks the file as damaged, so TearDown skips the reader even if the test only counts
  // records.
  FileDB<T>& db() {
    damaged_ = true;
    return *directoryOf<T>(*top_).File()->db;
  }

  bool damaged_ = false;

  // The order of these members matters: path_ and logs_ are built from dir_, and tmp_ from logs_.
  // Destruction runs backwards, so the storage goes before the folder that holds its file.
  kyrtest::TempDir dir_;
  std::string path_ = dir_.file("tree.kyp");
  std::string logs_ = dir_.file("logs");
  ScopedTmpDir tmp_{logs_};
  std::unique_ptr<IBaseStorage> top_;
};

using Variants = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(PortableStorageTest, Variants);

TYPED_TEST(PortableStorageTest, NamesMatchWithoutCaseAndKeepTheirCase) {
  put(*this->top_, L"Data", "1");
  std::unique_ptr<IBaseStream> stream;
  EXPECT_EQ(S_OK, this->top_->OpenStream(L"DATA", kRead, stream));
  std::unique_ptr<IBaseStorage> storage;
  // Streams and storages share one set of names, so a storage cannot take the name of a stream,
  // whatever its case.
  EXPECT_EQ(E_FAIL, this->top_->CreateStorage(L"dATA", kRW, storage));
  EXPECT_EQ(this->top_->CreateStream(L"DATA", kRW, stream), S_OK);  // the existing stream, emptied
  EXPECT_EQ(listing(*this->top_), std::vector<std::wstring>{L"Data"});

  // A name may have 31 characters and no more. With 32, creation fails, while a read-only open
  // simply finds nothing of that name.
  const std::wstring longest(31, L'n'), tooLong(32, L'n');
  EXPECT_EQ(S_OK, this->top_->CreateStream(longest, kRW, stream));
  EXPECT_EQ(E_FAIL, this->top_->CreateStream(tooLong, kRW, stream));
  EXPECT_EQ(E_FAIL, this->top_->CreateStorage(tooLong, kRW, storage));
  EXPECT_EQ(STG_E_FILENOTFOUND, this->top_->OpenStream(tooLong, kRead, stream));
  // Matching without case must also hold beyond ASCII, here for a capital and a small a-umlaut,
  // and after the file has been reopened.
  EXPECT_EQ(S_OK, this->top_->CreateStream(L"\u00c4rger", kRW, stream));
  stream.reset();
  auto top = this->reopen();
  EXPECT_EQ(S_OK, top->OpenStream(L"\u00e4RGER", kRead, stream));
  EXPECT_EQ(listing(*top), (std::vector<std::wstring>{L"Data", longest, L"\u00c4rger"}));
}

TYPED_TEST(PortableStorageTest, OpeningReportsMissingAndWrongKinds) {
  put(*this->top_, L"s", "x");
  std::unique_ptr<IBaseStorage> sub;
  ASSERT_EQ(S_OK, this->top_->CreateStorage(L"d", kRW, sub));
  std::unique_ptr<IBaseStream> stream;
  std::unique_ptr<IBaseStorage> storage;
  // The calls run in order while the array is being filled, and the results are compared only
  // afterwards. A new case must therefore allow for what the earlier ones did to `stream` and
  // `storage`.
  const struct {
    const char* what;
    StorageResult got, expected;
  } cases[] = {
      {"missing stream, read-only", this->top_->OpenStream(L"none", kRead, stream), STG_E_FILENOTFOUND},
      {"missing stream, read-write", this->top_->OpenStream(L"none", kRW, stream), E_FAIL},
      {"missing storage", this->top_->OpenStorage(L"none", kRead, storage), E_FAIL},
      {"a stream as storage", this->top_->OpenStorage(L"s", kRead, storage), E_FAIL},
      {"a storage as stream", this->top_->OpenStream(L"d", kRead, stream), E_FAIL},
      {"a storage's name for a stream", this->top_->CreateStream(L"d", kRW, stream), E_FAIL},
      {"seek from the end", [&] {
         // The lambda opens its own stream, because the failed opens above it have left `stream`
         // null.
         this->top_->OpenStream(L"s", kRead, stream);
         return stream->Seek(0, 2);
       }(), E_FAIL},
      {"commit of a sub-storage", sub->Commit(), E_FAIL},
      {"revert without a transaction", this->top_->Revert(), E_FAIL},
      {"destroy of a missing element", this->top_->DestroyElement(L"none"), STG_E_FILENOTFOUND},
      {"move of a missing element", this->top_->MoveElementTo(L"none", sub.get(), L"x", false), STG_E_FILENOTFOUND},
      {"commit of the top", this->top_->Commit(), S_OK},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(this->top_->SupportsLargeSize(), this->kLarge);
}

TYPED_TEST(PortableStorageTest, CreatingAnExistingStreamEmptiesIt) {
  put(*this->top_, L"s", std::string(5000, 'a'));
  std::unique_ptr<IBaseStream> stream;
  ASSERT_EQ(S_OK, this->top_->CreateStream(L"s", kRW, stream));
  // Looks beneath the interface to show that the old chunks are gone too, and not just that the
  // length was set to 0.
  auto& chunked = dynamic_cast<IPortableStream<TypeParam>&>(*stream).Chunked();
  EXPECT_EQ(chunked.Length(), 0u);
  EXPECT_EQ(chunked.ChunkCount(), 0u);
  uint64_t size = 1;
  EXPECT_EQ(S_OK, stream->GetSize(size));
  EXPECT_EQ(size, 0u);
}

TYPED_TEST(PortableStorageTest, RemovingAnEntryMovesTheLastIntoItsPlace) {
  put(*this->top_, L"first", "1");
  put(*this->top_, L"second", "2");
  put(*this->top_, L"third", "3");
  // Identifier 1 belongs to the top storage, so the first element has 2. The last check of this
  // test relies on that when it looks for the header record of the destroyed stream.
  EXPECT_EQ(idOf<TypeParam>(*this->top_, L"first"), 2u);
  ASSERT_EQ(S_OK, this->top_->DestroyElement(L"first"));
  // The directory shrinks with its entries: 80 bytes hold the two that are left. "third" was last
  // and now stands at index 0, ahead of "second".
  EXPECT_EQ(directoryOf<TypeParam>(*this->top_).Content().Length(), 80u);
  EXPECT_EQ(listing(*this->top_), (std::vector<std::wstring>{L"third", L"second"}));
  auto top = this->reopen();
  EXPECT_EQ(listing(*top), (std::vector<std::wstring>{L"third", L"second"}));
  EXPECT_EQ(content(*top, L"third"), "3");
  top.reset();
  EXPECT_FALSE(recordsOf<TypeParam>(this->path_).count(headerKey(2)));
}

TYPED_TEST(PortableStorageTest, TheEnumeratorWalksTheLiveEntriesUpToItsCount) {
  put(*this->top_, L"a", "1");
  put(*this->top_, L"b", "2");
  put(*this->top_, L"c", "3");
  std::unique_ptr<IBaseEnumStorages> e;
  // The count is fixed at 3 here. The entries then go from a b c to c b, to c b d, back to c b,
  // and finally to c alone. Index 0 gives "c", and index 1 no longer exists although the count
  // says it should, hence E_FAIL and not S_FALSE.
  ASSERT_EQ(S_OK, this->top_->EnumElements(e));
  ASSERT_EQ(S_OK, this->top_->DestroyElement(L"a"));
  put(*this->top_, L"d", "4");  // beyond the count taken at creation
  ASSERT_EQ(S_OK, this->top_->DestroyElement(L"d"));
  ASSERT_EQ(S_OK, this->top_->DestroyElement(L"b"));
  std::wstring name;
  bool isStream = false;
  uint64_t size = 1;
  EXPECT_EQ(S_OK, e->Next(name, isStream, size));
  EXPECT_EQ(name, L"c");
  EXPECT_TRUE(isStream);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(E_FAIL, e->Next(name, isStream, size));  // the entry at the cursor is gone
}

TYPED_TEST(PortableStorageTest, DestroyingAStorageRemovesEverythingBelowIt) {
  {
    // The inner scope releases both handles before their storages are destroyed.
    std::unique_ptr<IBaseStorage> a, b;
    ASSERT_EQ(S_OK, this->top_->CreateStorage(L"a", kRW, a));
    ASSERT_EQ(S_OK, a->CreateStorage(L"b", kRW, b));
    put(*a, L"s", std::string(5000, 's'));
    put(*b, L"t", "t");
  }
  ASSERT_EQ(S_OK, this->top_->DestroyElement(L"a"));
  // Closes the file so that its records can be read from disk. Anything left of a, b or their
  // streams would raise the count above 2.
  this->top_.reset();
  const auto records = recordsOf<TypeParam>(this->path_);
  EXPECT_EQ(records.size(), 2u);  // the root record and the empty top storage's header
  EXPECT_TRUE(records.count(rootKey()));
  EXPECT_TRUE(records.count(headerKey(1)));
}

TYPED_TEST(PortableStorageTest, MovesWithinAFileKeepIdentifiersAndContent) {
  put(*this->top_, L"s", "payload");
  const uint32_t id = idOf<TypeParam>(*this->top_, L"s");
  ASSERT_EQ(S_OK, this->top_->MoveElementTo(L"s", this->top_.get(), L"renamed", false));
  // An unchanged identifier shows that the move rewrote only directory entries and made no new
  // copy of the stream.
  EXPECT_EQ(idOf<TypeParam>(*this->top_, L"renamed"), id);
  EXPECT_EQ(listing(*this->top_), std::vector<std::wstring>{L"renamed"});

  std::unique_ptr<IBaseStorage> sub;
  ASSERT_EQ(S_OK, this->top_->CreateStorage(L"sub", kRW, sub));
  ASSERT_EQ(S_OK, this->top_->MoveElementTo(L"renamed", sub.get(), L"moved", false));
  EXPECT_EQ(idOf<TypeParam>(*sub, L"moved"), id);
  EXPECT_EQ(listing(*this->top_), std::vector<std::wstring>{L"sub/"});
  sub.reset();
  auto top = this->reopen();
  ASSERT_EQ(S_OK, top->OpenStorage(L"sub", kRW, sub));
  EXPECT_EQ(content(*sub, L"moved"), "payload");
  // A name already taken in the destination refuses the move.
  put(*sub, L"other", "o");
  // "MOVED" differs from the existing "moved" only in case, and that is enough to refuse the move.
  EXPECT_EQ(E_FAIL, sub->MoveElementTo(L"other", sub.get(), L"MOVED", false));
}

TYPED_TEST(PortableStorageTest, AStorageNeverMovesOrCopiesIntoItself) {
  std::unique_ptr<IBaseStorage> a, b, c;
  ASSERT_EQ(S_OK, this->top_->CreateStorage(L"a", kRW, a));
  ASSERT_EQ(S_OK, a->CreateStorage(L"b", kRW, b));
  ASSERT_EQ(S_OK, b->CreateStorage(L"c", kRW, c));
  put(*c, L"deep", "d");
  // Moving a storage below itself would cut the whole branch off from the root. The calls try a
  // grandchild, the storage itself and a child as destination, the last of them as a copy.
  EXPECT_EQ(E_FAIL, this->top_->MoveElementTo(L"a", c.get(), L"a", false));
  EXPECT_EQ(E_FAIL, this->top_->MoveElementTo(L"a", a.get(), L"again", false));
  EXPECT_EQ(E_FAIL, this->top_->MoveElementTo(L"a", b.get(), L"copy", true));
  // Here the destination is the storage that already holds c, so the copy would land on its own
  // source.
  EXPECT_EQ(E_FAIL, b->MoveElementTo(L"c", b.get(), L"c", true));
  EXPECT_EQ(content(*c, L"deep"), "d");
  a.reset();
  b.reset();
  c.reset();
  auto top = this->reopen();
  EXPECT_EQ(listing(*top), std::vector<std::wstring>{L"a/"});
  ASSERT_EQ(S_OK, top->OpenStorage(L"a", kRead, a));
  ASSERT_EQ(S_OK, a->OpenStorage(L"b", kRead, b));
  EXPECT_EQ(listing(*b), std::vector<std::wstring>{L"c/"});
}

TYPED_TEST(PortableStorageTest, TheIndependentReaderSeesTheSameTree) {
  const uint32_t chunk = Variant<TypeParam>::kChunkSize;
  std::unique_ptr<IBaseStorage> a, b;
  ASSERT_EQ(S_OK, this->top_->CreateStorage(L"\u00c4rger \u65e5\u672c", kRW, a));
  ASSERT_EQ(S_OK, a->CreateStorage(L"b", kRW, b));
  uint32_t n = 0;
  // The sizes sit on and around the chunk boundary: nothing, one byte, one short of a chunk,
  // exactly one, one over, and three chunks with a rest. They become s0 to s5.
  for (uint32_t size : {0u, 1u, chunk - 1, chunk, chunk + 1, 3 * chunk + 17}) {
    std::string bytes(size, '\0');
    // Adding n gives each stream its own byte pattern, so content that ended up under the wrong
    // name would be noticed.
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + n);
    put(*b, L"s" + std::to_wstring(n++), bytes);
  }
  put(*a, L"gone", "g");
  put(*this->top_, L"Top", "t");
  ASSERT_EQ(S_OK, a->DestroyElement(L"gone"));
  ASSERT_EQ(S_OK, b->MoveElementTo(L"s1", a.get(), L"moved", false));
  // The element was created as "Top"; the source name of a move is matched without case as well.
  ASSERT_EQ(S_OK, this->top_->MoveElementTo(L"top", this->top_.get(), L"Renamed", false));
  std::unique_ptr<IBaseStream> stream;
  ASSERT_EQ(S_OK, b->OpenStream(L"s5", kRW, stream));
  // s5 holds 3 * chunk + 17 bytes, so this position lies past its end. Writing one byte there
  // makes the stream 5 * chunk + 1 bytes long. The comparison itself happens in TearDown.
  ASSERT_EQ(S_OK, stream->Seek(5 * chunk, 0));  // grown by seeking: zero bytes
  uint64_t written = 0;
  ASSERT_EQ(S_OK, stream->Write("z", 1, written));
  ASSERT_EQ(written, 1u);
}

// The size of each type picks the variant of its file, so the four instantiations cover each
// pairing of source and destination.
template <class From, class To>
void copyBetweenFiles(const std::string& folder) {
  std::unique_ptr<IBaseStorage> from, to, sub;
  ASSERT_EQ(S_OK, CreatePortableStorage(wide(folder + "/from"), kRW, sizeof(From) == 8, from));
  ASSERT_EQ(S_OK, CreatePortableStorage(wide(folder + "/to"), kRW, sizeof(To) == 8, to));
  ASSERT_EQ(S_OK, from->CreateStorage(L"tree", kRW, sub));
  const std::string big(40000, 'b');
  put(*sub, L"big", big);
  put(*from, L"s", "small");
  sub.reset();
  // Between two portable files a move is refused, even though the copy on the next line succeeds.
  EXPECT_EQ(E_FAIL, from->MoveElementTo(L"s", to.get(), L"s", false));
  EXPECT_EQ(S_OK, from->MoveElementTo(L"s", to.get(), L"s", true));
  EXPECT_EQ(S_OK, from->MoveElementTo(L"tree", to.get(), L"Tree", true));
  EXPECT_EQ(content(*to, L"s"), "small");
  // The copy was named "Tree", and opening it as "tree" works since names match without case.
  ASSERT_EQ(S_OK, to->OpenStorage(L"tree", kRead, sub));
  EXPECT_EQ(content(*sub, L"big"), big);
  EXPECT_EQ(listing(*from), (std::vector<std::wstring>{L"tree/", L"s"}));
  // All handles go before the reader opens the two files.
  sub.reset();
  from.reset();
  to.reset();
  expectReaderAgrees(folder + "/from");
  expectReaderAgrees(folder + "/to");
}

TEST(PortableFiles, MovesAcrossFilesFailAndCopiesWorkBetweenEveryPairOfVariants) {
  kyrtest::TempDir dir;
  // Each pairing gets a folder of its own, because copyBetweenFiles uses the same two file names
  // every time.
  for (int i = 0; i < 4; ++i) ::mkdir(dir.file(std::to_string(i)).c_str(), 0700);
  copyBetweenFiles<uint32_t, uint32_t>(dir.file("0"));
  copyBetweenFiles<uint32_t, uint64_t>(dir.file("1"));
  copyBetweenFiles<uint64_t, uint32_t>(dir.file("2"));
  copyBetweenFiles<uint64_t, uint64_t>(dir.file("3"));
}

TYPED_TEST(PortableStorageTest, CopiesToAndFromTheDirectoryTree) {
  std::unique_ptr<IBaseStorage> sub, folder, back;
  ASSERT_EQ(S_OK, this->top_->CreateStorage(L"sub", kRW, sub));
  put(*sub, L"inner", std::string(3000, 'i'));
  put(*this->top_, L"outer", "o");
  sub.reset();
  ASSERT_EQ(S_OK, CreateDirectoryStorage(wide(this->dir_.file("folder")), kRW, folder));
  ASSERT_EQ(S_OK, this->top_->CopyTo(folder.get()));
  // The folder is not a portable storage, so this goes through the base class, where a move out of
  // the file does work.
  ASSERT_EQ(S_OK, this->top_->MoveElementTo(L"outer", folder.get(), L"moved", false));
  EXPECT_EQ(listing(*this->top_), std::vector<std::wstring>{L"sub/"});
  // Uses the opposite variant, so the content travels from one variant through a plain folder into
  // the other.
  ASSERT_EQ(S_OK, CreatePortableStorage(wide(this->dir_.file("back.kyp")), kRW, !this->kLarge, back));
  ASSERT_EQ(S_OK, folder->CopyTo(back.get()));
  EXPECT_EQ(content(*back, L"outer"), "o");
  EXPECT_EQ(content(*back, L"moved"), "o");
  ASSERT_EQ(S_OK, back->OpenStorage(L"sub", kRead, sub));
  EXPECT_EQ(content(*sub, L"inner"), std::string(3000, 'i'));
  sub.reset();
  back.reset();
  expectReaderAgrees(this->dir_.file("back.kyp"));
}

TYPED_TEST(PortableStorageTest, OpeningTriesBothVariantsAndChangesNoOtherFile) {
  put(*this->top_, L"s", "x");
  auto top = this->reopen(kRead);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->SupportsLargeSize(), this->kLarge);
  top.reset();
  EXPECT_TRUE(IsPortableStorageFile(wide(this->path_)));
  // Opens the same file once more through a stream. Both variants must be tried on this one
  // stream, so for a 64-bit file the second attempt has to recover from the first.
  std::ifstream in(this->path_, std::ios::binary);
  ASSERT_EQ(S_OK, OpenPortableStorageOnStream(in, top));
  EXPECT_EQ(content(*top, L"s"), "x");
  EXPECT_EQ(top->SupportsLargeSize(), this->kLarge);
  top.reset();

  const std::string plain = this->dir_.file("plain.fdb"), empty = this->dir_.file("empty"),
                    missing = this->dir_.file("missing");
  {
    // A valid database with an ordinary record but no storage in it. It is built with the tested
    // type, so a matching variant alone must not be enough to accept it.
    FileDB<TypeParam> db(4096);
    ASSERT_TRUE(db.Open(wide(plain), 1, false));
    ASSERT_TRUE(test::put(db, "key", "value"));
    ASSERT_TRUE(db.Close(true));
  }
  writeFile(empty, "");
  const std::string plainBytes = readFile(plain);
  for (const std::string& path : {plain, empty, missing}) {
    // Writing modes are included because a failed open must neither alter a file that is not a
    // storage nor create one that is missing.
    for (StorageMode mode : {kRead, kRW, StorageMode{STGM_WRITE}, kRW | STGM_TRANSACTED}) {
      EXPECT_EQ(E_FAIL, OpenPortableStorage(wide(path), mode, top)) << path << " " << mode;
      EXPECT_FALSE(top);
    }
    EXPECT_FALSE(IsPortableStorageFile(wide(path))) << path;
  }
  EXPECT_EQ(readFile(plain), plainBytes);
  EXPECT_EQ(readFile(empty), "");
  EXPECT_FALSE(exists(missing));
}

TYPED_TEST(PortableStorageTest, AWriteOnlyOpenKeepsTheDirectory) {
  std::unique_ptr<IBaseStorage> sub;
  ASSERT_EQ(S_OK, this->top_->CreateStorage(L"sub", kRW, sub));
  put(*sub, L"inner", "i");
  put(*this->top_, L"outer", "o");
  sub.reset();
  // Adding or finding elements needs the existing entries, so they have to be loaded even when the
  // caller asked for write access alone.
  auto top = this->reopen(STGM_WRITE);
  ASSERT_TRUE(top);
  EXPECT_EQ(listing(*top), (std::vector<std::wstring>{L"sub/", L"outer"}));
  ASSERT_EQ(S_OK, top->OpenStorage(L"sub", STGM_WRITE, sub));
  EXPECT_EQ(listing(*sub), std::vector<std::wstring>{L"inner"});
  sub.reset();
  top.reset();
  top = this->reopen(kRead);
  ASSERT_EQ(S_OK, top->OpenStorage(L"sub", kRead, sub));
  EXPECT_EQ(content(*sub, L"inner"), "i");
}

TYPED_TEST(PortableStorageTest, AStorageOpenedForReadingRefusesChanges) {
  std::unique_ptr<IBaseStorage> sub, readOnly, child;
  ASSERT_EQ(S_OK, this->top_->CreateStorage(L"sub", kRW, sub));
  put(*sub, L"s", "s");
  sub.reset();
  const auto before = all(this->db()).size();
  ASSERT_EQ(S_OK, this->top_->OpenStorage(L"sub", kRead, readOnly));
  std::unique_ptr<IBaseStream> stream;
  EXPECT_EQ(STG_E_ACCESSDENIED, readOnly->CreateStream(L"new", kRW, stream));
  EXPECT_EQ(STG_E_ACCESSDENIED, readOnly->CreateStorage(L"new", kRW, child));
  EXPECT_EQ(STG_E_ACCESSDENIED, readOnly->DestroyElement(L"s"));
  EXPECT_EQ(STG_E_ACCESSDENIED, readOnly->MoveElementTo(L"s", this->top_.get(), L"s", false));
  // Only the source is read-only. A copy changes nothing there, and the destination was opened for
  // writing.
  EXPECT_EQ(S_OK, readOnly->MoveElementTo(L"s", this->top_.get(), L"copied", true));
  // Only the copy's header and chunk are new.
  EXPECT_EQ(all(this->db()).size(), before + 2);
}

// A directory whose content cannot be written (its chunk record is gone) refuses a new element and keeps
// neither an entry nor records for it.
TYPED_TEST(PortableStorageTest, AFailedEntryWriteTakesTheNewElementBack) {
  auto& db = this->db();
  std::unique_ptr<IBaseStorage> sub, storage;
  ASSERT_EQ(S_OK, this->top_->CreateStorage(L"sub", kRW, sub));  // element 2
  // Removes the record with the content of sub's directory behind its back, so writing the next
  // entry into it must fail.
  ASSERT_TRUE(erase(db, chunkKey(2, 0)));
  EXPECT_EQ(E_FAIL, sub->CreateStorage(L"d", kRW, storage));  // element 3
  EXPECT_TRUE(listing(*sub).empty());
  // Element 1 is the top storage, so this breaks the top directory in the same way. The open
  // directory still lists "sub" afterwards, although its record is gone.
  ASSERT_TRUE(erase(db, chunkKey(1, 0)));
  std::unique_ptr<IBaseStream> stream;
  EXPECT_EQ(E_FAIL, this->top_->CreateStream(L"s", kRW, stream));  // element 4
  EXPECT_EQ(listing(*this->top_), std::vector<std::wstring>{L"sub/"});
  // Identifiers 3 and 4 went to the two failed elements; the second attempt did not reuse 3.
  for (uint32_t id : {3u, 4u}) {
    EXPECT_FALSE(get(db, headerKey(id))) << id;
    EXPECT_FALSE(get(db, chunkKey(id, 0))) << id;
  }
}

TYPED_TEST(PortableStorageTest, ACopyReportsASourceItCannotRead) {
  put(*this->top_, L"s", std::string(20000, 's'));
  std::unique_ptr<IBaseStorage> sub;
  ASSERT_EQ(S_OK, this->top_->CreateStorage(L"sub", kRW, sub));
  const uint32_t id = idOf<TypeParam>(*this->top_, L"s");
  // The header still promises 20000 bytes, but the first chunk is gone. The copy has to fail
  // rather than pass off a shorter stream as complete.
  ASSERT_TRUE(erase(this->db(), chunkKey(id, 0)));
  EXPECT_EQ(E_FAIL, this->top_->MoveElementTo(L"s", sub.get(), L"copy", true));
}

TYPED_TEST(PortableStorageTest, HandlesStaySafeAfterTheTopStorageIsReleased) {
  std::unique_ptr<IBaseStorage> sub, child;
  ASSERT_EQ(S_OK, this->top_->CreateStorage(L"sub", kRW, sub));
  std::unique_ptr<IBaseStream> stream, late;
  ASSERT_EQ(S_OK, sub->CreateStream(L"s", kRW, stream));
  std::unique_ptr<IBaseEnumStorages> enumerator;
  ASSERT_EQ(S_OK, this->top_->EnumElements(enumerator));
  // Releasing the top storage closes the file, while the other handles still hold on to their
  // directories and the stream.
  this->top_.reset();
  uint64_t n = 1;
  // The write returns S_OK and reports the failure only through the count, which drops from 1 to
  // 0.
  EXPECT_EQ(S_OK, stream->Write("abc", 3, n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(E_FAIL, sub->CreateStream(L"t", kRW, late));
  EXPECT_EQ(E_FAIL, sub->CreateStorage(L"t", kRW, child));
  EXPECT_EQ(E_FAIL, sub->OpenStream(L"s", kRW, late));
  std::wstring name;
  bool isStream;
  // The entry is still known after the file is closed. The count was 1, so the second call reports
  // a regular end.
  EXPECT_EQ(S_OK, enumerator->Next(name, isStream, n));
  EXPECT_EQ(name, L"sub");
  EXPECT_EQ(S_FALSE, enumerator->Next(name, isStream, n));
}

TYPED_TEST(PortableStorageTest, RevertDropsAndCommitKeepsTransactedChanges) {
  put(*this->top_, L"kept", "old bytes");
  // `top` takes over from the fixture's storage here, and is reset before each later reopening so
  // that the file is closed first.
  auto top = this->reopen(kRW | STGM_TRANSACTED);
  ASSERT_TRUE(top);
  {
    std::unique_ptr<IBaseStream> stream;
    ASSERT_EQ(S_OK, top->OpenStream(L"kept", kRW, stream));
    uint64_t n = 0;
    // Opening does not empty a stream, so this overwrites the first three bytes only: "old bytes"
    // becomes "new bytes" if it is committed.
    ASSERT_EQ(S_OK, stream->Write("new", 3, n));
    ASSERT_EQ(n, 3u);
  }
  put(*top, L"added", "a");
  // Both the changed bytes and the added entry must disappear, which the reopened file shows.
  ASSERT_EQ(S_OK, top->Revert());
  top.reset();
  top = this->reopen(kRW | STGM_TRANSACTED);
  EXPECT_EQ(content(*top, L"kept"), "old bytes");
  EXPECT_EQ(listing(*top), std::vector<std::wstring>{L"kept"});
  {
    std::unique_ptr<IBaseStream> stream;
    ASSERT_EQ(S_OK, top->OpenStream(L"kept", kRW, stream));
    uint64_t n = 0;
    ASSERT_EQ(S_OK, stream->Write("new", 3, n));
  }
  put(*top, L"added", "a");
  ASSERT_EQ(S_OK, top->Commit());
  put(*top, L"uncommitted", "u");
  // Unlike the write above, put empties the stream first, so this would replace the whole content
  // if it were kept.
  put(*top, L"kept", "overwritten");
  top.reset();  // released without a commit: what came after the last commit is dropped
  top = this->reopen(kRead);
  EXPECT_EQ(content(*top, L"kept"), "new bytes");
  EXPECT_EQ(content(*top, L"added"), "a");
  EXPECT_EQ(listing(*top), (std::vector<std::wstring>{L"kept", L"added"}));
}

}  // namespace
}  // namespace Storage
