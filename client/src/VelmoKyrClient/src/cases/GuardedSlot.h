#pragma once

// The slots the modelling system calls on the case file system are called for their results: nothing may travel
// on to it, so what escapes below a slot is logged and the slot's failure value returned.

#include <exception>
#include <string>

#include <log4cxx/logger.h>

namespace SFS {

// The modelling system passes a missing name or mode to a slot as null: the empty text.
inline std::wstring slotText(const wchar_t* t) { return t == nullptr ? std::wstring() : std::wstring(t); }

template <class R, class F>
R guardedSlot(const log4cxx::LoggerPtr& logger, const char* slot, R failure, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(logger, slot << " failed: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(logger, slot << " failed: unknown exception");
  }
  return failure;
}

}  // namespace SFS
