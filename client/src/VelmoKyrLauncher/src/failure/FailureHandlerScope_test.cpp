#include "failure/FailureHandlerScope.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "failure/StructuredException.h"
#include "testing/LogCapture.h"
#include "testing/TempDir.h"

// A virtual call during construction reaches the pure function. The classes are outside the test's own
// namespace and the call goes through an opaque pointer, so the compiler cannot tell which function it calls.
namespace purecall {
struct Base;
void callPart(Base* object);
void (*volatile callPartOf)(Base*) = callPart;
struct Base {
  Base() { callPartOf(this); }
  virtual ~Base() = default;
  virtual void part() = 0;
};
struct Derived : Base {
  void part() override {}
};
void callPart(Base* object) {
  asm volatile("" : "+r"(object));
  object->part();
}
}  // namespace purecall

namespace {

using KYRLauncher::FailureHandlerScope;
using KYRLauncher::StructuredException;

// Each way to a fatal signal, run in a child that installed the handlers.
// A write to a page that may not be written (not a null pointer, which a sanitizer would report first).
void segmentationFault() {
  volatile char* page = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (page == MAP_FAILED) _exit(3);
  page[0] = 1;
}
void integerDivideByZero() {
  // In assembly, so that no sanitizer reports the division first.
  asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
}
void illegalInstruction() { asm volatile("ud2"); }
void breakpoint() { asm volatile("int3"); }
// A read of a mapped page that its file no longer holds.
void pageGone() {
  char name[] = "/tmp/kyrlauncher-bus-XXXXXX";
  const int fd = mkstemp(name);
  unlink(name);
  if (fd < 0 || ftruncate(fd, 4096) != 0) _exit(3);
  volatile char* page = static_cast<char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
  if (page == MAP_FAILED) _exit(3);
  (void)page[4096];
}
void sentFromOutside() { kill(getpid(), SIGSEGV); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct FatalCase {
  const char* name;
  void (*fault)();
  int signal;
  const char* text;
};

class FatalSignalTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalSignalTest, TheLineIsWrittenThenTheProcessEndsByTheSignal) {
  // Forked without a new start, so that the child writes into this test's folder.
  testing::FLAGS_gtest_death_test_style = "fast";
  const FatalCase& c = GetParam();
  kyrtest::TempDir dir("kyrlauncher-fatal");
  const std::string log = dir.file("launcher.log.txt");
  const std::string line = std::string(" [ERROR] {KYR.StructuredException} (1): ") + c.text + "\n";
  EXPECT_EXIT(
      {
        FailureHandlerScope scope;
        KYRLauncher::setFatalSignalLogFile(log);
        c.fault();
        _exit(0);
      },
      testing::KilledBySignal(c.signal), testing::HasSubstr(line));
  const std::string logged = readFile(log);
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
  // The time stamp of the log's pattern: "yyyy-MM-dd HH:mm:ss,SSS 0x<thread>".
  EXPECT_TRUE(logged.size() > 24 && logged[4] == '-' && logged[10] == ' ' && logged[19] == ',' &&
              logged.compare(23, 3, " 0x") == 0)
      << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FatalSignalTest,
    ::testing::Values(
        FatalCase{"segv", segmentationFault, SIGSEGV,
                  "The thread tried to read from or write to a virtual address for which it does not have the "
                  "appropriate access"},
        FatalCase{"intdiv", integerDivideByZero, SIGFPE,
                  "The thread tried to divide an integer value by an integer divisor of zero"},
        FatalCase{"ill", illegalInstruction, SIGILL, "The thread tried to execute an invalid instruction"},
        FatalCase{"trap", breakpoint, SIGTRAP, "A breakpoint was encountered"},
        FatalCase{"bus", pageGone, SIGBUS,
                  "The thread tried to access a page that was not present, and the system was unable to load the "
                  "page. For example, this exception might occur if a network connection is lost while running a "
                  "program over the network"},
        FatalCase{"kill", sentFromOutside, SIGSEGV,
                  "The thread tried to read from or write to a virtual address for which it does not have the "
                  "appropriate access"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

// In the child of a death test: runs the fault with the handlers installed and ends with 0 after writing
// the structured exception's code and text and what was logged, or with 1 when nothing was raised.
void raiseAndReport(void (*fault)()) {
  kyrtest::LogCapture log;
  FailureHandlerScope scope;
  try {
    fault();
  } catch (const StructuredException& e) {
    const auto events = log.events("KYR.StructuredException", "ERROR");
    fprintf(stderr, "caught %d %s; logged %s\n", e.getErrorCode(), e.what(),
            events.empty() ? "nothing" : events[0].message.c_str());
    _exit(0);
  }
  _exit(1);
}

void allocateTooMuch() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators end the process on an allocation they cannot serve; the handler itself is
  // what is checked there.
  std::get_new_handler()();
#else
  volatile size_t size = std::numeric_limits<size_t>::max() / 4;
  char* volatile memory = new char[size];
  delete[] memory;
#endif
}

void callPureFunction() { purecall::Derived object; }

TEST(FailureHandlerScopeTest, AFailedAllocationRaisesCodeThreeAndLogsIt) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(raiseAndReport(allocateTooMuch), testing::ExitedWithCode(0),
              testing::HasSubstr("caught 3 NewHandler; logged (3): NewHandler"));
}

TEST(FailureHandlerScopeTest, APureCallRaisesCodeFourAndLogsIt) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(raiseAndReport(callPureFunction), testing::ExitedWithCode(0),
              testing::HasSubstr("caught 4 PureCallHandler; logged (4): PureCallHandler"));
}

TEST(FailureHandlerScopeTest, TheScopesEndPutsThePreviousHandlersBack) {
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);
  const std::new_handler previous = std::set_new_handler(nullptr);
  {
    FailureHandlerScope scope;
    EXPECT_NE(std::get_new_handler(), nullptr);
  }
  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
  EXPECT_EQ(std::get_new_handler(), nullptr);
  std::set_new_handler(previous);
}

TEST(StructuredExceptionTest, ConstructionLogsTheCodeAndText) {
  kyrtest::LogCapture log;
  const StructuredException narrow(2, "InvalidParameter: expression='' function='' file='' line=0");
  const StructuredException wide(1, L"caf\u00e9");
  const auto events = log.events("KYR.StructuredException", "ERROR");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "(2): InvalidParameter: expression='' function='' file='' line=0");
  EXPECT_EQ(events[1].message, "(1): caf\xC3\xA9");
  EXPECT_EQ(narrow.getErrorCode(), 2);
  // The library's own WARN line of the text stays off.
  EXPECT_EQ(log.count("", "WARN"), 0u);
}

TEST(StructuredExceptionTest, FaultTexts) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0xC00000FDu, "The thread used up its stack"},
      {0x80000004u, "A trace trap or other single-instruction mechanism signaled that one instruction has been executed"},
      {0xFFFFFFFFu, "The CRT detected usage of an invalid argument."},
      {0xC0000090u, "Operation invalid for the given arguments"},
      {0x12345678u, "Unknown Structured Exception"},
      {0u, "Unknown Structured Exception"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(KYRLauncher::structuredExceptionText(code), text) << code;
}

TEST(StructuredExceptionTest, SignalsMapToFaultCodes) {
  const struct {
    int signal;
    int signalCode;
    uint32_t code;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0xC0000005u}, {SIGBUS, BUS_ADRALN, 0x80000002u}, {SIGBUS, BUS_ADRERR, 0xC0000006u},
      {SIGFPE, FPE_INTDIV, 0xC0000094u},   {SIGFPE, FPE_INTOVF, 0xC0000095u}, {SIGFPE, FPE_FLTDIV, 0xC000008Eu},
      {SIGFPE, FPE_FLTINV, 0xC0000090u},   {SIGFPE, FPE_FLTSUB, 0xC000008Cu}, {SIGILL, ILL_ILLOPC, 0xC000001Du},
      {SIGILL, ILL_PRVOPC, 0xC0000096u},   {SIGTRAP, TRAP_BRKPT, 0x80000003u}, {SIGTRAP, TRAP_TRACE, 0x80000004u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KYRLauncher::structuredExceptionCode(c.signal, c.signalCode), c.code) << c.signal << "/" << c.signalCode;
}

}  // namespace
