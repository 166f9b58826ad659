// The configuration, procedure and logging exports, called by the stand-in modelling system on the library
// it loaded: before KYR_Initialize (nothing recorded) and after it (the instance's last error).

#include <chrono>
#include <thread>

#include "ClientTestSupport.h"

namespace {

using namespace clienttest;

class ConfigurationExportsTest : public ::testing::Test {
protected:
  void SetUp() override {
    freshModel();
    out = host().defineString("out", "before");
  }
  template <class F>
  F* engine(const char* name) {
    // The function is found by a run-time name, so the compiler cannot check F against it; each
    // caller must spell out the exact signature.
    return host().engineFunction<F>(name);
  }
  int procedureRuns(const char* name) { return engine<int(const char*)>("StandIn_ProcedureRuns")(name); }
  void defineProcedure(const char* name, int arguments) {
    // Widens char by char, which is right for the ASCII names used here.
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    const std::int32_t kinds[1] = {1};
    engine<int(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t)>("StandIn_DefineProcedure")(
        name, wide.c_str(), arguments, kinds, 1);
  }
  // Waits (bounded) until the procedure has run `runs` times.
  bool ranTimes(const char* name, int runs) {
    // Polls for at most 500 x 10 ms, about 5 seconds. The final equality also fails when the
    // procedure has run more often than expected.
    for (int i = 0; i < 500 && procedureRuns(name) < runs; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return procedureRuns(name) == runs;
  }
  // The engine calls the delayed thread made, in order.
  std::vector<std::string> delayedThreadCalls() {
    const std::vector<std::string> log = host().engineLog();
    std::vector<std::string> calls;
    // Takes the thread of the first logged call as the model's own, so the log must begin with a
    // call made by the test's thread.
    const int mine = engine<int(int)>("StandIn_CallThread")(0);
    for (size_t i = 0; i < log.size(); ++i)
      if (engine<int(int)>("StandIn_CallThread")(static_cast<int>(i)) != mine)
        calls.push_back(log[i].substr(0, log[i].find(' ')));
    return calls;
  }

  int out = 0;
};

TEST_F(ConfigurationExportsTest, CapabilitiesAndPlatform) {
  EXPECT_EQ(1, host().call("KYR_GetConfig", {text("CLIENTDLL"), text("hasLaunchServiceV2"), number(out)}));
  EXPECT_EQ("true", host().stringValue(out));
  struct Case {
    const char* service;
    const char* key;
    int value;
  };
  // Refusals before KYR_Initialize record nothing: the library-wide last error stays as it was.
  const auto before = [] {
    // Read before the refusals so that the same number can be compared after them, whatever
    // earlier calls left there.
    std::vector<int> outs;
    host().call("KYR_GetLastError", {intOut(), number(host().defineString("d", ""))}, &outs);
    return outs.at(0);
  }();
  // Each row breaks one thing: the case of the service name, an unknown key, an empty service, an
  // empty key, and last a valid pair whose value of 0 passes handle 0 instead of the output
  // string.
  for (const Case& c : {Case{"clientdll", "hasLaunchServiceV2", 1}, Case{"CLIENTDLL", "hasTeleport", 1},
                        Case{"", "hasLaunchServiceV2", 1}, Case{"CLIENTDLL", "", 1}, Case{"CLIENTDLL", "hasStartService", 0}}) {
    SCOPED_TRACE(std::string(c.service) + "/" + c.key);
    EXPECT_EQ(0, host().call("KYR_GetConfig", {text(c.service), text(c.key), number(c.value ? out : 0)}));
  }
  std::vector<int> outs;
  host().call("KYR_GetLastError", {intOut(), number(host().defineString("d", ""))}, &outs);
  EXPECT_EQ(before, outs.at(0));
  // These four results tie the test to a 64-bit Linux build of the library.
  EXPECT_EQ(0, host().call("KYR_Architecture_x86", {}));
  EXPECT_EQ(1, host().call("KYR_Architecture_x64", {}));
  EXPECT_EQ(0, host().call("KYR_OS_Windows", {}));
  EXPECT_EQ(1, host().call("KYR_OS_Linux", {}));
}

TEST_F(ConfigurationExportsTest, DelayedProcedureRunsOnceTheModelHandsOverControlAndLeavesAllBalanced) {
  defineProcedure("later", 0);
  // Control is taken first so that the delayed thread has to wait in its own VelmoControlGet. With
  // no delay in play, zero runs after 100 ms can then be put down to control alone.
  ASSERT_EQ(1, engine<int(int)>("VelmoControlGet")(0));  // the model's thread holds control
  EXPECT_EQ(1, host().call("KYR_RunProcedureAsync", {text("later"), number(-5)}));  // a negative delay is none
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, procedureRuns("later"));  // waits for control
  ASSERT_EQ(1, engine<int()>("VelmoControlRelease")());
  ASSERT_TRUE(ranTimes("later", 1));
  // The run is counted before the thread releases control, detaches and deletes the handle, so
  // this waits up to 2 seconds more for all six calls to be logged.
  for (int i = 0; i < 200 && delayedThreadCalls().size() < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The order matters as well as the set: control is released before the detach, and the handle is
  // deleted last.
  EXPECT_EQ((std::vector<std::string>{"VelmoThreadAttach", "VelmoControlGet", "VelmoProcedureRunW", "VelmoControlRelease",
                                      "VelmoThreadDetach", "VelmoProcedureHandleDelete"}),
            delayedThreadCalls());

  // A run that fails is only logged, and control is released all the same.
  kyrtest::LogCapture log;
  // Makes the next procedure run report failure. The export still returns 1, since it answers for
  // starting the thread and not for the run.
  engine<void(const char*, std::int32_t)>("StandIn_SetNextResult")("VelmoProcedureRunW", 0);
  EXPECT_EQ(1, host().call("KYR_RunProcedureAsync", {text("later"), number(20)}));
  for (int i = 0; i < 500 && log.count("KYR.Client.Library", "ERROR") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1u, log.count("KYR.Client.Library", "ERROR"));
  // The thread logs its error before it releases control, so control may still be held at this
  // point; hence 2000 here rather than the 0 used above. Getting 1 shows that the failed run did
  // not keep it.
  EXPECT_EQ(1, engine<int(int)>("VelmoControlGet")(2000));
  EXPECT_EQ(1, engine<int()>("VelmoControlRelease")());
}

TEST_F(ConfigurationExportsTest, LogLinesAndMessages) {
  kyrtest::LogCapture log;
  EXPECT_EQ(1, host().call("LocalLogError", {text("")}));  // nothing to write
  EXPECT_EQ(0u, log.count("KYR.Client.Library"));
  EXPECT_EQ(1, host().call("LocalLogInfo", {text("model says\nforged line")}));
  const auto lines = log.events("KYR.Client.Library", "INFO");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("model says\\nforged line", lines[0].message);  // one line, whatever the text holds
  EXPECT_EQ(1, host().call("LocalLogError", {text("e")}));
  EXPECT_EQ(1u, log.count("KYR.Client.Library", "ERROR"));

  // The log's length is noted so that an unchanged length proves the empty message never reached
  // the engine.
  const size_t calls = host().engineLog().size();
  EXPECT_EQ(1, host().call("PassMessage", {number(2), text("")}));
  EXPECT_EQ(calls, host().engineLog().size());  // the modelling system is not called
  EXPECT_EQ(1, host().call("PassMessage", {number(2), text("hello")}));
  // Position 0 means the entry starts with this text, so the level is checked to arrive unchanged.
  EXPECT_EQ(0u, host().engineLog().back().find("VelmoAPIPassMessageW 2 "));
  // A 0 from the engine has to come back to the model as a 0 from the export.
  engine<void(const char*, std::int32_t)>("StandIn_SetNextResult")("VelmoAPIPassMessageW", 0);
  EXPECT_EQ(0, host().call("PassMessage", {number(2), text("hello")}));
}

// After KYR_Initialize the refusals reach the instance's last error with their full text.
TEST_F(SignedInTest, ConfigurationRefusalsAreTheInstancesLastError) {
  const int out = host().defineString("out", "");
  struct Case {
    std::string exportName;
    std::vector<velmohost::Argument> arguments;
    std::string text;
  };
  // The temporary vector lives until the end of this full expression, so its data is valid
  // throughout the call. The one argument is what makes runProcedureAsync refuse the procedure.
  host().engineFunction<int(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t)>(
      "StandIn_DefineProcedure")("withArgument", L"withArgument", 1, std::vector<std::int32_t>{1}.data(), 1);
  const Case cases[] = {
      {"KYR_GetConfig", {text("clientdll"), text("hasStartService"), number(out)}, "Invalid service name 'clientdll'"},
      {"KYR_GetConfig", {text("CLIENTDLL"), text("hasTeleport"), number(out)}, "key 'hasTeleport' not found"},
      {"KYR_GetConfigVector", {text("x"), number(0), number(0)}, "KYR_GetConfigVector is no longer supported"},
      {"KYR_SetConfig", {text("x"), text("y"), text("z"), null()}, "KYR_SetConfig is no longer supported"},
      {"KYR_RunProcedureAsync", {text("withArgument"), number(0)},
       "Cannot run procedure 'withArgument' asynchronously (there are arguments)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exportName);
    EXPECT_EQ(0, host().call(c.exportName, c.arguments));
    // Read straight after each call, before the next case can replace it.
    const auto error = lastError();
    EXPECT_EQ(2000, error.first);
    // Compares the beginning only, so the recorded text may go on after the expected words.
    EXPECT_EQ(0u, error.second.find(c.text)) << error.second;
  }
  // The refusal comes before any thread is started, so the procedure must never have run.
  EXPECT_EQ(0, host().engineFunction<int(const char*)>("StandIn_ProcedureRuns")("withArgument"));
}

}  // namespace
