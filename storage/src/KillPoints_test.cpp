#include "KillPoints.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "testing/TempDir.h"

namespace {

// Changes still allowed before the kill; -1 outside a counting child.
long countdown = -1;
// Changes made so far, in memory the parent reads after the child ended.
long* counted = nullptr;

void beforeChange() {
  if (countdown < 0) return;
  ++*counted;
  if (--countdown == 0) ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGKILL);
}

// Writes to pipes and terminals (a log line) are no file changes.
void beforeWriteTo(int fd) {
  if (countdown < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) beforeChange();
}

}  // namespace

// The program's own definitions take the place of the C library's for the code linked into it.
extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  beforeWriteTo(fd);
  return ::syscall(SYS_write, fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  beforeWriteTo(fd);
  return ::syscall(SYS_pwrite64, fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  beforeWriteTo(fd);
  return ::syscall(SYS_pwrite64, fd, buffer, count, offset);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  beforeWriteTo(fd);
  return ::syscall(SYS_writev, fd, pieces, count);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t length,
                        unsigned int flags) {
  beforeWriteTo(out);
  return ::syscall(SYS_copy_file_range, in, inOffset, out, outOffset, length, flags);
}

int ftruncate(int fd, off_t length) noexcept {
  beforeWriteTo(fd);
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

int ftruncate64(int fd, off64_t length) noexcept {
  beforeWriteTo(fd);
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

int unlink(const char* path) noexcept {
  beforeChange();
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int unlinkat(int folder, const char* path, int flags) noexcept {
  beforeChange();
  return static_cast<int>(::syscall(SYS_unlinkat, folder, path, flags));
}

int rename(const char* from, const char* to) noexcept {
  beforeChange();
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
  beforeChange();
  return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, 0));
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept {
  beforeChange();
  return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

}  // extern "C"

namespace Storage {
namespace test {

namespace {

// Runs `operation` in a child that dies before change `point` (never for LONG_MAX); the child's wait status
// (-1 when it did not end within the bound) and the changes it made.
int runChild(long point, const std::function<void()>& operation, long& changes) {
  void* shared = ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return -1;
  auto* made = static_cast<long*>(shared);
  *made = 0;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    counted = made;
    countdown = point;
    operation();
    countdown = -1;
    ::_exit(0);
  }
  int status = -1;
  if (child > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      if (ended == child) break;
      if (ended < 0 || std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  changes = *made;
  ::munmap(shared, sizeof(long));
  return status;
}

}  // namespace

long countFileChanges(const std::function<void()>& operation) {
  long changes = 0;
  const int status = runChild(LONG_MAX, operation, changes);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? changes : -1;
}

bool killBeforeChange(long point, const std::function<void()>& operation) {
  long changes = 0;
  const int status = runChild(point, operation, changes);
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && changes == point;
}

std::vector<long> killPoints(long changes, long exhaustive, long sample, unsigned seed) {
#if defined(__SANITIZE_ADDRESS__)
  // A process under the address sanitizer forks and starts many times slower: a sample keeps the time bounded.
  constexpr long kSanitizedPoints = 24;
  exhaustive = std::min(exhaustive, kSanitizedPoints);
  sample = std::min(sample, kSanitizedPoints);
#endif
  std::vector<long> points;
  if (changes <= exhaustive) {
    for (long point = 1; point <= changes; ++point) points.push_back(point);
    return points;
  }
  std::set<long> chosen{1, changes};
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> any(1, changes);
  while (static_cast<long>(chosen.size()) < std::min(sample, changes)) chosen.insert(any(random));
  return std::vector<long>(chosen.begin(), chosen.end());
}

namespace {

TEST(KillPoints, EachChangeOfAFileIsCountedAndTheChildDiesBeforeTheChosenOne) {
  kyrtest::TempDir dir;
  const std::string path = dir.file("f");
  const std::string moved = dir.file("g");
  auto operation = [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, "ab", 2) != 2 || ::pwrite(fd, "c", 1, 2) != 1 || ::ftruncate(fd, 2) != 0) ::_exit(3);
    // A pipe is no file: not counted.
    int pipe[2];
    if (::pipe(pipe) != 0 || ::write(pipe[1], "x", 1) != 1) ::_exit(4);
    ::close(fd);
    if (::rename(path.c_str(), moved.c_str()) != 0 || ::unlink(moved.c_str()) != 0) ::_exit(5);
  };
  EXPECT_EQ(5, countFileChanges(operation));
  EXPECT_TRUE(killBeforeChange(2, operation));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(2, st.st_size);
  EXPECT_TRUE(killBeforeChange(5, operation));
  EXPECT_EQ(0, ::stat(moved.c_str(), &st));
  EXPECT_FALSE(killBeforeChange(6, operation));
  EXPECT_NE(0, ::stat(moved.c_str(), &st));
  // Outside the child nothing is counted or killed.
  operation();
  EXPECT_EQ((std::vector<long>{1, 2, 3}), killPoints(3, 10, 2, 1));
  const std::vector<long> sampled = killPoints(1000, 10, 20, 1);
  EXPECT_EQ(20u, sampled.size());
  EXPECT_EQ(1, sampled.front());
  EXPECT_EQ(1000, sampled.back());
}

}  // namespace
}  // namespace test
}  // namespace Storage
