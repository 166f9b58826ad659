#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "KYRCommon/ClientExceptions.h"
#include "StandInEngine.h"
#include "common/RefCnt.h"
#include "testing/LogCapture.h"
#include "velmo/VelmoSession.h"
#include "velmoifc/InterfaceFactory.h"

namespace {

const char kLogger[] = "KYR.VelmoSession";

// Members are destroyed in reverse order, so the session goes before the engine object. That
// happens after TearDown, so whatever the session's destructor does is outside the checks made
// there.
class HostedInstance : public ::testing::Test {
protected:
  // The identifiers are defined after the second reset, once the library is loaded. x, n and b
  // carry the three real types, s the text type, and e a type the session refuses. v differs from
  // x in its last argument, 1 instead of 0, and serves as the identifier that is not scalar.
  void SetUp() override {
    engine.reset();
    session = Common::SmartPtr<VelmoSession>(new VelmoSession(L"S-1"));
    ASSERT_TRUE(session->loadVelmoDLL(velmotest::standInFolder("v314").c_str()));
    engine.reset();
    engine.defineIdentifier("x", L"x", 30, 1, 0);
    engine.defineIdentifier("n", L"n", 40, 1, 0);
    engine.defineIdentifier("b", L"b", 50, 1, 0);
    engine.defineIdentifier("s", L"s", 32, 4, 0);
    engine.defineIdentifier("e", L"e", 31, 2, 0);
    engine.defineIdentifier("v", L"v", 30, 1, 1);
  }
  void TearDown() override {
    // Whatever failed: no handle left behind, no call-back left installed, the control given back.
    EXPECT_EQ(engine.openHandles(), 0);
    EXPECT_EQ(hook<int (*)()>("StandIn_OpenProcedureHandles")(), 0);
    EXPECT_EQ(hook<int (*)()>("StandIn_InterruptInstalled")(), 0);
    EXPECT_EQ(hook<int (*)()>("StandIn_ControlHeld")(), 0);
  }

  // F must be the exact function pointer type of the exported symbol. The cast is unchecked, so a
  // wrong type or a misspelt name shows up when the result is called.
  template <class F>
  F hook(const char* name) {
    return reinterpret_cast<F>(engine.symbol(name));
  }
  std::wstring lastCommandLine() {
    wchar_t buffer[1024] = {};
    hook<int (*)(wchar_t*, int)>("StandIn_CopyLastCommandLine")(buffer, 1024);
    return buffer;
  }
  // Sets what the engine reports as its last error, which the session turns into 3000 plus the
  // code. The text is widened character by character, which is right for plain ASCII.
  void lastError(int code, const char* text) {
    engine.setOutInt("VelmoAPILastErrorW", code);
    engine.setText("VelmoAPILastErrorW", text, std::wstring(text, text + std::char_traits<char>::length(text)).c_str());
  }
  // Arms one exception for the named entry point; a later call to the same entry works again,
  // which the closing CloseProject of the translation test relies on.
  void throwVelmoNext(const char* entry, const char* text) {
    hook<void (*)(const char*, const char*)>("StandIn_ThrowVelmoNext")(entry, text);
  }
  void runTime(const char* procedure, int milliseconds) {
    hook<void (*)(const char*, int)>("StandIn_SetProcedureRunTime")(procedure, milliseconds);
  }
  // A failing ASSERT in a helper leaves the helper, not the test, so a test goes on after a failed
  // open and its later expectations fail too.
  void open() { ASSERT_EQ(session->OpenProject(L"/m/main.vpj"), 0); }

  velmotest::StandInEngine engine{velmotest::standInEngine("v314")};
  Common::SmartPtr<VelmoSession> session;
  // These two let the last test and its helper thread wait for each other: held says the thread
  // has the control, release tells it to give the control back.
  std::promise<void> held;
  std::promise<void> release;
};

// The code and the whole text of the ServiceException a call raises; code 0 when it raises none.
struct Raised {
  int code = 0;
  std::string text;
};
// Catches ServiceException and nothing else, so an engine exception that got through untranslated
// would fail the test. A call that raises nothing gives code 0, which matches no expected code.
Raised raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const ServiceException& e) {
    return {e.getErrorCode(), e.what()};
  }
  return {};
}

// isString is left at its default, which has to be false for SetScalarValue to take the value as a
// number.
velmorpc::sas::SASValue real(double v) {
  velmorpc::sas::SASValue value;
  value.realValue = v;
  return value;
}
velmorpc::sas::SASValue text(const std::wstring& v) {
  velmorpc::sas::SASValue value;
  value.stringValue = v;
  value.isString = true;
  return value;
}

TEST_F(HostedInstance, OpensByPathAsAServerAndClosesAndOpensAgain) {
  // The second round shows that a close clears the session's project, since an open would
  // otherwise be refused with 3001.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(session->OpenProject(L"/w/MODELS/12/main project.vpj"), 0);
    EXPECT_EQ(lastCommandLine(), L"--as-server --hidden \"/w/MODELS/12/main project.vpj\"");
    EXPECT_TRUE(session->projectOpen());
    EXPECT_EQ(session->CloseProject(), 0);
    EXPECT_FALSE(session->projectOpen());
  }
  ASSERT_EQ(session->OpenProjectCommandLine(L"--as-server -x \"a b\""), 0);
  EXPECT_EQ(lastCommandLine(), L"--as-server -x \"a b\"");
  EXPECT_EQ(session->CloseProject(), 0);
}

TEST_F(HostedInstance, ASecondOpenIsRefusedAndTheFirstProjectStaysOpen) {
  kyrtest::LogCapture log;
  open();
  const Raised r = raised([&] { session->OpenProject(L"/other.vpj"); });
  EXPECT_EQ(r.code, 3001);
  EXPECT_EQ(r.text, "Error opening project/cannot open a project twice [error 3001].");
  EXPECT_TRUE(log.contains("Error opening project for session S-1/cannot open a project twice"));
  EXPECT_TRUE(session->projectOpen());
  EXPECT_EQ(session->CloseProject(), 0);
  // The session forgot its project at the first close, so this one is refused before the engine is
  // called.
  const Raised twice = raised([&] { session->CloseProject(); });
  EXPECT_EQ(twice.code, 3003);
  EXPECT_EQ(twice.text, "Error closing project/no project opened for this service [error 3003].");
}

TEST_F(HostedInstance, AFailedOpenLeavesNoProjectAndANewOpenIsTried) {
  kyrtest::LogCapture log;
  // The result 0 applies to one call, so the open() further down succeeds without being set up
  // again. The last error of 17 gives the code 3017.
  engine.setNextResult("VelmoServerProjectOpenW", 0);
  lastError(17, "project file not found");
  const Raised r = raised([&] { session->OpenProject(L"/missing.vpj"); });
  EXPECT_EQ(r.code, 3017);
  EXPECT_EQ(r.text, "Error opening project/project file not found [error 3017].");
  EXPECT_TRUE(log.contains("Error opening project for session S-1/project file not found"));
  EXPECT_FALSE(session->projectOpen());
  open();
  EXPECT_TRUE(session->projectOpen());
  session->CloseProject();
}

// The client library inside the modelling system reads the project's "_kyr-" arguments back from the model,
// each value whole as the command line quoted it.
TEST_F(HostedInstance, TheProjectArgumentsOfTheCommandLineReachTheModel) {
  // The inner \\\" reaches the engine as a backslash and a quote, which it must read as a quote
  // within the value. --log-dir stands among the arguments to show that one without the _kyr-
  // prefix stays out of the model.
  ASSERT_EQ(session->OpenProjectCommandLine(L"/w/p.velmopack --as-server _kyr-tmpFolder \"/w/a b/\" --log-dir /w "
                                            L"_kyr-note \"say \\\"hi\\\"\" _kyr-ticket BLOCK"),
            0);
  auto& velmo = *velmoifc_2_21::GetIVelmoW(true, nullptr);
  std::int32_t names = 0;
  std::int32_t values = 0;
  ASSERT_EQ(velmo.VelmoIdentifierHandleCreate(L"kyr::CommandLineArguments", nullptr, nullptr, 0, &names), 1);
  ASSERT_EQ(velmo.VelmoIdentifierHandleCreate(L"kyr::ReadArguments", nullptr, nullptr, 0, &values), 1);
  std::map<std::wstring, std::wstring> seen;
  // The buffers are declared inside the loop so that each round starts with zeroed text. The read
  // fills tuple[0] with the element's number, which the second call turns into the argument's
  // name. The loop ends when there are no more values, and the bound of 10 stops it if that answer
  // never comes.
  for (int n = 0; n < 10; ++n) {
    wchar_t value[256] = {};
    wchar_t name[256] = {};
    std::int32_t tuple[1] = {0};
    velmoifc_2_21::StringRecordT<wchar_t> valueRecord{256, value};
    if (velmo.VelmoValueNext(values, tuple, &valueRecord) != 1) break;
    velmoifc_2_21::StringRecordT<wchar_t> nameRecord{256, name};
    ASSERT_EQ(velmo.VelmoSetElementToName(names, tuple[0], &nameRecord), 1);
    seen[name] = value;
  }
  // These handles were made directly on the engine's interface, with no scoped owner, and TearDown
  // expects a count of zero.
  velmo.VelmoIdentifierHandleDelete(names);
  velmo.VelmoIdentifierHandleDelete(values);
  EXPECT_EQ(seen, (std::map<std::wstring, std::wstring>{
                      {L"_kyr-tmpFolder", L"/w/a b/"}, {L"_kyr-note", L"say \"hi\""}, {L"_kyr-ticket", L"BLOCK"}}));
  session->CloseProject();
}

TEST_F(HostedInstance, ScalarsOfEachTypeAreWrittenAndReadBack) {
  open();
  for (const wchar_t* id : {L"x", L"n", L"b"}) {
    // 2.5 has an exact binary representation, so comparing the doubles for equality below is
    // sound.
    EXPECT_EQ(session->SetScalarValue(id, real(2.5)), 0);
    const velmorpc::sas::SASValue got = session->GetScalarValue(id);
    EXPECT_EQ(got.realValue, 2.5);
    EXPECT_FALSE(got.isString);
    EXPECT_TRUE(got.stringValue.empty());
  }
  EXPECT_EQ(session->SetScalarValue(L"s", text(L"abc")), 0);
  const velmorpc::sas::SASValue got = session->GetScalarValue(L"s");
  EXPECT_EQ(got.stringValue, L"abc");
  EXPECT_TRUE(got.isString);
  EXPECT_EQ(got.realValue, 0.0);
  session->CloseProject();
}

TEST_F(HostedInstance, ATextIsPassedWithItsLengthInCharacters) {
  // Needed for the call log to show the record's contents. The test then looks for "rec{3,", the
  // length of "abc" without its terminator.
  engine.recordsAreText(true);
  open();
  session->SetScalarValue(L"s", text(L"abc"));
  bool seen = false;
  for (const std::string& line : engine.log())
    seen = seen || (line.rfind("VelmoValueAssignW", 0) == 0 && line.find("rec{3,") != std::string::npos);
  EXPECT_TRUE(seen);
  session->CloseProject();
}

TEST_F(HostedInstance, ALongTextValueNeverReadsPastItsBuffer) {
  open();
  // 2000 characters overrun the session's buffer of 1024. Its last place is kept for the
  // terminator, which leaves 1023.
  const std::wstring longText(2000, L'q');
  session->SetScalarValue(L"s", text(longText));
  EXPECT_EQ(session->GetScalarValue(L"s").stringValue, std::wstring(1023, L'q'));
  session->CloseProject();
}

TEST_F(HostedInstance, EachFailureRaisesItsCodeAndText) {
  struct Case {
    const char* name;
    std::function<void(VelmoSession&)> call;
    int code;
    const char* text;
  };
  // The 3042 rows come from the engine's last error of 42, set below; the other codes are the
  // session's own or its handles'. The two vector rows fail while the handle is being made, before
  // any value is read or written.
  const Case cases[] = {
      {"text for a real", [](VelmoSession& s) { s.SetScalarValue(L"x", text(L"t")); }, 3007,
       "Error setting value/real value expected [error 3007]."},
      {"real for a text", [](VelmoSession& s) { s.SetScalarValue(L"s", real(1)); }, 3008,
       "Error setting value/string value expected [error 3008]."},
      {"write another type", [](VelmoSession& s) { s.SetScalarValue(L"e", real(1)); }, 3009,
       "Unsupported identifier type [error 3009]."},
      {"read another type", [](VelmoSession& s) { s.GetScalarValue(L"e"); }, 3012,
       // (the engine answers the read, of a type the host does not read)
       "Unsupported identifier type [error 3012]."},
      {"write a vector", [](VelmoSession& s) { s.SetScalarValue(L"v", real(1)); }, 3005,
       "Not a scalar identifier [error 3005]."},
      {"read a vector", [](VelmoSession& s) { s.GetScalarValue(L"v"); }, 3005, "Not a scalar identifier [error 3005]."},
      {"unknown identifier", [](VelmoSession& s) { s.GetScalarValue(L"nope"); }, 3042,
       "Unable to access identifier/no such identifier [error 3042]."},
      {"unknown identifier emptied", [](VelmoSession& s) { s.EmptyIdentifier(L"nope"); }, 3042,
       "Unable to access identifier/no such identifier [error 3042]."},
      {"procedure with an argument", [](VelmoSession& s) { s.RunProcedure(L"withArg", 0); }, 3014,
       "Error calling procedure/not a procedure without arguments [error 3014]."},
      {"unknown procedure", [](VelmoSession& s) { s.RunProcedure(L"nope", 0); }, 3042,
       "Error retrieving procedure/no such identifier [error 3042]."},
  };
  // One argument is enough to make this a procedure the session refuses, which gives 3014.
  engine.defineProcedure("withArg", L"withArg", {1}, 0);
  lastError(42, "no such identifier");
  open();
  for (const Case& c : cases) {
    // The read of e must succeed for GetScalarValue to reach its type check. A failed read would
    // raise 3042 from the last error instead.
    if (c.code == 3012) engine.setNextResult("VelmoValueRetrieveW", 1);
    const Raised r = raised([&] { c.call(*session); });
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    // Checked in the loop and not just in TearDown, so that a leaked handle or control is reported
    // with the name of its case.
    EXPECT_EQ(engine.openHandles(), 0) << c.name;
    EXPECT_EQ(hook<int (*)()>("StandIn_ControlHeld")(), 0) << c.name;
  }
  // A vector can still be emptied.
  EXPECT_EQ(session->EmptyIdentifier(L"v"), 0);
  session->CloseProject();
}

// The engine code 5 gives 3005, which is also the number for an identifier that is not scalar.
// Comparing the whole text is what tells the two apart. The last two rows fail inside
// CreateHandle, the first three in the session's own calls.
TEST_F(HostedInstance, EngineFailuresOfValueCallsRaiseThreeThousandPlusTheirCode) {
  struct Case {
    const char* entry;
    std::function<void(VelmoSession&)> call;
    const char* text;
  };
  const Case cases[] = {
      {"VelmoValueAssignW", [](VelmoSession& s) { s.SetScalarValue(L"x", real(1)); }, "Error setting value"},
      {"VelmoValueRetrieveW", [](VelmoSession& s) { s.GetScalarValue(L"x"); }, "Error retrieving value"},
      {"VelmoIdentifierEmpty", [](VelmoSession& s) { s.EmptyIdentifier(L"x"); }, "Error emptying identifier"},
      {"VelmoAttributeDimension", [](VelmoSession& s) { s.GetScalarValue(L"x"); },
       "Unable to determine identifier dimension"},
      {"VelmoAttributeType", [](VelmoSession& s) { s.GetScalarValue(L"x"); }, "Unable to retrieve identifier type"},
  };
  lastError(5, "engine says no");
  open();
  for (const Case& c : cases) {
    engine.setNextResult(c.entry, 0);
    const Raised r = raised([&] { c.call(*session); });
    EXPECT_EQ(r.code, 3005) << c.entry;
    EXPECT_EQ(r.text, std::string(c.text) + "/engine says no [error 3005].") << c.entry;
    EXPECT_EQ(engine.openHandles(), 0) << c.entry;
  }
  session->CloseProject();
}

TEST_F(HostedInstance, WithoutAProjectEveryOperationIsRefused) {
  struct Case {
    std::function<void(VelmoSession&)> call;
    int code;
  };
  // No project is opened here. RunProcedure is called with raising switched off to show that a
  // missing project raises all the same.
  const Case cases[] = {
      {[](VelmoSession& s) { s.SetScalarValue(L"x", real(1)); }, 3006},
      {[](VelmoSession& s) { s.GetScalarValue(L"x"); }, 3011},
      {[](VelmoSession& s) { s.EmptyIdentifier(L"x"); }, 3017},
      {[](VelmoSession& s) { s.RunProcedure(L"p", 0, false); }, 3015},
      {[](VelmoSession& s) { s.CloseProject(); }, 3003},
  };
  for (const Case& c : cases) {
    const Raised r = raised([&] { c.call(*session); });
    EXPECT_EQ(r.code, c.code);
    // The part before the slash differs between operations, so the shared detail is searched for
    // instead of comparing the whole text.
    EXPECT_NE(r.text.find("/no project opened for this service"), std::string::npos) << r.text;
  }
}

TEST_F(HostedInstance, TheModellingSystemsOwnExceptionIsTranslatedPerOperation) {
  struct Case {
    const char* entry;
    std::function<void(VelmoSession&)> call;
    int code;
    const char* text;
  };
  engine.defineProcedure("p", L"p", {}, 0);
  // The procedure row uses a time-out of 5000 so that the call-back is installed when the
  // exception passes through; the checks in the loop then show that unwinding removed it. The
  // close stands last because the lines after the loop look at the project it leaves behind.
  const Case cases[] = {
      {"VelmoValueAssignW", [](VelmoSession& s) { s.SetScalarValue(L"x", real(1)); }, 3010,
       "Caught VELMO exception while assigning scalar value/boom [error 3010]."},
      {"VelmoValueRetrieveW", [](VelmoSession& s) { s.GetScalarValue(L"x"); }, 3013,
       "Caught VELMO exception while retrieving scalar value/boom [error 3013]."},
      {"VelmoIdentifierEmpty", [](VelmoSession& s) { s.EmptyIdentifier(L"x"); }, 3018,
       "Caught VELMO exception while emptying identifier/boom [error 3018]."},
      {"VelmoProcedureRunW", [](VelmoSession& s) { s.RunProcedure(L"p", 5000, false); }, 3016,
       "Caught VELMO exception while running procedure/boom [error 3016]."},
      {"VelmoProjectClose", [](VelmoSession& s) { s.CloseProject(); }, 3004,
       "Caught VELMO exception while closing project/boom [error 3004]."},
  };
  open();
  for (const Case& c : cases) {
    throwVelmoNext(c.entry, "boom");
    const Raised r = raised([&] { c.call(*session); });
    EXPECT_EQ(r.code, c.code) << c.entry;
    EXPECT_EQ(r.text, c.text) << c.entry;
    EXPECT_EQ(hook<int (*)()>("StandIn_InterruptInstalled")(), 0) << c.entry;
    EXPECT_EQ(hook<int (*)()>("StandIn_ControlHeld")(), 0) << c.entry;
  }
  // A close that failed keeps the project.
  EXPECT_TRUE(session->projectOpen());
  session->CloseProject();
}

TEST_F(HostedInstance, AnExceptionWhileOpeningLeavesNoProject) {
  throwVelmoNext("VelmoServerProjectOpenW", "bad file");
  const Raised r = raised([&] { session->OpenProject(L"/m.vpj"); });
  EXPECT_EQ(r.code, 3002);
  EXPECT_EQ(r.text, "Caught VELMO exception while opening project/bad file [error 3002].");
  // The project is forgotten after a throw as well, so nothing needs closing here.
  EXPECT_FALSE(session->projectOpen());
}

TEST_F(HostedInstance, AProcedureGivesItsResultAndAZeroTimeOutInstallsNoCallBack) {
  engine.defineProcedure("p", L"p", {}, 42);
  open();
  EXPECT_EQ(session->RunProcedure(L"p", 0), 42);
  // This has to look at the log before the run with a time-out below adds its own entries.
  for (const std::string& line : engine.log())
    EXPECT_EQ(line.find("VelmoInterruptCallbackInstall"), std::string::npos) << line;
  // With a time-out the call-back is installed for the run and removed after it.
  EXPECT_EQ(session->RunProcedure(L"p", 90000), 42);
  int installs = 0;
  for (const std::string& line : engine.log()) installs += line.rfind("VelmoInterruptCallbackInstall", 0) == 0;
  // One entry installs the call-back and the other, with a null pointer, removes it.
  EXPECT_EQ(installs, 2);
  session->CloseProject();
}

TEST_F(HostedInstance, ARunPastItsDeadlineIsInterruptedAndRaisesOrReturnsItsCode) {
  kyrtest::LogCapture log;
  engine.defineProcedure("slow", L"slow", {}, 1);
  // The run lasts 4 seconds unless interrupted, so the limits of 1.5 and 2.5 seconds below cannot
  // be met by a run that simply finished.
  runTime("slow", 4000);
  lastError(189, "interrupted by user");
  open();
  // A negative time-out puts the deadline in the past: the first question interrupts.
  auto start = std::chrono::steady_clock::now();
  // -1000 divided by 1000 puts the deadline one second before the start, so the clock is already
  // past it at the first question. The engine's 189 is raised as 3189.
  const Raised r = raised([&] { session->RunProcedure(L"slow", -1000); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(r.code, 3189);
  EXPECT_EQ(r.text, "Error running procedure/interrupted by user [error 3189].");
  EXPECT_TRUE(log.contains("Procedure timeout... interrupting"));
  EXPECT_TRUE(log.contains("Error running procedure slow in session S-1/interrupted by user"));
  EXPECT_EQ(hook<int (*)()>("StandIn_InterruptInstalled")(), 0);
  EXPECT_EQ(hook<int (*)()>("StandIn_ControlHeld")(), 0);
  // Without raising, the code comes back negated.
  EXPECT_EQ(session->RunProcedure(L"slow", -1, false), -3189);
  // 999 ms is the start second itself: interrupted once the clock has passed into the next second.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(session->RunProcedure(L"slow", 999, false), -3189);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  session->CloseProject();
}

TEST_F(HostedInstance, ARunWithinItsTimeOutIsNotInterrupted) {
  engine.defineProcedure("slow", L"slow", {}, 7);
  // 300 ms against a time-out of 90 seconds leaves ample room, so a slow machine does not turn
  // this into an interrupted run.
  runTime("slow", 300);
  open();
  EXPECT_EQ(session->RunProcedure(L"slow", 90000), 7);
  session->CloseProject();
}

TEST_F(HostedInstance, TheLibrarysProductVersionIsLoggedAndWithoutOneLoadingStillSucceeds) {
  kyrtest::LogCapture log;
  // A second session beside the fixture's. It opens no project, so its destructor has nothing to
  // close.
  Common::SmartPtr<VelmoSession> other(new VelmoSession(L"S-2"));
  const std::string folder = velmotest::standInFolder("v314");
  EXPECT_TRUE(other->loadVelmoDLL(folder.c_str()));
  EXPECT_TRUE(log.contains("Loaded VELMO 3.14.0.7 from '" + folder + "/libvelmo3.dll'"));
  // A folder whose library has no version table.
  const std::string bare = velmotest::standInFolder("v313noinfo");
  EXPECT_TRUE(other->loadVelmoDLL(bare.c_str()));
  // The full stop that ended the binding's text has given way to the quoted path. Loading returned
  // true even so, since the version matters for the log alone.
  EXPECT_TRUE(log.contains("Unable to determine VELMO version:Unable to get dll version info size for '" + bare +
                           "/libvelmo3.dll'"));
}

TEST_F(HostedInstance, TheDumpFilePathIsHandedOverOnlyWithADataDirectory) {
  kyrtest::LogCapture log;
  const std::string folder = velmotest::standInFolder("v314");
  unsetenv("VELMOKYR_DATADIR");
  Common::SmartPtr<VelmoSession> other(new VelmoSession(L"S-2"));
  other->loadVelmoDLL(folder.c_str());
  // Without the variable the symbol is not looked up, and the absence of warnings shows it: this
  // engine lacks the symbol, so a lookup would have logged one.
  EXPECT_EQ(log.count(kLogger, "WARN"), 0u);
  setenv("VELMOKYR_DATADIR", "/data/dir", 1);
  other->loadVelmoDLL(folder.c_str());
  // The environment belongs to the whole process, so the variable is removed again before the
  // tests that follow.
  unsetenv("VELMOKYR_DATADIR");
  // The stand-in engine does not take a dump-file path.
  EXPECT_TRUE(log.contains("Unable to find symbol 'SetDumpfilePath' in VELMO library at '" + folder +
                           "/libvelmo3.dll', NOT setting dumpfile path"));
}

TEST_F(HostedInstance, DestructionClosesAnOpenProjectWhenTheControlCanBeHad) {
  open();
  // Drops the fixture's reference, and with it the session is destroyed. The engine object lives
  // on, so its call log can still be read.
  session = nullptr;
  bool closed = false;
  for (const std::string& line : engine.log()) closed = closed || line.rfind("VelmoProjectClose", 0) == 0;
  EXPECT_TRUE(closed);
  // The control it took for the close stays taken: the process is ending.
  EXPECT_EQ(hook<int (*)()>("StandIn_ControlHeld")(), 1);
  // Given back by hand, because TearDown expects the control to be free.
  hook<int (*)()>("VelmoControlRelease")();
}

TEST_F(HostedInstance, DestructionLeavesTheProjectOpenWhenTheControlCannotBeHad) {
  open();
  // The control is held on a second thread so that the session's own request for it, made on this
  // thread, has to wait. -1 asks for it without a limit.
  std::thread holder([&] {
    hook<int (*)(int)>("VelmoControlGet")(-1);
    held.set_value();
    release.get_future().wait_for(std::chrono::seconds(10));
    hook<int (*)()>("VelmoControlRelease")();
  });
  // Without this wait the session could be destroyed before the thread has the control, and the
  // close would go through. The waits are bounded at 10 seconds so that a failure does not hang
  // the test run.
  held.get_future().wait_for(std::chrono::seconds(10));
  const auto start = std::chrono::steady_clock::now();
  session = nullptr;
  // The destructor gives up after 200 ms; 2 seconds allows for a slow machine and is still well
  // below the 10 seconds the thread may hold on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  release.set_value();
  // The thread uses members of the fixture and releases the control as its last step, so it has to
  // end before TearDown checks that the control is free.
  holder.join();
  for (const std::string& line : engine.log()) EXPECT_NE(line.rfind("VelmoProjectClose", 0), 0u) << line;
}

}  // namespace
