/*
 * Converts the plain C arguments of the client-request exports into a ClientRequest and hands it
 * to the outgoing queue. The three senders share one path: convert the texts, work out the flags,
 * fill in the method and its arguments, then call submitClientRequest. Argument values are read
 * from model handles before that call, so a refusal there leaves nothing queued. The prototype
 * check sends nothing and only looks at a procedure's argument types. Each body runs inside
 * runExport, which is given the failure family to report with.
 */
#include "exports/requests/ClientRequestExports.h"

#include <log4cxx/logger.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "exports/RemoteExportFrame.h"
#include "link/ClientLoggers.h"
#include "messaging/ClientRequest.h"
#include "model/DataTransfer.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

namespace {

// The type word of a procedure's string argument (storage 4, plus 16).
constexpr std::int32_t kStringArgument = 20;

// The queue to acknowledge to: null when not given, so that no acknowledgement is asked for it.
const wchar_t* ackQueueOf(const std::wstring& queue) { return queue.empty() ? nullptr : queue.c_str(); }

// Whether an argument of more values than a delegated call may carry is refused (cloud) or only warned
// about (on premises); the instance decides once for its life.
bool refusesOversizedArguments() { return DLLInstanceData::getInstance()->isRunningInCloud(); }

}  // namespace

// Sends the value behind one model identifier. The acknowledgement bit is added only when an
// acknowledgement queue is given; otherwise the caller's flags go out unchanged.
int sendDataAck(const char* queueText, int identifier, int flags, int reference, const char* ackText) {
  return runExport(ExportFamily{kRequestFailure, KYRMSG_CLI_SENDDAT}, [&] {
    const std::wstring queue = requiredArgument(queueText, L"queueID");
    const std::wstring ackQueue = convertArgument(ackText);
    LOG4CXX_DEBUG(libraryLogger(), "KYRC_SendDataAck(queueID='" << KYRCommon::wideStringToUtf8(queue) << "')");
    const int sent = ackQueue.empty() ? flags : (flags | kRequestFlagAck);
    ClientRequest request;
    // The single slot must exist before the next call, which fills it with the value and also
    // yields the name that the request is sent under.
    request.arguments.resize(1);
    std::wstring name;
    getKYRValueFromHandle(identifier, request.arguments[0], name, refusesOversizedArguments());
    requireText(name, L"identifier");
    request.methodId = kMethodSendData;
    request.identifier = name;
    return submitClientRequest(queue.c_str(), request, sent, reference, ackQueueOf(ackQueue));
  });
}

// Runs a procedure in the other model. The target procedure is opened only for its argument types;
// the values come from the arguments of the caller's procedure.
int sendRunProcedureAck(const char* queueText, const char* procText, int timeOut, const char* callerText, int flags,
                        int reference, const char* ackText) {
  return runExport(ExportFamily{kRequestFailure, KYRMSG_CLI_RUNPROC}, [&] {
    const std::wstring queue = requiredArgument(queueText, L"queueID");
    const std::wstring procName = requiredArgument(procText, L"procName");
    const std::wstring callerName = convertArgument(callerText);
    const std::wstring ackQueue = convertArgument(ackText);
    LOG4CXX_DEBUG(libraryLogger(), "KYRC_SendRunProcedureAck(queueID='"
                                       << KYRCommon::wideStringToUtf8(queue) << "', procName='" << KYRCommon::wideStringToUtf8(procName) << "', callerName='"
                                       << KYRCommon::wideStringToUtf8(callerName) << "', ackQueueID='" << KYRCommon::wideStringToUtf8(ackQueue) << "')");
    // -1 is the lowest time-out accepted, so -2 is refused while 0 and 1000 pass.
    if (timeOut < -1) throw DLLException(MsgLib::message(KYRMSG_CLI_RUNTOUT), 2000);
    std::vector<std::int32_t> kinds;
    {
      // The block ends the target's use as soon as its types are copied, before the caller's
      // procedure is opened.
      Procedure procedure;
      openProcedure(procName, procedure);
      kinds = procedure.kinds;
    }
    // The caller's handle is held by its guard: a mismatch below releases it as a success does.
    Procedure caller;
    if (!callerName.empty()) {
      openProcedure(callerName, caller);
      // Count, order and type must all agree: a target of {20, 18} refuses a caller of {20, 17} as
      // well as one of {20}.
      if (caller.kinds != kinds) throw DLLException(MsgLib::message(KYRMSG_CLI_RUNARG), 2000);
    } else if (!kinds.empty()) {
      // Without a caller there is nowhere to read values from, so only a target without arguments
      // may go on.
      throw DLLException(MsgLib::message(KYRMSG_CLI_RUNCALL), 2000);
    }
    ClientRequest request;
    request.arguments.resize(kinds.size());
    Velmo& engine = requireVelmo();
    const bool inCloud = refusesOversizedArguments();
    for (size_t i = 0; i < kinds.size(); ++i) {
      std::int32_t argument = 0;
      checkApiResult(engine.VelmoProcedureArgumentHandleCreate(caller.handle.get(), static_cast<std::int32_t>(i),
                                                              &argument));
      // Guards the argument's handle for one pass of the loop, so handles do not pile up over a
      // long argument list.
      const IssuedHandle held(argument);
      std::wstring ignored;
      getKYRValueFromHandle(held.get(), request.arguments[i], ignored, inCloud);
    }
    // The values are in the request by now, so the procedure handle is given up before the
    // submission rather than held through it.
    caller.handle.reset(0);
    request.methodId = kMethodSendRunProcedure;
    request.identifier = procName;
    request.timeOut = timeOut;
    // A null queue leaves the acknowledgement's queue empty: the receiver then sends none.
    static const wchar_t kNoQueue[] = L"";
    // Unlike in the other two senders, the acknowledgement bit is set even without a queue: flags
    // 0 goes out as 1.
    return submitClientRequest(queue.c_str(), request, flags | kRequestFlagAck, reference,
                               ackQueue.empty() ? kNoQueue : ackQueue.c_str());
  });
}

// Sends a stop request, which carries a type but no arguments.
int stopExecutionAck(const char* queueText, int type, int flags, int reference, const char* ackText) {
  return runExport(ExportFamily{kRequestFailure, KYRMSG_CLI_SENDDAT}, [&] {
    const std::wstring queue = requiredArgument(queueText, L"queueID");
    const std::wstring ackQueue = convertArgument(ackText);
    LOG4CXX_DEBUG(libraryLogger(),
                  "KYRC_StopExecutionAck(queueID='" << KYRCommon::wideStringToUtf8(queue) << "', ackQueueID='" << KYRCommon::wideStringToUtf8(ackQueue) << "')");
    // Priority is added whatever the caller passes: flags 0 becomes 2, and flags 4 with an
    // acknowledgement queue becomes 4 + 2 + 1 = 7.
    int sent = flags | kRequestFlagPriority;
    if (!ackQueue.empty()) sent |= kRequestFlagAck;
    ClientRequest request;
    request.methodId = kMethodStopExecution;
    request.type = type;
    return submitClientRequest(queue.c_str(), request, sent, reference, ackQueueOf(ackQueue));
  });
}

int checkCallBackProcedurePrototype(const char* procText) {
  return runExport(ExportFamily{kRequestFailure, KYRMSG_CLI_RUNPROC}, [&] {
    const std::wstring procName = requiredArgument(procText, L"procName");
    LOG4CXX_DEBUG(libraryLogger(), "KYRC_CheckCallBackProcedurePrototype('" << KYRCommon::wideStringToUtf8(procName) << "')");
    Procedure procedure;
    openProcedure(procName, procedure);
    // The size is tested first, so that kinds[0] is not read for a procedure without arguments.
    return procedure.kinds.size() == 1 && procedure.kinds[0] == kStringArgument ? 1 : 0;
  });
}

}  // namespace client
}  // namespace velmokyr
