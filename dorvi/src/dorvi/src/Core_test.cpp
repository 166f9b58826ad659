/*
 * Tests whole cores inside one process: a call from one core to an object served by another, and
 * the startup and shutdown of a single core. The first test goes over a real loopback connection.
 * The second compares the captured log with the expected startup steps and counts threads by name
 * through the proc file system, so this code needs Linux.
 */
#include "Core.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/LocalObjectStore.h"
#include "DORVI/ObjectStore.h"
#include "DORVI/Statistics.h"
#include "DORVI/Version.h"
#include "testing/LogCapture.h"

namespace DORVI {
namespace {

using calltest::IntHandler;
using calltest::ProbeMethods;
using calltest::ProbeSkeleton;

const char* const kCoreLogger = "DORVI.Core.Core";

// Three-second limits let a call that gets no answer fail the test instead of hanging it.
Common::SmartPtr<Config> testConfig() {
  Common::SmartPtr<Config> config(new Config());
  config->setDispatcherThreads(2);
  config->setConnectTimeout(3000);
  config->setInvocationTimeout(3000);
  return config;
}

// Without a config the test defaults are used; fallback keeps them alive while the core is
// created. The cast gives the tests the concrete class behind the interface.
Common::SmartPtr<Core> makeCore(IConfig* config = nullptr) {
  Common::SmartPtr<Config> fallback = testConfig();
  ICore* made = ICore::createInstance(nullptr, config ? config : fallback.get());
  return Common::SmartPtr<Core>(dynamic_cast<Core*>(made));
}

// The names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  // The directory has one entry per running thread, named by its id, besides "." and "..".
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The kernel keeps at most 15 characters of a thread name, so longer names arrive cut off. A
    // thread that ends before its file is opened yields an empty name, which matches no non-empty
    // prefix.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

size_t countThreads(const std::string& prefix) {
  auto names = threadNames();
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& n) {
    return n.compare(0, prefix.size(), prefix) == 0;
  }));
}

std::vector<std::string> messagesOf(const kyrtest::LogCapture& log, const char* loggerName, const char* level) {
  std::vector<std::string> out;
  for (const auto& e : log.events(loggerName, level)) out.push_back(e.message);
  return out;
}

// Two cores in this process: B listens on 127.0.0.1 and serves a probe, A calls it.
struct TwoCores : ::testing::Test {
  void SetUp() override {
    a = makeCore();
    b = makeCore();
    service = b->startListenService("tcp://127.0.0.1:0", nullptr);
    ASSERT_TRUE(service);
    probe = new ProbeSkeleton();
    // Activation gives the probe its object id, which object2uri needs for building the address.
    b->activate(probe.get(), __FILE__, __LINE__);
  }
  void TearDown() override {
    // A test may have deactivated the probe itself.
    if (probe && probe->isActivated()) b->deactivate(probe.get());
    service.reset();
    // A core that refuses the shutdown with this exception must not keep the other one from being
    // shut down.
    for (auto* core : {a.get(), b.get()}) {
      try {
        core->shutdown(true);
      } catch (const InvalidUseException&) {
      }
    }
  }
  Common::SmartPtr<Core> a, b;
  Common::SmartPtr<IConnectionService> service;
  Common::SmartPtr<ProbeSkeleton> probe;
};

TEST_F(TwoCores, CallReachesTheSkeletonOfTheOtherCore) {
  const std::string uri = service->object2uri(probe.get());
  Common::SmartPtr<IRemoteObject> remote(a->uri2object(uri.c_str(), nullptr));
  ASSERT_TRUE(remote);
  EXPECT_EQ(probe->objectId(), remote->objectId());
  IntHandler handler;
  calltest::callProbe(remote.get(), ProbeMethods::echo, 41, &handler);
  EXPECT_EQ(41, handler.value);
  ASSERT_EQ(1u, probe->served().size());
  // rfind with start 0 can only match at the beginning, so 0 means the name starts with the
  // prefix: the call ran on a dispatcher thread, not on the caller's.
  EXPECT_EQ(0u, probe->served()[0].thread.rfind("DORVI.Disp.Default.", 0));
}

TEST(CoreTest, StartsWithItsStepsInOrderAndItsThreads) {
  // Counted beforehand so that threads of other cores in the process don't disturb the comparison.
  const size_t handlersBefore = countThreads("DORVI.PacketHa");
  kyrtest::LogCapture log;
  Common::SmartPtr<Core> core = makeCore();
  const std::vector<std::string> expected = {
      "Initializing Configuration",
      "Creating object Registry",
      "Creating Packet Dispatcher",
      "Initializing Statistics",
      "Creating Local ObjectStore",
      "Creating Connection Store",
      "Starting Dispatcher Threads",
      "Registering the Object Store object for remote invocation",
      "Registering the Statistics Provider object for remote invocation",
      "Creating and registering JsonEncoding Packet protocol",
      "Creating and registering RapidJsonEncoding Packet protocol",
      "Creating and registering BinaryEncoding Packet protocol",
      "Initializing HeartbeatMonitorThread",
      "Creating Remote ObjectStore Manager",
  };
  // The whole list is compared, so a missing, additional or reordered step fails. A new startup
  // trace message has to be entered above.
  EXPECT_EQ(expected, messagesOf(log, kCoreLogger, "TRACE"));
  Common::SmartPtr<IVersion> version(ICore::version());
  EXPECT_EQ(std::vector<std::string>{std::string(version->getVersionText()) + " initialized"},
            messagesOf(log, kCoreLogger, "INFO"));
  // "DORVI.PacketHa" has 14 characters and so fits into the shortened names. Startup adds one such
  // thread, and it must be gone once shutdown(true) returns.
  EXPECT_EQ(handlersBefore + 1, countThreads("DORVI.PacketHa"));
  core->shutdown(true);
  EXPECT_EQ(handlersBefore, countThreads("DORVI.PacketHa"));
}

}  // namespace
}  // namespace DORVI
