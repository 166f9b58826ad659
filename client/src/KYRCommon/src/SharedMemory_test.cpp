#include "KYRCommon/SharedMemory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KYRCommon/TextConversion.h"

namespace {

std::string freshName() {
  std::string name;
  KYRCommon::newGuidString(name);
  return name;
}

// A block is made once under its name and owner-only; a second Create or Open on an open object, or a
// Create under a name that exists, changes nothing and reports -1.
TEST(SharedMemory, MadeOnceOwnerOnlyAndOpenedBySameUser) {
  const std::string name = freshName();
  HBXThread::SharedMemory made;
  EXPECT_EQ(made.GetAddress(), nullptr);
  EXPECT_EQ(made.GetHandle(), -1);
  ASSERT_EQ(made.Create(name.c_str(), 64), 0);
  ASSERT_NE(made.GetAddress(), nullptr);
  EXPECT_GE(made.GetHandle(), 0);
  EXPECT_EQ(made.GetSize(), 64u);
  std::memcpy(made.GetAddress(), "shared", 7);
  struct stat info {};
  ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  EXPECT_EQ(made.Create(freshName().c_str(), 64), -1);
  EXPECT_EQ(made.Open(name.c_str()), -1);
  HBXThread::SharedMemory again;
  EXPECT_EQ(again.Create(name.c_str(), 64), -1);
  EXPECT_EQ(again.GetAddress(), nullptr);

  HBXThread::SharedMemory opened;
  ASSERT_EQ(opened.Open(KYRCommon::utf8StringToWide(name).c_str()), 0);
  EXPECT_EQ(opened.GetSize(), 64u);
  EXPECT_STREQ(static_cast<const char*>(opened.GetAddress()), "shared");
  EXPECT_EQ(opened.Unlink(), -1);  // only its maker removes the name

  EXPECT_EQ(made.Close(), 0);
  EXPECT_EQ(made.GetAddress(), nullptr);
  EXPECT_EQ(made.Unlink(), 0);  // the name goes; the other mapping stays
  EXPECT_NE(access(("/dev/shm/" + name).c_str(), F_OK), 0);
  EXPECT_STREQ(static_cast<const char*>(opened.GetAddress()), "shared");
  EXPECT_EQ(made.Unlink(), -1);
}

TEST(SharedMemory, NamesTheSystemWouldReadOtherwiseAreRefused) {
  const char* const names[] = {"", "a/b", "/lead", ".", "..", nullptr};
  for (const char* name : names) {
    SCOPED_TRACE(name ? name : "null");
    HBXThread::SharedMemory memory;
    EXPECT_EQ(memory.Create(name, 64), -1);
    EXPECT_EQ(memory.Open(name), -1);
  }
  HBXThread::SharedMemory memory;
  EXPECT_EQ(memory.Create(std::string(201, 'n').c_str(), 64), -1);
  EXPECT_EQ(memory.Create(freshName().c_str(), 0), -1);
  EXPECT_EQ(memory.Open(freshName().c_str()), -1);  // missing
  EXPECT_EQ(memory.Create(static_cast<const wchar_t*>(nullptr), 64), -1);
}

}  // namespace
