#include "common/PlatformThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace {

struct Named : Common::PlatformThread::IDelegate {
  void ThreadMain() override {
    Common::PlatformThread::SetName("net.SelectReactor");
    fullName = Common::PlatformThread::GetName();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernelName = buf;
    id = Common::PlatformThread::CurrentId();
  }
  std::string fullName, kernelName;
  uint64_t id = 0;
};

TEST(PlatformThread, RunsTheDelegateAndCarriesItsName) {
  Named d;
  Common::PlatformThread::Handle h;
  ASSERT_TRUE(Common::PlatformThread::Create(0, &d, &h));
  Common::PlatformThread::Join(h);
  EXPECT_EQ(d.fullName, "net.SelectReactor");
  EXPECT_EQ(d.kernelName, "net.SelectReact");  // the kernel keeps 15 bytes
  EXPECT_NE(d.id, 0u);
  EXPECT_NE(d.id, Common::PlatformThread::CurrentId());
}

TEST(ThreadLocalStorage, IsPerThread) {
  Common::ThreadLocalStorage slot;
  int here = 1;
  slot.set(&here);
  struct Reader : Common::PlatformThread::IDelegate {
    Common::ThreadLocalStorage* slot;
    void* seen = reinterpret_cast<void*>(1);
    void ThreadMain() override { seen = slot->get(); }
  } reader;
  reader.slot = &slot;
  Common::PlatformThread::Handle h;
  ASSERT_TRUE(Common::PlatformThread::Create(0, &reader, &h));
  Common::PlatformThread::Join(h);
  EXPECT_EQ(reader.seen, nullptr);
  EXPECT_EQ(slot.get(), &here);
}

}  // namespace
