/*
 * Gives a fault its code, its description and its log line. A signal number and its si_code go
 * through structuredExceptionCode to a 32-bit fault code, and structuredExceptionText finds the
 * text for that code in a constant table. The exception constructors do not consult the table:
 * they pass the caller's code and text to the base class and then to logFault. Apart from the
 * logger pointer, which is fetched on first use, nothing here holds state between calls.
 */
#include "failure/StructuredException.h"

#include <signal.h>

#include <log4cxx/logger.h>

#include <string>

#include "KYRCommon/TextConversion.h"

namespace KYRLauncher {

namespace {

// The static is set up by the first call, under the lock C++ puts around such a start, and
// getLogger may allocate. The logging path therefore does not belong inside a signal handler.
log4cxx::LoggerPtr structuredExceptionLogger() {
  static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("KYR.StructuredException");
  return instance;
}

struct CodeText {
  uint32_t code;
  const char* text;
};

// Searched from the front by structuredExceptionText. Each code stands here once, so the order is
// free; a second entry for a code would never be found. Some codes, such as 0xC00000FD, are not
// results of structuredExceptionCode and are reached only when a caller passes them itself.
const CodeText kTexts[] = {
    {0xC0000005u,
     "The thread tried to read from or write to a virtual address for which it does not have the appropriate "
     "access"},
    {0xC000008Cu,
     "The thread tried to access an array element that is out of bounds and the underlying hardware supports "
     "bounds checking"},
    {0x80000003u, "A breakpoint was encountered"},
    {0x80000002u,
     "The thread tried to read or write data that is misaligned on hardware that does not provide alignment. For "
     "example, 16-bit values must be aligned on 2-byte boundaries; 32-bit values on 4-byte boundaries, and so on"},
    {0xC000008Du,
     "One of the operands in a floating-point operation is denormal. A denormal value is one that is too small to "
     "represent as a standard floating-point value"},
    {0xC000008Eu, "The thread tried to divide a floating-point value by a floating-point divisor of zero"},
    {0xC000008Fu, "The result of a floating-point operation cannot be represented exactly as a decimal fraction"},
    {0xC0000090u, "Operation invalid for the given arguments"},
    {0xC0000091u,
     "The exponent of a floating-point operation is greater than the magnitude allowed by the corresponding type"},
    {0xC0000092u, "The stack overflowed or underflowed as the result of a floating-point operation"},
    {0xC0000093u,
     "The exponent of a floating-point operation is less than the magnitude allowed by the corresponding type"},
    {0xC000001Du, "The thread tried to execute an invalid instruction"},
    {0xC0000006u,
     "The thread tried to access a page that was not present, and the system was unable to load the page. For "
     "example, this exception might occur if a network connection is lost while running a program over the "
     "network"},
    {0xC0000094u, "The thread tried to divide an integer value by an integer divisor of zero"},
    {0xC0000095u, "The result of an integer operation caused a carry out of the most significant bit of the result"},
    {0xC0000026u,
     "An exception handler returned an invalid disposition to the exception dispatcher. Programmers using a "
     "high-level language such as C should never encounter this exception"},
    {0xC0000025u, "The thread tried to continue execution after a noncontinuable exception occurred"},
    {0xC0000096u,
     "The thread tried to execute an instruction whose operation is not allowed in the current machine mode"},
    {0x80000004u, "A trace trap or other single-instruction mechanism signaled that one instruction has been executed"},
    {0xC00000FDu, "The thread used up its stack"},
    {0xFFFFFFFFu, "The CRT detected usage of an invalid argument."},
};

// Declared without a body: only the char and wchar_t specializations below exist, so a call with
// another character type does not link.
template <typename Char>
void logFault(int code, const Char* text);

template <>
void logFault(int code, const char* text) {
  // A null text is logged as an empty one, since appending a null pointer to a std::string is
  // undefined. Code 3 with null gives "(3): ".
  if (structuredExceptionLogger()->isErrorEnabled())
    LOG4CXX_ERROR(structuredExceptionLogger(), "(" + std::to_string(code) + "): " + (text ? text : ""));
}

template <>
void logFault(int code, const wchar_t* text) {
  if (structuredExceptionLogger()->isErrorEnabled()) {
    LOG4CXX_ERROR(structuredExceptionLogger(), "(" + std::to_string(code) + "): " +
                                KYRCommon::wideStringToUtf8ForLog(text ? text : L""));
  }
}

}  // namespace

// The false keeps the base class from logging the text as well, so logFault's line is the one that
// appears. The base is built first; if that throws, nothing is logged.
StructuredException::StructuredException(int code, const char* text) : DORVI::UserException(code, text, false) {
  logFault(code, text);
}

StructuredException::StructuredException(int code, const wchar_t* text) : DORVI::UserException(code, text, false) {
  logFault(code, text);
}

// Never returns null. The result is a string literal, so it stays valid for the whole run and must
// not be freed.
const char* structuredExceptionText(uint32_t code) {
  for (const CodeText& entry : kTexts) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown Structured Exception";
}

// The si_code values are numbered anew for each signal (FPE_INTDIV and ILL_ILLOPC are both 1 on
// Linux), so the signal has to be told apart first.
uint32_t structuredExceptionCode(int signal, int signalCode) {
  switch (signal) {
    // The si_code plays no part here, so a SIGSEGV sent with kill() gets the same code as a real
    // bad access.
    case SIGSEGV:
      return 0xC0000005u;
    case SIGBUS:
      // A misaligned access, or a page of a mapped file that is no longer there.
      return signalCode == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGFPE:
      switch (signalCode) {
        case FPE_INTDIV:
          return 0xC0000094u;
        case FPE_INTOVF:
          return 0xC0000095u;
        case FPE_FLTDIV:
          return 0xC000008Eu;
        case FPE_FLTOVF:
          return 0xC0000091u;
        case FPE_FLTUND:
          return 0xC0000093u;
        case FPE_FLTRES:
          return 0xC000008Fu;
        case FPE_FLTINV:
          return 0xC0000090u;
        case FPE_FLTSUB:
          return 0xC000008Cu;
        // Also taken when the signal was sent by a process and its si_code names no arithmetic
        // fault.
        default:
          return 0xC0000090u;
      }
    case SIGILL:
      return signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
    // Only a trace trap counts as a single step. An int3 on x86 Linux arrives with SI_KERNEL
    // rather than TRAP_BRKPT and still has to come out as a breakpoint.
    case SIGTRAP:
      return signalCode == TRAP_TRACE ? 0x80000004u : 0x80000003u;
    // Zero has no entry in kTexts, so its description is "Unknown Structured Exception".
    default:
      return 0;
  }
}

}  // namespace KYRLauncher
