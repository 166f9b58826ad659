#include "platform/MappedFileRange.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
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

// A SIGBUS not meant for a view meets the handling the process had before: the default one or a handler of
// its own; a fault as much as a signal sent.
TEST_F(MappedFileRangeTest, OtherSigbusesGoToTheHandlingThereWasBefore) {
  // Each child starts anew, so that our handler comes after the one the case installs.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const std::string other = dir.file("other");
  std::ofstream(other) << std::string(8192, 'o');
  auto fault = [&] {
    const int descriptor = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    auto* page = static_cast<volatile const char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, descriptor, 0));
    if (::truncate(other.c_str(), 0) != 0) _exit(3);
    return page[4096];
  };
  auto withView = [&](bool ownHandler, bool sent) {
    if (ownHandler) ::signal(SIGBUS, exitWith42);
    Platform::MappedFileRange view;
    if (!view.map(fd.get(), 0, kFileSize)) _exit(4);
    if (sent) ::raise(SIGBUS);
    fault();
    _exit(5);
  };
  EXPECT_EXIT(withView(false, false), ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(withView(false, true), ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EXIT(withView(true, false), ::testing::ExitedWithCode(42), "");
  EXPECT_EXIT(withView(true, true), ::testing::ExitedWithCode(42), "");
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
