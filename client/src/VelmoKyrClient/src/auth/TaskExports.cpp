/*
 * Runs the start and the stop of an impersonated task on the process-wide instance and turns the
 * outcome into 1 or 0. An exception from the instance is logged and becomes 0.
 */
#include "auth/TaskExports.h"

#include <log4cxx/logger.h>

#include "instance/DLLInstanceData.h"
#include "link/ClientLoggers.h"

namespace velmokyr {
namespace client {

int startImpersonatingTask(const wchar_t* credential) {
  try {
    // A std::wstring must not be built from a null pointer, hence the test first.
    const std::wstring text = credential != nullptr ? std::wstring(credential) : std::wstring();
    return DLLInstanceData::getOrCreateInstance()->StartImpersonatingTask(text) ? 1 : 0;
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "StartImpersonatingTask: " << e.what());
  } catch (...) {
    // Reached for exceptions not derived from std::exception.
    LOG4CXX_ERROR(instanceLogger(), "StartImpersonatingTask: unknown exception");
  }
  return 0;
}

int stopImpersonatingTask() {
  try {
    return DLLInstanceData::getOrCreateInstance()->StopImpersonatingTask() ? 1 : 0;
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "StopImpersonatingTask: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(instanceLogger(), "StopImpersonatingTask: unknown exception");
  }
  return 0;
}

}  // namespace client
}  // namespace velmokyr
