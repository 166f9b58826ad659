// The slave run against a master in this process: registration outcomes, the end by the master, the loss
// of the master, and the slave program's calls. Two cores talk over tcp on 127.0.0.1.

#include "BaseSlave.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/IRemoteObject.h"
#include "MasterImpl.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/Sanitizers.h"

namespace {

using namespace DORVI;

Common::SmartPtr<ICore> slaveCore(int heartbeatMs = 0, int connectTimeoutMs = 0) {
  Common::SmartPtr<IConfig> config(ICore::standardConfig());
  if (heartbeatMs > 0) {
    config->setHeartbeatPollDelay(heartbeatMs);
    config->setHeartbeatInvokeTimeout(heartbeatMs * 2);
  }
  if (connectTimeoutMs > 0) config->setConnectTimeout(connectTimeoutMs);
  config->setInvocationTimeout(5000);
  return Common::SmartPtr<ICore>(ICore::createInstance(nullptr, config.get()));
}

// A core serving a master under "SlaveDriver" on a loopback listen service.
struct MasterSide {
  explicit MasterSide(int connectTimeoutMs = 0) : core(slaveCore(0, connectTimeoutMs)), master(new MasterImpl()) {
    core->activate(master.get(), __FILE__, __LINE__);
    core->getObjectRegistrar()->registerObject("SlaveDriver", master.get());
    service = core->startListenService("tcp://127.0.0.1:0", "");
    uri = service->getLocalURI();
  }
  ~MasterSide() { end(); }
  void end() {
    if (!core) return;
    service.reset();
    if (master->isActivated()) core->deactivate(master.get());
    core->shutdown(true);
    core.reset();
  }
  // The master takes a registration only under an id it waits for, as the factory's ids are.
  void expect(const std::wstring& id) {
    Common::AutoLock guard(master->lock());
    master->expectSlave(id);
  }
  size_t registered(const std::wstring& id) {
    Common::AutoLock guard(master->lock());
    return master->getSlave(id) ? 1 : 0;
  }
  Common::SmartPtr<ICore> core;
  Common::SmartPtr<MasterImpl> master;
  Common::SmartPtr<IConnectionService> service;
  std::string uri;
};

// Records what the run tells the slave program, in order. `onHeartbeatFail` runs inside heartbeatFail.
struct Program : ISlaveProcess {
  void startup(ICore*) override { add("startup"); }
  void shutdown(ICore*) override { add("shutdown"); }
  void heartbeatSuccess() override { ++beats; }
  void heartbeatFail() override {
    add("heartbeatFail");
    if (onHeartbeatFail) onHeartbeatFail();
  }
  void add(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(what);
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<int> beats{0};
  std::function<void()> onHeartbeatFail;
};

// One slave run on a thread of its own, against the master at `uri`.
struct SlaveRun {
  SlaveRun(ICore* core, const SlaveEnvironment& environment) : program(new Program()) {
    slave = new BaseSlave(core, program.get(), environment);
    result = std::async(std::launch::async, [this] { return slave->run(); });
  }
  // The run's result, or -1000 when it did not end within `ms`.
  int await(int ms = 10000) {
    if (result.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return -1000;
    return result.get();
  }
  Common::SmartPtr<Program> program;
  Common::SmartPtr<BaseSlave> slave;
  std::future<int> result;
};

TEST(BaseSlaveTest, TerminateByTheMasterEndsTheRunWithZeroAfterUnregistering) {
  MasterSide master;
  Common::SmartPtr<ICore> core = slaveCore(100);
  master.expect(L"slave-1");
  SlaveRun run(core.get(), {master.uri, "SlaveDriver", "slave-1"});
  {
    Common::AutoLock guard(master.master->lock());
    SlaveMaster::ISlave* slave = master.master->awaitSlaveRegistered(L"slave-1", 5000);
    ASSERT_NE(nullptr, slave);
    EXPECT_EQ(std::wstring(SlaveMaster::SlaveMethods::version), slave->getVersion());
    slave->terminate();
    master.master->awaitSlaveUnregistered(L"slave-1", 5000);
  }
  EXPECT_EQ(0, run.await());
  EXPECT_EQ((std::vector<std::string>{"startup", "shutdown"}), run.program->seen());
  EXPECT_FALSE(run.slave->isActivated());
  core->shutdown(true);
}

// Each refused registration ends the run with -4 and its text in the log; the slave program still sees
// startup and shutdown, and nothing stays registered under the refused attempt.
TEST(BaseSlaveTest, RefusedRegistrationsEndTheRunWithTheirTexts) {
  MasterSide master;
  Common::SmartPtr<ICore> core = slaveCore(100);

  // Held id: the second registration under it is a duplicate.
  master.expect(L"held");
  SlaveRun first(core.get(), {master.uri, "SlaveDriver", "held"});
  ASSERT_TRUE(kyrtest::eventually([&] { return master.registered(L"held") == 1; }));
  {
    kyrtest::LogCapture log;
    SlaveRun second(core.get(), {master.uri, "SlaveDriver", "held"});
    EXPECT_EQ(-4, second.await());
    EXPECT_TRUE(log.contains("run: registerSlave: duplicate id 'held' found"));
    EXPECT_EQ(1u, log.count("DORVI.Core.MasterImpl", "ERROR"));
    EXPECT_EQ((std::vector<std::string>{"startup", "shutdown"}), second.program->seen());
  }

  // An id nobody waits for (a stranger's call on the listen service) is refused.
  {
    kyrtest::LogCapture log;
    SlaveRun stranger(core.get(), {master.uri, "SlaveDriver", "stranger"});
    EXPECT_EQ(-4, stranger.await());
    EXPECT_TRUE(log.contains("run: registerSlave: id 'stranger' was not issued by this master"));
    EXPECT_EQ(0u, master.registered(L"stranger"));
  }

  // A late registration is refused once with the abandonment, then as a stranger's; once the master waits
  // for the id again, it registers.
  master.expect(L"late");
  {
    Common::AutoLock guard(master.master->lock());
    EXPECT_THROW(master.master->awaitSlaveRegistered(L"late", 20), TimeOutException);
  }
  for (const char* text : {"run: wait for slave registration was abandoned",
                           "run: registerSlave: id 'late' was not issued by this master"}) {
    kyrtest::LogCapture log;
    SlaveRun late(core.get(), {master.uri, "SlaveDriver", "late"});
    EXPECT_EQ(-4, late.await());
    EXPECT_TRUE(log.contains(text)) << text;
  }
  master.expect(L"late");
  SlaveRun again(core.get(), {master.uri, "SlaveDriver", "late"});
  EXPECT_TRUE(kyrtest::eventually([&] { return master.registered(L"late") == 1; }));

  for (const wchar_t* id : {L"held", L"late"}) {
    Common::AutoLock guard(master.master->lock());
    master.master->getSlave(id)->terminate();
    master.master->awaitSlaveUnregistered(id, 5000);
  }
  EXPECT_EQ(0, first.await());
  EXPECT_EQ(0, again.await());
  core->shutdown(true);
}

// A slave of nobody's: what a stranger registers.
struct Stranger : SlaveMaster::SlaveSkeleton {
  void terminate() override {}
};

// The master's proxy as a client of `uri` sees it.
Common::SmartPtr<SlaveMaster::IMaster> masterAt(ICore* core, const std::string& uri) {
  Common::SmartPtr<IObjectRegister> masters(core->getRemoteObjectRegister(uri.c_str(), nullptr));
  Common::SmartPtr<IRemoteObject> remote(masters->lookupRemoteObject("SlaveDriver"));
  if (!remote) return Common::SmartPtr<SlaveMaster::IMaster>();
  return Common::SmartPtr<SlaveMaster::IMaster>(SlaveMaster::MasterStub::create(remote.get()));
}

// Strangers on the master's listen service register under ids it never issued and unregister ids it does
// not know, from several connections at once. Every registration is refused, nothing of them stays, their
// warnings come a few a second, and a bystander that connects during the flood has its call answered
// within the master core's connect time-out, which the test makes short.
TEST(BaseSlaveTest, AFloodOfStrangersLeavesTheMasterServingOthers) {
  constexpr int kConnectTimeoutMs = 2000;
  constexpr int kStrangers = 4;
  MasterSide master(kConnectTimeoutMs);
  kyrtest::LogCapture log;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> strangers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kStrangers; ++t) {
    strangers.emplace_back([&, t] {
      Common::SmartPtr<ICore> core = slaveCore();
      Common::SmartPtr<Stranger> slave(new Stranger());
      core->activate(slave.get(), __FILE__, __LINE__);
      {
        Common::SmartPtr<SlaveMaster::IMaster> proxy = masterAt(core.get(), master.uri);
        for (int i = 0; proxy && !stop; ++i) {
          const std::wstring id = L"stranger-" + std::to_wstring(t) + L"-" + std::to_wstring(i);
          try {
            proxy->registerSlave(slave.get(), id.c_str());
            ++accepted;
          } catch (const std::exception&) {
            ++refused;
          }
          proxy->unregisterSlave(id.c_str());
        }
      }
      core->deactivate(slave.get());
      core->shutdown(true);
    });
  }
  ASSERT_TRUE(kyrtest::eventually([&] { return refused.load() >= 2000; }, 20000 * kyrtest::kTimeScale));

  Common::SmartPtr<ICore> bystander = slaveCore();
  // From its connect to the answer of its call.
  const auto bystanderStart = std::chrono::steady_clock::now();
  std::wstring version;
  {
    Common::SmartPtr<SlaveMaster::IMaster> proxy = masterAt(bystander.get(), master.uri);
    if (proxy) version = proxy->getVersion();
  }
  const auto bystanderTook = std::chrono::steady_clock::now() - bystanderStart;
  stop = true;
  for (auto& t : strangers) t.join();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  bystander->shutdown(true);

  RecordProperty("bystanderMs",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bystanderTook).count()));
  RecordProperty("refusedRegistrations", refused.load());
  EXPECT_EQ(version, std::wstring(SlaveMaster::MasterMethods::version));
  EXPECT_LT(bystanderTook, std::chrono::milliseconds(kConnectTimeoutMs * kyrtest::kTimeScale));
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(master.registered(L"stranger-0-0"), 0u);
  // Two kinds, each at most 5 lines and one count a second, over the seconds the flood touched.
  EXPECT_LE(log.count("DORVI.Core.MasterImpl", "WARN"), 2u * 6u * (static_cast<size_t>(seconds.count()) + 2u));
}

// A master that is not there by its name is a failure of the run, never the code of a regular end.
TEST(BaseSlaveTest, MasterNotFoundByNameIsAFailure) {
  MasterSide master;
  Common::SmartPtr<ICore> core = slaveCore(100);
  kyrtest::LogCapture log;
  SlaveRun run(core.get(), {master.uri, "Nobody", "x"});
  EXPECT_EQ(-1, run.await());
  EXPECT_TRUE(log.contains("error: unable to retrieve master with name 'Nobody'"));
  EXPECT_TRUE(run.program->seen().empty());
  EXPECT_FALSE(run.slave->isActivated());
  // An unreachable master URI is another failure.
  SlaveRun nowhere(core.get(), {"tcp://127.0.0.1:1", "SlaveDriver", "x"});
  EXPECT_EQ(-3, nowhere.await());
  EXPECT_FALSE(nowhere.slave->isActivated());  // else it and the core would hold each other
  core->shutdown(true);
}

// The master's process goes away: the next heartbeat fails, the slave program hears heartbeatFail before
// shutdown, and the run ends with -2 without unregistering. heartbeatFail runs without the slave's lock
// held: a thread that ends the run meanwhile gets through while heartbeatFail still waits for it.
TEST(BaseSlaveTest, LostMasterEndsTheRunAndTheHeartbeatCallbackRunsOutsideTheLock) {
  MasterSide master;
  Common::SmartPtr<ICore> core = slaveCore(50);
  master.expect(L"watcher");
  SlaveRun run(core.get(), {master.uri, "SlaveDriver", "watcher"});
  std::atomic<bool> terminateGotThrough{false};
  std::atomic<bool> throughDuringCallback{false};
  std::atomic<bool> callbackDone{false};
  std::thread other;
  run.program->onHeartbeatFail = [&] {
    other = std::thread([&] {
      run.slave->terminate();
      terminateGotThrough = true;
    });
    // Bounded: with the lock held here, the thread would get through only after this returns.
    throughDuringCallback = kyrtest::eventually([&] { return terminateGotThrough.load(); }, 2000);
    callbackDone = true;
  };
  ASSERT_TRUE(kyrtest::eventually([&] { return master.registered(L"watcher") == 1; }));
  ASSERT_TRUE(kyrtest::eventually([&] { return run.program->beats.load() >= 1; }));
  const auto lost = std::chrono::steady_clock::now();
  master.end();
  EXPECT_EQ(-2, run.await());
  const auto took = std::chrono::steady_clock::now() - lost;
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  // The run may end before the callback returns: the loss was recorded first.
  ASSERT_TRUE(kyrtest::eventually([&] { return callbackDone.load(); }));
  other.join();
  EXPECT_TRUE(throughDuringCallback.load());
  EXPECT_EQ((std::vector<std::string>{"startup", "heartbeatFail", "shutdown"}), run.program->seen());
  core->shutdown(true);
}

}  // namespace
