/*
 * Reads what exports receive as text or engine handles: dates as seconds since the epoch, the
 * element names of a set, an identifier's type, and a procedure with its argument kinds. Bad dates
 * and missing outputs end in a DLLException with code 2000, sizes beyond the limits in a
 * runtime_error. Engine handles are owned by an object that deletes them when it goes out of
 * scope.
 */
#include "exports/RemoteExportFrame.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

namespace {

// Element names are read through buffers of this many characters, terminator included.
constexpr std::int32_t kRemoteNameCharacters = 256;

[[noreturn]] void invalidDate(const std::wstring& text) {
  throw DLLException(MsgLib::message(KYRMSG_CLI_INVDATE, text.c_str()), 2000);
}

[[noreturn]] void tooManyElements() {
  throw std::runtime_error("a set of more than " + std::to_string(kMostElementNames) + " elements");
}

}  // namespace

// Empty text gives 0. Otherwise the length picks the form, 10 characters for a date at midnight or
// 19 for a date with time, both in local time.
std::int64_t parseDateArgument(const std::wstring& text) {
  if (text.empty()) return 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  int filled = 0;
  // %n after the last field tells how far the reading went: trailing text is refused, not ignored.
  if (text.size() == 10) {
    filled = std::swscanf(text.c_str(), L"%d-%d-%d%n", &year, &month, &day, &used) == 3 ? 3 : 0;
  } else if (text.size() == 19) {
    filled = std::swscanf(text.c_str(), L"%d-%d-%d %d:%d:%d%n", &year, &month, &day, &hour, &minute, &second,
                          &used) == 6
                 ? 6
                 : 0;
  }
  // "2024-3-5xx" has 10 characters and fills three fields, but reading stops after 8, so it is
  // refused.
  if (filled == 0 || static_cast<size_t>(used) != text.size()) invalidDate(text);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    invalidDate(text);
  std::tm fields{};
  const auto fill = [&] {
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
  };
  // First without daylight saving, then again with the flag the first pass found for that date.
  fill();
  // In a zone with a one-hour summer shift, 12:00 in July read as standard time comes back as
  // 13:00 with the flag set; the second pass reads 12:00 with that flag and gets the intended
  // moment.
  fields.tm_isdst = 0;
  std::time_t seconds = std::mktime(&fields);
  const int dst = fields.tm_isdst;
  // mktime rewrote the fields in place, so the hour must be set again.
  fill();
  fields.tm_isdst = dst;
  seconds = std::mktime(&fields);
  // -1 is also one second before the epoch; only a calendar that gave nothing back means "cannot".
  if (seconds == static_cast<std::time_t>(-1) && fields.tm_year != year - 1900) invalidDate(text);
  return static_cast<std::int64_t>(seconds);
}

void requireOutput(const int* address, const wchar_t* name) {
  if (address == nullptr) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_OUT, name), 2000);
}

std::vector<std::wstring> elementNamesByOrdinal(int setHandle) {
  Velmo& engine = requireVelmo();
  std::vector<std::wstring> names;
  std::vector<wchar_t> buffer(kRemoteNameCharacters, L'\0');
  // Ordinals start at 1, and the first one the engine does not answer with 1 ends the list.
  for (std::int32_t ordinal = 1;; ++ordinal) {
    if (names.size() >= kMostElementNames) tooManyElements();
    Velmo::StringRecord record{kRemoteNameCharacters, buffer.data()};
    if (engine.VelmoSetOrdinalToName(setHandle, ordinal, &record) != 1) break;
    // Forces a terminator, so a name that fills the buffer is cut at 255 characters instead of
    // being read past the end.
    buffer.back() = L'\0';
    names.emplace_back(buffer.data());
  }
  return names;
}

std::vector<std::wstring> elementNamesByIteration(int setHandle) {
  Velmo& engine = requireVelmo();
  // VelmoValueNext is given no starting point; the reset makes the walk begin at the first
  // element.
  checkApiResult(engine.VelmoValueResetHandle(setHandle));
  std::vector<std::wstring> names;
  std::vector<wchar_t> buffer(kRemoteNameCharacters, L'\0');
  std::int32_t tuple[1] = {0};
  for (;;) {
    if (names.size() >= kMostElementNames) tooManyElements();
    velmoifc_2_21::ValueRecordT<wchar_t> value{};
    if (engine.VelmoValueNext(setHandle, tuple, &value) != 1) break;
    Velmo::StringRecord record{kRemoteNameCharacters, buffer.data()};
    // A failure here is an error, not the end of the walk, because the engine has just supplied
    // this element.
    checkApiResult(engine.VelmoSetElementToName(setHandle, tuple[0], &record));
    buffer.back() = L'\0';
    names.emplace_back(buffer.data());
  }
  return names;
}

int identifierType(int handle) {
  std::int32_t type = 0;
  checkApiResult(requireVelmo().VelmoAttributeType(handle, &type));
  return type;
}

IssuedHandle::~IssuedHandle() {
  if (handle_ == 0) return;
  // The engine may already be gone; the handle is then left alone, since a destructor must not
  // throw.
  if (Velmo* engine = velmo()) engine->VelmoIdentifierHandleDelete(handle_);
}

void openProcedure(const std::wstring& name, Procedure& procedure) {
  std::int32_t handle = 0;
  std::int32_t count = 0;
  std::vector<std::int32_t> kinds(kMostProcedureArguments, 0);
  checkApiResult(requireVelmo().VelmoProcedureHandleCreate(name.c_str(), &handle, &count, kinds.data()));
  // Given to its owner before the count check can throw, so the handle is deleted on that path
  // too.
  procedure.handle.reset(handle);
  if (count < 0 || count > kMostProcedureArguments)
    throw std::runtime_error("procedure with more arguments than the client can read");
  // Cut from the full buffer to the real count, so the size of kinds is the number of arguments.
  kinds.resize(static_cast<size_t>(count));
  procedure.kinds = std::move(kinds);
}

}  // namespace client
}  // namespace velmokyr
