#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "PortableTestSupport.h"
#include "StorageTreeTestSupport.h"

namespace Storage {
namespace {

using namespace Storage::test;

// Every stream below `storage` by path, with its bytes.
void collect(IBaseStorage& storage, std::map<std::wstring, std::string>& out) {
  walkTree(storage, [&](const std::wstring& path, TreeElement kind, const std::string& bytes) {
    if (kind == TreeElement::kStream) out[path] = bytes;
    if (kind == TreeElement::kUnreadableStream) out[path] = "<unreadable>";
    if (kind == TreeElement::kUnreadableStorage) out[path + L"/"] = "<unreadable>";
  });
}

bool write(IBaseStorage& storage, const std::wstring& name, const std::string& bytes) {
  std::unique_ptr<IBaseStream> stream;
  if (storage.CreateStream(name, kRW, stream) != S_OK) return false;
  uint64_t written = 0;
  return stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), written) == S_OK &&
         written == bytes.size();
}

constexpr int kStreams = 12;

bool present(int state, int i) { return state > 0 && i % 4 != state % 4; }

// Sizes run from nothing to a few chunks of the 32-bit variant.
std::string valueOf(int state, int i) {
  const std::string head = "s" + std::to_string(state) + ":" + std::to_string(i);
  return head + std::string(static_cast<size_t>((state * 1301 + i * 977) % 7000), static_cast<char>('a' + i));
}

// The tree that committed state `state` leaves.
std::map<std::wstring, std::string> treeOf(int state) {
  std::map<std::wstring, std::string> tree;
  tree[L"state"] = std::to_string(state);
  for (int i = 0; i < kStreams; ++i) {
    if (present(state, i)) tree[(i % 2 ? L"sub/s" : L"s") + std::to_wstring(i)] = valueOf(state, i);
  }
  return tree;
}

// A child process changes a transacted portable file and commits, state after state, until it is killed at a
// random moment; every reopen must show one committed state whole. The next child goes on from what it finds.
template <class T>
void killWhileWriting(const std::string& path) {
  {
    std::unique_ptr<IBaseStorage> top, sub;
    ASSERT_EQ(S_OK, CreatePortableStorage(wide(path), kRW, sizeof(T) == 8, top));
    ASSERT_EQ(S_OK, top->CreateStorage(L"sub", kRW, sub));
    ASSERT_TRUE(write(*top, L"state", "0"));
  }
  std::mt19937 random(4117);
  for (int round = 0; round < 16; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::unique_ptr<IBaseStorage> top, sub;
      if (OpenPortableStorage(wide(path), kRW | STGM_TRANSACTED, top) != S_OK) ::_exit(3);
      std::map<std::wstring, std::string> found;
      collect(*top, found);
      int state = std::stoi(found[L"state"]);
      if (top->OpenStorage(L"sub", kRW, sub) != S_OK) ::_exit(4);
      for (;;) {
        ++state;
        for (int i = 0; i < kStreams; ++i) {
          IBaseStorage& in = i % 2 ? *sub : *top;
          const std::wstring name = L"s" + std::to_wstring(i);
          if (present(state, i)) {
            if (!write(in, name, valueOf(state, i))) ::_exit(5);
          } else if (present(state - 1, i) && in.DestroyElement(name) != S_OK) {
            ::_exit(6);
          }
        }
        if (!write(*top, L"state", std::to_string(state))) ::_exit(7);
        if (top->Commit() != S_OK) ::_exit(8);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 120));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

    std::unique_ptr<IBaseStorage> top;
    ASSERT_EQ(S_OK, OpenPortableStorage(wide(path), STGM_READ, top)) << "round " << round;
    std::map<std::wstring, std::string> found;
    collect(*top, found);
    top.reset();
    const int state = std::stoi(found[L"state"]);
    EXPECT_EQ(found, treeOf(state)) << "round " << round << " state " << state;
    // A commit cut short leaves its journal beside the file; a writable open finishes it into the file, which
    // the independent reader then reads as the library did.
    ASSERT_EQ(S_OK, OpenPortableStorage(wide(path), kRW, top));
    top.reset();
    expectReaderAgrees(path);
  }
}

class PortableCrash : public ::testing::Test {
protected:
  void SetUp() override { ::mkdir(logs_.c_str(), 0700); }

  kyrtest::TempDir dir_;
  std::string logs_ = dir_.file("logs");
  ScopedTmpDir tmp_{logs_};
};

TEST_F(PortableCrash, KilledWhileWritingA32BitFileItReopensInACommittedState) {
  killWhileWriting<uint32_t>(dir_.file("crash32.kyp"));
}

TEST_F(PortableCrash, KilledWhileWritingA64BitFileItReopensInACommittedState) {
  killWhileWriting<uint64_t>(dir_.file("crash64.kyp"));
}

}  // namespace
}  // namespace Storage
