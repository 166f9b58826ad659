/*
 * Tests the structured storage API end to end: they build compound files through IBaseStorage and
 * IBaseStream, release them, and reopen them to compare what is found with what was written. The
 * helpers carry that loop: tryPut writes a stream, treeAt opens a file and flattens it through
 * collect and get into a map from path to contents, and peersOn has outside tools judge the same
 * file. The fixture supplies a temporary folder and a known sample tree, which tests copy and edit
 * into the tree they expect. Objects must be released before treeAt runs, because its open does
 * not share the file. Two tests fork a writer and kill it to see what remains on disk.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "storage/DirectoryStorage.h"
#include "storage/PortableStorage.h"
#include "storage/StructuredStorage.h"
#include "testing/LogCapture.h"
#include "FileDBTestSupport.h"
#include "StorageTreeTestSupport.h"

namespace Storage {
namespace {

using test::kRead;
using test::kRW;
using test::wide;

// With STGM_CREATE an existing element or file is replaced; plain kRW fails on one with
// STG_E_FILEALREADYEXISTS.
constexpr StorageMode kCreate = STGM_CREATE | kRW;

// A file that cannot be opened gives an empty string, not a failure.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the stream or replaces one of that name, and returns the first failing status. A write
// that succeeds but stores fewer bytes than asked becomes E_FAIL, so S_OK from here means the
// whole content was accepted.
StorageResult tryPut(IBaseStorage& storage, const std::wstring& name, const std::string& bytes) {
  std::unique_ptr<IBaseStream> stream;
  StorageResult result = storage.CreateStream(name, kCreate, stream);
  if (Failed(result)) return result;
  uint64_t written = 0;
  result = stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), written);
  return Succeeded(result) && written != bytes.size() ? E_FAIL : result;
}

// Any failure to open gives "<missing>", so a comparison fails with readable text. The result is
// cut to the count actually read, so a short read shows up as a shorter string instead of being
// padded with zeros.
std::string get(IBaseStorage& storage, const std::wstring& name) {
  std::unique_ptr<IBaseStream> stream;
  if (storage.OpenStream(name, kRead, stream) != S_OK) return "<missing>";
  uint64_t size = 0, read = 0;
  stream->GetSize(size);
  std::string bytes(size, '\0');
  if (size) stream->Read(&bytes[0], static_cast<uint32_t>(size), read);
  bytes.resize(read);
  return bytes;
}

// Every element below `storage` by path: streams with their bytes, storages with "<storage>".
void collect(IBaseStorage& storage, const std::string& path, std::map<std::string, std::string>& out) {
  // Recursion builds the keys: stream "b" in storage "s" becomes "s/b", and the storage itself
  // "s/". The ASSERT macros need a void function, hence the out parameter; a failure returns from
  // this level only and leaves the map partly filled.
  std::unique_ptr<IBaseEnumStorages> e;
  ASSERT_EQ(S_OK, storage.EnumElements(e));
  std::wstring name;
  bool isStream = false;
  uint64_t size = 0;
  while (e->Next(name, isStream, size) == S_OK) {
    const std::string child = path + Common::wideToUtf8(name);
    if (isStream) {
      out[child] = get(storage, name);
      // Checks the size given by the listing against the bytes the stream really delivers.
      EXPECT_EQ(out[child].size(), size) << child;
    } else {
      // The trailing slash keeps storages apart from streams, and this entry is what makes an
      // empty storage visible in the map.
      out[child + "/"] = "<storage>";
      std::unique_ptr<IBaseStorage> sub;
      ASSERT_EQ(S_OK, storage.OpenStorage(name, kRead, sub));
      collect(*sub, child + "/", out);
    }
  }
}

// Opens with kRead, which tolerates no second opener even for reading, so every other object on
// the file must be gone first. A failed open is recorded by EXPECT and yields an empty map, since
// ASSERT cannot be used in a function that returns a value.
std::map<std::string, std::string> treeAt(const std::string& path) {
  std::unique_ptr<IBaseStorage> top;
  std::map<std::string, std::string> out;
  EXPECT_EQ(S_OK, OpenStructuredStorageFile(wide(path), kRead, top));
  if (top) collect(*top, "", out);
  return out;
}

// The checks of the independent reader: olefile refusing any incorrectness, and 7z's test.
std::string peersOn(const std::string& path) {
  // 7zz runs only if the checker exits with 0. The result is "refused" for any nonzero outcome,
  // including a missing tool or a run stopped after 60 seconds. The path stands in single quotes,
  // so it must not contain one.
  const std::string checker = kyrtest::sourceDir() + "/platform/tests/compound/ole_check.py";
  const std::string command = "timeout 60 /usr/bin/python3 '" + checker + "' '" + path +
                              "' >/dev/null 2>&1 && timeout 60 7zz t '" + path + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? "ok" : "refused";
}

// Lists one level of names without "." and "..". A folder that cannot be opened gives an empty
// set.
std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(d);
  return names;
}

// gtest builds a new fixture object for each test, so every test works in its own folder and
// starts without a sample file until it calls makeSample.
class CompoundStorage : public ::testing::Test {
protected:
  // A file holding "a" = "alpha", storage "s" with "b" = 5000 bytes and an empty storage "s/t".
  void makeSample(const std::string& path) {
    // These locals are released when the function returns, which frees the file for the caller's
    // next open. The sizes differ on purpose of coverage: the compound file format keeps streams
    // under 4096 bytes in its mini stream, so the 5-byte "a" and the 5000-byte "b" are stored in
    // different ways.
    std::unique_ptr<IBaseStorage> top, s, t;
    ASSERT_EQ(S_OK, CreateStructuredStorageFile(wide(path), kCreate, top));
    ASSERT_EQ(S_OK, tryPut(*top, L"a", "alpha"));
    ASSERT_EQ(S_OK, top->CreateStorage(L"s", kRW, s));
    ASSERT_EQ(S_OK, tryPut(*s, L"b", std::string(5000, 'b')));
    ASSERT_EQ(S_OK, s->CreateStorage(L"t", kRW, t));
    ASSERT_EQ(S_OK, top->Commit());
  }

  // Must mirror what makeSample writes, in the key format of collect; a change to one needs the
  // same change in the other.
  const std::map<std::string, std::string> sample_ = {
      {"a", "alpha"}, {"s/", "<storage>"}, {"s/b", std::string(5000, 'b')}, {"s/t/", "<storage>"}};
  // Must stay declared before path_, whose initializer calls it; members are initialized in order
  // of declaration.
  kyrtest::TempDir dir_;
  std::string path_ = dir_.file("sample.cfb");
};

TEST_F(CompoundStorage, AWrittenTreeReadsBackAndPassesThePeers) {
  makeSample(path_);
  EXPECT_EQ(S_OK, StgIsStorageFile(wide(path_)));
  EXPECT_EQ(sample_, treeAt(path_));
  EXPECT_EQ("ok", peersOn(path_));
  // The enumerator tells storages from streams and gives stream sizes.
  std::unique_ptr<IBaseStorage> top;
  ASSERT_EQ(S_OK, OpenStructuredStorageFile(wide(path_), kRead, top));
  std::unique_ptr<IBaseEnumStorages> e;
  ASSERT_EQ(S_OK, top->EnumElements(e));
  std::map<std::wstring, std::pair<bool, uint64_t>> seen;
  std::wstring name;
  bool isStream = false;
  uint64_t size = 0;
  while (e->Next(name, isStream, size) == S_OK) seen[name] = {isStream, size};
  // The loop has already used up the listing, so this shows that asking again still reports the
  // end.
  EXPECT_EQ(S_FALSE, e->Next(name, isStream, size));
  // Only the top level is listed: "b" and "t" inside "s" do not appear, and a storage reports size
  // 0.
  EXPECT_EQ((std::map<std::wstring, std::pair<bool, uint64_t>>{{L"a", {true, 5}}, {L"s", {false, 0}}}), seen);
}

TEST_F(CompoundStorage, DirectChangesReachTheFileWhenTheLastObjectGoes) {
  makeSample(path_);
  {
    std::unique_ptr<IBaseStorage> top, s;
    ASSERT_EQ(S_OK, OpenStructuredStorageFile(wide(path_), kRW, top));
    ASSERT_EQ(S_OK, top->OpenStorage(L"s", kRW, s));
    // The sub-storage outlives the object it was opened from and must still accept writes. The
    // file is complete only once s goes too, at the end of this block, which is why treeAt is
    // called after it.
    top.reset();
    ASSERT_EQ(S_OK, tryPut(*s, L"late", "after the top went"));
  }
  auto expected = sample_;
  expected["s/late"] = "after the top went";
  EXPECT_EQ(expected, treeAt(path_));
}

TEST_F(CompoundStorage, TransactedChangesWaitForCommitAndRevertDropsThem) {
  makeSample(path_);
  const std::string before = fileBytes(path_);
  std::unique_ptr<IBaseStorage> top, s;
  // Denying only writers is what lets the second reader below open the file while this transaction
  // is pending.
  ASSERT_EQ(S_OK,
            OpenStructuredStorageFile(wide(path_), STGM_READWRITE | STGM_TRANSACTED | STGM_SHARE_DENY_WRITE, top));
  ASSERT_EQ(S_OK, tryPut(*top, L"a", "changed"));
  ASSERT_EQ(S_OK, top->DestroyElement(L"s"));
  // Neither the replaced stream nor the destroyed storage may have touched the file yet.
  EXPECT_EQ(before, fileBytes(path_));
  // Another reader sees the committed tree meanwhile.
  {
    std::unique_ptr<IBaseStorage> other;
    ASSERT_EQ(S_OK, OpenStructuredStorageFile(wide(path_), STGM_READ | STGM_SHARE_DENY_NONE, other));
    EXPECT_EQ("alpha", get(*other, L"a"));
  }
  std::unique_ptr<IBaseStream> held;
  // Opened before the revert to show that such a stream goes dead: it answers STG_E_REVERTED
  // afterwards, while elements opened anew from top work and show the old contents.
  ASSERT_EQ(S_OK, top->OpenStream(L"a", kRW, held));
  ASSERT_EQ(S_OK, top->Revert());
  EXPECT_EQ("alpha", get(*top, L"a"));
  // The storage destroyed above is back after the revert.
  ASSERT_EQ(S_OK, top->OpenStorage(L"s", kRW, s));
  uint64_t size = 0;
  EXPECT_EQ(STG_E_REVERTED, held->GetSize(size));
  ASSERT_EQ(S_OK, tryPut(*s, L"c", "committed"));
  EXPECT_EQ(S_OK, s->Commit());
  EXPECT_EQ(before, fileBytes(path_)) << "a sub-storage's commit goes into the file's transaction";
  ASSERT_EQ(S_OK, top->Commit());
  // All three objects are released before treeAt, whose open would otherwise be a sharing
  // violation.
  held.reset();
  s.reset();
  top.reset();
  auto expected = sample_;
  expected["s/c"] = "committed";
  EXPECT_EQ(expected, treeAt(path_));
  EXPECT_EQ("ok", peersOn(path_));
}

TEST_F(CompoundStorage, StatusCodes) {
  makeSample(path_);
  const std::string plain = dir_.file("plain.txt");
  std::ofstream(plain) << "not a compound file, just text long enough to pass the signature";
  std::unique_ptr<IBaseStorage> storage;
  EXPECT_EQ(STG_E_FILENOTFOUND, OpenStructuredStorageFile(wide(dir_.file("missing.cfb")), kRW, storage));
  // An existing file that is not a compound file is reported as STG_E_FILEALREADYEXISTS, while
  // StgIsStorageFile answers the same file with S_FALSE, not an error.
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, OpenStructuredStorageFile(wide(plain), kRW, storage));
  EXPECT_EQ(S_FALSE, StgIsStorageFile(wide(plain)));
  EXPECT_EQ(STG_E_FILENOTFOUND, StgIsStorageFile(wide(dir_.file("missing.cfb"))));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, CreateStructuredStorageFile(wide(path_), kRW, storage));
  // Refused flag sets: two access modes at once, the extra bit 0x80, and create together with
  // convert. The last one names STGM_CREATE on the sample, yet the file must survive, because the
  // rest of the test opens it and uses its contents.
  EXPECT_EQ(STG_E_INVALIDFLAG, OpenStructuredStorageFile(wide(path_), STGM_WRITE | STGM_READWRITE, storage));
  EXPECT_EQ(STG_E_INVALIDFLAG, OpenStructuredStorageFile(wide(path_), kRW | 0x80, storage));
  EXPECT_EQ(STG_E_INVALIDFLAG, CreateStructuredStorageFile(wide(path_), kRW | STGM_CREATE | STGM_CONVERT, storage));
  // No failed call may have left an object behind in the out parameter.
  EXPECT_EQ(nullptr, storage);

  std::unique_ptr<IBaseStorage> top, sub;
  std::unique_ptr<IBaseStream> stream;
  ASSERT_EQ(S_OK, OpenStructuredStorageFile(wide(path_), kRW, top));
  struct NameCase {
    std::wstring name;
    StorageResult expected;
  };
  const std::vector<NameCase> names = {
      {L"", STG_E_INVALIDNAME},          {std::wstring(32, L'n'), STG_E_INVALIDNAME}, {L"a/b", STG_E_INVALIDNAME},
      {L"a\\b", STG_E_INVALIDNAME},      {L"a:b", STG_E_INVALIDNAME},                 {L"a!b", STG_E_INVALIDNAME},
      {std::wstring(31, L'n'), S_OK},    {L"\U0001F600 face", S_OK},                  {L"A", STG_E_FILEALREADYEXISTS},
  };
  for (const auto& c : names) {
    EXPECT_EQ(c.expected, top->CreateStream(c.name, kRW, stream)) << Common::wideToUtf8(c.name);
  }
  // Replacing through the name "A" empties the stream found as "a". Its content is then put back,
  // since the seek checks at the end rely on its 5 bytes.
  EXPECT_EQ(S_OK, top->CreateStream(L"A", kCreate, stream)) << "STGM_CREATE replaces";
  EXPECT_EQ("", get(*top, L"a"));
  ASSERT_EQ(S_OK, tryPut(*top, L"a", "alpha"));
  EXPECT_EQ(STG_E_FILENOTFOUND, top->OpenStream(L"nothing", kRW, stream));
  EXPECT_EQ(STG_E_FILENOTFOUND, top->OpenStream(L"s", kRW, stream)) << "a storage is no stream";
  EXPECT_EQ(STG_E_FILENOTFOUND, top->OpenStorage(L"a", kRW, sub)) << "a stream is no storage";
  EXPECT_EQ(STG_E_FILENOTFOUND, top->DestroyElement(L"nothing"));
  EXPECT_EQ(STG_E_INVALIDFLAG, top->OpenStorage(L"s", kRW | STGM_CONVERT, sub));
  EXPECT_EQ(S_OK, top->OpenStorage(L"S", kRW, sub)) << "names match without regard to case";
  // The read-write top must go before the read-only open, or that open would be a sharing
  // violation.
  top.reset();
  sub.reset();

  // Read-only: nothing may change, and a write is refused with its count 0.
  ASSERT_EQ(S_OK, OpenStructuredStorageFile(wide(path_), kRead, top));
  EXPECT_EQ(STG_E_ACCESSDENIED, top->CreateStream(L"new", kRW, stream));
  EXPECT_EQ(STG_E_ACCESSDENIED, top->CreateStorage(L"new", kRW, sub));
  EXPECT_EQ(STG_E_ACCESSDENIED, top->DestroyElement(L"a"));
  EXPECT_EQ(STG_E_ACCESSDENIED, top->OpenStream(L"a", kRW, stream));
  ASSERT_EQ(S_OK, top->OpenStream(L"a", kRead, stream));
  // Starts at 99 so that the 0 expected below proves the refused write set the count.
  uint64_t written = 99;
  EXPECT_EQ(STG_E_ACCESSDENIED, stream->Write("x", 1, written));
  EXPECT_EQ(0u, written);
  // A position before the start and the unknown origin 3 are both refused.
  EXPECT_EQ(STG_E_INVALIDFUNCTION, stream->Seek(-1, 0));
  EXPECT_EQ(STG_E_INVALIDFUNCTION, stream->Seek(0, 3));
  uint64_t position = 0;
  // Origin 2 counts from the end: "alpha" has 5 bytes, so -2 lands on position 3.
  EXPECT_EQ(S_OK, stream->Seek(-2, 2));
  EXPECT_EQ(S_OK, stream->Tell(position));
  EXPECT_EQ(3u, position);
}

TEST_F(CompoundStorage, SharingFollowsTheShareFlagsAcrossOpeners) {
  makeSample(path_);
  struct Case {
    StorageMode first, second;
    StorageResult expected;
  };
  // Each opener's access must be allowed by the other's share flags, whichever came first. In the
  // fifth case the second opener denies writing, which the first already holds, so it fails
  // although the first denies nothing. kRW and kRead share with nobody, yet STGM_PRIORITY gets in
  // even beside kRW.
  const std::vector<Case> cases = {
      {kRW, kRead, STG_E_SHAREVIOLATION},
      {kRead, kRead, STG_E_SHAREVIOLATION},
      {STGM_READ | STGM_SHARE_DENY_WRITE, STGM_READ | STGM_SHARE_DENY_WRITE, S_OK},
      {STGM_READ | STGM_SHARE_DENY_WRITE, STGM_READWRITE | STGM_SHARE_DENY_NONE, STG_E_SHAREVIOLATION},
      {STGM_READWRITE | STGM_SHARE_DENY_NONE, STGM_READ | STGM_SHARE_DENY_WRITE, STG_E_SHAREVIOLATION},
      {STGM_READWRITE | STGM_SHARE_DENY_WRITE, STGM_READ | STGM_SHARE_DENY_NONE, S_OK},
      {STGM_READ | STGM_SHARE_DENY_NONE, STGM_READWRITE | STGM_SHARE_DENY_NONE, S_OK},
      {STGM_READ | STGM_SHARE_DENY_READ, STGM_READ | STGM_SHARE_DENY_NONE, STG_E_SHAREVIOLATION},
      {kRW, STGM_PRIORITY, S_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    // Declared inside the loop so that both openers are released before the next case.
    std::unique_ptr<IBaseStorage> first, second;
    ASSERT_EQ(S_OK, OpenStructuredStorageFile(wide(path_), c.first, first));
    EXPECT_EQ(c.expected, OpenStructuredStorageFile(wide(path_), c.second, second));
  }
  // The locks follow the file through a commit that replaces it, and another process sees them.
  std::unique_ptr<IBaseStorage> writer;
  ASSERT_EQ(S_OK, OpenStructuredStorageFile(wide(path_), kRW | STGM_TRANSACTED, writer));
  ASSERT_EQ(S_OK, tryPut(*writer, L"n", "new"));
  ASSERT_EQ(S_OK, writer->Commit());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, 0 for the expected violation. It leaves by _exit so
  // that neither the destructor of the inherited writer nor gtest's own shutdown runs in it.
  if (child == 0) {
    std::unique_ptr<IBaseStorage> other;
    ::_exit(OpenStructuredStorageFile(wide(path_), kRead, other) == STG_E_SHAREVIOLATION ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::unique_ptr<IBaseStorage> other;
  EXPECT_EQ(STG_E_SHAREVIOLATION, OpenStructuredStorageFile(wide(path_), kRead, other));
  // STGM_CREATE must not replace a file that someone holds open; writer lives until the end of the
  // test.
  EXPECT_EQ(STG_E_SHAREVIOLATION, CreateStructuredStorageFile(wide(path_), kCreate, other));
}

TEST_F(CompoundStorage, ConvertKeepsAPlainFileAsContents) {
  const std::string plain = dir_.file("plain.bin");
  std::ofstream(plain, std::ios::binary) << std::string(6000, 'p');
  std::unique_ptr<IBaseStorage> top;
  // STG_S_CONVERTED is a success code other than S_OK. The old bytes turn up as a single stream
  // named CONTENTS, and since the storage is transacted, Commit follows before it is released.
  ASSERT_EQ(STG_S_CONVERTED,
            CreateStructuredStorageFile(wide(plain), STGM_CONVERT | STGM_TRANSACTED | STGM_READWRITE, top));
  ASSERT_EQ(S_OK, top->Commit());
  top.reset();
  EXPECT_EQ((std::map<std::string, std::string>{{"CONTENTS", std::string(6000, 'p')}}), treeAt(plain));
}

TEST_F(CompoundStorage, MovesAndCopiesBetweenCompoundFilesAndTheDirectoryTree) {
  makeSample(path_);
  const std::string other = dir_.file("other.cfb");
  const std::string folder = dir_.file("folder");
  std::unique_ptr<IBaseStorage> top, second, tree;
  ASSERT_EQ(S_OK, OpenStructuredStorageFile(wide(path_), kRW, top));
  ASSERT_EQ(S_OK, CreateStructuredStorageFile(wide(other), kCreate, second));
  ASSERT_EQ(S_OK, CreateDirectoryStorage(wide(folder), STGM_READWRITE, tree));

  // Between compound files: copy the whole tree, then move a storage and a stream.
  ASSERT_EQ(S_OK, top->CopyTo(second.get()));
  // The last argument picks the operation: false moves and refuses an existing target, true copies
  // and replaces it. After this step "s" is gone from top, while second holds both the copied "s"
  // and "moved".
  ASSERT_EQ(S_OK, top->MoveElementTo(L"s", second.get(), L"moved", false));
  EXPECT_EQ(STG_E_FILEALREADYEXISTS, top->MoveElementTo(L"a", second.get(), L"a", false));
  ASSERT_EQ(S_OK, tryPut(*top, L"a", "newer"));
  ASSERT_EQ(S_OK, top->MoveElementTo(L"a", second.get(), L"a", true)) << "a copy replaces";
  EXPECT_EQ(STG_E_FILENOTFOUND, top->MoveElementTo(L"gone", second.get(), L"x", false));
  std::unique_ptr<IBaseStorage> moved;
  ASSERT_EQ(S_OK, second->OpenStorage(L"moved", kRW, moved));
  // Moving a storage into itself would cut it off from the tree, so it is refused and "moved"
  // stays in place.
  EXPECT_EQ(E_FAIL, second->MoveElementTo(L"moved", moved.get(), L"inside", false)) << "not into itself";
  moved.reset();

  // To and from the directory tree through the shared operations.
  ASSERT_EQ(S_OK, second->CopyTo(tree.get()));
  // A move between the two kinds of storage: "a" leaves the folder and arrives in the compound
  // file as "back". The folder had received the "newer" content from second, which is why "back"
  // is expected to hold it.
  ASSERT_EQ(S_OK, tree->MoveElementTo(L"a", top.get(), L"back", false));
  top.reset();
  second.reset();
  tree.reset();

  EXPECT_EQ((std::map<std::string, std::string>{{"a", "newer"}, {"back", "newer"}}), treeAt(path_));
  auto expected = sample_;
  expected["a"] = "newer";
  expected["moved/"] = "<storage>";
  expected["moved/b"] = std::string(5000, 'b');
  expected["moved/t/"] = "<storage>";
  EXPECT_EQ(expected, treeAt(other));
  EXPECT_EQ("ok", peersOn(other));
  std::unique_ptr<IBaseStorage> copied;
  ASSERT_EQ(S_OK, OpenDirectoryStorage(wide(folder), STGM_READ, copied));
  std::map<std::string, std::string> inFolder;
  collect(*copied, "", inFolder);
  // The folder got everything second held, then lost "a" to the move above.
  expected.erase("a");
  EXPECT_EQ(expected, inFolder);
}

TEST_F(CompoundStorage, DestroyRemovesWholeSubtrees) {
  makeSample(path_);
  {
    std::unique_ptr<IBaseStorage> top;
    ASSERT_EQ(S_OK, OpenStructuredStorageFile(wide(path_), kRW, top));
    // Destroyed through "S" although it was created as "s"; the second call shows that nothing is
    // left under either spelling.
    ASSERT_EQ(S_OK, top->DestroyElement(L"S"));
    EXPECT_EQ(STG_E_FILENOTFOUND, top->DestroyElement(L"s"));
  }
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "alpha"}}), treeAt(path_));
  EXPECT_EQ("ok", peersOn(path_));
}

TEST_F(CompoundStorage, StreamsSeekWriteAndTellTheFileTime) {
  std::unique_ptr<IBaseStorage> top;
  ASSERT_EQ(S_OK, CreateStructuredStorageFile(wide(path_), kCreate, top));
  std::unique_ptr<IBaseStream> stream;
  ASSERT_EQ(S_OK, top->CreateStream(L"s", kRW, stream));
  uint64_t written = 0, size = 0, read = 0;
  // Seeking beyond the end of an empty stream is allowed. Writing 3 bytes at position 10 makes the
  // size 13, and the gap must read as zeros.
  ASSERT_EQ(S_OK, stream->Seek(10, 0));
  ASSERT_EQ(S_OK, stream->Write("end", 3, written));
  ASSERT_EQ(S_OK, stream->GetSize(size));
  EXPECT_EQ(13u, size);
  ASSERT_EQ(S_OK, stream->Seek(0, 0));
  char bytes[32];
  // Asking for 32 bytes where 13 exist still returns S_OK; only the count tells how much arrived.
  ASSERT_EQ(S_OK, stream->Read(bytes, sizeof(bytes), read));
  EXPECT_EQ(std::string("\0\0\0\0\0\0\0\0\0\0end", 13), std::string(bytes, read));
  // A stream past what is held in memory while it changes.
  std::string large(1300000, '\0');
  // The pattern repeats every 253 bytes, which does not divide block sizes that are powers of two,
  // so swapped blocks show. For example byte 0 is 0, while byte 512 is 512 * 31 % 253 = 186.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 253);
  ASSERT_EQ(S_OK, tryPut(*top, L"large", large));
  ASSERT_EQ(S_OK, top->Commit());
  // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing both 1.3 MB strings.
  EXPECT_TRUE(large == get(*top, L"large"));
  int64_t seconds = 0;
  ASSERT_EQ(S_OK, stream->GetModificationTime(seconds));
  // The time is in seconds since the Unix epoch, with 5 seconds allowed between writing and
  // checking.
  EXPECT_NEAR(static_cast<double>(std::time(nullptr)), static_cast<double>(seconds), 5.0);
}

// Names as the listing gives them open their element, lone surrogates (which files may hold) included.
TEST_F(CompoundStorage, ListedNamesOpenTheirElements) {
  // The surrogates are appended as single wchar_t values because a literal cannot spell them. The
  // last name is the contrast: U+1F600 needs a proper pair in UTF-16.
  const std::wstring names[] = {L"plain", std::wstring(L"low") + wchar_t(0xDF9A), std::wstring(L"high") + wchar_t(0xD83D),
                                L"pair\U0001F600"};
  {
    std::unique_ptr<IBaseStorage> top;
    ASSERT_EQ(S_OK, CreateStructuredStorageFile(wide(path_), kCreate, top));
    for (const std::wstring& name : names) {
      std::unique_ptr<IBaseStorage> storage;
      ASSERT_EQ(S_OK, top->CreateStorage(name, kRW, storage));
      // The stream inside takes the same name, so the lookup is tried for streams as well as
      // storages.
      ASSERT_EQ(S_OK, tryPut(*storage, name, "inside"));
    }
    ASSERT_EQ(S_OK, top->Commit());
  }
  std::unique_ptr<IBaseStorage> top;
  ASSERT_EQ(S_OK, OpenStructuredStorageFile(wide(path_), kRead, top));
  std::unique_ptr<IBaseEnumStorages> listing;
  ASSERT_EQ(S_OK, top->EnumElements(listing));
  std::wstring name;
  bool isStream = false;
  uint64_t size = 0;
  int seen = 0;
  while (listing->Next(name, isStream, size) == S_OK) {
    ++seen;
    std::unique_ptr<IBaseStorage> storage;
    ASSERT_EQ(S_OK, top->OpenStorage(name, kRead, storage)) << seen;
    EXPECT_EQ("inside", get(*storage, name)) << seen;
  }
  EXPECT_EQ(4, seen);
  std::unique_ptr<IBaseStorage> beyond;
  // 0x110000 is one past the last Unicode code point and has no UTF-16 form, so the name is
  // refused as invalid.
  EXPECT_EQ(STG_E_INVALIDNAME, top->OpenStorage(std::wstring(L"x") + wchar_t(0x110000), kRead, beyond));
}

TEST_F(CompoundStorage, StoragesNestOnlyAsDeepAsAFileMay) {
  std::unique_ptr<IBaseStorage> top;
  ASSERT_EQ(S_OK, CreateStructuredStorageFile(wide(path_), kCreate, top));
  std::vector<std::unique_ptr<IBaseStorage>> chain;
  IBaseStorage* at = top.get();
  // Creates levels 1 to 255, each inside the one before; the 256th is refused below. The chain
  // vector owns the storages, and at stays valid after the move because only the owning pointer
  // moves, not the object.
  for (int level = 1; level < 256; ++level) {
    std::unique_ptr<IBaseStorage> next;
    ASSERT_EQ(S_OK, at->CreateStorage(L"d", kRW, next)) << level;
    at = next.get();
    chain.push_back(std::move(next));
  }
  std::unique_ptr<IBaseStorage> tooDeep;
  EXPECT_EQ(E_FAIL, at->CreateStorage(L"d", kRW, tooDeep));
  // The bound counts storages only: a stream still fits in the deepest one.
  EXPECT_EQ(S_OK, tryPut(*at, L"leaf", "at the bound"));
  // Copying the chain one level down would take its bottom past the bound.
  std::unique_ptr<IBaseStorage> aside;
  ASSERT_EQ(S_OK, top->CreateStorage(L"aside", kRW, aside));
  // "aside" is itself level 1, so a chain of 255 below it would reach level 256. Both the single
  // copy and the copy of the whole tree must refuse that.
  EXPECT_EQ(E_FAIL, top->MoveElementTo(L"d", aside.get(), L"d", true));
  EXPECT_EQ(E_FAIL, top->CopyTo(aside.get()));
  aside.reset();
  // Removing "aside" also removes anything placed in it, which the count at the end depends on.
  ASSERT_EQ(S_OK, top->DestroyElement(L"aside"));
  EXPECT_EQ(S_OK, top->Commit());
  chain.clear();
  top.reset();
  // 255 nested storages plus the stream "leaf" make 256 entries.
  EXPECT_EQ(256u, treeAt(path_).size());
}

// A transacted writer killed before its commit leaves the file as it was, and nothing beside it.
TEST_F(CompoundStorage, AKillBeforeCommitLeavesTheFileAsItWas) {
  makeSample(path_);
  const std::string before = fileBytes(path_);
  // The pipe sets the moment of the kill: the child sends one byte once its changes are made but
  // not committed, then waits in pause.
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    std::unique_ptr<IBaseStorage> top;
    // The child cannot use gtest's checks, so each step that may fail has its own exit code.
    if (OpenStructuredStorageFile(wide(path_), kRW | STGM_TRANSACTED, top) != S_OK) ::_exit(3);
    for (int i = 0; i < 200; ++i) {
      if (tryPut(*top, L"n" + std::to_wstring(i), std::string(3000 + i, 'n')) != S_OK) ::_exit(4);
    }
    if (top->DestroyElement(L"s") != S_OK) ::_exit(5);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(6);
  }
  ::close(ready[1]);
  // The parent has closed its own write end, so if the child dies early the read returns 0 and the
  // test fails instead of blocking.
  char c = 0;
  ASSERT_EQ(1, ::read(ready[0], &c, 1));
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  // Confirms that the signal ended the child, not one of its own exits.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(before, fileBytes(path_));
  EXPECT_EQ((std::set<std::string>{"sample.cfb"}), filesIn(dir_.path()));
  EXPECT_EQ(sample_, treeAt(path_));
}

// Killed at random moments while committing state after state, the file always holds one whole state.
TEST_F(CompoundStorage, AKillDuringCommitsLeavesOneCommittedState) {
  makeSample(path_);
  // The fixed seed repeats the same waits of 5 to 64 ms on each run, though where the kill lands
  // in a commit still depends on timing.
  std::mt19937 random(2717);
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::unique_ptr<IBaseStorage> top;
      if (OpenStructuredStorageFile(wide(path_), kRW | STGM_TRANSACTED, top) != S_OK) ::_exit(3);
      // Has no end condition: only a failure or the kill stops it. Both streams carry the state's
      // number, so state 7 is "a" = "7" and "copy" = 6000 times 'c' followed by "7"; a mix of two
      // states would show as different numbers.
      for (int state = 0;; ++state) {
        const std::string text = std::to_string(state);
        if (tryPut(*top, L"a", text) != S_OK || tryPut(*top, L"copy", std::string(6000, 'c') + text) != S_OK) ::_exit(4);
        if (top->Commit() != S_OK) ::_exit(5);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // A child that gave up by itself fails here, with its exit code naming the step. Code 3 would
    // mean that the file left by the previous round could not be opened.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    auto tree = treeAt(path_);
    // "alpha" means that no commit has landed yet, so there is no "copy" to compare. Later rounds
    // may also find a state from an earlier child, which passes as long as both streams agree.
    if (tree["a"] != "alpha") {
      EXPECT_EQ(std::string(6000, 'c') + tree["a"], tree["copy"]) << "round " << round;
    }
    // Only the passing name of a commit cut between its link and its rename can be left beside the file.
    for (const auto& name : filesIn(dir_.path())) {
      if (name != "sample.cfb") ::unlink(dir_.file(name).c_str());
    }
  }
}

}  // namespace
}  // namespace Storage
