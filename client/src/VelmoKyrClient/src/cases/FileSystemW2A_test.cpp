// The narrow adapters in front of a recording wide file system, under the tests' C.UTF-8 locale; the
// registration with a stand-in of the modelling system's side; the date and path rules of the file system.

#include <gtest/gtest.h>

#include <stdexcept>

#include "cases/CaseFileSystemRegistration.h"
#include "cases/DMFileSystem.h"
#include "cases/FileSystemW2A.h"
#include "velmoifc/iVelmoT.h"

namespace {

using SFS::FileTime;

// Records the wide calls and answers with fixed texts.
class RecordingFileSystem : public SFS::IFileSystem {
public:
  // The counter is optional and must outlive this object, since the destructor writes to it.
  explicit RecordingFileSystem(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~RecordingFileSystem() override {
    if (destroyed_) ++*destroyed_;
  }
  bool Exists(const wchar_t* path, bool* isFolder) override {
    calls.push_back(path);
    if (isFolder) *isFolder = true;
    return true;
  }
  // The comma operator records the path first and then yields the fixed answer; the one-line slots
  // below work the same way.
  int GetAccessFlags(const wchar_t* path) override { return calls.push_back(path), 3; }
  bool IsFolder(const wchar_t* path) override { return calls.push_back(path), true; }
  bool IsFile(const wchar_t* path) override { return calls.push_back(path), true; }
  bool IsValidPath(const wchar_t* path) override { return calls.push_back(path), true; }
  bool Remove(const wchar_t* path) override { return calls.push_back(path), true; }
  bool CreateFolder(const wchar_t* path) override { return calls.push_back(path), true; }
  bool GetModificationTime(const wchar_t* path, FileTime& time) override {
    calls.push_back(path);
    time.dwLowDateTime = 7;
    return true;
  }
  bool GetSize(const wchar_t* path, uint64_t& size) override { return calls.push_back(path), size = 9, true; }
  // Being const, this cannot add to calls. It ignores the path and reports one file with non-ASCII
  // letters and one folder, so both kinds reach the visitor.
  void VisitFolderContent(const wchar_t* path, IFileSystemFolderVisitor& visitor) const override {
    FileTime time;
    time.dwHighDateTime = 5;
    visitor.Visit(L"KYR:\\a\\gr\u00fc\u00dfe.data", &time, 42, false);
    visitor.Visit(L"KYR:\\a\\sub", &time, 0, true);
  }
  // Returns the caller's own pointer, which makes the adapter copy the text while its converted
  // argument is still alive.
  const wchar_t* MapPath(const wchar_t* path) override { return path; }
  const wchar_t* GetPrefix() override { return L"KYR:"; }
  const wchar_t* GetDisplayName() override { return displayName; }
  SFS::IStorageFile* OpenStorageFile(const wchar_t* path) override;
  bool CopyToLocalFile(const wchar_t* c, const wchar_t* l, FileTime&) const override { return true; }
  bool CopyFromLocalFile(const wchar_t* c, const wchar_t* l, FileTime&) override {
    // Central path first, then the local name, so swapped arguments would show up in calls.
    calls.push_back(c), calls.push_back(l);
    return true;
  }
  bool IsSamePath(const wchar_t* a, const wchar_t* b) override { return std::wstring(a) == b; }
  // Only index 0 has a root; the null for other indexes must reach the narrow caller as null.
  const wchar_t* GetRootFolder(int index) override { return index == 0 ? L"KYR User Cases|KYR:\\m\u00e4del" : nullptr; }

  std::vector<std::wstring> calls;
  // Public so that a test can swap in a text the locale cannot hold.
  const wchar_t* displayName = L"KYR Central Storage";
  int storageFilesDestroyed = 0;

private:
  int* destroyed_;
};

// Counts its destruction in an int owned by the file system that opened it, so it must be
// destroyed before that file system.
class RecordingStorageFile : public SFS::IStorageFile {
public:
  explicit RecordingStorageFile(int& destroyed) : destroyed_(destroyed) {}
  ~RecordingStorageFile() override { ++destroyed_; }
  Storage::IBaseStorage* Open(int) override { return nullptr; }
  bool Close(Storage::IBaseStorage*) override { return true; }
  SFS::OpenedStorageSubfile* OpenSubfile(const wchar_t* name, const wchar_t* mode) override {
    opened = std::wstring(name) + L"|" + mode;
    return nullptr;
  }
  void CloseSubfile(SFS::OpenedStorageSubfile*) override {}
  bool RemoveSubfile(const wchar_t*) override { return true; }
  std::wstring opened;

private:
  int& destroyed_;
};

// Defined here because it needs the complete RecordingStorageFile. An empty path stands for a
// failed open.
SFS::IStorageFile* RecordingFileSystem::OpenStorageFile(const wchar_t* path) {
  calls.push_back(path);
  return std::wstring(path).empty() ? nullptr : new RecordingStorageFile(storageFilesDestroyed);
}

class NarrowVisitor : public SFS::IFileSystemA::IFileSystemFolderVisitor {
public:
  void Visit(const char* path, const FileTime* time, const uint64_t& size, bool isFolder) override {
    // Copies the entry into one line, such as "KYR:\a\sub 5 0 folder": path, high half of the
    // time, size and kind.
    seen.push_back(std::string(path) + " " + std::to_string(time->dwHighDateTime) + " " + std::to_string(size) +
                   (isFolder ? " folder" : " file"));
  }
  std::vector<std::string> seen;
};

TEST(FileSystemW2ATest, TextsAreConvertedBothWaysAndEverythingElsePassesThrough) {
  int destroyed = 0;
  // The adapter below takes ownership; this raw pointer is for inspection and dangles once the
  // inner block ends.
  auto* wide = new RecordingFileSystem(&destroyed);
  {
    SFS::FileSystemW2A narrow(wide);
    EXPECT_STREQ(narrow.GetPrefix(), "KYR:");
    EXPECT_STREQ(narrow.GetDisplayName(), "KYR Central Storage");
    // The literal is split because the d of "del" is a hex digit and would otherwise be read as
    // part of the \xa4 escape.
    EXPECT_STREQ(narrow.GetRootFolder(0), "KYR User Cases|KYR:\\m\xc3\xa4" "del");
    EXPECT_EQ(narrow.GetRootFolder(1), nullptr);
    EXPECT_STREQ(narrow.MapPath("KYR:\\x"), "KYR:\\x");

    bool folder = false;
    EXPECT_TRUE(narrow.Exists("KYR:\\gr\xc3\xbc\xc3\x9f" "e", &folder));
    EXPECT_TRUE(folder);
    EXPECT_TRUE(narrow.IsFile(""));  // an empty path goes on as an empty wide one
    FileTime time;
    EXPECT_TRUE(narrow.GetModificationTime("KYR:\\t", time));
    EXPECT_EQ(time.dwLowDateTime, 7u);
    uint64_t size = 0;
    EXPECT_TRUE(narrow.GetSize("KYR:\\s", size));
    EXPECT_EQ(size, 9u);
    EXPECT_TRUE(narrow.CopyFromLocalFile("KYR:\\c", "/tmp/l", time));
    // Six entries, in call order: one each from Exists, IsFile, GetModificationTime and GetSize,
    // and two from CopyFromLocalFile. The earlier MapPath and root folder calls are not recorded.
    EXPECT_EQ(wide->calls, (std::vector<std::wstring>{L"KYR:\\gr\u00fc\u00dfe", L"", L"KYR:\\t",
                                                      L"KYR:\\s", L"KYR:\\c", L"/tmp/l"}));

    NarrowVisitor visitor;
    narrow.VisitFolderContent("KYR:\\a", visitor);
    EXPECT_EQ(visitor.seen, (std::vector<std::string>{"KYR:\\a\\gr\xc3\xbc\xc3\x9f" "e.data 5 42 file",
                                                      "KYR:\\a\\sub 5 0 folder"}));

    // Storage files come wrapped; destroying the wrapper destroys the wide one.
    std::unique_ptr<SFS::IStorageFileA> file(narrow.OpenStorageFile("KYR:\\case"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->OpenSubfile("r\xc3\xa9sults", "rb"), nullptr);
    // Destroyed while the wide file system still exists, because the storage file's destructor
    // counts into it.
    file.reset();
    EXPECT_EQ(wide->storageFilesDestroyed, 1);
    // A failed wide open must come back as null and not as a wrapper around null.
    EXPECT_EQ(narrow.OpenStorageFile(""), nullptr);
  }
  // Exactly one: leaving the block destroys the adapter, which destroys the wide object once.
  EXPECT_EQ(destroyed, 1);
}

TEST(FileSystemW2ATest, TextsTheLocaleCannotConvertFailTheSlotWithoutReachingTheModellingSystem) {
  auto* wide = new RecordingFileSystem();
  SFS::FileSystemW2A narrow(wide);
  // Not UTF-8: the wide file system is never called.
  EXPECT_FALSE(narrow.Exists("KYR:\\\xff", nullptr));
  EXPECT_EQ(narrow.GetAccessFlags("KYR:\\\xff"), 0);
  EXPECT_EQ(narrow.OpenStorageFile("KYR:\\\xff"), nullptr);
  EXPECT_TRUE(wide->calls.empty());
  // The byte 0xff cannot occur in UTF-8, so the conversion has to refuse it.
  EXPECT_THROW(SFS::WideFromNarrow("\xff"), std::runtime_error);

  // A result the locale cannot hold: null, and the returned text of that slot keeps what it held.
  const char* before = narrow.GetDisplayName();
  ASSERT_NE(before, nullptr);
  // The middle value lies outside the Unicode range and so has no UTF-8 form; the final 0 ends the
  // text.
  const wchar_t bad[] = {L'K', static_cast<wchar_t>(-1), 0};
  wide->displayName = bad;
  EXPECT_EQ(narrow.GetDisplayName(), nullptr);
  // Reads through the old pointer, so it also shows that the failed call did not replace the kept
  // string.
  EXPECT_STREQ(before, "KYR Central Storage");
  try {
    SFS::NarrowFromWide(bad);
    // Reached only if nothing was thrown. The try block is used because the message is checked as
    // well as the type.
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "wcsrtombs: conversion failed");
  }
}

// The modelling system's side of a registration, recording what it is handed.
struct FakeEngine {
  bool unicode = true;
  bool hasEntryPoint = true;
  std::vector<void*> added, removed;
  // The callbacks capture this, so the engine must outlive the registrar and whatever registration
  // still holds them.
  SFS::FileSystemRegistrar registrar() {
    SFS::FileSystemRegistrar r;
    r.isUnicode = [this] { return unicode; };
    r.add = [this](void* fs, bool) {
      // Plays an engine that lacks the entry point; the registration must turn this exception into
      // a null result.
      if (!hasEntryPoint) throw velmoifc_2_21::MethodNotSupportedException("AddVirtualDataFileSystem not found.");
      added.push_back(fs);
      return 1;
    };
    r.remove = [this](void* fs) { return removed.push_back(fs), 1; };
    return r;
  }
};

TEST(CaseFileSystemRegistrationTest, WideOrNarrowAsTheEngineIsAndNothingWithoutTheEntryPoint) {
  for (bool unicode : {true, false}) {
    // Declared before the held registration, so it is destroyed after it and the remove callback
    // still finds a live engine.
    FakeEngine engine;
    engine.unicode = unicode;
    std::shared_ptr<void> held = SFS::registerCaseFileSystem(engine.registrar());
    ASSERT_NE(held, nullptr);
    // The engine must be given the very address that is held, since removal is matched by that
    // pointer.
    ASSERT_EQ(engine.added, std::vector<void*>{held.get()});
    if (unicode) {
      // Casting back from void* works only to the interface type that was registered, so the
      // engine's flag picks the cast.
      EXPECT_STREQ(static_cast<SFS::IFileSystem*>(held.get())->GetDisplayName(), L"KYR Central Storage");
    } else {
      EXPECT_STREQ(static_cast<SFS::IFileSystemA*>(held.get())->GetDisplayName(), "KYR Central Storage");
    }
    // Saved first, because held.get() is null after the reset that triggers the removal.
    void* const registered = held.get();
    held.reset();
    EXPECT_EQ(engine.removed, std::vector<void*>{registered});
  }
  FakeEngine lacking;
  lacking.hasEntryPoint = false;
  EXPECT_EQ(SFS::registerCaseFileSystem(lacking.registrar()), nullptr);
  // Nothing was added, so nothing may be removed.
  EXPECT_TRUE(lacking.removed.empty());
}

// Time stamps count 100-nanosecond ticks from 1601-01-01. One day is 86,400 seconds, or
// 864,000,000,000 ticks, which is what the 2000-01-02 row adds to y2000; that row also shows that
// a date without a time means midnight.
TEST(DMFileSystemTest, StorageDatesBecomeTimeStampsAndImpossibleOnesAreRefused) {
  struct Case {
    const wchar_t* text;
    bool ok;
    uint64_t ticks;
  };
  // 2000-01-01 00:00:00 is 12,591,158,400 seconds after 1601-01-01.
  const uint64_t y2000 = 125911584000000000ull;
  const Case cases[] = {
      {L"2000-01-01 00:00:00", true, y2000},
      {L"2000-01-02", true, y2000 + 864000000000ull},
      {L"2024-03-05 14:07:09", true, 133541212290000000ull},
      {L"1601-01-01 00:00:00", true, 0},
      {L"2024-02-29 00:00:00", true, 133536384000000000ull},
      {L"2023-02-29 00:00:00", false, 0},
      {L"2024-13-01 00:00:00", false, 0},
      {L"2024-01-01 24:00:00", false, 0},
      {L"", false, 0},
      {L"yesterday", false, 0},
  };
  for (const Case& c : cases) {
    // Copies character by character, which is enough because the table's texts are plain ASCII.
    SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
    FileTime time;
    // A nonzero start makes the 1601 row meaningful: its expected 0 appears only if the parser
    // really writes the low half.
    time.dwLowDateTime = 1;
    EXPECT_EQ(SFS::ParseStorageTime(c.text, time), c.ok);
    if (c.ok) {
      // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
      // Refused texts make no claim about the time.
      EXPECT_EQ((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime, c.ticks);
    }
  }
}

TEST(DMFileSystemTest, FixedTextsPathsAndAnswersWithoutAnyRemoteCall) {
  SFS::DMFileSystem fs;  // no client instance: a remote call would fail
  // Compares pointers, not texts: repeated calls must return the same address.
  EXPECT_EQ(fs.GetPrefix(), fs.GetPrefix());
  EXPECT_STREQ(fs.GetPrefix(), L"KYR:");
  EXPECT_STREQ(fs.GetDisplayName(), L"KYR Central Storage");
  const wchar_t* path = L"KYR:\\a";
  EXPECT_EQ(fs.MapPath(path), path);
  // ASCII letter case is ignored, but the next two checks show that separators must match and that
  // non-ASCII letters such as U+00C4 and U+00E4 stay different.
  EXPECT_TRUE(fs.IsSamePath(L"KYR:\\Cases\\Run1.DATA", L"kyr:\\cases\\run1.data"));
  EXPECT_FALSE(fs.IsSamePath(L"KYR:\\Cases\\run1.data", L"KYR:/Cases/run1.data"));
  EXPECT_FALSE(fs.IsSamePath(L"KYR:\\\u00c4", L"KYR:\\\u00e4"));
  bool folder = false;
  // The root is answered from the path alone, so it exists and is a folder even without a client.
  EXPECT_TRUE(fs.Exists(L"kyr:/", &folder));
  EXPECT_TRUE(folder);
  EXPECT_TRUE(fs.IsFolder(L"KYR:"));
  EXPECT_FALSE(fs.IsValidPath(L"C:\\cases\\a.data"));
  EXPECT_FALSE(fs.Exists(L"C:\\cases\\a.data", &folder));
  // The question mark makes the path invalid, so no access flags are granted.
  EXPECT_EQ(fs.GetAccessFlags(L"KYR:\\a?b"), 0);
  // Without a signed-in client the user's root cannot be named; nothing escapes the slot.
  EXPECT_EQ(fs.GetRootFolder(0), nullptr);
}

}  // namespace
