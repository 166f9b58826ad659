/*
 * Gives the client its access to the engine and turns the results of engine calls into return
 * values or DLLExceptions. The interface is looked up anew on each use; requireVelmo() adds the
 * exception for a missing engine, while retrieveScalarString and convertArgument cope without one.
 * Results pass through checkApiResult, which asks the engine for its pending messages and last
 * error, so it belongs directly after the call it judges. The runtime error text is the only state
 * kept here.
 */
#include "model/ModelInterface.h"

#include <mutex>
#include <vector>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "velmoifc/InterfaceFactory.h"

namespace velmokyr {
namespace client {

namespace {

// The engine's last error fits this many characters, terminator included.
constexpr int kLastErrorCharacters = 4096;
// A converted text argument holds at most this many characters, terminator included.
constexpr size_t kArgumentCharacters = 1024;

// Guards the text behind runtimeError(), which hands out a reference: callers must hold the lock
// for as long as they use it. The mutex is not recursive, so none of the three functions below may
// call another while locked.
std::mutex runtimeErrorMutex;
std::wstring& runtimeError() {
  static std::wstring text;
  return text;
}

}  // namespace

Velmo* velmo() { return velmoifc_2_21::GetIVelmoW(true, nullptr); }

Velmo& requireVelmo() {
  Velmo* found = velmo();
  if (found == nullptr) throw DLLException(MsgLib::message(KYRMSG_CLI_ERRVELUNK), 2001);
  return *found;
}

void appendRuntimeErrorText(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(runtimeErrorMutex);
  if (!runtimeError().empty()) runtimeError() += L"\n";
  runtimeError() += text;
}

std::wstring runtimeErrorText() {
  std::lock_guard<std::mutex> lock(runtimeErrorMutex);
  return runtimeError();
}

void clearRuntimeErrorText() {
  std::lock_guard<std::mutex> lock(runtimeErrorMutex);
  runtimeError().clear();
}

int checkApiResult(int result, bool collect) {
  Velmo& engine = requireVelmo();
  // Messages come before the result, so a call that returned 1 still throws when a message of
  // severity 1 is pending.
  if (collect) {
    const int count = engine.VelmoErrorCount();
    if (count != 0) {
      std::wstring joined;
      // The engine numbers its messages from 1.
      for (int i = 1; i <= count; ++i) {
        if (engine.VelmoErrorSeverity(i) != 1) continue;
        const wchar_t* message = engine.VelmoErrorMessage(i);
        if (!joined.empty()) joined += L"\n";
        joined += message ? message : L"";
      }
      // Clears the skipped severities as well, and has to wait until the loop has copied the texts
      // it needs.
      engine.VelmoErrorClear();
      appendRuntimeErrorText(joined);
      if (!joined.empty()) throw DLLException(joined, 2015);
    }
  }
  if (result == 1) return 1;
  std::vector<wchar_t> buffer(kLastErrorCharacters, L'\0');
  std::int32_t code = 0;
  const int found = engine.VelmoAPILastError(&code, buffer.data(), kLastErrorCharacters);
  // Forces an end, so a text that fills the whole buffer cannot be read past it.
  buffer.back() = L'\0';
  if (found == 1) throw DLLException(std::wstring(buffer.data()), 2001);
  throw DLLException(MsgLib::message(KYRMSG_CLI_ERRVELUNK), 2001);
}

int checkScalarStringHandle(int handle, const std::wstring& name) {
  if (handle == 0) return 0;
  Velmo& engine = requireVelmo();
  std::int32_t storage = 0;
  checkApiResult(engine.VelmoAttributeStorage(handle, &storage));
  if (storage != 4) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_TYPE, name.c_str(), L"string"), 2000);
  std::int32_t full = 0;
  std::int32_t sliced = 0;
  checkApiResult(engine.VelmoAttributeDimension(handle, &full, &sliced));
  // The sliced dimension decides, not the full one, so a handle whose indexes are all fixed passes
  // as a scalar.
  if (sliced != 0) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_DIM, name.c_str(), 0), 2000);
  return storage;
}

std::wstring retrieveScalarString(int handle, int capacity) {
  Velmo* engine = velmo();
  // The capacity is tested before the cast to size_t, where -1 would become a huge buffer size.
  if (handle == 0 || engine == nullptr || capacity < 1) return std::wstring();
  std::vector<wchar_t> buffer(static_cast<size_t>(capacity), L'\0');
  Velmo::StringRecord record{capacity, buffer.data()};
  if (engine->VelmoValueRetrieve(handle, nullptr, &record) != 1) return std::wstring();
  buffer.back() = L'\0';
  return std::wstring(buffer.data());
}

std::wstring convertArgument(const char* argument) {
  if (argument == nullptr) return std::wstring();
  std::vector<wchar_t> buffer(kArgumentCharacters, L'\0');
  Velmo* engine = velmo();
  if (engine == nullptr) {
    // Outside a modelling system there is no engine to say what the text is: it is taken as narrow text.
    std::wstring text = KYRCommon::localCharsToWide(argument);
    // Same limit as the buffer below: 1024 characters or more are cut to 1023.
    if (text.size() >= kArgumentCharacters) text.resize(kArgumentCharacters - 1);
    return text;
  }
  // The parameter's type says nothing about the bytes. A wide engine passes wide text through it,
  // and reading that as narrow would stop at the first zero byte, usually after one letter.
  if (engine->IsVelmoUnicode()) {
    engine->ConvertFromVelmo(buffer.data(), kArgumentCharacters, reinterpret_cast<const wchar_t*>(argument));
  } else {
    engine->ConvertFromVelmo(buffer.data(), kArgumentCharacters, argument);
  }
  buffer.back() = L'\0';
  return std::wstring(buffer.data());
}

}  // namespace client
}  // namespace velmokyr
