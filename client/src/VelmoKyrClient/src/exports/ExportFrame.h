#pragma once

// The call frame every export that calls the server runs in: no exception leaves an
// export; each failure becomes the instance's last error (while the library is initialised) and one ERROR
// event, and the export returns 0. The frame's helpers convert and check the arguments and make the remote
// call with the one retry rule of RemoteCall.h.
//
// Thread: the caller's (the modelling system's); the frame takes no lock of its own.

#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "instance/DLLInstanceData.h"
#include "instance/DLLInstanceData.h"
#include "link/TicketSource.h"

namespace velmokyr {
namespace client {

// Records a failure as the last error while an initialised instance exists; otherwise the last error stays
// as it was.
void recordExportError(int code, const std::wstring& text);
// The ERROR event of a failed export on the exports' logger.
void logExportError(const std::string& text);
void logExportError(const std::wstring& text);

// What an export family records for the failures that carry no code of their own: `failureCode` for a lost
// connection, a time-out and any exception that is no user exception; for an exception of no known type the
// catalogue message `message`, or `fixedText` when the message is 0.
struct ExportFamily {
  int failureCode;
  int message;
  const wchar_t* fixedText = nullptr;
};

// Runs `body` (which returns the export's result) inside the error table of `family`.
template <class Body>
int runExport(const ExportFamily& family, Body body) noexcept;
// The same for the storage, publishing and administration exports, whose family code is 2000;
// `genericMessage` is the catalogue message recorded for a failure of no known type.
template <class Body>
int runExport(int genericMessage, Body body) noexcept {
  return runExport(ExportFamily{2000, genericMessage}, body);
}

// A required text that is empty, or a required handle that is 0: DLLException 2000, message 1429 naming
// the argument.
void requireText(const std::wstring& value, const wchar_t* name);
void requireHandle(int handle, const wchar_t* name);
// A text argument converted and then required, as one step: the first empty one in argument order is the
// one reported.
std::wstring requiredArgument(const char* text, const wchar_t* name);

// The authorization list sent for an authorization text: the text's entries, and the signed-in user keeping
// every right (7, allowed) unless the text names that user. Reads the current ticket, so it may sign in.
std::vector<velmokyr::authentication::KYREntityAuthorization> authorizationWithOwner(const std::wstring& text);

// An object's place as the object exports take it: the path and the label are required and checked in that
// order, the separator between them is converted as given.
struct ObjectPlace {
  std::wstring path;
  std::wstring separator;
  std::wstring label;
};
ObjectPlace objectPlace(const char* pathText, const char* separatorText, const char* labelText);

// The segments of a storage path; std::runtime_error for a path holding a character no name may hold.
std::vector<std::wstring> pathSegments(const std::wstring& path);

// A service's remote call with at most two attempts (ticket renewal after server error 200, connection reset
// after a lost connection). `getter` is the getter of DLLInstanceData that binds the service
// (getStorageService, getPublishingService, ...), asked afresh in each attempt so that a second attempt after
// a reset binds anew; `call` receives the service and the ticket copy.
template <class Getter, class Call>
auto callService(Getter getter, Call call) {
  const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
  return callWithTicket(*instance, [&](const DLLInstanceData::Ticket& ticket) {
    auto service = ((*instance).*getter)();
    return call(*service, ticket);
  });
}

// The storage service's remote call by that rule.
template <class Call>
auto callStorage(Call call) {
  return callService(&DLLInstanceData::getStorageService, call);
}

// The fixed text of a lost connection and of a time-out.
const std::wstring& connectionTroubleText();
std::wstring catalogueText(int message);
std::wstring localWide(const char* text);

template <class Body>
int runExport(const ExportFamily& family, Body body) noexcept {
  try {
    try {
      return body();
    } catch (const DORVI::ConnectionLostException&) {
      recordExportError(family.failureCode, connectionTroubleText());
      logExportError(L"ConnectionLostException: " + connectionTroubleText());
    } catch (const DORVI::TimeOutException&) {
      recordExportError(family.failureCode, connectionTroubleText());
      logExportError(L"TimeoutException: " + connectionTroubleText());
    } catch (const DORVI::UserException& e) {
      recordExportError(e.getErrorCode(), e.whatW());
      logExportError(std::wstring(L"Service Exception: ") + e.whatW());
    } catch (const std::exception& e) {
      recordExportError(family.failureCode, localWide(e.what()));
      logExportError(std::string("Exception: ") + e.what());
    } catch (...) {
      const std::wstring text = family.message != 0 ? catalogueText(family.message)
                                                    : std::wstring(family.fixedText ? family.fixedText : L"");
      recordExportError(family.failureCode, text);
      logExportError(L"Exception: " + text);
    }
  } catch (...) {
    // Recording itself failed (no memory for the text): the result still tells the model.
  }
  return 0;
}

}  // namespace client
}  // namespace velmokyr
