#pragma once

// The call frame every storage, publishing and administration export runs in: no exception leaves an
// export; each failure becomes the instance's last error (while the library is initialised) and one ERROR
// event, and the export returns 0. The frame's helpers convert and check the arguments and make the remote
// call with the one retry rule of RemoteCall.h.
//
// Thread: the caller's (the modelling system's); the frame takes no lock of its own.

#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "instance/DLLInstanceData.h"
#include "instance/RemoteCall.h"

namespace velmokyr {
namespace client {

// Records a failure as the last error while an initialised instance exists; otherwise the last error stays
// as it was.
void recordExportError(int code, const std::wstring& text);
// The ERROR event of a failed export on the exports' logger.
void logExportError(const std::string& text);
void logExportError(const std::wstring& text);

// Runs `body` (which returns the export's result) inside the error table; `genericMessage` is the catalogue
// message recorded for a failure that is no exception of the standard library.
template <class Body>
int runExport(int genericMessage, Body body) noexcept;

// A required text that is empty, or a required handle that is 0: DLLException 2000, message 1429 naming
// the argument.
void requireText(const std::wstring& value, const wchar_t* name);
void requireHandle(int handle, const wchar_t* name);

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

// The storage service's remote call with at most two attempts (ticket renewal after server error 200,
// connection reset after a lost connection). `call` receives the service and the ticket copy.
template <class Call>
auto callStorage(Call call) {
  const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
  return callWithTicket(*instance, [&](const DLLInstanceData::Ticket& ticket) {
    ServerLink::StorageService service = instance->getStorageService();
    return call(*service, ticket);
  });
}

// The fixed text of a lost connection and of a time-out.
const std::wstring& connectionTroubleText();
std::wstring catalogueText(int message);
std::string utf8(const std::wstring& text);
std::wstring localWide(const char* text);

template <class Body>
int runExport(int genericMessage, Body body) noexcept {
  try {
    try {
      return body();
    } catch (const DORVI::ConnectionLostException&) {
      recordExportError(2000, connectionTroubleText());
      logExportError(L"ConnectionLostException: " + connectionTroubleText());
    } catch (const DORVI::TimeOutException&) {
      recordExportError(2000, connectionTroubleText());
      logExportError(L"TimeoutException: " + connectionTroubleText());
    } catch (const DORVI::UserException& e) {
      recordExportError(e.getErrorCode(), e.whatW());
      logExportError(std::wstring(L"Service Exception: ") + e.whatW());
    } catch (const std::exception& e) {
      recordExportError(2000, localWide(e.what()));
      logExportError(std::string("Exception: ") + e.what());
    } catch (...) {
      const std::wstring text = catalogueText(genericMessage);
      recordExportError(2000, text);
      logExportError(L"Exception: " + text);
    }
  } catch (...) {
    // Recording itself failed (no memory for the text): the result still tells the model.
  }
  return 0;
}

}  // namespace client
}  // namespace velmokyr
