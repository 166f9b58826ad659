/*
 * Drives ReadZipHeader over packages built in a temporary folder and checks the extracted files,
 * the error text and the header values it reports. Packages come from two sources: writePackage
 * packs a real folder for the round trips, while rawPackage writes a hand-made header and list for
 * layouts and damage the packer does not produce. The fixture's extract opens the package, runs
 * the reader and leaves its text in `error`, which the failure tests compare word for word.
 * rawPackage writes to one fixed path, so within a test each package has to be extracted before
 * the next one is made.
 */
#include "package/ReadZipHeader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "PackageTestSupport.h"

#include "testing/TempDir.h"
#include "package/packer/PackWriter.h"
#include "storage/StorageUtils.h"

namespace kyrtools {
namespace package {
namespace {

namespace fs = std::filesystem;

using packagetest::readFile;
using packagetest::wide;
using packagetest::writeFile;

// Every regular file below `root`, by relative path, with its bytes.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Paths are taken relative to `root`, so trees below different roots can be compared directly.
    const std::string relative = fs::relative(entry.path(), root).string();
    // Folders get a marker in place of bytes; without it an empty folder lost in extraction would
    // go unnoticed.
    tree[relative] = entry.is_regular_file() ? readFile(entry.path().string()) : "<folder>";
  }
  return tree;
}

// A package written stream by stream, for the layouts the packer never writes.
class RawPackage {
public:
  explicit RawPackage(const std::string& path) : path_(path) {
    root_ = Storage::StgCreateStorageFile(wide(path), false, 1, false);
    // EXPECT is used because the ASSERT macros of gtest cannot be used in a constructor.
    EXPECT_TRUE(root_ != nullptr);
  }
  Storage::IBaseStorage& root() { return *root_; }
  void stream(const std::string& name, const std::string& bytes) { writeStream(*root_, name, bytes); }
  std::unique_ptr<Storage::IBaseStorage> folder(const std::string& name) {
    return Storage::StgCreateSubStorage(root_.get(), wide(name));
  }
  // Commits before releasing the storage, so the reader opens a finished file that is no longer
  // held here. A failed ASSERT leaves only this method, not the calling test.
  void close() {
    ASSERT_TRUE(Storage::Succeeded(root_->Commit()));
    root_.reset();
  }

private:
  std::string path_;
  // Null after close(), so no stream may be added from then on.
  std::unique_ptr<Storage::IBaseStorage> root_;
};

class ReadZipHeaderTest : public ::testing::Test {
protected:
  // Opens the package and extracts it into `folder`; the reader's error text in `error`.
  bool extract(const std::string& package, const std::string& folder, bool* current = nullptr) {
    std::unique_ptr<Storage::IBaseStorage> storage = Storage::StgOpenStorageForReading(wide(package));
    EXPECT_TRUE(storage != nullptr);
    // EXPECT does not stop the test, so this return keeps a null storage from being dereferenced
    // below.
    if (!storage) return false;
    ReadZipHeader reader(*storage);
    const bool done = reader.Extract(wide(folder), current);
    // Taken on success as well, so a text from an earlier extraction in the same test does not
    // linger.
    error = reader.errorText();
    return done;
  }

  // Writes a package of one level. An entry of `list` takes two lines, "<number> <f or d> <size>"
  // and then the path, and its bytes are in the stream named by the number: "1 f 1\na\n" with
  // {"1", "A"} is the one-byte file "a".
  std::string rawPackage(const std::string& header, const std::string& list,
                         const std::map<std::string, std::string>& streams = {}) {
    const std::string path = dir.file("raw.velmopack");
    RawPackage raw(path);
    raw.stream("Header", header);
    raw.stream("0", list);
    for (const auto& stream : streams) raw.stream(stream.first, stream.second);
    raw.close();
    return path;
  }

  kyrtest::TempDir dir{"package"};
  std::wstring error;
};

// Packs one source tree twice, as gzip and as plain streams, and expects the same files from both.
// The tree mixes text, an empty file, a large file, binary bytes and an empty folder.
TEST_F(ReadZipHeaderTest, PackedFolderComesBackByteForByteGzipAndPlain) {
  const std::string source = dir.file("source");
  writeFile(source + "/Main/Model.velmo", "project\r\nline two\n");
  writeFile(source + "/Main/data/table.csv", std::string(100000, 'x') + "end");
  writeFile(source + "/Main/data/empty.bin", "");
  // Larger than what is handed to the unpacking threads: unpacked by the reading thread.
  writeFile(source + "/Main/data/large.bin", std::string(17u * 1024 * 1024, 'L') + "tail");
  // The length 10 is given because the text starts with a zero byte, at which a plain C string
  // would end.
  writeFile(source + "/readme.txt", std::string("\0\x01\x02 binary", 10));
  // Holds no file, so it can only come back through its own folder entry in the list.
  fs::create_directories(source + "/Main/nothing");
  for (bool compress : {true, false}) {
    PackOptions options;
    options.compress = compress;
    options.header = {{"Version", "3"}, {"Time", "1700000000"}, {"ProjectFile", "Model.velmo"}, {"MainFolder", "Main"}};
    const std::string package = dir.file(compress ? "gz.velmopack" : "plain.velmopack");
    writePackage(source, package, options);
    const std::string target = dir.file(compress ? "gz.unpack" : "plain.unpack");
    // Starts as the opposite of the expected result, so the check below also proves that the
    // reader sets it.
    bool current = true;
    ASSERT_TRUE(extract(package, target, &current)) << compress;
    EXPECT_FALSE(current);
    std::map<std::string, std::string> expected = treeOf(source);
    // Extraction leaves the header text in the target as this file. The source has no such file,
    // so it is added to the expected tree by hand.
    expected["_VELMOpackInfo"] = "Version: 3\nTime: 1700000000\nProjectFile: Model.velmo\nMainFolder: Main\n";
    EXPECT_EQ(expected, treeOf(target)) << compress;
  }
}

// With no entries not even the header file is kept, since the target folder itself must not
// appear. The call still succeeds, and `current` must be turned from true to false.
TEST_F(ReadZipHeaderTest, EmptyListExtractsNothingAndCreatesNoFolder) {
  const std::string package = rawPackage("Time: 5\n", "");
  bool current = true;
  EXPECT_TRUE(extract(package, dir.file("target"), &current));
  EXPECT_FALSE(current);
  EXPECT_FALSE(fs::exists(dir.file("target")));
}

// Three extractions into one folder: the first unpacks, the second sees the same Time and leaves
// the files alone, the third sees Time 101 after 100 and unpacks again.
TEST_F(ReadZipHeaderTest, SameTimeIsCurrentAndTouchesNothingNewTimeExtractsAgain) {
  const std::string source = dir.file("source");
  writeFile(source + "/a.txt", "packed");
  PackOptions options;
  options.header = {{"Time", "100"}, {"ProjectID", "{G}"}};
  writePackage(source, dir.file("p.velmopack"), options);
  const std::string target = dir.file("target");
  bool current = false;
  ASSERT_TRUE(extract(dir.file("p.velmopack"), target, &current));
  EXPECT_FALSE(current);
  // The local edit is the probe: a second unpacking would put "packed" back, whatever the flag
  // says.
  writeFile(target + "/a.txt", "changed locally");

  ASSERT_TRUE(extract(dir.file("p.velmopack"), target, &current));
  EXPECT_TRUE(current);
  EXPECT_EQ("changed locally", readFile(target + "/a.txt"));

  options.header = {{"Time", "101"}, {"ProjectID", "{G}"}};
  // Replaces the package at the same path, with the same content and only the Time changed.
  writePackage(source, dir.file("p.velmopack"), options);
  ASSERT_TRUE(extract(dir.file("p.velmopack"), target, &current));
  EXPECT_FALSE(current);
  EXPECT_EQ("packed", readFile(target + "/a.txt"));
}

// Neither the package header nor the header kept in the folder has a Time line. The two count as
// equal, so the second extraction keeps the local edit.
TEST_F(ReadZipHeaderTest, TimeMissingOnBothSidesCountsAsCurrent) {
  const std::string package = rawPackage("ProjectID: {G}\n", "1 f 1\na\n", {{"1", "A"}});
  ASSERT_TRUE(extract(package, dir.file("t")));
  writeFile(dir.file("t/a"), "local");
  bool current = false;
  ASSERT_TRUE(extract(package, dir.file("t"), &current));
  EXPECT_TRUE(current);
  EXPECT_EQ("local", readFile(dir.file("t/a")));
}

// Each case prepares a target folder, extracts a small package over it and compares the full error
// text. The failing entry is "x" throughout; in the last case it stands between two good files, so
// the text must name the damaged one and not a neighbour.
TEST_F(ReadZipHeaderTest, ClashesAndMissingFolderStopWithTheirTexts) {
  struct Case {
    const char* name;
    std::string list;
    std::map<std::string, std::string> streams;
    // Puts the clashing file or folder in place before the extraction; a plain function pointer is
    // enough, as the lambdas capture nothing.
    void (*prepare)(const std::string& target);
    std::string text;  // "%s" stands for target + "/x"
  };
  const Case cases[] = {
      {"folder entry over a file", "1 d 0\nx\n", {}, [](const std::string& t) { writeFile(t + "/x", "f"); },
       "Error creating folder:\n%s"},
      {"file entry over a folder", "1 f 1\nx\n", {{"1", "A"}},
       [](const std::string& t) { fs::create_directories(t + "/x"); }, "File %s already exists as a folder."},
      {"read-only file", "1 f 1\nx\n", {{"1", "A"}},
       [](const std::string& t) {
         // The content is checked after the loop, to show that the refusal left the file as it
         // was.
         writeFile(t + "/x", "kept");
         ::chmod((t + "/x").c_str(), 0444);
       },
       "File %s already exists and is readonly."},
      {"folder without sub-storage", "1 d 0\nx\n", {}, [](const std::string&) {},
       "Inconsistency in .velmopack project file.\nMissing folder."},
      {"missing file stream", "1 f 1\nx\n", {}, [](const std::string&) {}, "Error extracting file %s."},
      {"damaged gzip data after a good file", "1 f 1\na\n2 f 1\nx\n3 f 1\nz\n",
       {{"1", "A"}, {"2", std::string("\x1f\x8b\x08\0garbage", 11)}, {"3", "Z"}}, [](const std::string&) {},
       "Error extracting file %s."},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string target = dir.file("t" + std::to_string(index++));
    fs::create_directories(target);
    c.prepare(target);
    const std::string package = rawPackage("Time: 1\n", c.list, c.streams);
    EXPECT_FALSE(extract(package, target)) << c.name;
    std::string text = c.text;
    const size_t at = text.find("%s");
    // The target is known only at run time, so the path is filled in here; the text about the
    // missing folder has no placeholder and stays as it is.
    if (at != std::string::npos) text.replace(at, 2, target + "/x");
    EXPECT_EQ(wide(text), error) << c.name;
  }
  // Index 2 is the third case, the read-only file.
  EXPECT_EQ("kept", readFile(dir.file("t2/x")));
}

// The second entry is a folder without a sub-storage, so the extraction fails after the first
// file. By then the header must be in the folder byte for byte, line ends included, and "a" must
// be unpacked.
TEST_F(ReadZipHeaderTest, KeptHeaderIsWrittenBeforeTheEntries) {
  const std::string header = "Version: 1\r\nTime: 7\r\n";
  const std::string package = rawPackage(header, "1 f 1\na\n2 d 0\nmissing\n", {{"1", "A"}});
  EXPECT_FALSE(extract(package, dir.file("t")));
  EXPECT_EQ(header, readFile(dir.file("t/_VELMOpackInfo")));
  EXPECT_EQ("A", readFile(dir.file("t/a")));
}

// Covers the header rules line by line: blanks around key and value are dropped, the second Time
// replaces the first, and lines without a value, a colon or a key are ignored. Only the first
// colon separates, so "ProjectID:{A:B}" gives "{A:B}".
TEST_F(ReadZipHeaderTest, HeaderLinesAreTrimmedEmptyValuesSkippedLastOneWins) {
  const std::string package = rawPackage(
      "  Version : 4  \nTime:1\nTime:  2 \nProjectFile:\nMainFolder :   \nno colon here\n : value\n"
      "ProjectID:{A:B}\n",
      "");
  std::unique_ptr<Storage::IBaseStorage> storage = Storage::StgOpenStorageForReading(wide(package));
  ASSERT_TRUE(storage);
  ReadZipHeader reader(*storage);
  int32_t version = 0;
  int64_t time = 0;
  // A getter that returns false must leave its argument alone, which this text shows.
  std::wstring text = L"unchanged";
  EXPECT_TRUE(reader.GetVersion(version));
  EXPECT_EQ(4, version);
  EXPECT_TRUE(reader.GetTime(time));
  EXPECT_EQ(2, time);
  EXPECT_FALSE(reader.GetProjectFile(text));
  EXPECT_FALSE(reader.GetMainFolder(text));
  EXPECT_EQ(L"unchanged", text);
  EXPECT_TRUE(reader.GetProjectID(text));
  EXPECT_EQ(L"{A:B}", text);
  // Version, Time and ProjectID remain of the eight lines.
  EXPECT_EQ(3u, reader.header().size());
}

// A list that cannot be read fails without any text, unlike the clashes above. The runs share the
// folder "t" and the same Time, and each of them must still fail rather than count as current.
TEST_F(ReadZipHeaderTest, BrokenListFailsWithEmptyText) {
  const std::string longName(511, 'n');
  const std::pair<const char*, std::string> lists[] = {
      {"entry line that does not scan", "1 f\na\n"},
      {"missing path line", "1 f 1\n"},
      {"path line of 511 characters", "1 f 1\n" + longName + "\n"},
  };
  for (const auto& list : lists) {
    const std::string package = rawPackage("Time: 1\n", list.second, {{"1", "A"}});
    EXPECT_FALSE(extract(package, dir.file("t"))) << list.first;
    EXPECT_EQ(L"", error) << list.first;
  }
  // Just below the line limit the path is read whole.
  const std::string name(250, 'n');
  // 250 characters also fit the usual limit of 255 bytes for a file name, so the file can really
  // be created.
  const std::string package = rawPackage("Time: 1\n", "1 f 1\n" + name + "\n", {{"1", "A"}});
  EXPECT_TRUE(extract(package, dir.file("ok")));
  EXPECT_EQ("A", readFile(dir.file("ok/" + name)));
}

// Checks first the path text and then links already present in the target. "./x" and "sub//x"
// would stay inside the folder but are refused too, as is an empty path.
TEST_F(ReadZipHeaderTest, PathsThatWouldLeaveTheFolderAreRefused) {
  const std::string outside = dir.file("outside");
  fs::create_directories(outside);
  const char* paths[] = {"../escaped", "/tmp/escaped", "C:\\escaped", "sub/../../escaped", "sub\\..\\..\\escaped",
                         "./x", "sub//x", ""};
  int index = 0;
  for (const char* path : paths) {
    const std::string target = dir.file("t" + std::to_string(index++));
    // "sub" exists, so paths through it cannot fail merely because a folder is missing.
    fs::create_directories(target + "/sub");
    const std::string package = rawPackage("Time: 1\n", std::string("1 f 1\n") + path + "\n", {{"1", "A"}});
    EXPECT_FALSE(extract(package, target)) << path;
    // The text repeats the path as the list gives it, with its backslashes unchanged.
    EXPECT_EQ(wide("Inconsistency in .velmopack project file.\nPath outside the project: " + target + "/" + path),
              error);
  }
  // "../escaped" and "sub/../../escaped" below a target "t0" would both end up here.
  EXPECT_FALSE(fs::exists(dir.file("escaped")));

  // Links inside the folder are not followed out of it, for files and for folders.
  const std::string target = dir.file("links");
  fs::create_directories(target);
  // The link's target does not exist, so following the link would create "victim" in the outside
  // folder.
  fs::create_symlink(outside + "/victim", target + "/file");
  fs::create_directory_symlink(outside, target + "/dir");
  // Every run has a new Time, so that none can be taken for current and skip its entry.
  EXPECT_FALSE(extract(rawPackage("Time: 1\n", "1 f 1\nfile\n", {{"1", "A"}}), target));
  EXPECT_FALSE(extract(rawPackage("Time: 2\n", "1 f 1\ndir/x\n", {{"1", "A"}}), target));
  EXPECT_FALSE(extract(rawPackage("Time: 3\n", "1 d 0\ndir\n"), target));
  EXPECT_TRUE(fs::is_empty(outside));

  // Windows separators inside the folder are followed.
  fs::create_directories(dir.file("win/sub"));
  // The list has no entry for "sub", which is why the folder is made beforehand.
  EXPECT_TRUE(extract(rawPackage("Time: 1\n", "1 f 1\nsub\\x\n", {{"1", "A"}}), dir.file("win")));
  EXPECT_EQ("A", readFile(dir.file("win/sub/x")));
}

// A folder counts as existing for fileExists. The project suffix is matched without regard to
// case, needs its dot, and must end the name.
TEST_F(ReadZipHeaderTest, FileUtilities) {
  writeFile(dir.file("src"), std::string(5000, 's'));
  EXPECT_TRUE(copyFileBytes(wide(dir.file("src")), wide(dir.file("dst"))));
  EXPECT_EQ(std::string(5000, 's'), readFile(dir.file("dst")));
  EXPECT_FALSE(copyFileBytes(wide(dir.file("none")), wide(dir.file("dst2"))));
  EXPECT_TRUE(fileExists(wide(dir.path())));
  EXPECT_FALSE(fileExists(wide(dir.file("none"))));
  EXPECT_TRUE(isProjectFileName(L"Model.PRJ"));
  EXPECT_TRUE(isProjectFileName(L".prj"));
  EXPECT_FALSE(isProjectFileName(L"prj"));
  EXPECT_FALSE(isProjectFileName(L"model.prjx"));
}

// Many files and a large total, as a real application brings them.
TEST_F(ReadZipHeaderTest, TenThousandFilesAndTwoHundredMegabytesRoundTrip) {
  const std::string source = dir.file("big");
  // A fixed seed gives the same files on each run.
  std::mt19937 random(7);
  const size_t files = 10000;
  // 200,000,000 bytes over 10,000 files make 20,000 bytes each.
  const size_t bytesPerFile = 200u * 1000 * 1000 / files;
  std::string block(bytesPerFile, '\0');
  for (size_t i = 0; i < files; ++i) {
    // Compressible, but different in every file.
    for (size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(random());
    // Spreads the files over 20 folders of 500. The block is carried from file to file, with one
    // byte in 64 drawn anew.
    writeFile(source + "/d" + std::to_string(i % 20) + "/f" + std::to_string(i), block);
  }
  PackOptions options;
  options.level = 1;
  options.header = {{"Time", "1"}};
  writePackage(source, dir.file("big.velmopack"), options);
  ASSERT_TRUE(extract(dir.file("big.velmopack"), dir.file("big.unpack")));
  // The source has no header file, so it is removed before the trees are compared.
  fs::remove(dir.file("big.unpack/_VELMOpackInfo"));
  // Compares with == because EXPECT_EQ would print both trees, some 200 MB each, on a failure.
  EXPECT_TRUE(treeOf(source) == treeOf(dir.file("big.unpack")));
}

}  // namespace
}  // namespace package
}  // namespace kyrtools
