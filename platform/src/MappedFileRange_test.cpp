#include "platform/MappedFileRange.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/Descriptor.h"
#include "testing/TempDir.h"

namespace {

constexpr size_t kFileSize = 3 * 4096 + 100;

class MappedFileRangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string bytes(kFileSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary) << bytes;
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
  }

  kyrtest::TempDir dir;
  const std::string path = dir.file("viewed");
  Common::Descriptor fd;
};

TEST_F(MappedFileRangeTest, AViewHoldsTheFilesBytesUpToItsEnd) {
  Platform::MappedFileRange view;
  ASSERT_TRUE(view.map(fd.get(), 5000, 1 << 20));
  EXPECT_EQ(view.begin(), 5000u);
  EXPECT_EQ(view.end(), kFileSize);
  ASSERT_TRUE(view.populate(5000, kFileSize - 5000));
  for (uint64_t at = 5000; at < kFileSize; ++at) ASSERT_EQ(*view.at(at), 'a' + at % 26) << at;
  EXPECT_FALSE(view.lost());
  // Nothing of the file there, or beyond the view: refused.
  EXPECT_FALSE(view.populate(100, 10));
  EXPECT_FALSE(view.map(fd.get(), kFileSize, 10));
  EXPECT_FALSE(view.mapped());
}

// Cut short by another descriptor, as another process would: the view's pages beyond the new end read zeros.
TEST_F(MappedFileRangeTest, AFileCutShortUnderItsViewReadsZerosAndTheViewIsLost) {
  Platform::MappedFileRange view;
  ASSERT_TRUE(view.map(fd.get(), 0, kFileSize));
  ASSERT_TRUE(view.populate(0, kFileSize));
  ASSERT_EQ(*view.at(2 * 4096), 'a' + 2 * 4096 % 26);
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  EXPECT_FALSE(view.populate(0, kFileSize));
  volatile const uint8_t* gone = view.at(2 * 4096 + 7);
  EXPECT_EQ(*gone, 0);
  EXPECT_TRUE(view.lost());
  // A new view of what is left starts sound.
  Platform::MappedFileRange again;
  ASSERT_TRUE(again.map(fd.get(), 0, kFileSize));
  EXPECT_EQ(again.end(), 4096u);
  EXPECT_EQ(*again.at(4095), 'a' + 4095 % 26);
  EXPECT_FALSE(again.lost());
}

void exitWith42(int) { _exit(42); }

// A SIGBUS not meant for a view ends the process as it would without any view: through the default handling
// (or a sanitizer's) or a handler of the process's own; a fault as much as a signal sent.
TEST_F(MappedFileRangeTest, OtherSigbusesEndTheProcessAsTheyWouldWithoutViews) {
  // Each child starts anew, so that our handler, if any, comes after the one the case installs.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::string other = dir.file("other");
  std::ofstream(other) << std::string(8192, 'o');
  auto end = [&](bool view, bool ownHandler, bool sent) {
    // A fault swallowed would be made again for ever.
    ::alarm(20);
    if (ownHandler) ::signal(SIGBUS, exitWith42);
    Platform::MappedFileRange viewed;
    if (view && !viewed.map(fd.get(), 0, kFileSize)) _exit(101);
    if (sent) ::raise(SIGBUS);
    const int descriptor = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
    auto* page = static_cast<volatile const char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, descriptor, 0));
    if (::ftruncate(descriptor, 0) != 0) _exit(102);
    const char gone = page[4096];
    _exit(gone == 0 ? 103 : 104);
  };
  for (bool ownHandler : {false, true}) {
    for (bool sent : {false, true}) {
      SCOPED_TRACE(std::string(ownHandler ? "own handler, " : "default handling, ") + (sent ? "sent" : "fault"));
      int without = -1;
      auto noted = [&](int status) {
        without = status;
        return true;
      };
      auto same = [&](int status) { return status == without; };
      EXPECT_EXIT(end(false, ownHandler, sent), noted, "");
      // Ended by the bus error, not by a step of the case that went wrong.
      EXPECT_FALSE(WIFEXITED(without) && WEXITSTATUS(without) > 100 && WEXITSTATUS(without) < 110) << without;
      EXPECT_EXIT(end(true, ownHandler, sent), same, "") << without;
    }
  }
}

// A handler put in place of ours would end the process at a view's fault: no view is made then.
TEST_F(MappedFileRangeTest, NoViewIsMadeOnceAnotherHandlerTookSigbus) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto replaced = [&] {
    Platform::MappedFileRange view;
    if (!view.map(fd.get(), 0, kFileSize)) _exit(1);
    view.reset();
    ::signal(SIGBUS, exitWith42);
    _exit(view.map(fd.get(), 0, kFileSize) ? 2 : 0);
  };
  EXPECT_EXIT(replaced(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
