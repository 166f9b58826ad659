/*
 * Checks the temporary folder's naming, reuse, refusal of unsuitable ids and error reporting
 * against the real file system. Most of the work happens in throw-away directories, where listings
 * taken before and after a call show exactly what was created or removed. The failure cases use
 * names too long for the file system instead of changed permissions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "KYRCommon/TextConversion.h"
#include "session/TemporaryFolder.h"
#include "testing/LogCapture.h"
#include "testing/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Lists every entry below root, not root itself. Two such sets compare equal when the same paths
// exist, whatever the files contain.
std::set<std::string> treeOf(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) entries.insert(entry.path().string());
  return entries;
}

std::wstring wide(const fs::path& p) { return KYRCommon::utf8StringToWide(p.string()); }

TEST(TemporaryFolder, NamedByTheIoSessionIdOrAGuidAndRemovedAtTheEnd) {
  kyrtest::TempDir dir;
  const fs::path model = fs::path(dir.path()) / "W" / "MODELS" / "123";
  const TemporaryFolder named = createTemporaryFolder(wide(model), L"abc");
  EXPECT_EQ(named.name, L"KYRTemp-abc");
  EXPECT_EQ(named.path, wide(model / "KYRTemp-abc"));
  EXPECT_TRUE(fs::is_directory(model / "KYRTemp-abc"));
  const TemporaryFolder guid = createTemporaryFolder(wide(model), L"");
  EXPECT_TRUE(std::regex_match(KYRCommon::wideStringToUtf8(guid.name), std::regex("KYRTemp-[0-9A-F]{8}")));
  EXPECT_TRUE(fs::is_directory(KYRCommon::wideStringToUtf8(guid.path)));
  // An existing folder is used as it is, and removed with its content.
  std::ofstream(model / "KYRTemp-abc" / "kept.txt") << "x";
  EXPECT_EQ(createTemporaryFolder(wide(model), L"abc").path, named.path);
  EXPECT_TRUE(fs::exists(model / "KYRTemp-abc" / "kept.txt"));
  kyrtest::LogCapture log;
  removeTemporaryFolder(named.path);
  EXPECT_FALSE(fs::exists(model / "KYRTemp-abc"));
  EXPECT_TRUE(log.contains("removing temporary folder '" + (model / "KYRTemp-abc").string() + "'"));
  EXPECT_EQ(log.count("KYR.VelmoKyrSession", "WARN"), 0u);
}

TEST(TemporaryFolder, AHostileIoSessionIdCreatesAndRemovesNothingOutsideTheModelFolder) {
  kyrtest::TempDir dir;
  const fs::path root(dir.path());
  const fs::path model = root / "W" / "MODELS" / "123";
  fs::create_directories(model);
  fs::create_directories(root / "x");
  fs::create_directories(root / "W" / "MODELS" / "KYRTemp-..");
  std::ofstream(root / "x" / "precious.txt") << "keep";
  for (const wchar_t* id : {L"../../x", L"/abs", L"a/b", L"..", L".", L"..\\..\\x", L"a\nb", L""}) {
    const std::set<std::string> before = treeOf(root);
    // Stays empty when the id is refused, and the removal below then only logs. The empty id at
    // the end of the list is the accepted case, which gets a GUID name.
    std::wstring created;
    try {
      created = createTemporaryFolder(wide(model), id).path;
    } catch (const std::runtime_error& e) {
      // filesystem_error also derives from runtime_error, so a disk failure would land here too
      // and fail on the missing text.
      EXPECT_NE(std::string(e.what()).find("is no plain folder name"), std::string::npos) << e.what();
    }
    const std::set<std::string> after = treeOf(root);
    for (const std::string& entry : after) {
      if (before.count(entry) == 0) {
        // rfind with start position 0 can match only at the beginning, so this is a prefix test: a
        // new entry has to lie in a KYRTemp- folder directly inside the model folder.
        EXPECT_EQ(entry.rfind((model / "KYRTemp-").string(), 0), 0u) << entry;
      }
    }
    removeTemporaryFolder(created);
    // Holds for both outcomes: a refused id created nothing, and an accepted one has had its
    // folder removed.
    EXPECT_EQ(treeOf(root), before);
  }
  EXPECT_TRUE(fs::exists(root / "x" / "precious.txt"));
}

TEST(TemporaryFolder, AFolderThatCannotBeRemovedIsLoggedOnceAndKept) {
  kyrtest::LogCapture log;
  // Common file systems allow 255 bytes for one name, so 300 characters make the existence check
  // itself fail instead of answering "not there".
  const std::wstring unreachable = L"/tmp/" + std::wstring(300, L'n');
  removeTemporaryFolder(unreachable);
  EXPECT_EQ(log.count("KYR.VelmoKyrSession", "WARN"), 1u);
  EXPECT_TRUE(log.contains("unable to remove temporary folder '/tmp/nnn"));
}

TEST(TemporaryFolder, NoFolderToRemoveNamesAnEmptyPath) {
  kyrtest::LogCapture log;
  removeTemporaryFolder(L"");
  EXPECT_TRUE(log.contains("removing temporary folder ''"));
  EXPECT_EQ(log.count("KYR.VelmoKyrSession", "WARN"), 0u);
}

TEST(TemporaryFolder, AStatusFailureNamesTheOperation) {
  // The overlong part is the model folder, so the status query fails before any directory is made.
  const std::wstring model = L"/tmp/" + std::wstring(300, L'm');
  try {
    createTemporaryFolder(model, L"abc");
    FAIL();
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("exists"), std::string::npos) << e.what();
  }
}

}  // namespace
