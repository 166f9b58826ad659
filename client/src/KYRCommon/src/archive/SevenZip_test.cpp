/*
 * Extracts real 7z archives into a temporary folder and checks the return value, the error text
 * and the files that result. Ordinary archives are packed from source_ by the 7zz program, which
 * must be on the path; odd names, links and modes go in through libarchive's writer. Both kinds
 * end up at archive_ and are unpacked into out_, which sits alone in outer_ so that a file landing
 * one level up is noticed.
 */
#include "archive/SevenZip.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "KYRCommon/TextConversion.h"
#include "testing/FileBytes.h"
#include "testing/TempDir.h"

namespace KYRCommon {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) { return kyrtest::readFileBytes(path.string()); }

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  kyrtest::writeFileBytes(path.string(), content);
}

// Every item under `root` by relative path: "d" for a folder, "l:<target>" for a link, else the content.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(item.path(), root).string();
    // Tested before is_directory(), which follows links and would list a link to a folder as "d".
    if (item.is_symlink()) {
      items[name] = "l:" + fs::read_symlink(item.path()).string();
    } else if (item.is_directory()) {
      items[name] = "d";
    } else {
      items[name] = readFile(item.path());
    }
  }
  return items;
}

int run7z(const std::string& arguments) {
  // The arguments reach the shell unquoted, so one string can carry several switches, such as
  // "-mf=BCJ -m0=LZMA2". A missing 7zz also gives a non-zero result.
  return std::system(("7zz " + arguments + " -bd -bso0 -bsp0 >/dev/null 2>&1").c_str());
}

int extract(const fs::path& archive, const fs::path& folder, const wchar_t* entry = nullptr) {
  return extract7zArchive(utf8StringToWide(archive.string()), utf8StringToWide(folder.string()), entry);
}

// The output folder inside a folder of its own, so that anything written beside it shows.
class SevenZipTest : public ::testing::Test {
protected:
  SevenZipTest() {
    // Extraction does not create its output folder, so it has to exist beforehand.
    fs::create_directories(out_);
    fs::create_directories(source_);
  }
  // Only the output folder may be in the outer folder after an extraction.
  void expectNothingOutside() {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(outer_)) names.push_back(item.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"out"}, names);
  }

  // Declared first because the paths below are built from it, and members are initialised in order
  // of declaration.
  kyrtest::TempDir dir_{"sevenzip"};
  fs::path outer_ = fs::path(dir_.path()) / "outer";
  fs::path out_ = outer_ / "out";
  fs::path source_ = fs::path(dir_.path()) / "source";
  fs::path archive_ = fs::path(dir_.path()) / "a.7z";
};

// An archive made by libarchive's writer, which stores any name and any mode as given.
class HostileArchive {
public:
  explicit HostileArchive(const fs::path& path) : writer_(archive_write_new()) {
    archive_write_set_format_7zip(writer_);
    archive_write_open_filename(writer_, path.c_str());
  }
  ~HostileArchive() { close(); }
  // Finishes the archive, which is not readable before this. A temporary HostileArchive is closed
  // at the end of its statement, and a named one at the end of its block, so extraction must come
  // after that point. The null check lets the destructor run after an explicit call.
  void close() {
    if (writer_ == nullptr) return;
    archive_write_close(writer_);
    archive_write_free(writer_);
    writer_ = nullptr;
  }
  HostileArchive& file(const std::string& name, const std::string& content, mode_t mode = 0644) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, mode);
    // The size belongs to the header, so it is set before the header is written and the data
    // follows.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(writer_, entry);
    archive_write_data(writer_, content.data(), content.size());
    archive_entry_free(entry);
    return *this;
  }
  HostileArchive& link(const std::string& name, const std::string& target) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFLNK);
    archive_entry_set_perm(entry, 0777);
    archive_entry_set_symlink(entry, target.c_str());
    archive_write_header(writer_, entry);
    archive_entry_free(entry);
    return *this;
  }

private:
  struct archive* writer_;
};

TEST_F(SevenZipTest, ExtractsWhatEveryMethodOf7zWrites) {
  writeFile(source_ / "dir/sub/deeper/a.txt", "hello\n");
  writeFile(source_ / "empty", "");
  writeFile(source_ / "\xc3\xbc\xe5\x90\x8d/\xc3\xa9 x.txt", "non-ASCII names\n");
  // A piece of the running test program gives the BCJ filters real machine code to work on.
  writeFile(source_ / "prog", readFile("/proc/self/exe").substr(0, 300000));
  fs::create_directories(source_ / "only/folders");
  const std::map<std::string, std::string> expected = treeOf(source_);
  for (const std::string method : {"-m0=LZMA", "-m0=LZMA2", "-mf=BCJ -m0=LZMA2", "-mf=BCJ2", "-m0=PPMd",
                                   "-m0=Copy -ms=off", "-m0=LZMA2 -mmt=4 -ms=on"}) {
    SCOPED_TRACE(method);
    // The "a" command adds to an archive that already exists, so the one from the previous method
    // has to go first.
    fs::remove(archive_);
    fs::remove_all(out_);
    fs::create_directories(out_);
    // The trailing "/." packs the contents of source_ without its own name, so both trees have the
    // same relative paths.
    ASSERT_EQ(0, run7z("a " + method + " " + archive_.string() + " " + source_.string() + "/."));
    EXPECT_EQ(0, extract(archive_, out_)) << last7zError();
    EXPECT_STREQ("", last7zError());
    EXPECT_EQ(expected, treeOf(out_));
    expectNothingOutside();
  }
}

TEST_F(SevenZipTest, AnArchiveOfFoldersOnlyMakesThem) {
  fs::create_directories(source_ / "a/b/c");
  fs::create_directories(source_ / "d");
  ASSERT_EQ(0, run7z("a " + archive_.string() + " " + source_.string() + "/."));
  EXPECT_EQ(0, extract(archive_, out_)) << last7zError();
  // The extraction ignores a folder that cannot be made, so a return value of 0 alone would not
  // show that the folders exist.
  EXPECT_EQ(treeOf(source_), treeOf(out_));
}

TEST_F(SevenZipTest, MakesIntermediateFoldersThatTheArchiveDoesNotList) {
  // The archive holds this one entry; x, y and z are made one by one on the way to the file.
  HostileArchive(archive_).file("x/y/z/f.txt", "deep");
  EXPECT_EQ(0, extract(archive_, out_)) << last7zError();
  EXPECT_EQ("deep", readFile(out_ / "x/y/z/f.txt"));
}

TEST_F(SevenZipTest, BackslashesInStoredNamesSeparateFolders) {
  HostileArchive(archive_).file("Bin\\lib\\x.so", "x");
  EXPECT_EQ(0, extract(archive_, out_)) << last7zError();
  EXPECT_EQ("x", readFile(out_ / "Bin/lib/x.so"));
}

TEST_F(SevenZipTest, ExtractsOneNamedEntryOrNothingWhenNoneMatches) {
  writeFile(source_ / "a/one.txt", "1");
  writeFile(source_ / "a/two.txt", "2");
  ASSERT_EQ(0, run7z("a " + archive_.string() + " " + source_.string() + "/."));
  // A name that matches no entry is not an error: each entry is skipped and the call returns 0.
  EXPECT_EQ(0, extract(archive_, out_, L"a/nothing.txt"));
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_EQ(0, extract(archive_, out_, L"a/two.txt")) << last7zError();
  // The folder "a" appears although its own entry does not match, because it is made as the parent
  // of a/two.txt.
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "d"}, {"a/two.txt", "2"}}), treeOf(out_));
}

TEST_F(SevenZipTest, FailuresCarryTheirTextsAndASuccessClearsIt) {
  writeFile(fs::path(dir_.path()) / "text.7z", "this is no archive at all, only text");
  struct Case {
    fs::path archive;
    const char* error;
  };
  // Only the missing path fails to open. The text file and the folder can both be opened for
  // reading, so they fail later, inside libarchive, with a text that matches none of the known
  // kinds.
  const Case cases[] = {
      {fs::path(dir_.path()) / "missing.7z", "7z: can not open input file"},
      {fs::path(dir_.path()) / "text.7z", "7z: Unknown error"},
      {fs::path(dir_.path()), "7z: Unknown error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(1, extract(c.archive, out_));
    EXPECT_STREQ(c.error, last7zError()) << c.archive;
  }
  HostileArchive(archive_).file("f", "f");
  EXPECT_EQ(0, extract(archive_, out_));
  EXPECT_STREQ("", last7zError());
}

TEST_F(SevenZipTest, TruncatedAndCorruptedArchivesFail) {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(i * 7919) + "\n";
  writeFile(source_ / "data.txt", data);
  // Copy stores the data uncompressed, so a changed byte below damages the content without
  // upsetting a decoder.
  ASSERT_EQ(0, run7z("a -m0=Copy " + archive_.string() + " " + source_.string() + "/."));
  const std::string whole = readFile(archive_);

  // A 7z archive keeps the description of its entries at the end, so cutting off the second half
  // loses it.
  writeFile(archive_, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(1, extract(archive_, out_));
  EXPECT_STREQ("7z: Unknown error", last7zError());

  std::string corrupted = whole;
  corrupted[100] ^= 0x55;  // in the stored data, which the header's CRC covers
  writeFile(archive_, corrupted);
  EXPECT_EQ(1, extract(archive_, out_));
  EXPECT_STREQ("7z: CRC error", last7zError());
  expectNothingOutside();
}

TEST_F(SevenZipTest, AReadOnlyFileInTheWayFailsTheCall) {
  HostileArchive(archive_).file("f", "new");
  writeFile(out_ / "f", "old");
  // Deleting a file depends on the rights of its folder, not of the file, so unlinking would
  // succeed here. The call fails because the extraction checks the owner's write bit first.
  fs::permissions(out_ / "f", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(1, extract(archive_, out_));
  EXPECT_STREQ("7z: can not open output file", last7zError());
  EXPECT_EQ("old", readFile(out_ / "f"));
}

TEST_F(SevenZipTest, AMissingOutputFolderFailsAtTheFirstFile) {
  HostileArchive(archive_).file("f", "f");
  // The failed open of the output folder is not reported at once; it surfaces when the first file
  // needs a parent folder. Folder entries would be passed over.
  EXPECT_EQ(1, extract(archive_, out_ / "missing"));
  EXPECT_STREQ("7z: can not open output file", last7zError());
}

TEST_F(SevenZipTest, AnOutputPathBeyondItsBoundFails) {
  // 2100 characters exceed the bound of 2047 even without the folder's own length. The check comes
  // before anything is created, so the output folder stays empty.
  HostileArchive(archive_).file(std::string(2100, 'n'), "f");
  EXPECT_EQ(1, extract(archive_, out_));
  EXPECT_STREQ("7z: Unknown error", last7zError());
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(SevenZipTest, RefusesEntriesThatWouldLandOutsideTheFolder) {
  struct Case {
    const char* name;
    const char* error;
  };
  // A ".." part is refused wherever it stands, without working out where the path would end.
  // "c:evil" has no separator at all and is caught by its drive letter.
  const Case cases[] = {
      {"../evil", "would be written outside the output folder"},
      {"a/../../evil", "would be written outside the output folder"},
      {"a\\..\\..\\evil", "would be written outside the output folder"},
      {"/tmp/evil", "would be written outside the output folder"},
      {"\\evil", "would be written outside the output folder"},
      {"C:\\evil", "would be written outside the output folder"},
      {"c:evil", "would be written outside the output folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(archive_);
    // The good entry comes first and must survive the failure of the second, since entries already
    // written stay. From the second case on it also replaces the copy left by the case before.
    HostileArchive(archive_).file("fine", "fine").file(c.name, "evil");
    EXPECT_EQ(1, extract(archive_, out_));
    EXPECT_EQ(std::string("7z: entry '") + c.name + "' " + c.error, last7zError());
    EXPECT_EQ("fine", readFile(out_ / "fine"));
    expectNothingOutside();
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
}

TEST_F(SevenZipTest, RefusesLinksThatLeadOutAndPathsThroughLinks) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    const char* file;                                        // written after the links, or null
    const char* error;
  };
  // A link may climb as many levels as it has folders above it: "l" has none, so ".." is too much,
  // and "a/l" has one, so "../../x" is one too many. "s/../.." fails at its first "..", because
  // that follows a name. In the last case the link itself is accepted, and the file behind it is
  // refused.
  const Case cases[] = {
      {{{"l", "/etc"}}, nullptr, "7z: entry 'l' is a symbolic link leading outside the output folder"},
      {{{"l", ".."}}, nullptr, "7z: entry 'l' is a symbolic link leading outside the output folder"},
      {{{"a/l", "../../x"}}, nullptr, "7z: entry 'a/l' is a symbolic link leading outside the output folder"},
      {{{"s", "."}, {"a/l", "s/../.."}}, nullptr,
       "7z: entry 'a/l' is a symbolic link leading outside the output folder"},
      {{{"d", "sub"}}, "d/f", "7z: entry 'd/f' would be written through a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(archive_);
    fs::remove_all(out_);
    // With "sub" in place the link "d" leads to a real folder, so a file written through it would
    // show up there.
    fs::create_directories(out_ / "sub");
    {
      HostileArchive archive(archive_);
      for (const auto& l : c.links) archive.link(l.first, l.second);
      if (c.file != nullptr) archive.file(c.file, "evil");
    }
    EXPECT_EQ(1, extract(archive_, out_));
    EXPECT_STREQ(c.error, last7zError());
    EXPECT_TRUE(fs::is_empty(out_ / "sub"));
    expectNothingOutside();
  }
}

TEST_F(SevenZipTest, KeepsLinksThatStayInside) {
  // "Bin/up" lies one folder deep, so the single ".." in front of the name "Bin" is within its
  // allowance.
  HostileArchive(archive_).file("Bin/libx.so.1", "lib").link("Bin/libx.so", "libx.so.1").link("Bin/up", "../Bin");
  EXPECT_EQ(0, extract(archive_, out_)) << last7zError();
  EXPECT_EQ("lib", readFile(out_ / "Bin/libx.so"));
  EXPECT_EQ("../Bin", fs::read_symlink(out_ / "Bin/up").string());
}

TEST_F(SevenZipTest, AnExistingLinkAtAFilePathIsReplacedNotWrittenThrough) {
  writeFile(outer_ / "victim", "keep");
  // The link is removed and a new file created in its place. The victim lies in outer_ itself, so
  // expectNothingOutside() cannot be used in this test.
  fs::create_symlink(outer_ / "victim", out_ / "f");
  HostileArchive(archive_).file("f", "new");
  EXPECT_EQ(0, extract(archive_, out_)) << last7zError();
  EXPECT_EQ("keep", readFile(outer_ / "victim"));
  EXPECT_EQ("new", readFile(out_ / "f"));
  EXPECT_FALSE(fs::is_symlink(out_ / "f"));
}

TEST_F(SevenZipTest, KeepsPermissionBitsButNeverSetIdBits) {
  HostileArchive(archive_).file("suid", "x", 04755).file("sgid", "x", 02775).file("ro", "x", 0444);
  // Set before the call because the extraction reads the mask once, when it starts. With 022,
  // 04755 and 02775 both come out as 0755, and 0444 is unchanged. The mask belongs to the whole
  // process, so it is put back afterwards.
  const mode_t saved = ::umask(022);
  EXPECT_EQ(0, extract(archive_, out_)) << last7zError();
  ::umask(saved);
  struct Case {
    const char* name;
    mode_t mode;
  };
  for (const Case& c : {Case{"suid", 0755}, Case{"sgid", 0755}, Case{"ro", 0444}}) {
    struct stat st {};
    ASSERT_EQ(0, ::stat((out_ / c.name).c_str(), &st));
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so one that slipped
    // through would fail the test.
    EXPECT_EQ(c.mode, st.st_mode & 07777) << c.name;
  }
}

TEST_F(SevenZipTest, ABombOfManySmallEntriesStopsAtItsBound) {
  {
    HostileArchive archive(archive_);
    // Empty files add nothing to the byte count, so only the bound on entries can stop this
    // archive.
    for (int i = 0; i < 3000; ++i) archive.file("bomb/" + std::to_string(i), "");
  }
  SevenZipLimits limits;
  limits.maxEntries = 1000;
  EXPECT_EQ(1, extract7zArchive(utf8StringToWide(archive_.string()), utf8StringToWide(out_.string()), nullptr, limits));
  EXPECT_STREQ("7z: the archive holds more than 1000 entries", last7zError());
  // The count is raised and checked before an entry is extracted, so number 1001 fails and exactly
  // 1000 files exist. The "bomb" folder has no entry of its own and is not counted.
  EXPECT_EQ(1000, std::distance(fs::directory_iterator(out_ / "bomb"), fs::directory_iterator()));
  expectNothingOutside();
}

TEST_F(SevenZipTest, ContentBeyondItsBoundStops) {
  HostileArchive(archive_).file("zeros", std::string(4 << 20, '\0'));
  SevenZipLimits limits;
  // Counts unpacked bytes: 1 << 20 is 1048576, a quarter of the 4 MiB of zeros.
  limits.maxBytes = 1 << 20;
  EXPECT_EQ(1, extract7zArchive(utf8StringToWide(archive_.string()), utf8StringToWide(out_.string()), nullptr, limits));
  EXPECT_STREQ("7z: the archive's content exceeds 1048576 bytes", last7zError());
  // A block is checked against what is left before it is written, so the partial file that stays
  // behind cannot exceed the bound.
  EXPECT_LE(fs::file_size(out_ / "zeros"), 1u << 20);
}

}  // namespace
}  // namespace KYRCommon
