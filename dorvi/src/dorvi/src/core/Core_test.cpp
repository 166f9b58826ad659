#include "Core.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "Connection.h"
#include "DORVI/IInternalCompletionHandler.h"
#include "DORVI/PacketFactory.h"
#include "DORVI/Config.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRecord.h"
#include "DORVI/IRemoteRequest.h"
#include "DORVI/IRemoteObjectProvider.h"
#include "DORVI/IResourceResolver.h"
#include "DORVI/ISpawnedProcess.h"
#include "DORVI/IRemoteStatistics.h"
#include "DORVI/Exception.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/IHeartbeatMonitor.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/LocalObjectStore.h"
#include "DORVI/ObjectStore.h"
#include "DORVI/Statistics.h"
#include "DORVI/Version.h"
#include "StatisticsPrioSingleton.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"

namespace DORVI {
namespace {

using calltest::IntHandler;
using calltest::ProbeMethods;
using calltest::ProbeSkeleton;

const char* const kCoreLogger = "DORVI.Core.Core";

Common::SmartPtr<Config> testConfig() {
  Common::SmartPtr<Config> config(new Config());
  config->setDispatcherThreads(2);
  config->setConnectTimeout(3000);
  config->setInvocationTimeout(3000);
  return config;
}

Common::SmartPtr<Core> makeCore(IConfig* config = nullptr) {
  Common::SmartPtr<Config> fallback = testConfig();
  ICore* made = ICore::createInstance(nullptr, config ? config : fallback.get());
  return Common::SmartPtr<Core>(dynamic_cast<Core*>(made));
}

// The names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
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

// A small record for the encodings.
struct NumberAndName : IRecord {
  int number = 0;
  std::string name;
  static const char** names() {
    static const char* n[] = {"number", "name", ""};
    return n;
  }
  void load(IPacketExtractor& e) override {
    e.beginRecord(names());
    e.extractInt(0, number);
    e.extractString(1, name);
    e.endRecord();
  }
  void store(IPacketInserter& i) const override {
    i.beginRecord(names());
    i.insertInt(0, number);
    i.insertString(1, name.c_str());
    i.endRecord();
  }
  const char** getMemberNames() const override { return names(); }
};

int64_t idleTime(IRemoteStatistics* statistics) {
  statistics->update("idleTime");
  AnyW value = statistics->get("idleTime");
  const int64_t* held = value.held<int64_t>();
  return held ? *held : -1;
}

// A probe that can also be named in an object store.
class NamedProbe : public ProbeSkeleton, public virtual IObject {
public:
  const int& objectId() const override { return BaseSkeletonObject::objectId(); }
  void heartbeat() override {}
  bool isSameObject(IObject* other) override { return other == static_cast<IObject*>(this); }
};

// Two cores in this process: B listens on 127.0.0.1 and serves a probe, A calls it.
struct TwoCores : ::testing::Test {
  void SetUp() override {
    a = makeCore();
    b = makeCore();
    service = b->startListenService("tcp://127.0.0.1:0", nullptr);
    ASSERT_TRUE(service);
    probe = new NamedProbe();
    b->activate(probe.get(), __FILE__, __LINE__);
  }
  void TearDown() override {
    if (probe && probe->isActivated()) b->deactivate(probe.get());
    service.reset();
    for (auto* core : {a.get(), b.get()}) {
      try {
        core->shutdown(true);
      } catch (const InvalidUseException&) {
      }
    }
  }
  Common::SmartPtr<Core> a, b;
  Common::SmartPtr<IConnectionService> service;
  Common::SmartPtr<NamedProbe> probe;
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
  EXPECT_EQ(0u, probe->served()[0].thread.rfind("DORVI.Disp.Default.", 0));
}

TEST(CoreTest, StartsWithItsStepsInOrderAndItsThreads) {
  const char* const prefixes[] = {"DORVI.PacketHa", "DORVI.Disp.Defa", "DORVI.Disp.Prio", "Core.HeartbeatM"};
  std::vector<size_t> before;
  for (const char* prefix : prefixes) before.push_back(countThreads(prefix));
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
      "Initializing HeartbeatMonitorThread", "Starting ProcessManager", "Starting ChildProcessFactory",
      "Creating Remote ObjectStore Manager",
  };
  EXPECT_EQ(expected, messagesOf(log, kCoreLogger, "TRACE"));
  Common::SmartPtr<IVersion> version(ICore::version());
  EXPECT_EQ(std::vector<std::string>{std::string(version->getVersionText()) + " initialized"},
            messagesOf(log, kCoreLogger, "INFO"));
  // One packet handler, the configured two "Default" threads, one "Priority" thread, one heartbeat thread. A
  // new thread takes its name a moment after it starts, so the counts are awaited (within a bound).
  const size_t added[] = {1, 2, 1, 1};
  auto countsAre = [&](bool running) {
    for (size_t i = 0; i < 4; ++i) {
      if (countThreads(prefixes[i]) != before[i] + (running ? added[i] : 0)) return false;
    }
    return true;
  };
  EXPECT_TRUE(kyrtest::eventually([&] { return countsAre(true); }));
  // A running core is not started twice.
  EXPECT_THROW(core->startup(nullptr, testConfig().get()), InvalidUseException);
  EXPECT_TRUE(countsAre(true));
  core->shutdown(true);
  EXPECT_TRUE(kyrtest::eventually([&] { return countsAre(false); }));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(before[i], countThreads(prefixes[i])) << prefixes[i];
}


// The other core's exception reaches the caller with its class and its code.
TEST_F(TwoCores, ServedUserExceptionReachesTheCaller) {
  Common::SmartPtr<IRemoteObject> remote(a->uri2object(service->object2uri(probe.get()).c_str(), ""));
  ASSERT_TRUE(remote);
  IntHandler handler;
  try {
    calltest::callProbe(remote.get(), ProbeMethods::fail, 42, &handler);
    ADD_FAILURE() << "no exception";
  } catch (const UserException& e) {
    EXPECT_EQ(42, e.getErrorCode());
  }
}

// Every core serves its object store under -1 and names its statistics provider there.
TEST_F(TwoCores, ObjectStoreAnswersUnderMinusOne) {
  const std::string storeUri = std::string(service->getLocalURI()) + "?-1";
  Common::SmartPtr<IRemoteObject> remote(a->uri2object(storeUri.c_str(), ""));
  ASSERT_TRUE(remote);
  Common::SmartPtr<internals::IObjectStore> store(internals::ObjectStoreStub::create(remote.get()));
  EXPECT_NE(0, store->getObjectId(L"@DORVI.Statistics"));
  EXPECT_EQ(0, store->getObjectId(L"unknown"));
  Common::SmartPtr<IObjectRegistrar> registrar(b->getObjectRegistrar());
  registrar->registerObject("probe", probe.get());
  EXPECT_EQ(probe->objectId(), store->getObjectId(L"probe"));
  registrar->unregisterObject("probe");
}

// A URI written with "/" before "?" and one without an object id: the connection is opened either way.
TEST_F(TwoCores, Uri2objectSplitsAddressAndId) {
  const std::string local = service->getLocalURI();
  const std::string id = std::to_string(probe->objectId());
  Common::SmartPtr<IRemoteObject> withSlash(a->uri2object((local + "/?" + id).c_str(), nullptr));
  ASSERT_TRUE(withSlash);
  EXPECT_EQ(probe->objectId(), withSlash->objectId());
  IntHandler handler;
  calltest::callProbe(withSlash.get(), ProbeMethods::echo, 5, &handler);
  EXPECT_EQ(5, handler.value);
  EXPECT_EQ(nullptr, a->uri2object(local.c_str(), ""));
  EXPECT_EQ(nullptr, a->uri2object((local + "?0").c_str(), ""));
  EXPECT_EQ(nullptr, a->uri2object((local + "?abc").c_str(), ""));
  EXPECT_THROW(a->uri2object("no scheme here", ""), std::exception);
}

// Nothing of a packet's content reaches a log line; option strings and URIs are masked.
TEST_F(TwoCores, NoPacketBodyAndNoSecretInTheLog) {
  kyrtest::LogCapture log;
  const std::string uri = service->object2uri(probe.get());
  Common::SmartPtr<IRemoteObject> remote(a->uri2object(uri.c_str(), "PrivatePassword=hush;"));
  IntHandler handler;
  calltest::callProbe(remote.get(), ProbeMethods::echo, 918273645, &handler);
  EXPECT_EQ(918273645, handler.value);
  EXPECT_FALSE(log.contains("918273645"));
  EXPECT_FALSE(log.contains("hush"));
  EXPECT_TRUE(log.contains("uri2object('"));

  // A password in the user information of an address that cannot be reached.
  log.clear();
  try {
    a->uri2object("tcp://user:s3cr3t@127.0.0.1:1?5", "");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string::npos, std::string(e.what()).find("s3cr3t")) << e.what();
  }
  EXPECT_TRUE(log.contains("uri2object('tcp://user:"));
  EXPECT_FALSE(log.contains("s3cr3t"));
}

TEST_F(TwoCores, DefaultProviderLooksNamesUpAtTheRemoteCore) {
  Common::SmartPtr<IObjectRegistrar> registrar(b->getObjectRegistrar());
  registrar->registerObject("probe", probe.get());
  const std::string address = service->getLocalURI();
  Common::SmartPtr<IRemoteObjectProvider> provider(
      IRemoteObjectProvider::createDefaultProvider(a.get(), address.c_str(), ""));
  Common::SmartPtr<IRemoteObject> first(provider->getRemoteObject("probe"));
  Common::SmartPtr<IRemoteObject> second(provider->getRemoteObject("probe"));
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(probe->objectId(), first->objectId());
  EXPECT_EQ(probe->objectId(), second->objectId());

  kyrtest::LogCapture log;
  try {
    provider->getRemoteObject("nobody");
    ADD_FAILURE() << "no exception";
  } catch (const InvalidUseException& e) {
    EXPECT_EQ("unable to retrieve 'nobody' at remote '" + address + "'", e.what());
  }
  EXPECT_EQ(1u, log.count("DORVI.Exceptions.InvalidUseException", "WARN"));
  registrar->unregisterObject("probe");

  Common::SmartPtr<IRemoteObjectProvider> coreless(IRemoteObjectProvider::createDefaultProvider(nullptr, "x", ""));
  EXPECT_THROW(coreless->getRemoteObject("probe"), InvalidUseException);
  EXPECT_THROW(IRemoteObjectProvider::createDefaultProvider(a.get(), nullptr, ""), InvalidUseException);
}

TEST(DefaultRemoteObjectProviderTest, KeepsItsCoreAlive) {
  Common::SmartPtr<Core> core = makeCore();
  const int32_t before = core->getRefCount();
  Common::SmartPtr<IRemoteObjectProvider> provider(
      IRemoteObjectProvider::createDefaultProvider(core.get(), "tcp://127.0.0.1:1", ""));
  EXPECT_EQ(before + 1, core->getRefCount());
  provider.reset();
  EXPECT_EQ(before, core->getRefCount());
  core->shutdown(false);
}


// Reading the idle time travels as priority calls and does not reset it; an ordinary call does.
TEST_F(TwoCores, RemoteIdleTimeGrowsUntilAnOrdinaryCall) {
  const std::string address = service->getLocalURI();
  Common::SmartPtr<IRemoteStatistics> statistics(
      IRemoteStatistics::getRemoteCoreStatistics(a.get(), address.c_str(), nullptr));
  EXPECT_TRUE(statistics->get("idleTime").empty());
  const int64_t first = idleTime(statistics.get());
  ASSERT_GE(first, 0);
  EXPECT_LT(first, 60000);  // counted from the core's start, not from 1970
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t second = idleTime(statistics.get());
  EXPECT_GE(second, first + 250);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int64_t third = idleTime(statistics.get());
  EXPECT_GE(third, second + 80);

  Common::SmartPtr<IRemoteObject> remote(a->uri2object(service->object2uri(probe.get()).c_str(), ""));
  IntHandler handler;
  calltest::callProbe(remote.get(), ProbeMethods::echo, 1, &handler);
  const int64_t afterCall = idleTime(statistics.get());
  EXPECT_LT(afterCall, 200);
  EXPECT_TRUE(statistics->get("other").empty());

  statistics->update("somethingElse");
  EXPECT_TRUE(statistics->get("idleTime").empty());

  auto* asStatistics = dynamic_cast<IStatistics*>(statistics.get());
  ASSERT_NE(nullptr, asStatistics);
  EXPECT_EQ(1u, asStatistics->getStatistics(nullptr).count("idleTime"));
}

TEST_F(TwoCores, CreateStatisticsIsLocalWithoutUri) {
  for (const char* uri : {static_cast<const char*>(nullptr), ""}) {
    Common::SmartPtr<IStatistics> local(createStatistics(a.get(), uri, nullptr));
    EXPECT_NE(nullptr, dynamic_cast<LocalStatistics*>(local.get()));
    EXPECT_EQ(1u, local->getStatistics("").count("idleTime"));
  }
  const std::string address = service->getLocalURI();
  Common::SmartPtr<IStatistics> remote(createStatistics(a.get(), address.c_str(), ""));
  EXPECT_NE(nullptr, dynamic_cast<IRemoteStatistics*>(remote.get()));
}

TEST_F(TwoCores, PrioritySingletonServesTheVersionAndReportsAMissingService) {
  const std::string address = service->getLocalURI();
  Common::SmartPtr<StatisticsPrioSingleton> singleton(new StatisticsPrioSingleton(a.get(), address, ""));
  EXPECT_EQ(std::wstring(L"ba473abf4da98f3ee1e574a084a21649aede0357"), singleton->getVersion());
  EXPECT_NE(0, singleton->objectId());
  EXPECT_EQ(singleton->getStub(false).get(), singleton->getStub(false).get());

  // The remote core no longer names its statistics.
  Common::SmartPtr<IObjectRegistrar> registrar(b->getObjectRegistrar());
  Common::SmartPtr<IObject> provider(registrar->lookupObject("@DORVI.Statistics"));
  registrar->unregisterObject("@DORVI.Statistics");
  try {
    singleton->getStub(true);
    ADD_FAILURE() << "no exception";
  } catch (const InvalidUseException& e) {
    EXPECT_EQ("unable to retrieve '@DORVI.Statistics' at remote '" + address + "'", e.what());
  }
  EXPECT_EQ(0, singleton->objectId());
  EXPECT_FALSE(singleton->isSameObject(nullptr));
  EXPECT_THROW(IRemoteStatistics::getRemoteCoreStatistics(a.get(), address.c_str(), ""), InvalidUseException);
  registrar->registerObject("@DORVI.Statistics", provider.get());
}

TEST(CoreTest, LocalStatisticsFollowTheirCoreIntoShutdown) {
  Common::SmartPtr<Core> core = makeCore();
  Common::SmartPtr<IStatistics> local(createStatistics(core.get(), nullptr, nullptr));
  EXPECT_EQ(1u, local->getStatistics(nullptr).count("idleTime"));
  core->shutdown(false);
  try {
    local->getStatistics(nullptr);
    ADD_FAILURE() << "local statistics answered after the core's shutdown";
  } catch (const InvalidUseException& e) {
    EXPECT_STREQ("core was already deinitialized", e.what());
  }
}

TEST(CoreTest, RemoteStatisticsOfAnUnreachableCoreRaise) {
  Common::SmartPtr<Core> core = makeCore();
  EXPECT_THROW(createStatistics(core.get(), "tcp://127.0.0.1:1", ""), std::exception);
  core->shutdown(false);
}


// A skeleton that takes an object reference and calls it back: 2 "callBack" (Int "value" holding an
// object reference) -> Int: the echo of 77 through the referenced object.
class CallBackSkeleton : public ProbeSkeleton {
public:
  void invoke(const int& methodId, IPacketExtractor& e, IPacketInserter& i) override {
    auto* core = dynamic_cast<Core*>(getCore());
    e.beginRecord(ProbeSkeleton::arguments());
    Common::SmartPtr<IRemoteObject> peer(core->extractRemoteObject(e, 0));
    e.endRecord();
    IntHandler handler;
    if (peer) calltest::callProbe(peer.get(), ProbeMethods::echo, 77, &handler);
    i.beginRecord(ProbeSkeleton::result());
    i.insertInt(0, handler.value);
    i.endRecord();
  }
};

// An object reference written by one core is read by the other as an object of the sender, on the
// connection the call came in on.
TEST_F(TwoCores, ObjectReferencesTravelBackToTheirSender) {
  Common::SmartPtr<CallBackSkeleton> callBack(new CallBackSkeleton());
  b->activate(callBack.get(), __FILE__, __LINE__);
  Common::SmartPtr<NamedProbe> own(new NamedProbe());
  a->activate(own.get(), __FILE__, __LINE__);

  Common::SmartPtr<IRemoteObject> remote(a->uri2object(service->object2uri(callBack.get()).c_str(), ""));
  ASSERT_TRUE(remote);
  IntHandler handler;
  Common::SmartPtr<IRemoteRequest> request(remote->createRequest(ProbeMethods::echo, &handler, 0));
  IPacketInserter& i = request->getPacketInserter();
  i.beginRecord(ProbeSkeleton::arguments());
  a->insertSkeletonObject(i, 0, own.get());
  i.endRecord();
  request->execute();
  EXPECT_EQ(77, handler.value);
  ASSERT_EQ(1u, own->served().size());
  EXPECT_EQ(77, own->served()[0].value);

  a->deactivate(own.get());
  b->deactivate(callBack.get());
}

TEST(CoreTest, ExtractRemoteObjectOutsideAServedCall) {
  Common::SmartPtr<Core> core = makeCore();
  Common::SmartPtr<IPacketProtocol> protocol(calltest::binaryProtocol());
  NumberAndName record;
  record.number = 9;
  std::vector<unsigned char> bytes;
  core->storeRecord(&record, bytes, "binary");
  struct Reader : IRecord {
    Core* core;
    int index = 0;
    void load(IPacketExtractor& e) override {
      e.beginRecord(NumberAndName::names());
      core->extractRemoteObject(e, 0);
    }
    void store(IPacketInserter&) const override {}
    const char** getMemberNames() const override { return NumberAndName::names(); }
  } reader;
  reader.core = core.get();
  EXPECT_THROW(core->loadRecord(&reader, bytes, "binary"), InvalidUseException);
  core->shutdown(false);
}

// After the served core went away and another took its address, the statistics reconnect once.
TEST(CoreTest, PrioritySingletonReconnectsAfterALostConnection) {
  Common::SmartPtr<Core> a = makeCore();
  Common::SmartPtr<Core> b = makeCore();
  std::string address;
  {
    Common::SmartPtr<IConnectionService> service(b->startListenService("tcp://127.0.0.1:0", ""));
    address = service->getLocalURI();
  }
  Common::SmartPtr<StatisticsPrioSingleton> singleton(new StatisticsPrioSingleton(a.get(), address, ""));
  singleton->heartbeat();
  Common::SmartPtr<StatisticsPrioStub> first = singleton->getStub(false);
  b->shutdown(true);

  Common::SmartPtr<Core> c = makeCore();
  const std::string bind = "tcp://127.0.0.1:" + address.substr(address.rfind(':') + 1);
  Common::SmartPtr<IConnectionService> again(c->startListenService(bind.c_str(), ""));
  // The old connection's end reaches core A on its reactor thread; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const internals::StatisticsSnapshot snapshot = singleton->getSnapshot(L"idleTime");
  EXPECT_EQ(1u, snapshot.data.size());
  EXPECT_NE(first.get(), singleton->getStub(false).get());
  first.reset();
  again.reset();
  c->shutdown(true);
  a->shutdown(true);
}


// A process offers itself to the gateway named in its environment; a gateway that waits for no such
// cookie refuses it, and the cookie appears in no log line.
TEST_F(TwoCores, RegisterAtGatewayOffersUnderTheCookie) {
  setenv("_DORVI_REGISTER_SERVER", service->getLocalURI(), 1);
  setenv("_DORVI_REGISTER_COOKIE", "c00k1e-not-parked", 1);
  kyrtest::LogCapture log;
  try {
    a->registerAtGateway();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string::npos, std::string(e.what()).find("c00k1e-not-parked")) << e.what();
  }
  unsetenv("_DORVI_REGISTER_SERVER");
  unsetenv("_DORVI_REGISTER_COOKIE");
  EXPECT_TRUE(log.contains("registerAtGateway"));
  EXPECT_FALSE(log.contains("c00k1e-not-parked"));
}


// The object store and the statistics answer on the "Priority" pool while every "Default" thread is busy.
TEST_F(TwoCores, ObjectStoreAndStatisticsAreServedByThePriorityPool) {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  probe->onInvoke = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  };
  Common::SmartPtr<IRemoteObject> remote(a->uri2object(service->object2uri(probe.get()).c_str(), ""));
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)  // the configured DispatcherThreads
    callers.emplace_back([&remote, i] {
      IntHandler handler;
      calltest::callProbe(remote.get(), ProbeMethods::echo, i, &handler, 15000);
    });
  ASSERT_TRUE(probe->waitServed(2));

  Common::SmartPtr<IRemoteObject> storeObject(a->uri2object((std::string(service->getLocalURI()) + "?-1").c_str(), ""));
  Common::SmartPtr<internals::IObjectStore> store(internals::ObjectStoreStub::create(storeObject.get()));
  EXPECT_NE(0, store->getObjectId(L"@DORVI.Statistics"));
  Common::SmartPtr<IRemoteStatistics> statistics(
      IRemoteStatistics::getRemoteCoreStatistics(a.get(), service->getLocalURI(), ""));
  EXPECT_GE(idleTime(statistics.get()), 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
  }
  released.notify_all();
  for (auto& caller : callers) caller.join();
  probe->onInvoke = nullptr;
}

TEST_F(TwoCores, ListenServicesByTheirLocalUri) {
  const std::string local = service->getLocalURI();
  Common::SmartPtr<IConnectionService> found(b->getListenService(local.c_str()));
  EXPECT_EQ(service.get(), found.get());
  found.reset();
  b->stopListenServices();
  EXPECT_EQ(nullptr, b->getListenService(local.c_str()));
}


// Neither side's reactor is needed to time out for a connection to be made and a call answered: each
// reactor here waits a minute between looks unless woken.
TEST(CoreTest, ConnectAndFirstCallDoNotWaitForTheReactorsPollTimeOut) {
  Common::SmartPtr<Config> config = testConfig();
  config->setReactorSelectTimeout(60000);
  Common::SmartPtr<Core> a = makeCore(config.get());
  Common::SmartPtr<Core> b = makeCore(config.get());
  Common::SmartPtr<IConnectionService> service(b->startListenService("tcp://127.0.0.1:0", ""));
  Common::SmartPtr<NamedProbe> probe(new NamedProbe());
  b->activate(probe.get(), __FILE__, __LINE__);
  Common::SmartPtr<IRemoteObject> remote(a->uri2object(service->object2uri(probe.get()).c_str(), ""));
  ASSERT_TRUE(remote);
  IntHandler handler;
  calltest::callProbe(remote.get(), ProbeMethods::echo, 5, &handler);
  EXPECT_EQ(5, handler.value);
  remote.reset();
  b->deactivate(probe.get());
  service.reset();
  b->shutdown(true);
  a->shutdown(true);
}

// While the packet handler has nothing to do, the connection's read thread does its work: the answer is
// completed on the reactor thread that read it, one hand-off fewer; the call itself still runs in the
// skeleton's pool.
TEST_F(TwoCores, AnIdlePacketHandlersWorkIsDoneOnTheReadThread) {
  class ThreadOfCompletion : public IInternalCompletionHandler {
  public:
    void setResult(RemoteInvocationContext*) override { record(); }
    void setError(const int&, const wchar_t*) override { record(); }
    void abandon() override {}
    std::string thread() {
      std::lock_guard<std::mutex> guard(mutex_);
      return thread_;
    }

  private:
    void record() {
      std::lock_guard<std::mutex> guard(mutex_);
      thread_ = Common::PlatformThread::GetName();
    }
    std::mutex mutex_;
    std::string thread_;
  };
  Common::SmartPtr<IRemoteObject> remote(a->uri2object(service->object2uri(probe.get()).c_str(), ""));
  ASSERT_TRUE(remote);
  auto* connection = dynamic_cast<Connection*>(remote->getConnection());
  ASSERT_NE(connection, nullptr);
  Common::SmartPtr<ThreadOfCompletion> slot(new ThreadOfCompletion());
  IPacket* packet = connection->getPacketFactory()->createRequestPacket(probe->objectId(), ProbeMethods::echo,
                                                                        slot.get(), false);
  packet->getPacketInserter().beginRecord(calltest::ProbeSkeleton::arguments());
  packet->getPacketInserter().insertInt(0, 5);
  packet->getPacketInserter().endRecord();
  connection->sendPacket(packet);
  ASSERT_TRUE(kyrtest::eventually([&] { return !slot->thread().empty(); }));
  EXPECT_EQ(slot->thread(), "net.SelectReactor");
  ASSERT_EQ(1u, probe->served().size());
  EXPECT_EQ(0u, probe->served()[0].thread.rfind("DORVI.Disp.Default.", 0));
}

// After a call a pool thread reads that call's connection for the next one. With one thread in the pool,
// a call of another connection must not wait out that read: it brings the thread back at once.
TEST(CoreTest, APoolThreadReadingOneConnectionServesACallOfAnotherAtOnce) {
  Common::SmartPtr<Config> config = testConfig();
  config->setDispatcherThreads(1);
  Common::SmartPtr<Core> server = makeCore(config.get());
  Common::SmartPtr<IConnectionService> service(server->startListenService("tcp://127.0.0.1:0", ""));
  Common::SmartPtr<NamedProbe> probe(new NamedProbe());
  server->activate(probe.get(), __FILE__, __LINE__);
  const std::string uri = service->object2uri(probe.get());
  Common::SmartPtr<Core> callers[2] = {makeCore(), makeCore()};
  Common::SmartPtr<IRemoteObject> remotes[2];
  for (int i = 0; i < 2; ++i) {
    remotes[i] = callers[i]->uri2object(uri.c_str(), "");
    ASSERT_TRUE(remotes[i]);
  }
  // In turns: each call comes on the connection the pool thread is not reading.
  const int kCalls = 30;
  int slow = 0;
  for (int n = 0; n < kCalls; ++n) {
    IntHandler handler;
    const auto start = std::chrono::steady_clock::now();
    calltest::callProbe(remotes[n % 2].get(), ProbeMethods::echo, n, &handler);
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(15)) ++slow;
    EXPECT_EQ(n, handler.value);
  }
  // A rare slow call is the machine's; one per call would be the read's time-out.
  EXPECT_LE(slow, 3);
  for (const auto& served : probe->served()) EXPECT_EQ(served.thread, "DORVI.Disp.Default.0");
  for (auto& remote : remotes) remote.reset();
  server->deactivate(probe.get());
  service.reset();
  for (auto& caller : callers) caller->shutdown(true);
  server->shutdown(true);
}

// Calls of one connection still run side by side on the pool's threads while a pool thread reads that
// connection between calls: the first of two calls returns only once the second has started.
TEST_F(TwoCores, CallsOfOneConnectionStillRunAtOnceOnThePoolsThreads) {
  Common::SmartPtr<IRemoteObject> remote(a->uri2object(service->object2uri(probe.get()).c_str(), ""));
  ASSERT_TRUE(remote);
  {
    // The thread that serves this leaves the connection's reading to itself for the next call.
    IntHandler warm;
    calltest::callProbe(remote.get(), ProbeMethods::echo, 1, &warm);
    ASSERT_EQ(1, warm.value);
  }
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool metTheOther = false;
  probe->onInvoke = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++running;
    changed.notify_all();
    if (changed.wait_for(lock, std::chrono::seconds(5), [&] { return running >= 2; })) metTheOther = true;
  };
  IntHandler handlers[2];
  std::thread second;
  {
    std::thread first([&] { calltest::callProbe(remote.get(), ProbeMethods::echo, 2, &handlers[0]); });
    {
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return running >= 1; }));
    }
    second = std::thread([&] { calltest::callProbe(remote.get(), ProbeMethods::echo, 3, &handlers[1]); });
    first.join();
  }
  second.join();
  probe->onInvoke = nullptr;
  EXPECT_TRUE(metTheOther);
  EXPECT_EQ(2, handlers[0].value);
  EXPECT_EQ(3, handlers[1].value);
}

// The calling core offers its encodings in order; switching some off makes it speak the next one.
struct EncodingCase {
  bool json;
  bool binary;
  const char* encoding;
};

class EncodingCalls : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingCalls, CallAndUserExceptionInEveryEncoding) {
  Common::SmartPtr<Config> callerConfig = testConfig();
  callerConfig->setJSONAllowed(GetParam().json);
  callerConfig->setBinaryAllowed(GetParam().binary);
  Common::SmartPtr<Core> a = makeCore(callerConfig.get());
  Common::SmartPtr<Core> b = makeCore();
  Common::SmartPtr<IConnectionService> service(b->startListenService("tcp://127.0.0.1:0", ""));
  Common::SmartPtr<NamedProbe> probe(new NamedProbe());
  b->activate(probe.get(), __FILE__, __LINE__);

  Common::SmartPtr<IRemoteObject> remote(a->uri2object(service->object2uri(probe.get()).c_str(), ""));
  ASSERT_TRUE(remote);
  const std::string description = remote->getConnection()->getDescription();
  EXPECT_EQ(0u, description.find(std::string("{Active, ") + GetParam().encoding + ", ")) << description;
  IntHandler handler;
  kyrtest::LogCapture log;
  calltest::callProbe(remote.get(), ProbeMethods::echo, -12345, &handler);
  EXPECT_EQ(-12345, handler.value);
  EXPECT_FALSE(log.contains("12345"));  // no packet content in any log line, either way
  try {
    calltest::callProbe(remote.get(), ProbeMethods::fail, 7, &handler);
    ADD_FAILURE() << "no exception";
  } catch (const UserException& e) {
    EXPECT_EQ(7, e.getErrorCode());
    EXPECT_STREQ(L"user failure \u00e4", e.whatW());
  }
  remote.reset();
  b->deactivate(probe.get());
  service.reset();
  b->shutdown(true);
  a->shutdown(true);
}

INSTANTIATE_TEST_SUITE_P(Core, EncodingCalls,
                         ::testing::Values(EncodingCase{true, true, "binary"}, EncodingCase{true, false, "json"},
                                           EncodingCase{false, false, "rapidjson"}),
                         [](const ::testing::TestParamInfo<EncodingCase>& info) {
                           return std::string(info.param.encoding);
                         });


// A heartbeat monitor added through the core beats at the configured poll delay and reports the end of
// the served core.
TEST(CoreTest, HeartbeatMonitorWatchesARemoteCore) {
  Common::SmartPtr<Config> config = testConfig();
  config->setHeartbeatPollDelay(50);
  Common::SmartPtr<Core> a = makeCore(config.get());
  Common::SmartPtr<Core> b = makeCore();
  Common::SmartPtr<IConnectionService> service(b->startListenService("tcp://127.0.0.1:0", ""));
  Common::SmartPtr<IRemoteObject> store(a->uri2object((std::string(service->getLocalURI()) + "?-1").c_str(), ""));
  service.reset();

  struct Callback : IHeartbeatMonitorCallback {
    std::atomic<int> successes{0};
    std::atomic<int> failures{0};
    void heartbeatSuccess(IObject*, void*) override { ++successes; }
    bool heartbeatFail(IObject*, void*) override {
      ++failures;
      return false;
    }
  };
  Common::SmartPtr<Callback> callback(new Callback());
  Common::SmartPtr<NamedProbe> own(new NamedProbe());
  Common::SmartPtr<IHeartbeatMonitor> monitor(a->addHeartbeatMonitor(own.get(), store.get(), callback.get(), nullptr));
  for (int i = 0; i < 500 && callback->successes < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(callback->successes.load(), 2);

  b->shutdown(true);
  for (int i = 0; i < 500 && callback->failures < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, callback->failures.load());
  EXPECT_EQ(nullptr, monitor->getObject());
  monitor.reset();
  store.reset();
  a->shutdown(true);
}


// The gateway flow: a client's request to the gateway core waits under a cookie until the spawned
// process's core offers itself with that cookie; the client's calls then reach the spawned process's
// objects through the gateway.
TEST(CoreTest, RegisterAtGatewayServesTheParkedRequest) {
  struct Spawned : ISpawnedProcess {
    const char* getCookie() override { return "3f1e2d4c-parked-cookie"; }
  };
  struct ParkingResolver : IResourceResolver {
    Common::SmartPtr<Spawned> process{new Spawned()};
    void resolve(ICore*, net::IChannel* channel, const char*, const std::vector<std::string>& encodings,
                 IResolveResult* result) override {
      result->acceptSpawned(channel, encodings, process.get());
    }
  };
  Common::SmartPtr<Config> config = testConfig();
  Common::SmartPtr<ParkingResolver> resolver(new ParkingResolver());
  Common::SmartPtr<Core> gateway(dynamic_cast<Core*>(ICore::createInstance(resolver.get(), config.get())));
  Common::SmartPtr<IConnectionService> service(gateway->startListenService("tcp://127.0.0.1:0", ""));
  const std::string gatewayUri = service->getLocalURI();
  Common::SmartPtr<Core> spawned = makeCore();
  Common::SmartPtr<NamedProbe> probe(new NamedProbe());
  spawned->activate(probe.get(), __FILE__, __LINE__);
  Common::SmartPtr<Core> client = makeCore();

  std::atomic<bool> done{false};
  Common::SmartPtr<IRemoteObject> remote;
  std::string failure;
  std::thread caller([&] {
    try {
      remote = client->uri2object((gatewayUri + "?" + std::to_string(probe->objectId())).c_str(), "");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());  // parked until the spawned process offers itself

  kyrtest::LogCapture log;
  setenv("_DORVI_REGISTER_SERVER", gatewayUri.c_str(), 1);
  setenv("_DORVI_REGISTER_COOKIE", "3f1e2d4c-parked-cookie", 1);
  spawned->registerAtGateway();
  unsetenv("_DORVI_REGISTER_SERVER");
  unsetenv("_DORVI_REGISTER_COOKIE");
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  caller.join();
  ASSERT_TRUE(remote) << failure;
  IntHandler handler;
  calltest::callProbe(remote.get(), ProbeMethods::echo, 31, &handler);
  EXPECT_EQ(31, handler.value);
  EXPECT_EQ(1u, probe->served().size());
  for (const auto& e : log.events())
    EXPECT_EQ(std::string::npos, e.message.find("3f1e2d4c-parked-cookie")) << e.logger << ": " << e.message;

  remote.reset();
  spawned->deactivate(probe.get());
  service.reset();
  client->shutdown(true);
  spawned->shutdown(true);
  gateway->shutdown(true);
}

TEST(CoreTest, CreateInstanceRefusesNullAndUnworkableConfigurationsBeforeStarting) {
  kyrtest::LogCapture log;
  try {
    ICore::createInstance(nullptr, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const InvalidUseException& e) {
    EXPECT_STREQ("ICore::createInstance: argument 'config' should not be null", e.what());
  }
  Common::SmartPtr<Config> config = testConfig();
  config->setBinaryPacketBufferSize(0);
  EXPECT_THROW(ICore::createInstance(nullptr, config.get()), InvalidUseException);
  EXPECT_EQ(0u, log.count(kCoreLogger, "TRACE"));
  EXPECT_EQ(2u, log.count("DORVI.Exceptions.InvalidUseException", "WARN"));
}

// A step that fails after threads were started stops them again and lets the half-made core go.
TEST(CoreTest, FailingStartupLeavesNoThreadBehind) {
  // A runtime may start a helper of its own with the process's first thread (ThreadSanitizer does):
  // one thread started and joined first puts that helper among the threads counted before.
  std::thread([] {}).join();
  const std::vector<std::string> before = threadNames();
  kyrtest::LogCapture log;
  Core::setNetworkModuleFileForTests("libno-such-network-module.so");
  try {
    ICore::createInstance(nullptr, testConfig().get());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Unable to load 'libno-such-network-module.so'"));
  }
  Core::setNetworkModuleFileForTests("");
  // The dispatcher's threads had been started when the module failed to load.
  EXPECT_TRUE(log.contains("Starting Dispatcher Threads"));
  EXPECT_FALSE(log.contains("Initializing HeartbeatMonitorThread"));
  // No thread is added (threads of earlier tests may still be ending meanwhile).
  std::map<std::string, int> count;
  for (const auto& name : before) ++count[name];
  for (const auto& name : threadNames()) EXPECT_GE(--count[name], 0) << name << " left behind";
}

TEST(CoreTest, DeprecatedOptionsWarnOnceEach) {
  struct Case {
    void (Config::*set)(bool);
    const char* text;
  };
  const Case cases[] = {
      {&Config::setTCPAllowed, "ignoring deprecated option to disable TCP connections"},
      {&Config::setSSLAllowed, "ignoring deprecated option to disable SSL connections"},
      {&Config::setWebSocketAllowed, "ignoring deprecated option to disable websocket connections"},
  };
  for (const Case& c : cases) {
    Common::SmartPtr<Config> config = testConfig();
    ((*config).*c.set)(false);
    kyrtest::LogCapture log;
    Common::SmartPtr<Core> core = makeCore(config.get());
    EXPECT_EQ(std::vector<std::string>{c.text}, messagesOf(log, kCoreLogger, "WARN"));
    core->shutdown(false);
  }
}

TEST(CoreTest, RecordsByEncodingName) {
  Common::SmartPtr<Config> config = testConfig();
  config->setJSONAllowed(false);
  Common::SmartPtr<Core> core = makeCore(config.get());
  NumberAndName in;
  in.number = 7;
  in.name = "seven";
  for (const char* encoding : {"binary", "rapidjson"}) {
    std::vector<unsigned char> bytes;
    core->storeRecord(&in, bytes, encoding);
    NumberAndName out;
    core->loadRecord(&out, bytes, encoding);
    EXPECT_EQ(7, out.number) << encoding;
    EXPECT_EQ("seven", out.name) << encoding;
  }
  std::vector<unsigned char> bytes;
  for (const char* encoding : {"json", "xml"}) {
    try {
      core->storeRecord(&in, bytes, encoding);
      ADD_FAILURE() << encoding;
    } catch (const InvalidUseException& e) {
      EXPECT_EQ(std::string("packet protocol '") + encoding + "' not found", e.what());
    }
  }
  struct NullCase {
    std::function<void()> call;
    const char* text;
  };
  const NullCase nulls[] = {
      {[&] { core->storeRecord(nullptr, bytes, "binary"); }, "ICore::storeRecord: argument 'record' should not be null"},
      {[&] { core->storeRecord(&in, bytes, nullptr); }, "ICore::storeRecord: argument 'szPacketProtocol' should not be null"},
      {[&] { core->loadRecord(nullptr, bytes, "binary"); }, "ICore::loadRecord: argument 'record' should not be null"},
      {[&] { core->loadRecord(&in, bytes, nullptr); }, "ICore::loadRecord: argument 'szPacketProtocol' should not be null"},
      {[&] { core->uri2object(nullptr, ""); }, "ICore::uri2object: argument 'szURI' should not be null"},
      {[&] { core->activate(nullptr, "", 0); }, "ICore::activate: argument 'hostedObj' should not be null"},
      {[&] { core->deactivate(nullptr); }, "ICore::deactivate: argument 'hostedObj' should not be null"},
      {[&] { core->startListenService(nullptr, ""); }, "ICore::startListenService: argument 'szBindURI' should not be null"},
      {[&] { core->getListenService(nullptr); }, "ICore::getListenService: argument 'szBindURI' should not be null"},
      {[&] { core->getRemoteObjectRegister(nullptr, ""); }, "ICore::getRemoteObjectRegister: argument 'szURI' should not be null"},
      {[&] { core->run(nullptr); }, "ICore::run: argument 'slaveProcess' should not be null"},
      {[&] { core->activateInPool(nullptr, "Default", "", 0); }, "ICore2::activateInPool: argument 'hostedObj' should not be null"},
  };
  for (const NullCase& c : nulls) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const InvalidUseException& e) {
      EXPECT_STREQ(c.text, e.what());
    }
  }
  core->shutdown(false);
}

TEST(CoreTest, PoolsAndChildProcesses) {
  Common::SmartPtr<Core> core = makeCore();
  Common::SmartPtr<ProbeSkeleton> probe(new ProbeSkeleton());
  try {
    core->activateInPool(probe.get(), "Nowhere", __FILE__, __LINE__);
    ADD_FAILURE();
  } catch (const InvalidUseException& e) {
    EXPECT_STREQ("PacketDispatcher::getPool: pool with name 'Nowhere' not found", e.what());
  }
  core->startThreadPool("Own", 1);
  core->activateInPool(probe.get(), "Own", __FILE__, __LINE__);
  EXPECT_NE(0, probe->objectId());
  core->deactivate(probe.get());
  core->stopThreadPool("Own");
  // The core made its process manager and child process factory; the same ones every time.
  EXPECT_NE(nullptr, core->getProcessManager());
  EXPECT_EQ(core->getProcessManager(), core->getProcessManager());
  EXPECT_NE(nullptr, core->getChildProcessFactory());
  EXPECT_EQ(core->getChildProcessFactory(), core->getChildProcessFactory());
  core->shutdown(false);
}

TEST(CoreTest, RegisterAtGatewayNamesTheMissingVariable) {
  Common::SmartPtr<Core> core = makeCore();
  unsetenv("_DORVI_REGISTER_SERVER");
  unsetenv("_DORVI_REGISTER_COOKIE");
  try {
    core->registerAtGateway();
    ADD_FAILURE();
  } catch (const InternalException& e) {
    EXPECT_STREQ("ICore::registerAtGateway: environment variable  '_DORVI_REGISTER_SERVER' was not set", e.what());
  }
  setenv("_DORVI_REGISTER_SERVER", "tcp://127.0.0.1:1", 1);
  try {
    core->registerAtGateway();
    ADD_FAILURE();
  } catch (const InternalException& e) {
    EXPECT_STREQ("ICore::registerAtGateway: environment variable  '_DORVI_REGISTER_COOKIE' was not set", e.what());
  }
  unsetenv("_DORVI_REGISTER_SERVER");
  core->shutdown(false);
}

TEST(CoreTest, CreateRemoteObjectWithoutConnectionOrId) {
  Common::SmartPtr<Core> core = makeCore();
  kyrtest::LogCapture log;
  EXPECT_EQ(nullptr, core->createRemoteObject(nullptr, 5));
  EXPECT_TRUE(log.contains("createRemoteObject( '<no connection>', 5 )"));
  core->shutdown(false);
}

TEST(CoreTest, ShutdownOrderAndAfterwards) {
  Common::SmartPtr<Core> core = makeCore();
  Common::SmartPtr<IConnectionService> service(core->startListenService("tcp://127.0.0.1:0", ""));
  Common::SmartPtr<Core> other = makeCore();
  // A connection of the other core to this one, to make proxies on after the shutdown.
  Common::SmartPtr<IRemoteObject> toStore(other->uri2object((std::string(service->getLocalURI()) + "?-1").c_str(), ""));
  ASSERT_TRUE(toStore);
  service.reset();

  kyrtest::LogCapture log;
  core->shutdown(true);
  const std::vector<std::string> expected = {
      "Stopping RemoteObjectStoreManager", "Stopping ChildProcessFactory", "Stopping ProcessManager",
      "deinitializing HeartbeatMonitorThread",
      "terminating all existing connections and services",
      "releasing BinaryEncoding Packet protocol",
      "releasing JsonRPC Packet protocol",
      "Unregistering Statistics Provider object",
      "Unregistering local ObjectStore object",
      "Stopping Dispatcher Threads",
      "Destroying Connection Store",
      "Destroying Local ObjectStore",
      "Destroying Statistics",
      "Destroying Dispatcher Pool",
      "Destroying object Registry",
  };
  EXPECT_EQ(expected, messagesOf(log, kCoreLogger, "TRACE"));
  Common::SmartPtr<IVersion> version(ICore::version());
  const std::string v = version->getVersionText();
  EXPECT_EQ((std::vector<std::string>{"deinitializing " + v + " ...", v + " deinitialized"}),
            messagesOf(log, kCoreLogger, "INFO"));
  // Nothing but the test holds the core any more, once the closed connections' last users let go.
  for (int i = 0; i < 500 && core->getRefCount() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, core->getRefCount());

  log.clear();
  try {
    core->shutdown(true);
    ADD_FAILURE();
  } catch (const InvalidUseException& e) {
    EXPECT_STREQ("core was already deinitialized", e.what());
  }
  EXPECT_EQ(std::vector<std::string>{"deinitializing " + v + " ..."}, messagesOf(log, kCoreLogger, "INFO"));

  Common::SmartPtr<ProbeSkeleton> probe(new ProbeSkeleton());
  NumberAndName record;
  std::vector<unsigned char> bytes;
  const std::vector<std::function<void()>> refused = {
      [&] { core->uri2object("tcp://127.0.0.1:1?1", ""); },
      [&] { core->activate(probe.get(), "", 0); },
      [&] { core->deactivate(probe.get()); },
      [&] { core->startListenService("tcp://127.0.0.1:0", ""); },
      [&] { core->getListenService("tcp://127.0.0.1:0"); },
      [&] { core->stopListenServices(); },
      [&] { core->getRemoteObjectRegister("tcp://127.0.0.1:1", ""); },
      [&] { core->getObjectRegistrar(); },
      [&] { core->addHeartbeatMonitor(nullptr, nullptr, nullptr, nullptr); },
      [&] { core->storeRecord(&record, bytes, "binary"); },
      [&] { core->loadRecord(&record, bytes, "binary"); },
      [&] { core->getConfig(); },
      [&] { core->getStatistics(); },
      [&] { core->getProcessManager(); },
      [&] { core->getChildProcessFactory(); },
      [&] { core->activateInPool(probe.get(), "Default", "", 0); },
      [&] { core->startThreadPool("x", 1); },
      [&] { core->stopThreadPool("x"); },
  };
  for (size_t i = 0; i < refused.size(); ++i) {
    try {
      refused[i]();
      ADD_FAILURE() << i;
    } catch (const InvalidUseException& e) {
      EXPECT_STREQ("core was already deinitialized", e.what()) << i;
    }
  }
  // Proxies can still be made on a connection, as far as it works.
  Common::SmartPtr<IRemoteObject> proxy(core->createRemoteObject(toStore->getConnection(), 3));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(3, proxy->objectId());
  proxy.reset();
  toStore.reset();
  other->shutdown(false);
}

}  // namespace
}  // namespace DORVI
