/*
 * Tests how a skeleton keeps its object id and core through activation and deactivation, and how a
 * completion handler reacts by default to failures. A recording core stands in for the real one:
 * it counts deactivate calls and clears the skeleton through setActivation. Reference counts show
 * when the skeleton holds the core, and a second thread reading the id checks that activation can
 * go on meanwhile.
 */
#include "DORVI/BaseSkeletonObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "DORVI/Exception.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/ICore.h"
#include "testing/LogCapture.h"

namespace DORVI {
namespace {

// A core that only records deactivations, the one operation a skeleton calls on its own.
class RecordingCore : public ICore {
public:
  int deactivations = 0;
  // Calls back into the skeleton, which drops its reference to this core. The skeleton's own
  // deactivate holds another until this returns.
  void deactivate(ISkeletonObject* hostedObj) override {
    ++deactivations;
    hostedObj->setActivation(0, nullptr);
  }
  void shutdown(bool) override {}
  IRemoteObject* uri2object(const char*, const char*) override { return nullptr; }
  void activate(ISkeletonObject*, const char*, int) override {}
  IConnectionService* startListenService(const char*, const char*) override { return nullptr; }
  IConnectionService* getListenService(const char*) override { return nullptr; }
  void stopListenServices() override {}
  IObjectRegister* getRemoteObjectRegister(const char*, const char*) override { return nullptr; }
  IObjectRegistrar* getObjectRegistrar() override { return nullptr; }
  IHeartbeatMonitor* addHeartbeatMonitor(IObject*, IRemoteObject*, IHeartbeatMonitorCallback*, void*) override {
    return nullptr;
  }
  void storeRecord(const IRecord*, std::vector<unsigned char>&, const char*) override {}
  void loadRecord(IRecord*, const std::vector<unsigned char>&, const char*) override {}
  const IConfig* getConfig() override { return nullptr; }
  void registerAtGateway() override {}
  IProcessManager* getProcessManager() override { return nullptr; }
  IChildProcessFactory* getChildProcessFactory() override { return nullptr; }
  int run(ISlaveProcess*) override { return 0; }
  IRemoteObject* createRemoteObject(IConnection*, const int&) override { return nullptr; }
};

// Fills in the remaining abstract methods with the least that lets a skeleton be created; the
// tests use only what the base class provides.
class Skeleton : public BaseSkeletonObject {
public:
  const char* getInterfaceName() const override { return "Test"; }
  void notify(const int&, IPacketExtractor&) override {}
  void invoke(const int&, IPacketExtractor&, IPacketInserter&) override {}
  int methodIdByName(const char*) override { return 0; }
};

TEST(BaseSkeletonObjectTest, ActivationHoldsIdAndCore) {
  Common::SmartPtr<RecordingCore> core(new RecordingCore);
  Common::SmartPtr<Skeleton> skeleton(new Skeleton);
  EXPECT_FALSE(skeleton->isActivated());
  EXPECT_EQ(0, skeleton->objectId());
  skeleton->deactivate();  // not activated: nothing to ask
  EXPECT_EQ(0, core->deactivations);

  skeleton->setActivation(7, core.get());
  EXPECT_TRUE(skeleton->isActivated());
  EXPECT_EQ(7, skeleton->objectId());
  EXPECT_EQ(core.get(), skeleton->getCore());
  // One reference is the test's own pointer and the other is the skeleton's; after deactivation
  // only the first remains.
  EXPECT_EQ(2, core->getRefCount());

  skeleton->deactivate();
  EXPECT_EQ(1, core->deactivations);
  EXPECT_FALSE(skeleton->isActivated());
  EXPECT_EQ(nullptr, skeleton->getCore());
  EXPECT_EQ(1, core->getRefCount());
}

// Dispatcher threads read the id while another thread activates the skeleton: a reader sees 0 or the new
// id (or the one before), never a torn or freed value, and an id reference taken earlier keeps its value.
TEST(BaseSkeletonObjectTest, IdReadsRaceFreeWithActivation) {
  Common::SmartPtr<RecordingCore> core(new RecordingCore);
  Common::SmartPtr<Skeleton> skeleton(new Skeleton);
  skeleton->setActivation(3, core.get());
  // Kept as a reference, not a copy, so the check at the end shows whether later activations
  // overwrote or moved the stored 3.
  const int& earlier = skeleton->objectId();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const int id = skeleton->objectId();
      // Allowed are 0 between activations, 3 from before the loop, and 100 to 299 from the loop.
      // The reader only counts bad values, and the test checks the count after the join.
      if (id != 0 && id != 3 && (id < 100 || id >= 300)) bad.fetch_add(1);
    }
  });
  for (int id = 100; id < 300; ++id) {
    // Passing through 0 each time makes the reader meet both the shared no-object value and newly
    // stored ids.
    skeleton->setActivation(0, nullptr);
    skeleton->setActivation(id, core.get());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(3, earlier);
  EXPECT_EQ(299, skeleton->objectId());
  // Makes the skeleton give up its reference to the core before the test ends.
  skeleton->setActivation(0, nullptr);
}

// Sameness is identity of the pointer, so another skeleton in the same state and null both compare
// as different.
TEST(BaseSkeletonObjectTest, SameSkeletonOnlyForItself) {
  Common::SmartPtr<Skeleton> a(new Skeleton), b(new Skeleton);
  EXPECT_TRUE(a->isSameSkeleton(a.get()));
  EXPECT_FALSE(a->isSameSkeleton(b.get()));
  EXPECT_FALSE(a->isSameSkeleton(nullptr));
}

// Overrides only the result, so each failure call in the test reaches the base class's default
// reaction.
class ResultOnlyHandler : public ICompletionHandler {
public:
  void onResult(IPacketExtractor&) override {}
};

// The default reactions turn each outcome into the library's exception, logged once on its own logger.
TEST(CompletionHandlerTest, DefaultsRaiseTheLibrarysExceptions) {
  ResultOnlyHandler h;
  kyrtest::LogCapture log;
  try {
    h.onTimeOut(L"invocation request timed out");
    ADD_FAILURE();
  } catch (const TimeOutException& e) {
    EXPECT_STREQ("invocation request timed out", e.what());
  }
  EXPECT_THROW(h.onNullPointer(L"no such object"), RemoteNullPointerException);
  try {
    h.onRemoteException(L"failed");
    // Reached only if the handler returned normally, which the default must not do.
    ADD_FAILURE();
  } catch (const RemoteNullPointerException&) {
    ADD_FAILURE() << "too specific";
  } catch (const RemoteException& e) {
    EXPECT_STREQ(L"failed", e.whatW());
  }
  try {
    h.onUserException(42, L"user");
    ADD_FAILURE();
  } catch (const UserException& e) {
    EXPECT_EQ(42, e.getErrorCode());
  }
  // The capture was opened before the first handler call, so a count of one also rules out the
  // same exception being logged twice on its way out.
  EXPECT_EQ(1u, log.count("DORVI.Exceptions.TimeOutException"));
  EXPECT_EQ(1u, log.count("DORVI.Exceptions.UserException"));
}

}  // namespace
}  // namespace DORVI
