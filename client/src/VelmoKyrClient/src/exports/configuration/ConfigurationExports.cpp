/*
 * Answers capability queries, refuses two retired calls, starts a model's procedure on a separate
 * thread, and passes model text to the log or to the modelling system. The capability query and
 * the procedure start run inside runExport, where a thrown refusal becomes a 0 result; the logging
 * and message calls catch for themselves. A started procedure outlives its call: the caller gets 1
 * once the thread exists, and a later failure shows only in the log. Ownership of the procedure
 * handle passes from the export to the RunProcedureDelayed object and then, with that object, to
 * the thread.
 */
#include "exports/configuration/ConfigurationExports.h"

#include <map>
#include <stdexcept>
#include <vector>

#include <log4cxx/logger.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/LastError.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/ThreadHelpers.h"
#include "KYRCommon/TextConversion.h"
#include "exports/ExportFrame.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"

namespace velmokyr {
namespace client {

namespace {

// The most arguments a procedure's prototype may report.
constexpr int kMostProcedureArguments = 1024;

// A model's text as a log line shows it: control characters escaped, so that a text cannot forge lines.
std::string logText(const std::wstring& text) {
  // Line breaks stay recognisable, while other control characters and DEL collapse to a question
  // mark: "a", newline, "b", tab, "c" comes out as a\nb?c on one line.
  std::wstring escaped;
  for (wchar_t c : text) {
    if (c == L'\n') {
      escaped += L"\\n";
    } else if (c == L'\r') {
      escaped += L"\\r";
    } else if (c < 0x20 || c == 0x7f) {
      escaped += L"?";
    } else {
      escaped += c;
    }
  }
  return KYRCommon::wideStringToUtf8(escaped);
}

const std::map<std::wstring, std::wstring>& capabilities() {
  // Built once, on the first call, and constant afterwards, so the returned reference stays valid
  // and can be read from several threads without a lock.
  static const std::map<std::wstring, std::wstring> table = [] {
    std::map<std::wstring, std::wstring> t;
    for (const wchar_t* key :
         {L"hasGetObjectVersionDirect", L"hasTunnelStartGeneral", L"hasStartService", L"hasMessageThrottling",
          L"hasGetUserDetails", L"hasFinishSession", L"hasIsRunningOnCloud", L"hasQueueAuthorizationUpdate",
          L"hasTunnelStartGeneralWithLocalPort", L"hasTunnelStartWithLocalPort", L"hasExistsBucketOrObject",
          L"hasListSessionsUsage", L"hasRetrieveAccountInfo", L"hasLaunchService", L"hasLaunchServiceV2"})
      t.emplace(key, L"true");
    return t;
  }();
  return table;
}

// Runs an argument-less procedure of the model once, after its delay, on a thread of its own that
// attaches to the modelling system and runs it only while holding the modelling system's control. Owns
// the procedure handle; the thread frees the object when it ends.
class RunProcedureDelayed : public HBXThread::ThreadLoop {
public:
  RunProcedureDelayed(int handle, int delayMs) : handle_(handle), delayMs_(delayMs) {}
  // Deletes the handle only if the thread has not already done so: after a refusal, a failed start
  // or a run that threw before the handle was cleared.
  ~RunProcedureDelayed() override {
    if (handle_ != 0)
      if (Velmo* engine = velmo()) engine->VelmoProcedureHandleDelete(handle_);
  }
  bool start() { return Start(true); }

protected:
  bool RepeatingThreadAction() override {
    LOG4CXX_TRACE(libraryLogger(), "ProcedureAsync: run");
    // Waits before attaching, so the delay holds neither an attachment nor control; zero or a
    // negative delay runs at once.
    if (delayMs_ > 0) WaitMilliseconds(delayMs_);
    Velmo* engine = velmo();
    if (engine == nullptr) return false;
    bool attached = false;
    bool control = false;
    try {
      checkApiResult(engine->VelmoThreadAttach());
      attached = true;
      // Blocks while the model's own thread holds control. Any result but 1 skips the run, yet the
      // detach and the handle deletion below still happen.
      if (engine->VelmoControlGet(-1) == 1) {
        control = true;
        std::int32_t result = 0;
        checkApiResult(engine->VelmoProcedureRun(handle_, 0, nullptr, nullptr, &result));
        // Each flag is cleared before the call it guards, so if that call fails and throws, the
        // cleanup after the catch blocks does not repeat it.
        control = false;
        checkApiResult(engine->VelmoControlRelease());
      }
      attached = false;
      checkApiResult(engine->VelmoThreadDetach());
      const int handle = handle_;
      // Cleared before the deletion for the same reason: the destructor must not delete the handle
      // a second time.
      handle_ = 0;
      checkApiResult(engine->VelmoProcedureHandleDelete(handle));
    } catch (const DLLException& e) {
      LOG4CXX_ERROR(libraryLogger(), "DLLException: " << KYRCommon::wideStringToUtf8(e.whatW()));
    } catch (...) {
      LOG4CXX_ERROR(libraryLogger(), "RunProcedureAsync: unknown error");
    }
    // Whatever failed, control taken is released and an attached thread detached (the handle goes with
    // the object).
    if (control) engine->VelmoControlRelease();
    if (attached) engine->VelmoThreadDetach();
    // Ends the loop after this single pass, whether or not the procedure ran.
    return false;
  }

private:
  int handle_;
  int delayMs_;
};

}  // namespace

std::wstring capability(const std::wstring& key) {
  const auto found = capabilities().find(key);
  // An empty string can stand for "not found" because every stored value is "true"; getConfig
  // relies on this, so an entry with an empty value would be reported as missing.
  return found == capabilities().end() ? std::wstring() : found->second;
}

int getConfig(const char* service, const char* key, int value) {
  return runExport(KYRMSG_CLI_CONFIG, [&] {
    const std::wstring serviceName = requiredArgument(service, L"service");
    const std::wstring keyName = requiredArgument(key, L"key");
    TCHAR2OutHandle_AssureHandle out(value, L"value");
    LOG4CXX_INFO(libraryLogger(), "KYR_GetConfig: " << logText(serviceName));
    // The comparison is exact, so "clientdll" is refused. Both refusals are thrown before the
    // assignment to out, leaving the model's string as it was.
    if (serviceName != L"CLIENTDLL") throw DLLException(MsgLib::message(KYRMSG_CLI_INVSRV, serviceName.c_str()), 2000);
    const std::wstring found = capability(keyName);
    if (found.empty()) throw DLLException(L"key '" + keyName + L"' not found", 2000);
    out = found;
    return 1;
  });
}

namespace {

int noLongerSupported(const char* name) {
  LOG4CXX_INFO(libraryLogger(), name);
  const std::string text = std::string(name) + " is no longer supported";
  try {
    // Failing to record the error is swallowed, so the log line and the 0 result still follow.
    recordExportError(2000, KYRCommon::utf8StringToWide(text));
  } catch (...) {
  }
  LOG4CXX_ERROR(libraryLogger(), text);
  return 0;
}

}  // namespace

int getConfigVector() { return noLongerSupported("KYR_GetConfigVector"); }

int setConfig() { return noLongerSupported("KYR_SetConfig"); }

int runProcedureAsync(const char* procedure, int delayMs) {
  // Declared outside the lambda so the last handler can name the procedure; it stays "unknown" if
  // reading the argument is what failed.
  std::wstring name = L"unknown";
  return runExport(KYRMSG_CLI_ERRUNK, [&] {
    try {
      name = requiredArgument(procedure, L"procedure");
      LOG4CXX_INFO(libraryLogger(), "KYR_RunProcedureAsync: " << logText(name));
      Velmo& engine = requireVelmo();
      std::int32_t handle = 0;
      std::int32_t count = 0;
      std::vector<std::int32_t> prototype(kMostProcedureArguments, 0);
      checkApiResult(engine.VelmoProcedureHandleCreate(name.c_str(), &handle, &count, prototype.data()));
      // Takes the handle before the argument count is checked, so the refusal below also deletes
      // it.
      std::unique_ptr<RunProcedureDelayed> run(new RunProcedureDelayed(handle, delayMs));
      if (count >= 1) throw DLLException(MsgLib::message(KYRMSG_CLI_RUNPROCARG, name.c_str()), 2000);
      // A thread that cannot be made leaves nothing behind: the object and its handle go here.
      if (!run->start()) throw std::runtime_error("no thread for the delayed procedure");
      // The thread may already have finished and freed the object, so after a successful start the
      // pointer is only given up, never dereferenced.
      run.release();  // the thread frees it
      return 1;
    } catch (const DORVI::Exception&) {
      throw;
    } catch (const std::exception&) {
      throw;
    } catch (...) {
      // Only something thrown outside both exception families gets here; the handlers above keep
      // the original error and its text.
      throw DLLException(MsgLib::message(KYRMSG_CLI_RUNPROCUNK, name.c_str()), 2000);
    }
  });
}

int localLog(int level, const char* text) {
  try {
    const std::wstring converted = convertArgument(text);
    if (converted.empty()) return 1;
    const log4cxx::LoggerPtr& logger = libraryLogger();
    const std::string line = logText(converted);
    // Levels outside 0 to 2, negative ones included, are written as ERROR, so a wrong level never
    // loses the text.
    switch (level) {
      case 0:
        LOG4CXX_TRACE(logger, line);
        break;
      case 1:
        LOG4CXX_DEBUG(logger, line);
        break;
      case 2:
        LOG4CXX_INFO(logger, line);
        break;
      default:
        LOG4CXX_ERROR(logger, line);
        break;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

int passMessage(int level, const char* message) {
  try {
    const std::wstring text = convertArgument(message);
    // Empty text counts as success and returns before the modelling system is asked for.
    if (text.empty()) return 1;
    checkApiResult(requireVelmo().VelmoAPIPassMessage(level, text.c_str()));
    return 1;
  } catch (const DLLException& e) {
    setStaticLastError(e.getErrorCode(), e.whatW());
    LOG4CXX_ERROR(libraryLogger(), "DLLException: " << KYRCommon::wideStringToUtf8(e.whatW()));
  } catch (...) {
  }
  return 0;
}

}  // namespace client
}  // namespace velmokyr
