/*
 * Forwards the two impersonation calls to the process-wide DLLInstanceData and turns an exception
 * into false. The instance is fetched inside the try, so a failure while making it is logged and
 * answered the same way. A plain false from the instance is passed on without a log line here.
 */
#include "exports/sessions/TaskExports.h"

#include <log4cxx/logger.h>

#include "instance/DLLInstanceData.h"
#include "link/ClientLoggers.h"

namespace velmokyr {
namespace client {

bool startImpersonatingTask(const std::wstring& credential) {
  try {
    return DLLInstanceData::getOrCreateInstance()->StartImpersonatingTask(credential);
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "StartImpersonatingTask: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(instanceLogger(), "StartImpersonatingTask: unknown exception");
  }
  return false;
}

bool stopImpersonatingTask() {
  try {
    return DLLInstanceData::getOrCreateInstance()->StopImpersonatingTask();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "StopImpersonatingTask: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(instanceLogger(), "StopImpersonatingTask: unknown exception");
  }
  return false;
}

}  // namespace client
}  // namespace velmokyr
