// ManageFileBuffer, called by the stand-in modelling system on a folder of files of known sizes and ages.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ClientTestSupport.h"

namespace {

using namespace clienttest;
namespace fs = std::filesystem;

// Every test starts from the same folder contents, because SetUp empties the temporary folder
// before filling it. That also lets a test call SetUp again midway to undo removals made by an
// earlier case.
class FileBufferTest : public ::testing::Test {
protected:
  // Files of 600, 600 and 100 KiB, newest first, beside a sub-folder and a link that never count.
  void SetUp() override {
    freshModel();
    for (const auto& e : fs::directory_iterator(folder.path())) fs::remove_all(e.path());
    const auto now = fs::file_time_type::clock::now();
    int age = 0;
    for (const auto& file : {std::make_pair("newest", 600), std::make_pair("middle", 600), std::make_pair("oldest", 100)}) {
      const std::string path = folder.file(file.first);
      std::ofstream(path) << std::string(static_cast<size_t>(file.second) * 1024, 'x');
      // The three files get times 10, 20 and 30 seconds before one shared instant, so their order
      // by age depends neither on how fast they are written nor on the resolution of the clock.
      fs::last_write_time(path, now - std::chrono::seconds(age += 10));
    }
    fs::create_directory(folder.file("sub"));
    // At 2 MiB this file alone would exhaust either budget used below, so counting it by mistake
    // would change the results.
    std::ofstream(folder.file("sub/inside")) << std::string(2 * 1024 * 1024, 'x');
    fs::create_symlink(folder.file("newest"), folder.file("link"));
  }
  std::set<std::string> names() {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(folder.path())) found.insert(e.path().filename().string());
    return found;
  }
  // A null `used` is passed on as a null argument. Otherwise `*used` changes only when the call
  // hands a number back, so a caller's starting value of -1 shows that nothing was reported.
  int manage(const std::string& path, int limit, int* used) {
    velmohost::Argument out;
    out.kind = used ? velmohost::Argument::IntOut : velmohost::Argument::Null;
    std::vector<int> outs;
    const int result = host().call("ManageFileBuffer", {text(path), number(limit), out}, &outs);
    if (used != nullptr && !outs.empty()) *used = outs[0];
    return result;
  }

  kyrtest::TempDir folder;
};

TEST_F(FileBufferTest, OldFilesBeyondTheBudgetAreRemovedNewestFirst) {
  struct Case {
    int limit;
    std::set<std::string> removed;
    // Whole MiB, rounded down: with limit 1 the 600 and 100 KiB files stay, and 700 KiB gives 0;
    // with limit 2 all 1300 KiB stay and give 1.
    int used;
  };
  // With 1 MiB the middle file would reach the budget and goes, while the older, smaller one fits after it.
  for (const Case& c : {Case{1, {"middle"}, 0}, Case{2, {}, 1}}) {
    SCOPED_TRACE(c.limit);
    // Brings back what the previous case removed; without it the second case would start with no
    // middle file.
    SetUp();
    std::set<std::string> expected = {"newest", "middle", "oldest", "sub", "link"};
    for (const auto& r : c.removed) expected.erase(r);
    int used = -1;
    EXPECT_EQ(1, manage(folder.path(), c.limit, &used));
    EXPECT_EQ(c.used, used);
    EXPECT_EQ(expected, names());
    EXPECT_TRUE(fs::exists(folder.file("sub/inside")));
  }
}

TEST_F(FileBufferTest, AnEmptyFolderOrNoBudgetIsRefusedAndNothingIsRemoved) {
  const std::set<std::string> all = {"newest", "middle", "oldest", "sub", "link"};
  const std::string cwd = fs::current_path().string();
  // Makes the test folder the working folder, so an empty path taken literally would hit these
  // very files and names() would show the loss.
  fs::current_path(folder.path());
  struct Case {
    const char* what;
    std::string path;
    int limit;
    bool withUsed;
  };
  for (const Case& c : {Case{"empty folder (the working folder)", "", 1, true}, Case{"budget 0", folder.path(), 0, true},
                        Case{"negative budget", folder.path(), -1, true},
                        Case{"nowhere to say what was kept", folder.path(), 1, false}}) {
    SCOPED_TRACE(c.what);
    int used = -1;
    EXPECT_EQ(0, manage(c.path, c.limit, c.withUsed ? &used : nullptr));
    EXPECT_EQ(all, names());
  }
  // The working folder belongs to the whole process, so it is put back before other tests run.
  fs::current_path(cwd);
  // A folder that cannot be listed holds nothing.
  int used = -1;
  EXPECT_EQ(1, manage(folder.file("absent"), 1, &used));
  EXPECT_EQ(0, used);
}

class FileBufferInitializedTest : public ClientTest {};

TEST_F(FileBufferInitializedTest, RefusalsGoToTheInstancesLastError) {
  ASSERT_EQ(1, initialize("correct horse"));
  velmohost::Argument used;
  used.kind = velmohost::Argument::IntOut;
  // The limit is checked before the folder is opened, so this refusal touches no file in it.
  EXPECT_EQ(0, host().call("ManageFileBuffer", {text(temp.path()), number(0), used}));
  EXPECT_EQ(std::make_pair(2000, std::string("Argument limit with invalid value [error 2000].")), lastError());
}

}  // namespace
