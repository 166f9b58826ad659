/*
 * Drives the binding classes against test engine libraries and checks what arrives on the engine's
 * side. A typical test opens a StandInEngine on a library path, resets it, programs results or
 * texts, then builds a binding object on the same path. Both reach the same loaded library, so
 * calls made through the binding show up in engine.log() as one string per entry point, with
 * arguments and text units in hex. Conversions depend on the process locale, so ScopedCtype has to
 * be in force before a binding object is built. Later tests cover control handover between
 * threads, the two event hubs and concurrent first calls.
 */
#include "velmoifc/SignalHub.h"
#include "velmoifc/VelmoBinding.h"

#include <gtest/gtest.h>

#include "testing/LogCapture.h"
#include "testing/ScopedCtype.h"

#include <clocale>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OperationName.h"
#include "StandInEngine.h"

namespace {

// An operation of either interface whose wide name is the narrow one with "Velmo" in front.
#define OP(object, Name) VELMO_OP(object, Name, Velmo##Name)

using namespace velmoifc_2_21;
using velmotest::StandInEngine;
using velmotest::standInEngine;

using kyrtest::ScopedCtype;

// The text of %p is implementation-defined, so expected log entries with addresses are built at
// run time instead of written out. The 32 bytes leave ample room for a 64-bit address with its
// prefix.
std::string printedPointer(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// Turns the outcome of a call into a string, so that one comparison checks both the message and
// the exception type. Any other std::exception gets the prefix "other: ", which keeps it from
// passing for a missing entry point. Something not derived from std::exception passes through to
// the test framework.
std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const MethodNotSupportedException& e) {
    // This handler has to stay ahead of the std::exception one, which would otherwise take
    // whatever derives from it and add the prefix.
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no exception";
}

// Every operation of the frame on one object, with the base name of its entry point.
template <class C>
std::vector<std::pair<const char*, std::function<void()>>> everyOperation(iVelmoT<C>& v) {
  // The returned lambdas outlive this function, so the arguments they use have static storage. The
  // object v is captured by reference and must outlive the list.
  static const C text[] = {'x', 0};
  static C buffer[8];
  static std::int32_t number;
  // The names are base names; the A or W of the 3.14 builds is added by the caller. Null and zero
  // arguments are acceptable because the list is run on objects without a loaded engine, where the
  // name lookup fails before an argument could be used. A new operation needs a row here, and if
  // it carries text also an entry in suffixed().
  return {
      {"VelmoAPIPassMessage", [&] { OP(v, APIPassMessage)(1, text); }},
      {"VelmoAPIStatus", [&] { OP(v, APIStatus)(nullptr); }},
      {"VelmoAPILastError", [&] { OP(v, APILastError)(&number, buffer, 8); }},
      {"VelmoProjectOpen", [&] { OP(v, ProjectOpen)(text, nullptr); }},
      {"VelmoServerProjectOpen", [&] { OP(v, ServerProjectOpen)(text, &number); }},
      {"VelmoProjectClose", [&] { OP(v, ProjectClose)(1, 0); }},
      {"VelmoProjectSwitch", [&] { OP(v, ProjectSwitch)(text, 0); }},
      {"VelmoProjectWindow", [&] { OP(v, ProjectWindow)(nullptr); }},
      {"VelmoProjectInterface", [&] { OP(v, ProjectInterface)(nullptr); }},
      {"VelmoControlGet", [&] { OP(v, ControlGet)(0); }},
      {"VelmoControlRelease", [&] { OP(v, ControlRelease)(); }},
      {"velmoapi_get_control", [&] { VELMO_OP(v, GetControl, velmoapi_get_control)(0); }},
      {"velmo_release_control", [&] { VELMO_OP(v, ReleaseControl, velmo_release_control)(); }},
      {"velmo_has_control", [&] { VELMO_OP(v, HasControl, velmo_has_control)(); }},
      {"VelmoInterruptCallbackInstall", [&] { OP(v, InterruptCallbackInstall)(nullptr); }},
      {"VelmoInterruptPending", [&] { OP(v, InterruptPending)(); }},
      {"VelmoThreadAttach", [&] { OP(v, ThreadAttach)(); }},
      {"VelmoThreadDetach", [&] { OP(v, ThreadDetach)(); }},
      {"AddVirtualDataFileSystem", [&] { v.AddVirtualDataFileSystem(nullptr, false); }},
      {"RemoveVirtualDataFileSystem", [&] { v.RemoveVirtualDataFileSystem(nullptr); }},
      {"NewCasesUse64Bit", [&] { v.NewCasesUse64Bit(); }},
      {"VelmoGetSignalHub", [&] { OP(v, GetSignalHub)(); }},
      {"DLLGetSignalHub", [&] { v.DLLGetSignalHub(); }},
      {"VelmoGetVersionNumber", [&] { OP(v, GetVersionNumber)(nullptr, nullptr, nullptr, nullptr); }},
  };
}

// Picks out the operations in the list that take or return text, since those have separate A and W
// entry points in 3.14. With suffix "W", VelmoProjectOpen is expected as VelmoProjectOpenW, while
// VelmoProjectClose keeps its name.
bool suffixed(const std::string& base) {
  for (const char* name : {"VelmoAPIPassMessage", "VelmoAPILastError", "VelmoProjectOpen", "VelmoServerProjectOpen",
                           "VelmoProjectSwitch"})
    if (base == name) return true;
  return false;
}

template <class Object>
void expectEveryOperationThrows(const std::string& path, const char* suffix) {
  // Building the object on a path that cannot be loaded must not throw; the failure surfaces at
  // the first operation.
  Object object(path);
  for (const auto& [base, call] : everyOperation(object)) {
    const std::string name = std::string(base) + (suffixed(base) ? suffix : "");
    EXPECT_EQ(messageOf(call), name + " not found.");
    EXPECT_EQ(messageOf(call), name + " not found.");  // a miss is looked up again, and fails again
  }
}

// The 3.13 builds have one name per operation, hence the empty suffix. In 3.14 the code-page class
// asks for A, while the UTF-8 and wide classes both ask for W, because UTF-8 text is widened
// before the call.
TEST(VelmoBindingTest, AnUnloadedEngineMakesEveryOperationThrowWithItsBuildsName) {
  const std::string missing313 = "/nonexistent/libvelmo.dll";
  const std::string missing314 = "/nonexistent/libvelmo3.dll";
  expectEveryOperationThrows<iVelmoA_CCP_313asc>(missing313, "");
  expectEveryOperationThrows<iVelmoA_CCP_313uni>(missing313, "");
  expectEveryOperationThrows<iVelmoA_CCP_314>(missing314, "A");
  expectEveryOperationThrows<iVelmoA_UTF8_313asc>(missing313, "");
  expectEveryOperationThrows<iVelmoA_UTF8_313uni>(missing313, "");
  expectEveryOperationThrows<iVelmoA_UTF8_314>(missing314, "W");
  expectEveryOperationThrows<iVelmoW_uni_313asc>(missing313, "");
  expectEveryOperationThrows<iVelmoW_uni_313uni>(missing313, "");
  expectEveryOperationThrows<iVelmoW_uni_314>(missing314, "W");
}

TEST(VelmoBindingTest, AMissingEntryPointThrowsOnEveryCallWhileOthersWork) {
  StandInEngine engine(standInEngine("v314lacking"));
  engine.reset();
  iVelmoA_UTF8_314 velmo(standInEngine("v314lacking"));
  // Repeating the call shows that a failed lookup is not remembered as a usable address on the
  // second or third try.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(messageOf([&] { velmo.HasControl(); }), "velmo_has_control not found.");
  // One missing entry point must not disable the object, so these calls on the same object still
  // have to reach the engine.
  EXPECT_EQ(velmo.ThreadAttach(), 1);
  EXPECT_EQ(velmo.ControlGet(200), 1);
  EXPECT_EQ(velmo.ControlRelease(), 1);
  // No event hub beside this engine: the hub's operation fails while the engine's own hub is reached.
  EXPECT_EQ(messageOf([&] { velmo.DLLGetSignalHub(); }), "DLLGetSignalHub not found.");
  EXPECT_EQ(velmo.GetSignalHub(), engine.hubObject());
}

// Two classes share one engine that exports the A names but lacks the W names. The lookup must not
// fall back from W to A, because A would read the caller's UTF-8 bytes as code-page text.
TEST(VelmoBindingTest, AnEngineWithOnlyCodePageNamesServesTheCodePageClassOnly) {
  ScopedCtype locale("en_US.CP1252");
  StandInEngine engine(standInEngine("v314aonly"));
  engine.reset();
  iVelmoA_CCP_314 codePage(standInEngine("v314aonly"));
  iVelmoA_UTF8_314 utf8(standInEngine("v314aonly"));
  EXPECT_EQ(codePage.APIPassMessage(3, "\xE9"), 1);
  EXPECT_EQ(messageOf([&] { utf8.APIPassMessage(3, "\xC3\xA9"); }), "VelmoAPIPassMessageW not found.");
  // The 0 is the engine's own answer, not a failure to reach it: the log below contains the call.
  EXPECT_EQ(utf8.ProjectClose(5, 0), 0);  // names without text are the same in both
  // The log holds calls from both objects in order. The failed UTF-8 call left no entry, so it
  // stopped before the engine.
  EXPECT_EQ(engine.log(), (std::vector<std::string>{"VelmoAPIPassMessageA 3 a[e9]", "VelmoProjectClose 5 0"}));
}

TEST(VelmoBindingTest, TheHubOperationIsServedByTheHubLibraryOfTheNewestBuildOnly) {
  StandInEngine engine(standInEngine("v314"));
  // The hub library is expected in the engine's own folder under this name. Opening it here gives
  // the test the hub address to compare with the one the binding returns.
  StandInEngine hub(velmotest::standInFolder("v314") + "/SignalHub.dll");
  iVelmoW_uni_314 velmo314(standInEngine("v314"));
  EXPECT_EQ(velmo314.DLLGetSignalHub(), hub.hubObject());
  EXPECT_EQ(velmo314.VelmoGetSignalHub(), engine.hubObject());
  // The two operations return different hubs, so a caller must not swap one for the other.
  EXPECT_NE(velmo314.DLLGetSignalHub(), velmo314.VelmoGetSignalHub());

  StandInEngine engine313(standInEngine("v313uni"));
  iVelmoW_uni_313uni velmo313(standInEngine("v313uni"));
  EXPECT_EQ(messageOf([&] { velmo313.DLLGetSignalHub(); }), "DLLGetSignalHub not found.");
  EXPECT_EQ(velmo313.VelmoGetSignalHub(), engine313.hubObject());
}

// Wraps a call so that the binding object is built when the wrapper runs, after the loop has set
// the locale and the engine. The text is captured as a pointer and not copied, so it must outlive
// the wrapper; the string literals in the tables do. The object is gone when the wrapper returns.
template <class Object, class C>
std::function<int(const std::string&)> passMessage(const C* text) {
  return [text](const std::string& path) {
    Object velmo(path);
    return OP(velmo, APIPassMessage)(7, text);
  };
}

// How each class hands a caller's text to the engine: the entry point's name and the code units.
TEST(VelmoBindingTest, InputTextReachesTheEngineInTheBuildsForm) {
  struct Case {
    const char* what;
    const char* locale;
    const char* build;
    std::function<int(const std::string&)> call;  // calls APIPassMessage(7, text) on a fresh object
    // The log line: entry point name, the number 7, then a[...] for bytes or w[...] for wide units
    // in hex. The part before the first space doubles as the name under which the result is
    // programmed.
    std::string expected;
  };
  // The same text takes different forms by build. The UTF-8 bytes C3 A9 E2 82 AC are é and the
  // euro sign: for an ANSI engine in code page 1252 they become e9 80, for a W entry point e9
  // 20ac. The case with 1f600 expects a single unit, so it relies on a 32-bit wchar_t.
  const Case cases[] = {
      {"CCP 3.13 ANSI passes bytes", "en_US.CP1252", "v313ansi", passMessage<iVelmoA_CCP_313asc>("\xE9t\xE9"),
       "VelmoAPIPassMessage 7 a[e9 74 e9]"},
      {"CCP 3.13 Unicode widens from the code page", "ru_RU.CP1251", "v313uni",
       passMessage<iVelmoA_CCP_313uni>("\xC0\xE1"), "VelmoAPIPassMessage 7 w[410 431]"},
      {"CCP 3.14 passes bytes to A", "en_US.CP1252", "v314", passMessage<iVelmoA_CCP_314>("\xE9"),
       "VelmoAPIPassMessageA 7 a[e9]"},
      {"UTF-8 3.13 ANSI recodes to the code page", "en_US.CP1252", "v313ansi",
       passMessage<iVelmoA_UTF8_313asc>("\xC3\xA9\xE2\x82\xAC"), "VelmoAPIPassMessage 7 a[e9 80]"},
      {"UTF-8 3.13 ANSI in Shift-JIS", "ja_JP.SHIFT_JIS", "v313ansi",
       passMessage<iVelmoA_UTF8_313asc>("\xE6\x97\xA5"), "VelmoAPIPassMessage 7 a[93 fa]"},
      {"UTF-8 3.13 Unicode widens", "C.UTF-8", "v313uni", passMessage<iVelmoA_UTF8_313uni>("\xC3\xA9"),
       "VelmoAPIPassMessage 7 w[e9]"},
      {"UTF-8 3.14 widens to W", "C.UTF-8", "v314", passMessage<iVelmoA_UTF8_314>("\xC3\xA9\xE2\x82\xAC"),
       "VelmoAPIPassMessageW 7 w[e9 20ac]"},
      {"wide 3.13 ANSI narrows", "de_DE.ISO-8859-1", "v313ansi", passMessage<iVelmoW_uni_313asc>(L"\u00fc"),
       "VelmoAPIPassMessage 7 a[fc]"},
      {"wide 3.13 Unicode passes", "C.UTF-8", "v313uni", passMessage<iVelmoW_uni_313uni>(L"\u20ac"),
       "VelmoAPIPassMessage 7 w[20ac]"},
      {"wide 3.14 passes to W", "C.UTF-8", "v314", passMessage<iVelmoW_uni_314>(L"\U0001F600"),
       "VelmoAPIPassMessageW 7 w[1f600]"},
      {"an empty text", "C.UTF-8", "v314", passMessage<iVelmoA_UTF8_314>(""),
       "VelmoAPIPassMessageW 7 w[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must precede the call below, which builds the object and converts under the locale then in
    // force.
    ScopedCtype locale(c.locale);
    // A locale that is not installed would make the case convert with another code page, so the
    // test stops here with a clear cause.
    ASSERT_TRUE(locale.ok());
    StandInEngine engine(standInEngine(c.build));
    engine.reset();
    // For "VelmoAPIPassMessageA 7 a[e9]" the text before the first space is VelmoAPIPassMessageA.
    // Giving that entry point the result 42 shows that the engine's return value comes back to the
    // caller.
    engine.setResult(c.expected.substr(0, c.expected.find(' ')).c_str(), 42);
    EXPECT_EQ(c.call(standInEngine(c.build)), 42);
    // Comparing the whole log also proves that the engine was called exactly once.
    EXPECT_EQ(engine.log(), std::vector<std::string>{c.expected});
  }
}

// A text that cannot be converted whole reaches the engine as far as it was converted; the call is made and
// a WARN line names the operation.
TEST(VelmoBindingTest, ATextThatCannotBeConvertedWholeGoesToTheEngineAsFarAsItWasConverted) {
  struct Case {
    const char* what;
    const char* locale;
    const char* build;
    std::function<int(const std::string&)> call;
    std::string expected;
  };
  // Conversion stops at the first character it cannot handle and does not resume behind it: from
  // "ab", a character outside the code page and "c", the engine gets 61 62, and the "c" is lost
  // too. That literal is split before "c" because a hex escape would otherwise take the c as a
  // further digit.
  const Case cases[] = {
      {"no form in the code page", "en_US.CP1252", "v313ansi", passMessage<iVelmoA_UTF8_313asc>("ab\xE6\x97\xA5" "c"),
       "VelmoAPIPassMessage 7 a[61 62]"},
      {"invalid UTF-8", "C.UTF-8", "v314", passMessage<iVelmoA_UTF8_314>("a\xFF"), "VelmoAPIPassMessageW 7 w[61]"},
      {"UTF-8 cut inside a character", "C.UTF-8", "v313uni", passMessage<iVelmoA_UTF8_313uni>("ab\xC3"),
       "VelmoAPIPassMessage 7 w[61 62]"},
      {"wide text without a code-page form", "de_DE.ISO-8859-1", "v313ansi",
       passMessage<iVelmoW_uni_313asc>(L"x\u20acy"), "VelmoAPIPassMessage 7 a[78]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCtype locale(c.locale);
    ASSERT_TRUE(locale.ok());
    StandInEngine engine(standInEngine(c.build));
    engine.reset();
    engine.setResult(c.expected.substr(0, c.expected.find(' ')).c_str(), 42);
    // The capture has to exist before the call, since the warning is written during it.
    kyrtest::LogCapture log;
    EXPECT_EQ(c.call(standInEngine(c.build)), 42);
    EXPECT_EQ(engine.log(), std::vector<std::string>{c.expected});
    const auto warnings = log.events("KYR.Velmoifc.Binding", "WARN");
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 tests for a prefix. The warning uses the base name without A or W,
    // also in the case that calls VelmoAPIPassMessageW.
    EXPECT_EQ(warnings[0].message.rfind("VelmoAPIPassMessage: ", 0), 0u) << warnings[0].message;
  }
}

// So does a text the engine gives back: the caller gets it as far as it could be converted.
TEST(VelmoBindingTest, AnEngineTextThatCannotBeConvertedWholeComesBackAsFarAsItWasConverted) {
  ScopedCtype locale("en_US.CP1252");
  ASSERT_TRUE(locale.ok());
  StandInEngine engine(standInEngine("v313ansi"));
  engine.reset();
  // Byte 0x81 has no character in code page 1252, so recoding to UTF-8 stops behind "ab". The "c"
  // stands in its own literal to end the hex escape.
  engine.setText("VelmoAttributeName", "ab\x81" "c", L"");
  iVelmoA_UTF8_313asc velmo(standInEngine("v313ansi"));
  char buffer[16] = {};
  StringRecordT<char> record{16, buffer};
  kyrtest::LogCapture log;
  velmo.AttributeName(9, &record);
  EXPECT_STREQ(buffer, "ab");
  // Length counts the terminator as well: two converted characters and one zero give 3.
  EXPECT_EQ(record.Length, 3);
  EXPECT_EQ(log.events("KYR.Velmoifc.Binding", "WARN").size(), 1u);
}

// The locale's own spelling of its code set is used as it stands; a name iconv does not know is not
// replaced by a guess, and the operations that would need it fail instead of sending unconverted text.
TEST(VelmoBindingTest, AnUnknownCodeSetNameIsReportedNotGuessed) {
  ScopedCtype locale("ja_JP.shiftjis");
  ASSERT_TRUE(locale.ok());
  std::string name;
  ASSERT_TRUE(CharSetConverter::currentCharset(name));
  // The name is the part of the locale behind the dot, with its spelling kept and not normalized
  // to a form such as SHIFT_JIS.
  EXPECT_EQ(name, "shiftjis");
  StandInEngine engine(standInEngine("v313ansi"));
  engine.reset();
  iVelmoA_UTF8_313asc velmo(standInEngine("v313ansi"));
  // Building the object succeeds although its converter could not be opened; the failure is put
  // off until text has to be converted.
  EXPECT_FALSE(velmo.inputConverter().isOpen());
  // Even plain ASCII is refused, although its bytes would be the same in both encodings. The empty
  // log below shows that the exception comes before the engine call.
  EXPECT_THROW(velmo.APIPassMessage(1, "abc"), std::logic_error);
  EXPECT_TRUE(engine.log().empty());
  EXPECT_EQ(velmo.ThreadAttach(), 1);  // operations without text still work
}

// The log is compared as one list at the end, so adding, removing or reordering a call here needs
// the same change in the expected list.
TEST(VelmoBindingTest, ArgumentsAndPointersPassUnchanged) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  iVelmoA_UTF8_314 velmo(standInEngine("v314"));
  // The engine gets these variables by address, and the log entries are formed from the same
  // addresses.
  int window = 0, status = 0, fileSystem = 0, a = 0, b = 0, c = 0, d = 0;
  // Starting from -5 makes it visible that the 100 checked below was written through the pointer.
  std::int32_t project = -5;
  EXPECT_EQ(velmo.ControlGet(-1), 1);
  EXPECT_EQ(velmo.ControlRelease(), 1);
  EXPECT_EQ(velmo.ControlGet(200), 1);
  EXPECT_EQ(velmo.HasControl(), 1);
  EXPECT_EQ(velmo.ControlRelease(), 1);
  EXPECT_EQ(velmo.HasControl(), 0);
  velmo.ProjectWindow(&window);
  velmo.APIStatus(&status);
  velmo.InterruptCallbackInstall(nullptr);
  EXPECT_EQ(velmo.ServerProjectOpen("-s model.vpr", &project), 1);
  EXPECT_EQ(project, 100);
  EXPECT_EQ(velmo.ProjectClose(project, 0), 1);
  // Closing the same project again gives 0, which shows that the result is passed through and is
  // not a constant success.
  EXPECT_EQ(velmo.ProjectClose(project, 0), 0);
  EXPECT_EQ(velmo.AddVirtualDataFileSystem(&fileSystem, false), 1);
  EXPECT_EQ(engine.fileSystemCount(), 1);
  EXPECT_EQ(velmo.RemoveVirtualDataFileSystem(&fileSystem), 1);
  EXPECT_EQ(engine.fileSystemCount(), 0);
  velmo.GetVersionNumber(&a, &b, &c, &d);
  // GetControl and ReleaseControl go to the lower-case entry points velmoapi_get_control and
  // velmo_release_control, unlike ControlGet and ControlRelease above. The log tells the two pairs
  // apart.
  velmo.GetControl(65535);
  velmo.ReleaseControl();
  const std::vector<std::string> expected = {
      "VelmoControlGet -1",
      "VelmoControlRelease",
      "VelmoControlGet 200",
      "velmo_has_control",
      "VelmoControlRelease",
      "velmo_has_control",
      "VelmoProjectWindow " + printedPointer(&window),
      "VelmoAPIStatus " + printedPointer(&status),
      "VelmoInterruptCallbackInstall null",
      "VelmoServerProjectOpenW w[2d 73 20 6d 6f 64 65 6c 2e 76 70 72] " + printedPointer(&project),
      "VelmoProjectClose 100 0",
      "VelmoProjectClose 100 0",
      "AddVirtualDataFileSystem " + printedPointer(&fileSystem) + " false",
      "RemoveVirtualDataFileSystem " + printedPointer(&fileSystem),
      "VelmoGetVersionNumber " + printedPointer(&a) + " " + printedPointer(&b) + " " + printedPointer(&c) + " " +
          printedPointer(&d),
      "velmoapi_get_control 65535",
      "velmo_release_control",
  };
  EXPECT_EQ(engine.log(), expected);
  // Called after the log comparison, so the expected list has no entry for it.
  engine.setResult("NewCasesUse64Bit", 0);
  EXPECT_EQ(velmo.NewCasesUse64Bit(), 0);
}

// Doubling makes the callback's answer differ from its argument and from the -1 the engine gives
// without a callback: 21 must come back as 42.
std::int32_t interruptAnswer(std::int32_t value) { return value * 2; }

TEST(VelmoBindingTest, ControlIsHandedOverBetweenThreadsAndTheCallbackReachesTheEngine) {
  StandInEngine engine(standInEngine("v313uni"));
  engine.reset();
  iVelmoW_uni_313uni velmo(standInEngine("v313uni"));
  EXPECT_EQ(velmo.VelmoInterruptCallbackInstall(&interruptAnswer), 1);
  EXPECT_EQ(engine.callInterrupt(21), 42);
  // The rest depends on this thread holding control, hence ASSERT and not EXPECT.
  ASSERT_EQ(velmo.VelmoControlGet(-1), 1);
  int other = -1;
  // Joining at once ends the thread before other is read, so the plain int needs no lock. The
  // lambda's references stay valid for the same reason.
  std::thread([&] { other = velmo.VelmoControlGet(200); }).join();  // held elsewhere: gives up after 200 ms
  EXPECT_EQ(other, 0);
  EXPECT_EQ(velmo.VelmoControlRelease(), 1);
  std::thread([&] {
    other = velmo.VelmoControlGet(200);
    // The thread that took control releases it before it ends, so that no finished thread is left
    // as the holder.
    velmo.VelmoControlRelease();
  }).join();
  EXPECT_EQ(other, 1);
  // Installing null removes the callback; the engine then answers -1 instead of calling the old
  // function.
  EXPECT_EQ(velmo.VelmoInterruptCallbackInstall(nullptr), 1);
  EXPECT_EQ(engine.callInterrupt(1), -1);
}

// Last-error text under the length rule: always terminated within the caller's length, never more than
// the engine wrote, the code and result passed back.
TEST(VelmoBindingTest, APILastErrorCopiesUnderTheLengthRule) {
  struct Case {
    const char* what;
    const char* build;
    // The exact exported name, with W for the 3.14 build, because texts, results and codes are
    // programmed per entry point.
    const char* entry;
    std::string narrow;
    std::wstring wide;
    int length;
    std::string expected;  // the caller's buffer up to `length`, as bytes of the caller's flavour
  };
  const std::string long600(600, 'x');
  // With a positive length one unit is kept for the terminator and the rest is zero-filled. "fäil"
  // takes 5 bytes in UTF-8, so 11 zeros follow up to 16. "aäb" into 3 bytes keeps "a" alone, since
  // a and the two bytes of ä would leave no room for the zero. The euro sign and its terminator
  // fill 4 bytes exactly. Of 5000 y, the engine's buffer passes 4095, and 905 zeros fill the rest.
  const Case cases[] = {
      {"pass-through, 600 bytes into 512", "v313ansi", "VelmoAPILastError", long600, L"", 512,
       std::string(511, 'x') + '\0'},
      {"pass-through, length 1", "v313ansi", "VelmoAPILastError", "boom", L"", 1, std::string(1, '\0')},
      {"pass-through, shorter text zero-filled", "v313ansi", "VelmoAPILastError", "ab", L"", 5,
       std::string("ab\0\0\0", 5)},
      {"converting, UTF-8 from W", "v314", "VelmoAPILastErrorW", "", L"f\u00e4il", 16,
       std::string("f\xC3\xA4il") + std::string(11, '\0')},
      {"converting, a cut never splits a character", "v314", "VelmoAPILastErrorW", "", L"a\u00e4b", 3,
       std::string("a\0\0", 3)},
      {"converting, 3.13 Unicode", "v313uni", "VelmoAPILastError", "", L"\u20ac", 4, std::string("\xE2\x82\xAC\0", 4)},
      {"the engine's text is bounded by its own buffer", "v314", "VelmoAPILastErrorW", "", std::wstring(5000, L'y'),
       5000, std::string(4095, 'y') + std::string(905, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInEngine engine(standInEngine(c.build));
    engine.reset();
    engine.setText(c.entry, c.narrow.c_str(), c.wide.c_str());
    engine.setOutInt(c.entry, 1234);
    engine.setResult(c.entry, 7);
    std::unique_ptr<iVelmoT<char>> velmo;
    // The build decides the path: the ANSI build gets the class that passes bytes through, the
    // other two get converting classes. A new build name needs a branch here, or the pointer stays
    // null and is dereferenced below.
    if (std::string(c.build) == "v313ansi") velmo = std::make_unique<iVelmoA_CCP_313asc>(standInEngine(c.build));
    if (std::string(c.build) == "v313uni") velmo = std::make_unique<iVelmoA_UTF8_313uni>(standInEngine(c.build));
    if (std::string(c.build) == "v314") velmo = std::make_unique<iVelmoA_UTF8_314>(standInEngine(c.build));
    // Eight extra '#' bytes behind the stated length act as a guard zone; the last check of the
    // loop finds a write beyond the length.
    std::string buffer(static_cast<size_t>(c.length) + 8, '#');
    std::int32_t code = 0;
    EXPECT_EQ(VELMO_OP(*velmo, APILastError, VelmoAPILastError)(&code, &buffer[0], c.length), 7);
    EXPECT_EQ(code, 1234);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(c.length)), c.expected);
    EXPECT_EQ(buffer.substr(static_cast<size_t>(c.length)), std::string(8, '#'));  // nothing past the length
  }
}

// Length -1 sizes the caller's buffer by the engine's own bound; lengths that size nothing write nothing.
// The engine runs, fills the code and gives its result in every case.
TEST(VelmoBindingTest, APILastErrorWithAnUnsizedOrEmptyLength) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  // The pass-through class reads from the A entry point, the converting and wide classes from W.
  // Both get the same code and result so that one set of checks serves all cases.
  engine.setText("VelmoAPILastErrorA", "ab", L"ab");
  engine.setText("VelmoAPILastErrorW", "", L"\u00e4b");
  engine.setOutInt("VelmoAPILastErrorA", 55);
  engine.setOutInt("VelmoAPILastErrorW", 55);
  engine.setResult("VelmoAPILastErrorA", 3);
  engine.setResult("VelmoAPILastErrorW", 3);
  iVelmoA_CCP_314 passThrough(standInEngine("v314"));
  iVelmoA_UTF8_314 converting(standInEngine("v314"));
  iVelmoW_uni_314 wide(standInEngine("v314"));
  struct Case {
    const char* what;
    // Each case gets both buffers but hands over at most one; the other must come back untouched.
    std::function<int(std::int32_t*, std::string&, std::wstring&)> call;
    std::string narrow;  // the narrow buffer afterwards
    std::wstring wide;   // the wide buffer afterwards
  };
  const std::string untouched(8, '#');
  const std::wstring wideUntouched(8, L'#');
  // Length -1 differs from a positive length in that nothing is zero-filled: "ab" and its
  // terminator take 3 places and five '#' remain. "äb" in UTF-8 takes 3 bytes plus the terminator,
  // which leaves four. In the wide case with length 3, two characters and the terminator fit
  // exactly. The strings are built with an explicit length because they contain zeros.
  const Case cases[] = {
      // The engine writes the text and its terminator into the caller's buffer, and nothing past them.
      {"pass-through, -1", [&](std::int32_t* c, std::string& n, std::wstring&) { return passThrough.APILastError(c, &n[0], -1); },
       std::string("ab\0#####", 8), wideUntouched},
      {"converting, -1: the whole converted text", [&](std::int32_t* c, std::string& n, std::wstring&) {
         return converting.APILastError(c, &n[0], -1); }, std::string("\xC3\xA4" "b\0####", 8), wideUntouched},
      {"wide, -1", [&](std::int32_t* c, std::string&, std::wstring& w) { return wide.VelmoAPILastError(c, &w[0], -1); },
       untouched, std::wstring(L"\u00e4b\0#####", 8)},
      {"pass-through, 0", [&](std::int32_t* c, std::string& n, std::wstring&) { return passThrough.APILastError(c, &n[0], 0); },
       untouched, wideUntouched},
      {"converting, -2", [&](std::int32_t* c, std::string& n, std::wstring&) { return converting.APILastError(c, &n[0], -2); },
       untouched, wideUntouched},
      {"wide, -2", [&](std::int32_t* c, std::string&, std::wstring& w) { return wide.VelmoAPILastError(c, &w[0], -2); },
       untouched, wideUntouched},
      {"pass-through, -1 without a buffer", [&](std::int32_t* c, std::string&, std::wstring&) {
         return passThrough.APILastError(c, nullptr, -1); }, untouched, wideUntouched},
      {"wide, 3", [&](std::int32_t* c, std::string&, std::wstring& w) { return wide.VelmoAPILastError(c, &w[0], 3); },
       untouched, std::wstring(L"\u00e4b\0#####", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string narrow = untouched;
    std::wstring wideBuffer = wideUntouched;
    // A start value the engine does not return, so that 55 proves the code was filled in even
    // where no text is written.
    std::int32_t code = -3;
    int result = 0;
    // If the call throws, result keeps its 0 and the remaining checks of this case still run and
    // report.
    EXPECT_NO_THROW(result = c.call(&code, narrow, wideBuffer));
    EXPECT_EQ(result, 3);
    EXPECT_EQ(code, 55);
    EXPECT_EQ(narrow, c.narrow);
    EXPECT_EQ(wideBuffer, c.wide);
  }
}

// With length -1 a converting class still keeps within the engine's bound, cutting at a whole character.
TEST(VelmoBindingTest, APILastErrorWithoutLengthStaysWithinTheEnginesBound) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  engine.setText("VelmoAPILastErrorW", "", std::wstring(5000, L'\u20ac').c_str());
  iVelmoA_UTF8_314 converting(standInEngine("v314"));
  // The caller must provide kLastErrorCapacity units for length -1, as the binding has no other
  // way to know the size. The eight more are a guard zone.
  std::string buffer(kLastErrorCapacity + 8, '#');
  std::int32_t code = 0;
  EXPECT_EQ(converting.APILastError(&code, &buffer[0], -1), 1);
  // 4095 euro signs arrive as 12285 bytes: the first 1365 whole ones fit in 4095 bytes.
  std::string expected;
  // 1365 characters of 3 bytes make exactly 4095 bytes, which leaves the last place within the
  // bound for the terminator.
  for (int i = 0; i < 1365; ++i) expected += "\xE2\x82\xAC";
  EXPECT_EQ(buffer.substr(0, expected.size() + 1), expected + '\0');
  EXPECT_EQ(buffer.substr(expected.size() + 1), std::string(buffer.size() - expected.size() - 1, '#'));
}

// Slots 107 to 111: which direction each class converts, and the destination rules.
TEST(VelmoBindingTest, ConversionOperationsPerClass) {
  ScopedCtype locale("en_US.CP1252");
  ASSERT_TRUE(locale.ok());
  // The prefix shows that a mismatch is not a MethodNotSupportedException. ConvertFromVelmo
  // reports it with the same text, which names ConvertToVelmo.
  const std::string mismatch = "other: ConvertToVelmo type mismatch with underlying Velmo";
  // No test engine is opened here: the conversions and the Unicode query depend on the class and
  // the locale, not on a loaded library.
  iVelmoA_CCP_313asc ccpAsc("");
  iVelmoA_CCP_314 ccp314("/x/libvelmo3.dll");
  iVelmoA_UTF8_313asc utf8Asc("");
  iVelmoA_UTF8_314 utf8314("/x/libvelmo3.dll");
  iVelmoW_uni_313asc wideAsc("");
  iVelmoW_uni_314 wide314("/x/libvelmo3.dll");
  char n[8];
  wchar_t w[8];
  EXPECT_FALSE(ccpAsc.IsUnicodeVelmo());
  // The code-page class for 3.14 counts as Unicode although its APIPassMessage goes to the A entry
  // point. Its ConvertToVelmo therefore produces wide text and rejects a narrow destination.
  EXPECT_TRUE(ccp314.IsUnicodeVelmo());
  EXPECT_FALSE(utf8Asc.IsUnicodeVelmo());
  EXPECT_TRUE(utf8314.IsUnicodeVelmo());
  EXPECT_FALSE(wideAsc.IsVelmoUnicode());
  EXPECT_TRUE(wide314.IsVelmoUnicode());

  // Caller and engine both use code-page bytes here, so the text is copied: three bytes and the
  // terminator.
  EXPECT_EQ(ccpAsc.ConvertToVelmo(n, 8, "\xE9t\xE9"), n);
  EXPECT_EQ(std::string(n, 4), std::string("\xE9t\xE9\0", 4));
  EXPECT_EQ(messageOf([&] { ccpAsc.ConvertToVelmo(w, 8, "a"); }), mismatch);
  EXPECT_EQ(messageOf([&] { ccpAsc.ConvertFromVelmo(n, 8, L"a"); }), mismatch);

  EXPECT_EQ(ccp314.ConvertToVelmo(w, 8, "\x80"), w);  // the euro sign in code page 1252
  EXPECT_EQ(std::wstring(w), L"\u20ac");
  EXPECT_EQ(ccp314.ConvertFromVelmo(n, 8, L"\u00e9"), n);
  EXPECT_STREQ(n, "\xE9");
  EXPECT_EQ(messageOf([&] { ccp314.ConvertToVelmo(n, 8, "a"); }), mismatch);

  EXPECT_EQ(utf8Asc.ConvertToVelmo(n, 8, "\xC3\xA9"), n);
  EXPECT_STREQ(n, "\xE9");
  // E9 becomes two bytes and 80 three, so 5 bytes and the terminator fit into 8.
  EXPECT_EQ(utf8Asc.ConvertFromVelmo(n, 8, "\xE9\x80"), n);
  EXPECT_STREQ(n, "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(messageOf([&] { utf8Asc.ConvertFromVelmo(n, 8, L"a"); }), mismatch);

  // Two é take 4 bytes and would leave no room for the terminator, so one is dropped. The zero in
  // the fourth byte, where the conversion above had put 0x82, shows that the remainder is filled.
  EXPECT_EQ(utf8314.ConvertFromVelmo(n, 4, L"\u00e9\u00e9"), n);  // cut to whole characters, terminated
  EXPECT_EQ(std::string(n, 4), std::string("\xC3\xA9\0\0", 4));
  EXPECT_EQ(wideAsc.ConvertToVelmo(n, 8, L"\u00e9"), n);
  EXPECT_STREQ(n, "\xE9");
  EXPECT_EQ(wideAsc.ConvertFromVelmo(w, 8, "\x80"), w);
  EXPECT_EQ(std::wstring(w), L"\u20ac");
  // The size counts characters, not bytes: 4 gives three letters and the terminator.
  EXPECT_EQ(wide314.ConvertToVelmo(w, size_t{4}, L"abcdef"), w);  // the wide interface sizes with size_t
  EXPECT_EQ(std::wstring(w, 4), std::wstring(L"abc\0", 4));
  EXPECT_EQ(messageOf([&] { wide314.ConvertToVelmo(n, 8, L"a"); }), mismatch);

  // Length 1: only the terminator; length 0 or a null: nothing, and null comes back.
  std::fill(std::begin(n), std::end(n), '#');
  // With the buffer filled with '#', the untouched second byte shows that one byte was written.
  EXPECT_EQ(utf8314.ConvertFromVelmo(n, 1, L"abc"), n);
  EXPECT_EQ(std::string(n, 2), std::string("\0#", 2));
  EXPECT_EQ(utf8314.ConvertFromVelmo(n, 0, L"abc"), nullptr);
  EXPECT_EQ(utf8314.ConvertToVelmo(w, 8, nullptr), nullptr);
  EXPECT_EQ(utf8314.ConvertToVelmo(static_cast<wchar_t*>(nullptr), 8, "a"), nullptr);
  EXPECT_EQ(std::string(n, 2), std::string("\0#", 2));
  // Unlike text passed along with an operation, which is cut short with a warning, these direct
  // conversions throw on invalid input.
  EXPECT_THROW(utf8314.ConvertToVelmo(w, 8, "\xFF"), CharSetConverter::Exception);
}

// Handlers subscribe to the hub the binding hands out and receive the events the modelling system raises:
// in subscription order, per event class, until they unregister (also while an event is handed out).
template <class E>
struct Recorder : EventHandler<E> {
  // Not owned, and shared by several recorders, so the order of the names in it is the order in
  // which the handlers ran.
  std::vector<std::string>* calls;
  std::string name;
  // An optional action run after the name is recorded, so a handler that unregisters itself in it
  // still shows up in calls.
  std::function<void(E&)> also;
  Recorder(std::vector<std::string>* c, std::string n) : calls(c), name(std::move(n)) {}
  void onEvent(E& event) override {
    calls->push_back(name);
    if (also) also(event);
  }
};

TEST(VelmoBindingTest, HandlersOnTheHubsReceiveRaisedEventsUntilTheyUnregister) {
  StandInEngine hubLibrary(velmotest::standInFolder("v314") + "/SignalHub.dll");
  StandInEngine engine(standInEngine("v314"));
  hubLibrary.reset();
  engine.reset();
  iVelmoW_uni_314 velmo(standInEngine("v314"));
  // The hub comes back untyped, so the cast must match the operation: DLLSignalHub::Hub here,
  // SignalHub::Hub for VelmoGetSignalHub below.
  auto& hub = *static_cast<DLLSignalHub::Hub*>(velmo.DLLGetSignalHub());
  std::vector<std::string> calls;
  Recorder<SolverInfoEvent> first(&calls, "first"), second(&calls, "second");
  Recorder<VelmoDiscardEvent> discard(&calls, "discard");
  std::wstring seen;
  first.also = [&](SolverInfoEvent& e) {
    seen = e.getName() + L" " + e.getVersion() + L" " + std::to_wstring(e.getKind());
    EXPECT_EQ(&e.getSender(), hubLibrary.eventSender());
  };
  // subscribe returns a raw pointer that the caller owns. The registrations are declared after the
  // handlers and libraries, so they are destroyed before what they refer to.
  std::unique_ptr<DLLSignalHub::EventRegistration> r1(DLLSignalHub::subscribe(hub, &first));
  std::unique_ptr<DLLSignalHub::EventRegistration> r2(DLLSignalHub::subscribe(hub, &second));
  std::unique_ptr<DLLSignalHub::EventRegistration> r3(DLLSignalHub::subscribe(hub, &discard));
  // The raise returns the number of handlers that ran: two for this event class, with the discard
  // handler not counted.
  EXPECT_EQ(hubLibrary.raiseSolverInfo(L"CPLEX", L"22.1", 0), 2);
  EXPECT_EQ(seen, L"CPLEX 22.1 0");
  EXPECT_EQ(hubLibrary.raiseInterrupt(), 0);  // nobody listens
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));

  // A handler that unregisters the next one while the event is handed out: the next one is skipped.
  calls.clear();
  // The action replaces the earlier one and reaches r2 by reference, so the second handler is
  // removed between its turn being due and being taken.
  first.also = [&](SolverInfoEvent&) { r2->unregister(); };
  EXPECT_EQ(hubLibrary.raiseSolverInfo(L"x", L"1", 1), 1);
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
  r2->unregister();  // a second time changes nothing
  EXPECT_FALSE(r2->registered());
  // The discard handler removes itself while it runs.
  discard.also = [&](VelmoDiscardEvent&) { r3->unregister(); };
  // The handler still counts for the event during which it removes itself; the next raise finds
  // none.
  EXPECT_EQ(hubLibrary.raiseDiscard(), 1);
  EXPECT_EQ(hubLibrary.raiseDiscard(), 0);
  r1->unregister();
  EXPECT_EQ(hubLibrary.raiseSolverInfo(L"x", L"1", 1), 0);

  // The older hub of the engine itself, keyed by the event class's identity.
  calls.clear();
  auto& older = *static_cast<SignalHub::Hub*>(velmo.VelmoGetSignalHub());
  // The same handler object can serve the other hub, as its first registration has ended.
  std::unique_ptr<SignalHub::EventRegistration> r4(SignalHub::subscribe(older, &second));
  EXPECT_EQ(engine.raiseSolverInfo(L"y", L"2", 0), 1);
  // The hubs are separate: an event raised in the hub library does not reach a handler subscribed
  // to the engine's own hub.
  EXPECT_EQ(hubLibrary.raiseSolverInfo(L"y", L"2", 0), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"second"});
  r4->unregister();
}

// An event copied keeps its sender and its canceled flag.
TEST(VelmoBindingTest, EventsKeepSenderAndCanceledFlagWhenCopied) {
  Object sender;
  VelmoDiscardEvent event(sender);
  EXPECT_FALSE(event.getCanceled());
  event.setCanceled(true);
  const VelmoDiscardEvent copy(event);
  // Comparing addresses shows that the copy refers to the same sender and does not hold a copy of
  // it, so the sender must outlive both events.
  EXPECT_EQ(&copy.getSender(), &sender);
  EXPECT_TRUE(copy.getCanceled());
}

// Sixteen threads use two operations of one fresh object, so the first lookups of the entry points
// can coincide.
TEST(VelmoBindingTest, ConcurrentFirstCallsShareOneCell) {
  StandInEngine engine(standInEngine("v314"));
  engine.reset();
  iVelmoW_uni_314 velmo(standInEngine("v314"));
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the vector needs no lock; i is captured by value
  // because the loop goes on changing it.
  std::vector<int> results(16, 0);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back(
        [&, i] { results[static_cast<size_t>(i)] = velmo.VelmoThreadAttach() + velmo.VelmoThreadDetach(); });
  for (auto& t : threads) t.join();
  // Both calls return 1, so each sum is 2. The log must then hold 16 times 2 entries, none lost or
  // doubled.
  EXPECT_EQ(results, std::vector<int>(16, 2));
  EXPECT_EQ(engine.log().size(), 32u);
}

}  // namespace
