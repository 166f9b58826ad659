/*
 * Writes an export's output text into the model when its guard goes out of scope, and deletes an
 * owned procedure handle when it is replaced or destroyed. Constructors and reset() report
 * failures as exceptions; the destructors swallow them, since they may run while another exception
 * is unwinding.
 */
#include "model/OutputHandles.h"

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

TCHAR2OutHandle::TCHAR2OutHandle(int handle, const std::wstring& argumentName) : handle_(handle) {
  // When this throws, the object was never built and its destructor does not run, so nothing is
  // written.
  checkScalarStringHandle(handle, argumentName);
}

TCHAR2OutHandle::~TCHAR2OutHandle() {
  if (handle_ == 0) return;
  try {
    if (Velmo* engine = velmo()) {
      Velmo::StringRecord record{static_cast<std::int32_t>(size()), const_cast<wchar_t*>(c_str())};
      engine->VelmoValueAssign(handle_, nullptr, &record);
    }
  } catch (...) {
    // A failed write leaves the identifier as it was; a destructor reports nothing.
  }
}

namespace {

// Runs while the base's arguments are evaluated, before the base constructor, which would accept
// 0.
int assuredHandle(int handle, const std::wstring& argumentName) {
  if (handle == 0) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, argumentName.c_str()), 2000);
  return handle;
}

}  // namespace

TCHAR2OutHandle_AssureHandle::TCHAR2OutHandle_AssureHandle(int handle, const std::wstring& argumentName)
    : TCHAR2OutHandle(assuredHandle(handle, argumentName), argumentName) {}

IdentifierHandle::~IdentifierHandle() {
  if (handle_ == 0) return;
  try {
    if (Velmo* engine = velmo()) engine->VelmoProcedureHandleDelete(handle_);
  } catch (...) {
  }
}

void IdentifierHandle::reset(int handle) {
  if (handle == handle_) return;
  // Throws before handle_ is replaced, which keeps the old handle held.
  if (handle_ != 0) checkApiResult(requireVelmo().VelmoProcedureHandleDelete(handle_));
  handle_ = handle;
}

}  // namespace client
}  // namespace velmokyr
