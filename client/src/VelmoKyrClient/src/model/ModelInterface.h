#pragma once

// How the client reaches the modelling system it runs in: the wide programming interface of the engine
// found among the process's loaded libraries, and the checks every interface call's result passes.

#include <string>

#include "velmoifc/iVelmoT.h"

namespace velmokyr {
namespace client {

using Velmo = velmoifc_2_21::iVelmoT<wchar_t>;

// The engine's wide interface, or null when no engine is loaded into the process.
Velmo* velmo();
// As velmo(), but DLLException 2001 with message 1402 when there is no engine.
Velmo& requireVelmo();

// Turns an interface call's result into success (1 is returned) or a DLLException: with `collect`, pending
// engine messages of severity 1 first (joined by "\n", 2015, also appended to the runtime error text);
// then a result other than 1 raises 2001 with the engine's last error text or message 1402.
int checkApiResult(int result, bool collect = false);
// The process-wide runtime error text the engine messages collected by checkApiResult go to.
void appendRuntimeErrorText(const std::wstring& text);
std::wstring runtimeErrorText();
void clearRuntimeErrorText();

// Argument checks of identifier handles: 0 passes unchecked and gives 0; otherwise the handle must name a
// string identifier of dimension 0 (message 1432 or 1433, DLLException 2000) and 4 is returned.
int checkScalarStringHandle(int handle, const std::wstring& name);

// The current text of a scalar string identifier, at most `capacity` - 1 characters; empty for the handle
// 0 or a failed read (the result is not checked).
std::wstring retrieveScalarString(int handle, int capacity = 1024);

// A text argument of an export: the engine's own text (wide, or narrow in the current code page for a
// narrow engine) as a wide string of at most 1023 characters; a null pointer gives the empty string.
std::wstring convertArgument(const char* argument);

}  // namespace client
}  // namespace velmokyr
