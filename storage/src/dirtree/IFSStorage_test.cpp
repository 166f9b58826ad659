/*
 * Exercises folder storages on a real temporary directory and checks the outcome with plain file
 * calls, so a mistake in the storage code cannot hide itself. Each test starts from an empty root
 * folder opened for reading and writing, fills it through the shared helper and then opens, moves,
 * copies or destroys elements. Refusals are checked twice where it matters: by the returned E_FAIL
 * and by the files that must be unchanged afterwards. Several tests depend on streams being closed
 * first, because an open stream holds a lock that makes other opens fail.
 */
#include "IFSStorage.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include "storage/DirectoryStorage.h"
#include "testing/LogCapture.h"
#include "PlainFileTestSupport.h"

namespace Storage {
namespace {

using test::Exists;
using test::ReadFile;
using test::Wide;
using test::WriteFile;

// The root folder is made by CreateDirectoryStorage itself, one level below the temporary
// directory. That leaves room beside it for files that must stay out of the storage's reach, such
// as "victim" and "outside".
class DirectoryTree : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = dir_.file("root");
    ASSERT_EQ(S_OK, CreateDirectoryStorage(Wide(root_), STGM_READWRITE, storage_));
  }
  void Put(IBaseStorage& storage, const std::wstring& name, const std::string& content) {
    // The stream is local, so its write lock is gone when the helper returns and the test can open
    // the same element again. A failed ASSERT here ends only the helper, not the calling test.
    std::unique_ptr<IBaseStream> stream;
    ASSERT_EQ(S_OK, storage.CreateStream(name, STGM_READWRITE, stream));
    uint64_t written = 0;
    ASSERT_EQ(S_OK, stream->Write(content.data(), static_cast<uint32_t>(content.size()), written));
  }

  kyrtest::TempDir dir_;
  std::string root_;
  std::unique_ptr<IBaseStorage> storage_;
};

TEST_F(DirectoryTree, EntryFunctionsOpenAndCreateFolders) {
  std::unique_ptr<IBaseStorage> other;
  EXPECT_EQ(E_FAIL, CreateDirectoryStorage(Wide(root_), STGM_READWRITE, other));
  EXPECT_EQ(nullptr, other);
  // Only the last component is created; a missing parent makes the call fail.
  EXPECT_EQ(E_FAIL, CreateDirectoryStorage(Wide(dir_.file("missing/child")), STGM_READWRITE, other));
  EXPECT_EQ(S_OK, OpenDirectoryStorage(Wide(root_ + "/"), STGM_READ, other));
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(Wide(root_), static_cast<IFSStorage&>(*other).path());
  EXPECT_TRUE(other->SupportsLargeSize());
  WriteFile(dir_.file("plain"), "x");
  // `other` still holds the storage opened above. The failing call must clear it, so that a caller
  // never goes on with a stale object after E_FAIL.
  EXPECT_EQ(E_FAIL, OpenDirectoryStorage(Wide(dir_.file("plain")), STGM_READ, other));
  EXPECT_EQ(nullptr, other);
  EXPECT_TRUE(IsDirectory(Wide(root_)));
  EXPECT_FALSE(IsDirectory(Wide(dir_.file("plain"))));
  EXPECT_FALSE(IsDirectory(Wide(dir_.file("missing"))));
}

TEST_F(DirectoryTree, AccessMaskFromMode) {
  // The high bit stands for reading and the next one for writing, so 0xC0000000 is both. 0x3
  // contains the write and the read/write bit, and the latter wins. 0x10, 0x11 and 0x1012 show
  // that higher mode bits do not change the result: 0x11 gives the same rights as 0x1.
  const struct {
    StorageMode mode;
    uint32_t access;
  } cases[] = {{0x0, 0x80000000u}, {0x1, 0x40000000u}, {0x2, 0xC0000000u}, {0x3, 0xC0000000u},
               {0x10, 0x80000000u}, {0x11, 0x40000000u}, {0x1012, 0xC0000000u}};
  for (const auto& c : cases) EXPECT_EQ(c.access, DirectoryAccess(c.mode)) << std::hex << c.mode;
}

TEST_F(DirectoryTree, StreamsCreatedOpenedAndEmptied) {
  Put(*storage_, L"data", "hello world");
  EXPECT_EQ("hello world", ReadFile(root_ + "/data"));
  std::unique_ptr<IBaseStream> stream;
  ASSERT_EQ(S_OK, storage_->OpenStream(L"data", STGM_READ, stream));
  char buffer[32] = {};
  uint64_t read = 0;
  // Position 6 of the 11 bytes is the "w", so a read of 32 bytes delivers only the 5 that are
  // left. The next read, at the end, succeeds with a count of 0; the end is not an error.
  EXPECT_EQ(S_OK, stream->Seek(6, 0));
  EXPECT_EQ(S_OK, stream->Read(buffer, 32, read));
  EXPECT_EQ(5u, read);
  EXPECT_EQ("world", std::string(buffer, 5));
  EXPECT_EQ(S_OK, stream->Read(buffer, 32, read));
  EXPECT_EQ(0u, read);
  uint64_t position = 0, size = 0;
  // Three back from the end of 11 bytes is 8. The later seek by -100 from there would land before
  // the start and is refused.
  EXPECT_EQ(S_OK, stream->Seek(-3, 2));
  EXPECT_EQ(S_OK, stream->Tell(position));
  EXPECT_EQ(8u, position);
  EXPECT_EQ(S_OK, stream->GetSize(size));
  EXPECT_EQ(11u, size);
  EXPECT_EQ(E_FAIL, stream->Seek(-100, 1));
  // Starts at 99 so that the check for 0 proves that the failed write sets the count.
  uint64_t written = 99;
  EXPECT_EQ(E_FAIL, stream->Write("x", 1, written)) << "opened for reading";
  EXPECT_EQ(0u, written);
  stream.reset();

  // Creating over an existing file empties it, whatever the mode.
  ASSERT_EQ(S_OK, storage_->CreateStream(L"data", STGM_READ, stream));
  stream.reset();
  EXPECT_EQ("", ReadFile(root_ + "/data"));
  EXPECT_EQ(E_FAIL, storage_->OpenStream(L"missing", STGM_READ, stream));
  // The ENOENT from the open arrives as 2 in the last system error.
  EXPECT_EQ(2u, LastSystemError());
  EXPECT_EQ(nullptr, stream);
  ::mkdir((root_ + "/folder").c_str(), 0700);
  // A folder can be opened for reading at system level, so this refusal comes from the type check
  // after the open.
  EXPECT_EQ(E_FAIL, storage_->OpenStream(L"folder", STGM_READ, stream));
}

TEST_F(DirectoryTree, SubStoragesNeedWriteAccess) {
  std::unique_ptr<IBaseStorage> readOnly, sub;
  ASSERT_EQ(S_OK, OpenDirectoryStorage(Wide(root_), STGM_READ, readOnly));
  // The refusal comes before mkdir, which is why the folder must not exist afterwards.
  EXPECT_EQ(E_FAIL, readOnly->CreateStorage(L"sub", STGM_READWRITE, sub));
  EXPECT_EQ(nullptr, sub);
  EXPECT_FALSE(Exists(root_ + "/sub"));
  // The parent may write, so the folder is made although the new object itself is only for
  // reading. That object then cannot create "deeper", while opening the same folder again for
  // reading and writing succeeds.
  ASSERT_EQ(S_OK, storage_->CreateStorage(L"sub", STGM_READ, sub));
  EXPECT_TRUE(IsDirectory(Wide(root_ + "/sub")));
  std::unique_ptr<IBaseStorage> subsub;
  EXPECT_EQ(E_FAIL, sub->CreateStorage(L"deeper", STGM_READWRITE, subsub)) << "mode of the sub-storage counts";
  EXPECT_EQ(E_FAIL, storage_->CreateStorage(L"sub", STGM_READWRITE, subsub)) << "exists already";
  EXPECT_EQ(S_OK, storage_->OpenStorage(L"sub", STGM_READWRITE, subsub));
  EXPECT_EQ(E_FAIL, storage_->OpenStorage(L"none", STGM_READWRITE, subsub));
  EXPECT_EQ(S_OK, storage_->Commit());
  EXPECT_EQ(E_FAIL, storage_->Revert());
}

TEST_F(DirectoryTree, EnumerationListsNamesKindsAndSizes) {
  std::unique_ptr<IBaseEnumStorages> listing;
  std::wstring name;
  bool isStream = false;
  uint64_t size = 0;
  ASSERT_EQ(S_OK, storage_->EnumElements(listing));
  EXPECT_EQ(E_FAIL, listing->Next(name, isStream, size)) << "empty folder";
  // Asking again after the end must give the same answer and not start the list over.
  EXPECT_EQ(E_FAIL, listing->Next(name, isStream, size));

  Put(*storage_, L"one", "1");
  Put(*storage_, L"three", "333");
  // Two characters outside ASCII check the conversion of names in both directions: to a system
  // path on creation and back to a wide name in the listing.
  Put(*storage_, L"\u00e4\u20ac", "uu");
  std::unique_ptr<IBaseStorage> sub;
  ASSERT_EQ(S_OK, storage_->CreateStorage(L"sub", STGM_READWRITE, sub));
  ASSERT_EQ(S_OK, storage_->EnumElements(listing));
  // The order of a directory listing is up to the file system, so the entries are compared as a
  // set.
  std::set<std::tuple<std::wstring, bool, uint64_t>> seen;
  while (listing->Next(name, isStream, size) == S_OK) seen.emplace(name, isStream, size);
  const std::set<std::tuple<std::wstring, bool, uint64_t>> expected = {
      {L"one", true, 1}, {L"three", true, 3}, {L"\u00e4\u20ac", true, 2}, {L"sub", false, 0}};
  EXPECT_EQ(expected, seen);
}

TEST_F(DirectoryTree, MovesRenameAndCopiesKeepTheSource) {
  std::unique_ptr<IBaseStorage> target, sub;
  ASSERT_EQ(S_OK, CreateDirectoryStorage(Wide(dir_.file("target")), STGM_READWRITE, target));
  Put(*storage_, L"file", "content");
  ASSERT_EQ(S_OK, storage_->CreateStorage(L"folder", STGM_READWRITE, sub));
  Put(*sub, L"inner", "deep");
  sub.reset();
  // The inode number tells a rename from a copy followed by a delete: only a rename keeps it.
  struct stat before;
  ASSERT_EQ(0, ::stat((root_ + "/file").c_str(), &before));

  EXPECT_EQ(S_OK, storage_->MoveElementTo(L"file", target.get(), L"renamed", false));
  struct stat after;
  ASSERT_EQ(0, ::stat(dir_.file("target/renamed").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "a move within the file system is a rename";
  EXPECT_FALSE(Exists(root_ + "/file"));
  EXPECT_EQ(S_OK, storage_->MoveElementTo(L"folder", target.get(), L"folder", false));
  EXPECT_EQ("deep", ReadFile(dir_.file("target/folder/inner")));

  // Copies go through the shared operation; the source stays.
  EXPECT_EQ(S_OK, target->MoveElementTo(L"renamed", storage_.get(), L"back", true));
  EXPECT_EQ("content", ReadFile(root_ + "/back"));
  EXPECT_EQ("content", ReadFile(dir_.file("target/renamed")));
  EXPECT_EQ(S_OK, target->MoveElementTo(L"folder", storage_.get(), L"folder2", true));
  EXPECT_EQ("deep", ReadFile(root_ + "/folder2/inner"));
  EXPECT_EQ("deep", ReadFile(dir_.file("target/folder/inner")));

  // A native move never replaces an existing element.
  EXPECT_EQ(E_FAIL, storage_->MoveElementTo(L"back", target.get(), L"renamed", false));
  EXPECT_EQ("content", ReadFile(root_ + "/back"));
  // A copy into the element's own sub-tree is refused.
  std::unique_ptr<IBaseStorage> folder2;
  ASSERT_EQ(S_OK, storage_->OpenStorage(L"folder2", STGM_READWRITE, folder2));
  // The target would be "folder2/again" inside "folder2", so the copy would keep finding its own
  // output. The refusal comes before anything is created, as the next check confirms.
  EXPECT_EQ(E_FAIL, storage_->MoveElementTo(L"folder2", folder2.get(), L"again", true));
  EXPECT_FALSE(Exists(root_ + "/folder2/again"));
}

TEST_F(DirectoryTree, CopyToMatchesDiff) {
  std::unique_ptr<IBaseStorage> sub, subsub, copy;
  // The tree has three levels and holds an empty file, a short one and two of 100000 and 70000
  // bytes, so that empty, small and larger contents all pass through the copy.
  Put(*storage_, L"a", std::string(100000, 'a'));
  Put(*storage_, L"empty", "");
  ASSERT_EQ(S_OK, storage_->CreateStorage(L"s", STGM_READWRITE, sub));
  Put(*sub, L"b", "bbb");
  ASSERT_EQ(S_OK, sub->CreateStorage(L"t", STGM_READWRITE, subsub));
  Put(*subsub, L"c", std::string(70000, 'c'));
  subsub.reset();
  sub.reset();
  // The copy lies beside the root and not in it, so source and target do not overlap.
  ASSERT_EQ(S_OK, CreateDirectoryStorage(Wide(dir_.file("copy")), STGM_READWRITE, copy));
  EXPECT_EQ(S_OK, storage_->CopyTo(copy.get()));
  // diff -r compares names and contents of both trees and exits with 0 only when nothing differs,
  // so missing and extra elements are found as well.
  const std::string command = "diff -r '" + root_ + "' '" + dir_.file("copy") + "' >/dev/null 2>&1";
  EXPECT_EQ(0, std::system(command.c_str()));
}

TEST_F(DirectoryTree, DestroyRemovesWholeTreeButNothingOutside) {
  std::unique_ptr<IBaseStorage> sub, subsub;
  ASSERT_EQ(S_OK, storage_->CreateStorage(L"tree", STGM_READWRITE, sub));
  Put(*sub, L"f", "1");
  ASSERT_EQ(S_OK, sub->CreateStorage(L"deeper", STGM_READWRITE, subsub));
  Put(*subsub, L"g", "2");
  // A link inside the tree to a folder outside it: only the link goes.
  ::mkdir(dir_.file("outside").c_str(), 0700);
  WriteFile(dir_.file("outside/keep"), "keep");
  // If the removal followed this link, "outside/keep" would be deleted with the tree; its content
  // is checked after the destroy.
  ASSERT_EQ(0, ::symlink(dir_.file("outside").c_str(), (root_ + "/tree/deeper/link").c_str()));
  subsub.reset();
  sub.reset();
  EXPECT_EQ(S_OK, storage_->DestroyElement(L"tree"));
  EXPECT_FALSE(Exists(root_ + "/tree"));
  EXPECT_EQ("keep", ReadFile(dir_.file("outside/keep")));
  Put(*storage_, L"file", "x");
  EXPECT_EQ(S_OK, storage_->DestroyElement(L"file"));
  EXPECT_FALSE(Exists(root_ + "/file"));
  EXPECT_EQ(E_FAIL, storage_->DestroyElement(L"file"));
  EXPECT_EQ(2u, LastSystemError());
}

// A file that cannot be deleted (immutable) inside a tree: the removal goes on with the rest and reports
// the failure instead of success.
TEST_F(DirectoryTree, DestroyReportsWhatRemains) {
  std::unique_ptr<IBaseStorage> sub;
  ASSERT_EQ(S_OK, storage_->CreateStorage(L"tree", STGM_READWRITE, sub));
  Put(*sub, L"a", "1");
  Put(*sub, L"stuck", "2");
  Put(*sub, L"z", "3");
  sub.reset();
  const std::string stuck = root_ + "/tree/stuck";
  // Setting the immutable flag takes privileges and a file system that supports it; where either
  // is lacking the test is skipped.
  if (std::system(("chattr +i '" + stuck + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no immutable files here";
  // The destructor clears the flag on any way out of the test body. It runs before the fixture's
  // temporary directory is destroyed, where an immutable file would still resist deletion.
  struct Unlock {
    std::string path;
    ~Unlock() { (void)!std::system(("chattr -i '" + path + "' 2>/dev/null").c_str()); }
  } unlock{stuck};
  EXPECT_EQ(E_FAIL, storage_->DestroyElement(L"tree"));
  EXPECT_TRUE(Exists(stuck));
  // "a" and "z" were created before and after the stuck file, and both must be gone whichever
  // order the removal visits them in.
  EXPECT_FALSE(Exists(root_ + "/tree/a"));
  EXPECT_FALSE(Exists(root_ + "/tree/z"));
  (void)!std::system(("chattr -i '" + stuck + "'").c_str());
  EXPECT_EQ(S_OK, storage_->DestroyElement(L"tree"));
  EXPECT_FALSE(Exists(root_ + "/tree"));
}

TEST_F(DirectoryTree, NamesThatWouldLeaveTheFolderAreRefused) {
  WriteFile(dir_.file("victim"), "precious");
  ::mkdir((root_ + "/sub").c_str(), 0700);
  // The list covers paths upwards, the special names, the empty name, both separators, an absolute
  // path, a name of 256 characters and an embedded NUL. The last needs the explicit length of 3,
  // or the string would end after "a". "sub" exists, so "sub/x" is refused for its form and not
  // for a missing folder.
  const std::wstring names[] = {L"../victim", L"..",     L".",         L"",
                                L"sub/x",     L"sub\\x", Wide(dir_.file("victim")), std::wstring(256, L'n'),
                                std::wstring(L"a\0b", 3)};
  for (const std::wstring& name : names) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    std::unique_ptr<IBaseStream> stream;
    std::unique_ptr<IBaseStorage> storage;
    EXPECT_EQ(E_FAIL, storage_->CreateStream(name, STGM_READWRITE, stream));
    EXPECT_EQ(E_FAIL, storage_->OpenStream(name, STGM_READ, stream));
    EXPECT_EQ(E_FAIL, storage_->OpenStorage(name, STGM_READ, storage));
    EXPECT_EQ(E_FAIL, storage_->CreateStorage(name, STGM_READWRITE, storage));
    EXPECT_EQ(E_FAIL, storage_->DestroyElement(name));
    // Written anew in each round so that the source is certain to exist; the moves can then fail
    // only because of the new name.
    Put(*storage_, L"src", "s");
    EXPECT_EQ(E_FAIL, storage_->MoveElementTo(L"src", storage_.get(), name, false));
    EXPECT_EQ(E_FAIL, storage_->MoveElementTo(L"src", storage_.get(), name, true));
  }
  EXPECT_EQ("precious", ReadFile(dir_.file("victim")));
  EXPECT_TRUE(IsDirectory(Wide(root_ + "/sub")));
  EXPECT_EQ("s", ReadFile(root_ + "/src"));
}

TEST_F(DirectoryTree, LinkedStreamsAreNotFollowed) {
  WriteFile(dir_.file("victim"), "precious");
  ASSERT_EQ(0, ::symlink(dir_.file("victim").c_str(), (root_ + "/link").c_str()));
  std::unique_ptr<IBaseStream> stream;
  // Creating empties an existing file, so following the link would wipe "victim" outside the
  // folder. The final check of its content covers that case.
  EXPECT_EQ(E_FAIL, storage_->CreateStream(L"link", STGM_READWRITE, stream));
  EXPECT_EQ(E_FAIL, storage_->OpenStream(L"link", STGM_READ, stream));
  EXPECT_EQ("precious", ReadFile(dir_.file("victim")));
}

TEST_F(DirectoryTree, ModificationTimeIsUtcSeconds) {
  Put(*storage_, L"stamped", "x");
  const std::string path = root_ + "/stamped";
  // Access and modification time get the same fixed value, which the stream must report unchanged
  // in every zone.
  struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  // In this notation the sign is reversed: "JST-9" lies nine hours ahead of UTC and "PST8PDT"
  // eight behind. A conversion through local time would shift the result in one direction or the
  // other.
  const char* zones[] = {"UTC0", "JST-9", "PST8PDT"};
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards `saved`
  // only tells whether the variable was set at all.
  const std::string savedZone = saved ? saved : "";
  for (const char* zone : zones) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    std::unique_ptr<IBaseStream> stream;
    ASSERT_EQ(S_OK, storage_->OpenStream(L"stamped", STGM_READ, stream));
    int64_t seconds = 0;
    EXPECT_EQ(S_OK, stream->GetModificationTime(seconds));
    EXPECT_EQ(946684800, seconds) << zone;
  }
  if (saved) ::setenv("TZ", savedZone.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(DirectoryTree, SizesAndPositionsPast4GiB) {
  const std::string path = root_ + "/big";
  // 5 GiB and 123 bytes do not fit in 32 bits; cut to 32 bits the size would read as 1 GiB and
  // 123. ftruncate makes the file without writing its data.
  const uint64_t bigSize = (5ull << 30) + 123;
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    if (::ftruncate(fd, static_cast<off_t>(bigSize)) != 0) {
      ::close(fd);
      GTEST_SKIP() << "file system without sparse files of 5 GiB";
    }
    ::close(fd);
  }
  std::unique_ptr<IBaseStream> stream;
  ASSERT_EQ(S_OK, storage_->OpenStream(L"big", STGM_READWRITE, stream));
  uint64_t size = 0, position = 0;
  EXPECT_EQ(S_OK, stream->GetSize(size));
  EXPECT_EQ(bigSize, size);
  EXPECT_EQ(S_OK, stream->Seek(0xFFFFFFFFll, 0)) << "a position whose low 32 bits are all ones";
  EXPECT_EQ(S_OK, stream->Tell(position));
  EXPECT_EQ(0xFFFFFFFFull, position);
  // 0xFFFFFFFF plus 2^32 is 0x1FFFFFFFF, beyond the end of the file. The seek is allowed, and the
  // 3 bytes written there extend the file to 0x1FFFFFFFF + 3.
  EXPECT_EQ(S_OK, stream->Seek(1ll << 32, 1));
  EXPECT_EQ(S_OK, stream->Tell(position));
  EXPECT_EQ(0x1FFFFFFFFull, position);
  uint64_t written = 0;
  EXPECT_EQ(S_OK, stream->Write("end", 3, written));
  std::unique_ptr<IBaseEnumStorages> listing;
  ASSERT_EQ(S_OK, storage_->EnumElements(listing));
  std::wstring name;
  bool isStream = false;
  // "big" is the only element, so the first entry must be this file.
  EXPECT_EQ(S_OK, listing->Next(name, isStream, size));
  EXPECT_EQ(0x1FFFFFFFFull + 3, size) << "the write past 4 GiB grew the file";
}

// One opener with write access, or any number of readers, across descriptors and processes.
TEST_F(DirectoryTree, ShareModesAllowReadersOrOneWriter) {
  Put(*storage_, L"shared", "x");
  // Two readers are the only pair allowed. In the last row both modes are for reading, yet the
  // second call creates, which takes a write lock before emptying the file and so meets the first
  // reader's lock.
  const struct {
    StorageMode first;
    StorageMode second;
    bool create;
    bool allowed;
  } cases[] = {
      {STGM_READ, STGM_READ, false, true},       {STGM_READ, STGM_READWRITE, false, false},
      {STGM_READWRITE, STGM_READ, false, false}, {STGM_WRITE, STGM_READ, false, false},
      {STGM_READWRITE, STGM_WRITE, false, false}, {STGM_READ, STGM_READ, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.second) + (c.create ? " create" : ""));
    // Declared inside the loop so that both locks are released before the next pair is tried.
    std::unique_ptr<IBaseStream> first, second;
    ASSERT_EQ(S_OK, storage_->OpenStream(L"shared", c.first, first));
    const StorageResult result = c.create ? storage_->CreateStream(L"shared", c.second, second)
                                          : storage_->OpenStream(L"shared", c.second, second);
    EXPECT_EQ(c.allowed ? S_OK : E_FAIL, result);
    if (!c.allowed) {
      EXPECT_EQ(32u, LastSystemError());
    }
  }
  EXPECT_EQ("x", ReadFile(root_ + "/shared")) << "a refused create empties nothing";

  // Another process holding the stream for writing.
  int ready[2], release[2];
  // The child reports through `ready` once it holds the stream and keeps it until `release` is
  // written to. Without this handshake the parent could try its open before the lock exists or
  // after it is gone.
  ASSERT_EQ(0, ::pipe(ready));
  ASSERT_EQ(0, ::pipe(release));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens storage and stream itself after the fork. A descriptor inherited from the
    // parent would share its open file description, and with it the lock, so there would be no
    // conflict to test. It leaves through _exit, which runs no destructors, so the fixture stays
    // the parent's to clean up.
    std::unique_ptr<IBaseStorage> own;
    std::unique_ptr<IBaseStream> held;
    char byte = (OpenDirectoryStorage(Wide(root_), STGM_READWRITE, own) == S_OK &&
                 own->OpenStream(L"shared", STGM_READWRITE, held) == S_OK) ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    struct pollfd wait = {release[0], POLLIN, 0};
    ::poll(&wait, 1, 10000);
    ::_exit(0);
  }
  char byte = 0;
  struct pollfd wait = {ready[0], POLLIN, 0};
  // The wait is limited to 10 seconds, so a child that never reports fails the test instead of
  // hanging it.
  ASSERT_EQ(1, ::poll(&wait, 1, 10000));
  ASSERT_EQ(1, ::read(ready[0], &byte, 1));
  EXPECT_EQ('1', byte);
  std::unique_ptr<IBaseStream> reader;
  EXPECT_EQ(E_FAIL, storage_->OpenStream(L"shared", STGM_READ, reader));
  EXPECT_EQ(32u, LastSystemError());
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child never destroyed its stream object. Its lock ended because the system closed its
  // descriptors at exit, and waitpid makes sure that this has happened.
  EXPECT_EQ(S_OK, storage_->OpenStream(L"shared", STGM_READ, reader)) << "the lock goes with its holder";
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace Storage
