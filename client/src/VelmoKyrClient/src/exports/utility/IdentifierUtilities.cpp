/*
 * Reads a value or a set element's name from the modelling engine and writes it as text into a
 * string identifier of the model, given by its handle. Both exports run their body inside one
 * guard, which turns an exception into a return of 0 and the library-wide last error. The output
 * wrapper must exist before the engine is called: it refuses a missing output, and once built it
 * writes on every exit, so a later failure leaves the output empty instead of stale.
 */
#include "exports/utility/IdentifierUtilities.h"

#include <log4cxx/logger.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/LastError.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "exports/ExportFrame.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"

namespace velmokyr {
namespace client {

namespace {

// Texts and names are read through records of this many characters, terminator included.
constexpr int kTextCharacters = 256;

const log4cxx::LoggerPtr& identifierUtilitiesLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library");
  return l;
}

// A DLLException keeps its code and text; anything else becomes 2002 with the export's own message.
template <class F>
int guarded(int otherMessage, F&& body) {
  try {
    return body();
  } catch (const DLLException& e) {
    LOG4CXX_ERROR(identifierUtilitiesLogger(), "DLLException: " << KYRCommon::wideStringToUtf8(e.whatW()));
    setStaticLastError(e.getErrorCode(), e.whatW());
  } catch (...) {
    const std::wstring text = MsgLib::message(otherMessage);
    LOG4CXX_ERROR(identifierUtilitiesLogger(), "DLLException: " << KYRCommon::wideStringToUtf8(text));
    setStaticLastError(2002, text);
  }
  return 0;
}

// With %f there are always six decimals, so 2.5 becomes 2.500000.
std::wstring formatted(const wchar_t* format, double number) {
  std::vector<wchar_t> buffer(kTextCharacters, L'\0');
  std::swprintf(buffer.data(), buffer.size(), format, number);
  return std::wstring(buffer.data());
}

}  // namespace

int getScalarSuffixValue(const char* identifier, const char* suffix, int value) {
  return guarded(KYRMSG_CLI_INVIDSUF, [&] {
    // "price" and "unit" make "price.unit". Both parts are checked before the output is taken, so
    // an empty one is refused with the output left as it was.
    const std::wstring name = requiredArgument(identifier, L"identifier") + L"." + requiredArgument(suffix, L"suffix");
    TCHAR2OutHandle_AssureHandle out(value, L"value");
    Velmo& engine = requireVelmo();
    // Once created, this engine handle has to be deleted on both the normal and the failing path,
    // or it stays open in the engine.
    std::int32_t handle = 0;
    checkApiResult(engine.VelmoIdentifierHandleCreate(name.c_str(), nullptr, nullptr, 0, &handle));
    std::wstring text;
    try {
      std::int32_t storage = 0;
      checkApiResult(engine.VelmoAttributeStorage(handle, &storage));
      velmoifc_2_21::ValueRecordT<wchar_t> number{};
      // Number kinds are turned into text here, and kind 4 is text already. For any other kind the
      // text stays empty and the call still returns 1.
      if (storage == 1) {
        checkApiResult(engine.VelmoValueRetrieve(handle, nullptr, &number));
        text = formatted(L"%f", number.Double);
      } else if (storage == 2) {
        checkApiResult(engine.VelmoValueRetrieve(handle, nullptr, &number));
        text = std::to_wstring(number.Int);
      } else if (storage == 4) {
        std::vector<wchar_t> buffer(kTextCharacters, L'\0');
        Velmo::StringRecord record{kTextCharacters, buffer.data()};
        checkApiResult(engine.VelmoValueRetrieve(handle, nullptr, &record));
        // Forces a terminator even if the engine fills the whole record, since the next line reads
        // up to the first null. At most 255 characters get through.
        buffer.back() = L'\0';
        text = buffer.data();
      }
    } catch (...) {
      // The result is not checked here, so that the first error, not one from the clean-up,
      // reaches the guard.
      engine.VelmoIdentifierHandleDelete(handle);
      throw;
    }
    // Placed after the try block so that a failing deletion is not attempted a second time by the
    // handler above. The output is assigned only afterwards, so such a failure leaves it empty.
    checkApiResult(engine.VelmoIdentifierHandleDelete(handle));
    out = text;
    return 1;
  });
}

int setElementToName(int set, int element, int name) {
  return guarded(KYRMSG_CLI_INVSETELEM, [&] {
    // Taken before the other checks, unlike in getScalarSuffixValue: a zero set or element
    // therefore empties the output, and a zero name is reported ahead of either.
    TCHAR2OutHandle_AssureHandle out(name, L"name");
    if (set == 0) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, L"setHandle"), 2000);
    if (element == 0) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, L"element"), 2000);
    std::vector<wchar_t> buffer(kTextCharacters, L'\0');
    Velmo::StringRecord record{kTextCharacters, buffer.data()};
    checkApiResult(requireVelmo().VelmoSetElementToName(set, element, &record));
    buffer.back() = L'\0';
    out = std::wstring(buffer.data());
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
