#pragma once

#include <cstdint>

#include "DORVI/Exception.h"

namespace KYRLauncher {

// A fault turned into an exception. Codes: 1 a processor or system fault, 2 an invalid argument detected by
// the run-time library, 3 a failed allocation, 4 a call of a pure virtual function. Constructing one logs
// "(<code>): <text>" at ERROR on "KYR.StructuredException"; the library's own logging of the text stays off.
class StructuredException : public DORVI::UserException {
public:
  StructuredException(int code, const char* text);
  StructuredException(int code, const wchar_t* text);
};

// The description of a fault by its Windows exception code, "Unknown Structured Exception" for a code
// without one. The texts are the ones the log shows whatever system the launcher runs on.
const char* structuredExceptionText(uint32_t code);

// The Windows exception code that stands for a fatal signal and its si_code.
uint32_t structuredExceptionCode(int signal, int signalCode);

}  // namespace KYRLauncher
