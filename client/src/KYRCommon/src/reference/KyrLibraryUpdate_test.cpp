/*
 * Runs updateKyrLibrary on packages made from small source folders and checks the project, the
 * version files, the progress texts and the error codes. The fixture's pack and update wrap the
 * two halves of a run: pack writes the package from `source`, update unpacks it into `target` and
 * turns a ServiceException into its code. Text projects show how library paths are replaced,
 * storage projects how library files are copied. Several tests update the same target repeatedly,
 * so what one call leaves there is the starting point of the next.
 */
#include "reference/KyrLibraryUpdate.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "PackageTestSupport.h"

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "package/packer/PackWriter.h"
#include "storage/StorageUtils.h"
#include "testing/TempDir.h"

namespace kyrtools {
namespace reference {
namespace {

namespace fs = std::filesystem;

using packagetest::readFile;
using packagetest::wide;
using packagetest::writeFile;

struct Recorder : ProgressFn {
  std::vector<std::wstring> texts;
  // Stores a copy, since the pointer belongs to a temporary string of the caller.
  void operator()(const wchar_t* text) override { texts.push_back(text); }
};

velmokyr::publishing::KYRVersion version(int a, int b, int c, int d) {
  velmokyr::publishing::KYRVersion v;
  v.majorVersion = a;
  v.minorVersion = b;
  v.patch = c;
  v.revision = d;
  return v;
}

class KyrLibraryUpdateTest : public ::testing::Test {
protected:
  // Packs `source` with the project `projectFile` in the folder "Main".
  std::string pack(const std::string& projectFile, const std::string& time = "1",
                   const std::string& mainFolder = "Main") {
    package::PackOptions options;
    // A changed `time` makes the package count as new for a target that already holds an earlier
    // one.
    options.header = {{"Time", time}, {"ProjectFile", projectFile}, {"MainFolder", mainFolder}};
    // Each call replaces the same file, so a package must be used before the next is packed.
    const std::string file = dir.file("app.velmopack");
    package::writePackage(source, file, options);
    return file;
  }

  // The code of the ServiceException the update raises; 0 when it succeeds.
  int update(const std::string& package, const velmokyr::publishing::KYRVersion& platform,
             const std::string& library = "C:\\Lib\\Client") {
    // After each call the recorder holds the texts of that call alone.
    progress.texts.clear();
    try {
      // The fixed key "4.53" is why the tests expect a library file called "VelmoKYR-4.53.vel".
      updateKyrLibrary(wide(package), wide(target), wide(library), L"4.53", platform, progress);
    } catch (const ServiceException& e) {
      // Keeps the text of the last failure; a success does not clear it. Exceptions of other types
      // pass through and fail the test.
      lastError = e.what();
      return e.getErrorCode();
    }
    return 0;
  }

  // Declared first because `source` and `target` are initialised from it.
  kyrtest::TempDir dir{"reference"};
  std::string source = dir.file("source");
  std::string target = dir.file("target");
  Recorder progress;
  std::string lastError;
};

// Two quoted values name the library, one of them with a version suffix. The attribute before the
// second one and the line after it must survive unchanged.
const char kProject[] =
    "<project>\r\n"
    "  <ref path=\"..\\VelmoKYRLibrary\\\" />\r\n"
    "  <two first=\"keep me\" lib=\"D:\\old\\VelmoKYRLibrary-2.0\\\" />\r\n"
    "  <other path=\"elsewhere\" />\r\n"
    "</project>\r\n";

// Follows one target through three updates: first preparation, a repeat with nothing to do, and a
// new platform version with an unchanged package.
TEST_F(KyrLibraryUpdateTest, TextProjectGetsTheLibraryFolderAndVersionFiles) {
  writeFile(source + "/Main/Model.velmo", kProject);
  const std::string package = pack("Model.velmo");
  ASSERT_EQ(0, update(package, version(26, 1, 0, 3))) << lastError;
  // The target has no version file yet, so the old version is reported as 0.0.0.0.
  EXPECT_EQ((std::vector<std::wstring>{MsgLib::message(KYRMSG_KYRR_PROGRESS_CHK),
                                       MsgLib::message(KYRMSG_KYRR_PROGRESS_UPDT, L"0.0.0.0", L"26.1.0.3")}),
            progress.texts);
  // Each match is replaced as a whole, up to its quotes, and the CRLF line ends remain.
  EXPECT_EQ(
      "<project>\r\n"
      "  <ref path=\"C:/Lib/Client\" />\r\n"
      "  <two first=\"keep me\" lib=\"C:/Lib/Client\" />\r\n"
      "  <other path=\"elsewhere\" />\r\n"
      "</project>\r\n",
      readFile(target + "/Main/Model.velmo"));
  EXPECT_EQ("26.1.0.3", readFile(target + "/KYRVersion"));
  EXPECT_EQ("26.1.0.3", readFile(target + "/KYRVersion-26.1.0.3"));

  // Same package, same version: checked, nothing written.
  writeFile(target + "/KYRVersion-26.1.0.3", "untouched");
  ASSERT_EQ(0, update(package, version(26, 1, 0, 3)));
  // Only the check is reported; the missing second text shows that the update stopped at the
  // comparison.
  EXPECT_EQ(std::vector<std::wstring>{MsgLib::message(KYRMSG_KYRR_PROGRESS_CHK)}, progress.texts);
  EXPECT_EQ("untouched", readFile(target + "/KYRVersion-26.1.0.3"));

  // A new platform version: the old marker goes, the new one comes, without any path left to rewrite.
  ASSERT_EQ(0, update(package, version(26, 2, 0, 0)));
  EXPECT_FALSE(fs::exists(target + "/KYRVersion-26.1.0.3"));
  EXPECT_EQ("26.2.0.0", readFile(target + "/KYRVersion"));
  EXPECT_EQ("26.2.0.0", readFile(target + "/KYRVersion-26.2.0.0"));
}

TEST_F(KyrLibraryUpdateTest, FreshExtractionIsUpdatedEvenAtTheRecordedVersion) {
  writeFile(source + "/Main/Model.velmo", kProject);
  // The recorded version already matches, but the package has never been unpacked here, so the
  // project must still be rewritten.
  writeFile(target + "/KYRVersion", "26.1.0.3");
  ASSERT_EQ(0, update(pack("Model.velmo"), version(26, 1, 0, 3)));
  EXPECT_NE(std::string::npos, readFile(target + "/Main/Model.velmo").find("\"C:/Lib/Client\""));
}

TEST_F(KyrLibraryUpdateTest, LibraryFolderIsTakenLiterally) {
  writeFile(source + "/Main/Model.velmo", "a \"x\\VelmoKYRLibrary\" b\n");
  // "$1" and "$&" would be special in a regex replacement and must arrive as they are. The
  // backslash before "n" becomes a slash like any other in the library folder.
  ASSERT_EQ(0, update(pack("Model.velmo"), version(1, 0, 0, 0), "/opt/lib$1/$&\\n"));
  // The source line ended in a bare LF; the rewritten project has CRLF.
  EXPECT_EQ("a \"/opt/lib$1/$&/n\" b\r\n", readFile(target + "/Main/Model.velmo"));
}

TEST_F(KyrLibraryUpdateTest, NoQuotedLibraryPathStillWritesTheVersionFiles) {
  writeFile(source + "/Main/Model.velmo", "nothing here\n");
  ASSERT_EQ(0, update(pack("Model.velmo"), version(1, 2, 3, 4)));
  // The bare LF is still there, unlike in the rewritten project above: without a match the file
  // keeps its bytes.
  EXPECT_EQ("nothing here\n", readFile(target + "/Main/Model.velmo"));
  EXPECT_EQ("1.2.3.4", readFile(target + "/KYRVersion-1.2.3.4"));
}

// An older storage project whose "References" stream names the library's project.
void writeStorageProject(const std::string& path, const std::string& references) {
  // The storage file is created directly on disk, so its folder has to exist first.
  fs::create_directories(fs::path(path).parent_path());
  auto storage = Storage::StgCreateStorageFile(wide(path), false, 1, false);
  ASSERT_TRUE(storage);
  package::writeStream(*storage, "References", references);
  // Without the commit the file packed afterwards could lack the stream. A failed ASSERT returns
  // to the test, which goes on.
  ASSERT_TRUE(Storage::Succeeded(storage->Commit()));
}

// The first reference belongs to another project and must be skipped. The second has lower-case
// keys and a name line before the file line; its path is relative to "Main", so the files belong
// in "Lib" beside it.
TEST_F(KyrLibraryUpdateTest, StorageProjectGetsTheLibraryFilesCopied) {
  writeStorageProject(source + "/Main/Model.prj",
                      "Project:OTHER\r\nFile:..\\Other\\o.libprj\r\n"
                      "project:542E2CC1-3709-407D-A3B4-8BDD7229C67D\r\nName: lib\r\nfile:..\\Lib\\VelmoKYRLibrary.libprj\r\n");
  // Must be replaced by the library's own file of this name.
  writeFile(source + "/Lib/VelmoKYRLibrary.libprj", "old");
  const std::string library = dir.file("library");
  writeFile(library + "/VelmoKYRLibrary.libprj", "new libprj");
  writeFile(library + "/VelmoKYRLibrary.vel", "new vel");
  writeFile(library + "/VelmoKYR-4.53.vel", "new versioned");
  ASSERT_EQ(0, update(pack("Model.prj"), version(3, 0, 0, 0), library)) << lastError;
  EXPECT_EQ("new libprj", readFile(target + "/Lib/VelmoKYRLibrary.libprj"));
  EXPECT_EQ("new vel", readFile(target + "/Lib/VelmoKYRLibrary.vel"));
  EXPECT_EQ("new versioned", readFile(target + "/Lib/VelmoKYR-4.53.vel"));
  EXPECT_EQ("3.0.0.0", readFile(target + "/KYRVersion"));

  // The versioned file is copied last, so the update fails on its third copy. The error names that
  // file, and KYRVersion keeps 3.0.0.0.
  fs::remove(library + "/VelmoKYR-4.53.vel");
  EXPECT_EQ(KYRMSG_KYRR_PROGRESS_ERRUPDT, update(pack("Model.prj", "2"), version(3, 0, 0, 1), library));
  EXPECT_NE(std::string::npos, lastError.find("VelmoKYR-4.53.vel"));
  EXPECT_EQ("3.0.0.0", readFile(target + "/KYRVersion"));
}

// Covers a package that does not open, unusable references and project paths, an empty version
// file and a failed extraction, each with its own code.
TEST_F(KyrLibraryUpdateTest, FailuresCarryTheirCodes) {
  EXPECT_EQ(KYRMSG_KYRR_PROGRESS_ERROPEN, update(dir.file("none.velmopack"), version(1, 0, 0, 0)));

  // `references` is the stream of a storage project; `mainFolder` goes into the package header and
  // need not match the packed folder.
  struct Case {
    const char* name;
    std::string references;
    std::string mainFolder;
    int code;
  };
  const Case cases[] = {
      {"empty line before the file line",
       "Project:542E2CC1-3709-407D-A3B4-8BDD7229C67D\n\nFile:..\\Lib\\L.libprj\n", "Main",
       KYRMSG_KYRR_PROGRESS_LIBNFND},
      {"no library project", "Project:OTHER\nFile:..\\Lib\\L.libprj\n", "Main", KYRMSG_KYRR_PROGRESS_LIBNFND},
      {"reference outside the application",
       "Project:542E2CC1-3709-407D-A3B4-8BDD7229C67D\nFile:..\\..\\..\\..\\..\\..\\..\\tmp\\L.libprj\n", "Main",
       KYRMSG_KYRR_PROGRESS_LIBNFND},
      {"project outside the application", "", "../../elsewhere", KYRMSG_KYRP_STARTERERR},
  };
  int index = 0;
  for (const Case& c : cases) {
    fs::remove_all(source);
    // A fresh target for each case keeps the extraction and version file of one from affecting the
    // next.
    target = dir.file("t" + std::to_string(index++));
    writeStorageProject(source + "/Main/Model.prj", c.references);
    EXPECT_EQ(c.code, update(pack("Model.prj", "1", c.mainFolder), version(1, 0, 0, 0))) << c.name;
  }

  // A version file that is there but says nothing.
  fs::remove_all(source);
  writeFile(source + "/Main/Model.velmo", kProject);
  target = dir.file("empty-version");
  // An empty file is not the same as none: it has no line to read, so the update fails instead of
  // assuming 0.0.0.0.
  writeFile(target + "/KYRVersion", "");
  EXPECT_EQ(KYRMSG_KYRR_PROGRESS_LIBNFND, update(pack("Model.velmo"), version(1, 0, 0, 0)));

  // The extraction fails: a folder of the package is a file in the target.
  target = dir.file("clash");
  writeFile(target + "/Main", "a file");
  EXPECT_EQ(KYRMSG_KYRP_STARTERERR, update(pack("Model.velmo"), version(1, 0, 0, 0)));
  // The reader's own text must reach the caller as the detail of the exception.
  EXPECT_NE(std::string::npos, lastError.find("Error creating folder:\n" + target + "/Main")) << lastError;
}

}  // namespace
}  // namespace reference
}  // namespace kyrtools

namespace kyrtools {
namespace reference {
namespace {

// Parts keep their digits, so "4.53" and "24.4" differ in length. Texts with one dot, no dot or no
// characters come back whole.
TEST(VersionKey, IsMajorDotMinorOfTheReleaseText) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"4.53.0.12", L"4.53"}, {L"24.4.1.2", L"24.4"}, {L"4.9.0.1", L"4.9"},
      {L"24.4", L"24.4"},      {L"24", L"24"},         {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, versionKeyOf(c.first)) << c.first;
}

}  // namespace
}  // namespace reference
}  // namespace kyrtools
