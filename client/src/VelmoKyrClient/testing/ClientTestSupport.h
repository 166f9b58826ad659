#pragma once

// What the client library's tests share: the stand-in modelling system with the newest stand-in engine and
// the client library loaded (one for the test program: the library stays loaded), the stand-in KYR server
// as a process of its own per test, and the model's identifiers the start-up exports read and write.

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "KYRCommon/TextConversion.h"
#include "StandInProcess.h"
#include "VelmoHost.h"
#include "instance/DLLInstanceData.h"
#include "testing/LogCapture.h"

namespace clienttest {

// One authorization entry as the stand-in's journal writes it.
inline nlohmann::json entry(int entity, int rights, bool deny) {
  return {{"entity", entity}, {"authorization", rights}, {"deny", deny}};
}

inline std::string seedFile() { return std::string(KYR_STANDIN_TESTDATA) + "/seed.json"; }
// The bucket "rights", whose objects each carry one kind of authorization list.
inline std::string effectiveRightsFile() { return std::string(KYR_STANDIN_TESTDATA) + "/effective-rights.json"; }
// A directory of two environments (one with a domain, a metadata URL and authorizations), groups, users with
// memberships (one of a group the directory lacks), two modelling-system releases and two applications.
inline std::string adminFile() { return std::string(KYR_STANDIN_TESTDATA) + "/admin.json"; }

inline velmohost::VelmoHost& host() {
  static velmohost::VelmoHost h(kyrtest::binaryDir() + "/standins/engine/v314", KYR_CLIENT_LIBRARY);
  return h;
}

// The start-up arguments the modelling system gives a model it starts: the model's name and version, without
// which the library does not start, and `more`, whose entries win.
inline std::map<std::string, std::string> startupArguments(std::map<std::string, std::string> more = {}) {
  more.emplace("_kyr-modelname", "model");
  more.emplace("_kyr-modelversion", "1.0");
  return more;
}

// An empty model that holds only those start-up arguments.
inline void freshModel() {
  host().resetModel();
  host().setStartupArguments(startupArguments());
}

inline velmohost::Argument text(const std::string& t) {
  velmohost::Argument a;
  a.kind = velmohost::Argument::Text;
  a.text = t;
  return a;
}
inline velmohost::Argument number(int v) {
  velmohost::Argument a;
  a.value = v;
  return a;
}
inline velmohost::Argument intOut() {
  velmohost::Argument a;
  a.kind = velmohost::Argument::IntOut;
  return a;
}
inline velmohost::Argument null() {
  velmohost::Argument a;
  a.kind = velmohost::Argument::Null;
  return a;
}

// A client core of the test's own with short invocation time-outs, so a refused call fails the test quickly.
inline Common::SmartPtr<DORVI::ICore> shortTimeoutCore(int timeoutMs = 5000) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setInvocationTimeout(timeoutMs);
  return Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
}

// Points an instance at the stand-in through the core and gives it alice's sign-in with the password.
inline void connectAsAlice(velmokyr::client::DLLInstanceData& instance, DORVI::ICore* core, const std::string& uri) {
  instance.setConnection(core, KYRCommon::utf8StringToWide(uri).c_str());
  instance.parameters().userData.environment = L"ROOT";
  instance.parameters().userData.userName = L"alice";
  instance.setPassCode(L"correct horse");
}

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    freshModel();
    server = startServer();
    environment = host().defineString("environment", "ROOT");
    userName = host().defineString("userName", "alice");
    description = host().defineString("description", "");
  }
  void TearDown() override { host().call("KYR_Finalize", {}); }
  // The fixture the stand-in starts from.
  virtual std::string fixtureFile() const { return seedFile(); }
  // The stand-in the test runs against: one of its own unless a suite shares one.
  virtual std::shared_ptr<velmohost::StandInProcess> startServer() {
    return std::make_shared<velmohost::StandInProcess>(KYR_STANDIN_PROGRAM, fixtureFile());
  }

  int initialize(const std::string& password, const std::string& endPoint = std::string()) {
    const bool ours = server && (endPoint.empty() || endPoint == server->uri());
    const size_t reports = ours ? calls("onTelemetry").size() : 0;
    const int started =
        host().call("KYR_Initialize", {text(endPoint.empty() ? server->uri() : endPoint), text(temp.path()),
                                       text(""), text(""), number(0), number(environment), number(userName),
                                       text(password)});
    // A started library sends its first metering report from a thread of its own; once it is in, the
    // server's journal holds only what the test itself then causes. At most 5 s.
    for (int i = 0; ours && started == 1 && i < 500 && calls("onTelemetry").size() <= reports; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return started;
  }
  int status(const char* name) { return host().call(name, {}); }
  // The last error as KYR_GetLastError reports it: (code, text).
  std::pair<int, std::string> lastError() {
    velmohost::Argument out;
    out.kind = velmohost::Argument::IntOut;
    std::vector<int> outs;
    EXPECT_EQ(1, host().call("KYR_GetLastError", {out, number(description)}, &outs));
    return {outs.empty() ? -1 : outs[0], host().stringValue(description)};
  }
  // The journal's entries of one method.
  std::vector<nlohmann::json> calls(const std::string& method) {
    std::vector<nlohmann::json> found;
    for (const auto& e : server->journal())
      if (e.value("method", "") == method) found.push_back(e);
    return found;
  }

  kyrtest::TempDir temp;
  std::shared_ptr<velmohost::StandInProcess> server;
  int environment = 0;
  int userName = 0;
  int description = 0;
};

// Started through the library with the password, against the stand-in started from `fixture`.
class SignedInTest : public ClientTest {
protected:
  explicit SignedInTest(std::string fixture = seedFile()) : fixture_(std::move(fixture)) {}
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_EQ(1, initialize("correct horse"));
  }
  std::string fixtureFile() const override { return fixture_; }

private:
  const std::string fixture_;
};

// The tests of one suite against one stand-in started from the seed fixture, which the suite's first test
// starts and which ends after its last; each test begins with the server's faults cleared. A test must not
// rely on what earlier tests left in the server's state (sessions, queues, journal).
class SharedServerTest : public ClientTest {
protected:
  static void TearDownTestSuite() { shared().reset(); }
  std::shared_ptr<velmohost::StandInProcess> startServer() override {
    std::shared_ptr<velmohost::StandInProcess>& s = shared();
    if (s) {
      s->control({{"clear", true}});
    } else {
      s = ClientTest::startServer();
    }
    return s;
  }

private:
  static std::shared_ptr<velmohost::StandInProcess>& shared() {
    static std::shared_ptr<velmohost::StandInProcess> s;
    return s;
  }
};

// An instance of the test program's own client core, signed in with the password, on a core with short
// time-outs given the way a caller may give one.
class InstanceTest : public ClientTest {
protected:
  void SetUp() override {
    ClientTest::SetUp();
    core = shortTimeoutCore();
    instance = Common::SmartPtr<velmokyr::client::DLLInstanceData>(new velmokyr::client::DLLInstanceData());
    connectAsAlice(*instance, core.get(), server->uri());
  }
  void TearDown() override {
    instance.reset();
    core->shutdown(true);
    ClientTest::TearDown();
  }
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<velmokyr::client::DLLInstanceData> instance;
};

// Lets every event of every level through while it lives (log4cxx's own default drops TRACE), so that a
// capture sees everything the library could write.
class AllLevels {
public:
  AllLevels() : previous_(log4cxx::Logger::getRootLogger()->getLevel()) {
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getAll());
  }
  ~AllLevels() { log4cxx::Logger::getRootLogger()->setLevel(previous_); }
  AllLevels(const AllLevels&) = delete;
  AllLevels& operator=(const AllLevels&) = delete;

private:
  log4cxx::LevelPtr previous_;
};

// The code and text of the user exception `f` raises, or {0, "no exception"}.
inline std::pair<int, std::string> failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const DORVI::UserException& e) {
    return {e.getErrorCode(), KYRCommon::wideStringToUtf8(e.whatW())};
  }
  return {0, "no exception"};
}

}  // namespace clienttest
