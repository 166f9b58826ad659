// The child process factory with real slave processes (testpeer/dorvi_child.cpp): this test program is the
// master, or a master program is, so that it can be killed.

#include "ChildProcessFactory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../testpeer/PeerObject.h"
#include "../testpeer/StartInfo.h"
#include "ChildTestSupport.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/IConnection.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/IProcessManager.h"
#include "DORVI/IRemoteObject.h"
#include "TwoProcessTestSupport.h"
#include "testing/LogCapture.h"

namespace {

using namespace DORVI;
using Clock = std::chrono::steady_clock;
using childtest::awaitLine;
using childtest::childProgram;

Common::SmartPtr<ICore> factoryCore(bool binary = true, bool json = true, int registerTimeout = 10000) {
  Common::SmartPtr<IConfig> config(ICore::standardConfig());
  config->setBinaryAllowed(binary);
  config->setJSONAllowed(json);
  config->setSlaveRegisterTimeout(registerTimeout);
  config->setInvocationTimeout(5000);
  return Common::SmartPtr<ICore>(ICore::createInstance(nullptr, config.get()));
}

struct ChildEncoding {
  const char* name;
  bool binary;
  bool json;
};

class ChildProcessFactoryCalls : public testing::TestWithParam<ChildEncoding> {};

INSTANTIATE_TEST_SUITE_P(Encodings, ChildProcessFactoryCalls,
                         testing::Values(ChildEncoding{"binary", true, true}, ChildEncoding{"json", false, true},
                                         ChildEncoding{"rapidjson", false, false}),
                         [](const testing::TestParamInfo<ChildEncoding>& info) { return std::string(info.param.name); });

// The master starts a slave that offers only the encoding under test: the slave registers, the master
// reaches the slave's named objects over the registration's connection, the slave calls the master's object
// back over it, and close ends the slave's run with 0 and its process with it (reaped).
TEST_P(ChildProcessFactoryCalls, SlaveRegistersCallsTravelBothWaysAndCloseEndsItCleanly) {
  const ChildEncoding& e = GetParam();
  kyrtest::TempDir dir;
  const std::string out = dir.file("slave.out");
  Common::SmartPtr<ICore> core = factoryCore();
  Common::SmartPtr<dorvipeer::PeerObjectSkeleton> own(new dorvipeer::PeerObjectSkeleton());
  core->activate(own.get(), __FILE__, __LINE__);

  std::vector<std::string> args{childProgram(), "--slave", "--out", out, "--heartbeat", "200"};
  if (!e.binary) args.push_back("--no-binary");
  if (!e.json) args.push_back("--no-json");
  Common::SmartPtr<dorvipeer::StartInfo> info(new dorvipeer::StartInfo(args));
  Common::SmartPtr<IChildProcess> child(core->getChildProcessFactory()->createProcess(info.get()));
  ASSERT_TRUE(child);

  Common::SmartPtr<IRemoteObject> remote(child->getObjectRegister()->lookupRemoteObject("PeerObject"));
  ASSERT_TRUE(remote);
  const std::string description = remote->getConnection()->getDescription();
  EXPECT_NE(std::string::npos, description.find(std::string(", ") + e.name + ", ")) << description;
  dorvipeer::PeerObjectStub peer(remote.get());
  EXPECT_EQ(42, peer.add(20, 22));
  EXPECT_EQ(L"gr\u00fc\u00df", peer.echo(L"gr\u00fc\u00df"));
  EXPECT_EQ(5, peer.relay(own.get(), 2, 3));  // slave -> master over the same connection
  remote.reset();

  const std::string pid = awaitLine(out, "PID ");
  child->close();
  EXPECT_EQ("0", awaitLine(out, "RUN "));
  EXPECT_TRUE(kyrtest::eventually([&] { return childtest::processState(std::stoi(pid)) == 0; }, 5000))
      << "slave " << pid << " state " << childtest::processState(std::stoi(pid));
  EXPECT_TRUE(childtest::noZombieChildren());
  child.reset();
  core->deactivate(own.get());
  core->shutdown(true);
}

// The three variables of the slave's environment are the factory's, whatever the start info says; a program
// path in double quotes is started without them while the child sees argument 0 as given.
TEST(ChildProcessFactoryTest, RegistrationEnvironmentWinsAndAQuotedProgramPathStarts) {
  kyrtest::TempDir dir;
  const std::string out = dir.file("slave.out");
  Common::SmartPtr<ICore> core = factoryCore();
  Common::SmartPtr<dorvipeer::StartInfo> info(new dorvipeer::StartInfo(
      {"\"" + childProgram() + "\"", "--slave", "--out", out, "--print-env", "HBX_MASTER_NAME", "--print-env",
       "HBX_PROCID", "--print-env", "HBX_MASTER_URI", "--print-env", "KYRTEST_KEPT"}));
  info->add("HBX_MASTER_NAME", "Impostor");
  info->add("HBX_PROCID", "forged-id", 5);
  info->add("HBX_MASTER_URI", "tcp://127.0.0.1:1/", DORVI::IProcessStartInfo::Prepend);
  info->add("KYRTEST_KEPT", "yes");
  Common::SmartPtr<IChildProcess> child(core->getChildProcessFactory()->createProcess(info.get()));
  ASSERT_TRUE(child);
  EXPECT_EQ("\"" + childProgram() + "\"", awaitLine(out, "ARG0 "));
  EXPECT_EQ("SlaveDriver", awaitLine(out, "ENV HBX_MASTER_NAME="));
  EXPECT_TRUE(std::regex_match(awaitLine(out, "ENV HBX_PROCID="), std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
  const std::string masterURI = awaitLine(out, "ENV HBX_MASTER_URI=");
  EXPECT_EQ(0u, masterURI.rfind("tcp://localhost:", 0)) << masterURI;
  EXPECT_EQ("yes", awaitLine(out, "ENV KYRTEST_KEPT="));
  EXPECT_TRUE(core->getObjectRegistrar()->lookupObject("SlaveDriver") != nullptr);
  child->close();
  EXPECT_EQ("0", awaitLine(out, "RUN "));
  core->shutdown(true);
  EXPECT_TRUE(childtest::noZombieChildren());
}

// A program that cannot be started is reported at once with the system's reason, by the factory and by the
// process manager, instead of as a registration time-out or a handle to nothing.
TEST(ChildProcessFactoryTest, SpawnFailuresAreRaisedAtOnceWithTheSystemsReason) {
  kyrtest::TempDir dir;
  const std::string plain = dir.file("not-executable");
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  chmod(plain.c_str(), 0644);
  struct Case {
    std::string program;
    const char* text;
  };
  const Case cases[] = {{dir.file("missing"), "_spawnve: No such file or directory"},
                        {plain, "_spawnve: Permission denied"}};
  Common::SmartPtr<ICore> core = factoryCore(true, true, 30000);
  for (const Case& c : cases) {
    for (bool factory : {true, false}) {
      Common::SmartPtr<dorvipeer::StartInfo> info(new dorvipeer::StartInfo({c.program}));
      kyrtest::LogCapture log;
      const auto start = Clock::now();
      try {
        if (factory)
          core->getChildProcessFactory()->createProcess(info.get());
        else
          core->getProcessManager()->spawnProcess(info.get());
        ADD_FAILURE() << c.program;
      } catch (const InternalException& e) {
        EXPECT_STREQ(c.text, e.what()) << factory;
      }
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
      EXPECT_TRUE(log.contains(c.text));
    }
  }
  core->shutdown(true);
}

// Null start infos, a program without registration (time-out, then its late registration is refused by the
// master), and the core's refusals after shutdown.
TEST(ChildProcessFactoryTest, NullStartInfoAndRegistrationTimeOut) {
  Common::SmartPtr<ICore> core = factoryCore(true, true, 300);
  try {
    core->getChildProcessFactory()->createProcess(nullptr);
    ADD_FAILURE();
  } catch (const InvalidUseException& e) {
    EXPECT_STREQ("IChildProcessFactory::createProcess: argument 'processStartInfo' should not be null", e.what());
  }
  try {
    core->getProcessManager()->spawnProcess(nullptr);
    ADD_FAILURE();
  } catch (const InvalidUseException& e) {
    EXPECT_STREQ("IProcessManager::spawnProcess: argument 'processStartInfo' should not be null", e.what());
  }
  kyrtest::TempDir dir;
  Common::SmartPtr<dorvipeer::StartInfo> silent(
      new dorvipeer::StartInfo({childProgram(), "--print-env", "HBX_PROCID", "--out", dir.file("silent.out")}));
  try {
    core->getChildProcessFactory()->createProcess(silent.get());
    ADD_FAILURE();
  } catch (const TimeOutException& e) {
    EXPECT_STREQ("timeout while waiting for child process to register", e.what());
  }
  EXPECT_EQ(36u, awaitLine(dir.file("silent.out"), "ENV HBX_PROCID=").size());
  core->shutdown(true);
  EXPECT_THROW(core->getChildProcessFactory(), InvalidUseException);
  EXPECT_THROW(core->getProcessManager(), InvalidUseException);
  EXPECT_TRUE(childtest::noZombieChildren());
}

// The master process dies without shutting down (SIGKILL): its slave's next heartbeat fails, the slave
// program hears heartbeatFail and then shutdown, the run returns -2 and the slave process ends with it,
// within the heartbeat bound. The slave is adopted by this process so its end can be reaped and read.
TEST(ChildProcessFactoryTest, KilledMasterEndsItsSlaveWithinTheHeartbeatBound) {
  childtest::SubreaperScope adopt;
  kyrtest::TempDir dir;
  const std::string out = dir.file("slave.out");
  const int heartbeatMs = 200;  // poll delay and heartbeat time-out of the slave
  twoproc::ChildProcess master(
      {childProgram(), "--master", "--out", out, "--heartbeat", std::to_string(heartbeatMs)});
  ASSERT_EQ("42", master.line("CREATED ")) << master.seen();
  const pid_t slave = static_cast<pid_t>(std::stoi(awaitLine(out, "PID ")));
  // Killed while the slave's registration is still on its way, the slave ends as unregistered (-4) instead.
  awaitLine(out, "HEARTBEAT OK");
  master.kill();
  const auto killed = Clock::now();
  const int code = childtest::reap(slave, 5000);
  const auto took = Clock::now() - killed;
  EXPECT_EQ(254, code);  // run's -2 as the exit status
  // Bound: one poll delay, one heartbeat time-out, and the slave's own shutdown.
  EXPECT_LT(took, std::chrono::milliseconds(2 * heartbeatMs + 1500));
  std::vector<std::string> told = childtest::lines(out);
  ASSERT_GE(told.size(), 2u);
  told.erase(told.begin(), told.begin() + 2);  // "PID" and "ARG0"
  EXPECT_EQ((std::vector<std::string>{"STARTUP", "HEARTBEAT OK", "HEARTBEAT FAIL", "SHUTDOWN", "RUN -2"}), told);
  EXPECT_EQ(0, childtest::processState(slave));
  EXPECT_TRUE(childtest::noZombieChildren());
}

// The master's own close through a master program: the slave's run returns 0 and both end with 0.
TEST(ChildProcessFactoryTest, MasterProgramClosesItsSlave) {
  kyrtest::TempDir dir;
  const std::string out = dir.file("slave.out");
  twoproc::ChildProcess master({childProgram(), "--master", "--out", out, "--heartbeat", "200"});
  ASSERT_EQ("42", master.line("CREATED ")) << master.seen();
  master.closeInput();
  EXPECT_TRUE(master.sawLine("CLOSED"));
  EXPECT_EQ(0, master.finish());
  EXPECT_EQ("0", awaitLine(out, "RUN "));
}

}  // namespace
