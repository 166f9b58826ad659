#pragma once

// What the session, queue, connection and client-request exports add to the export frame (ExportFrame.h):
// the failure codes of their families, the remote calls of the session manager, the sessions usage service
// and the messaging service, and the argument readers they share: dates, the element names of a set, output
// addresses and the prototypes of the model's procedures.
//
// Thread: the caller's (the modelling system's); nothing here holds a lock of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exports/ExportFrame.h"
#include "model/OutputHandles.h"

namespace velmokyr {
namespace client {

// The code each family records for a lost connection, a time-out and an exception that is no user
// exception.
inline constexpr int kSessionFailure = 2008;
inline constexpr int kQueueFailure = 2009;
inline constexpr int kConnectionFailure = 2010;
inline constexpr int kRequestFailure = 2000;

template <class Call>
auto callSessionManager(Call call) {
  return callService(&DLLInstanceData::getSessionManagerService, call);
}
template <class Call>
auto callSessionsUsage(Call call) {
  return callService(&DLLInstanceData::getSessionsUsageService, call);
}
template <class Call>
auto callMessaging(Call call) {
  return callService(&DLLInstanceData::getMessagingService, call);
}

// A date argument as seconds since 1970-01-01 00:00:00 UTC: empty gives 0; otherwise exactly
// "Y-M-D" (10 characters) or "Y-M-D h:m:s" (19 characters) in the client computer's local time, daylight
// saving as it applies on that date. A text of another length or form, trailing text, a field outside its
// range (month 1-12, day 1-31, hour 0-23, minute and second 0-59) or a time the local calendar cannot
// represent: DLLException 2000, message 1436. A day past the month's end runs on into the next month.
std::int64_t parseDateArgument(const std::wstring& text);

// A required output address: DLLException 2000, message 1430 naming the argument, when null.
void requireOutput(const int* address, const wchar_t* name);

// The names of a set's elements by ordinal 1, 2, ... until the first ordinal the engine refuses (names
// of up to 255 characters). Both readers stop with std::runtime_error past kMostElementNames names, so an
// engine that never refuses cannot hold the export for ever.
inline constexpr std::size_t kMostElementNames = 1000000;
std::vector<std::wstring> elementNamesByOrdinal(int setHandle);
// The names of a set's elements in iteration order; every refusal of the engine fails the export.
std::vector<std::wstring> elementNamesByIteration(int setHandle);

// An identifier's type through the engine (1 and 2 are sets, 30 numeric).
int identifierType(int handle);

// Deletes an identifier handle the engine issued for the export, on every way out.
class IssuedHandle {
public:
  explicit IssuedHandle(int handle) : handle_(handle) {}
  ~IssuedHandle();
  IssuedHandle(const IssuedHandle&) = delete;
  IssuedHandle& operator=(const IssuedHandle&) = delete;
  int get() const { return handle_; }

private:
  int handle_;
};

// A procedure of the model with its prototype: the number of arguments and one type word each. The open
// handle is released with the object (also when a check on it fails) unless released earlier.
struct Procedure {
  IdentifierHandle handle;
  std::vector<std::int32_t> kinds;
};
// Opens the procedure of that name; a name the model does not have fails through checkApiResult. Its
// prototype may have at most kMostProcedureArguments arguments (std::runtime_error beyond).
inline constexpr int kMostProcedureArguments = 256;
void openProcedure(const std::wstring& name, Procedure& procedure);

}  // namespace client
}  // namespace velmokyr
