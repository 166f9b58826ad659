/*
 * Administers the model's message queues and its one messaging connection, and runs received
 * messages on the caller's thread. Except for one of the two waits, each export runs inside
 * runExport, which turns a thrown error into the family's failure code and last error. Inside it,
 * arguments and output handles are checked first, then callMessaging hands the service and a
 * ticket to the request, and outputs are written last. Attaching and detaching also maintain the
 * reconnect list in MessagingState, from which a new connection gets its queues back after a lost
 * link. The waits send no request of their own: they make sure a connection exists and leave the
 * work to the message processor.
 */
#include "exports/messaging/QueueExports.h"

#include <log4cxx/logger.h>

#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "exports/RemoteExportFrame.h"
#include "link/ClientLoggers.h"
#include "messaging/MessageProcessor.h"
#include "messaging/MessagingState.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"
#include "velmokyr/messaging/Services.h"

namespace velmokyr {
namespace client {

namespace {

using velmokyr::authentication::KYREntityAuthorization;
using Ticket = DLLInstanceData::Ticket;
using Messaging = velmokyr::messaging::IKYRMessagingService;

ExportFamily queueFamily(int message) { return ExportFamily{kQueueFailure, message}; }
// For failures that have no message number: the 0 leaves the literal text as the description.
ExportFamily queueFamily(const wchar_t* text) { return ExportFamily{kQueueFailure, 0, text}; }

// Turns authorization text into the list the service takes. The current user's entity is passed as
// a function, so the instance is consulted only if the parser asks for it. With addCreator set, an
// empty text still yields an entry for the creator; without it the list holds just what the text
// says.
std::vector<KYREntityAuthorization> authorizationList(const std::wstring& text, bool addCreator) {
  std::vector<KYREntityAuthorization> list;
  KYRCommon::parseAuthorizationText(text, list, addCreator, [] {
    return static_cast<int>(DLLInstanceData::getInstance()->getCurrentUser().entity);
  });
  return list;
}

// The type words of a call-back procedure's arguments: a string and two integers.
constexpr std::int32_t kCallBackKinds[3] = {20, 18, 18};

// A call on the current connection: made (or made again after a reset of the link) in every attempt, so
// that a second attempt after a lost connection names the connection that exists, not an empty id.
template <class Call>
void onCurrentConnection(Call call) {
  // The instance is fetched once, but ensureConnected and getConnectionId belong inside the lambda
  // and in this order, because the id is only meaningful once a connection stands. The id is kept
  // in a local string so that the c_str() handed to the service stays valid during the call.
  const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
  callMessaging([&](Messaging& messaging, const Ticket& ticket) {
    instance->ensureConnected();
    const std::wstring connection = instance->getConnectionId();
    return call(messaging, ticket, connection);
  });
}

}  // namespace

int createQueue(const char* authorizationText, int queueHandle) {
  return runExport(queueFamily(KYRMSG_CLI_NEWQUEUE), [&] {
    const std::wstring authorization = convertArgument(authorizationText);
    // Checked before the server is asked: a refused handle, such as 0, then fails with nothing
    // sent, and no queue is left behind whose id the model never learned.
    TCHAR2OutHandle_AssureHandle queueID(queueHandle, L"queueID");
    LOG4CXX_INFO(libraryLogger(), "KYRM_CreateQueue( authorization='" << KYRCommon::wideStringToUtf8(authorization) << "')");
    const auto auth = authorizationList(authorization, true);
    const velmokyr::messaging::QueueInfo info =
        callMessaging([&](Messaging& messaging, const Ticket& ticket) { return messaging.CreateQueue(ticket, auth); });
    LOG4CXX_INFO(libraryLogger(), "KYRM_CreateQueue( ... ) => (queueID='" << KYRCommon::wideStringToUtf8(info.queueID) << "')");
    queueID = info.queueID;
    return 1;
  });
}

int getQueueInfo(const char* queueText, int* queuedMsg, int* closed) {
  return runExport(queueFamily(KYRMSG_CLI_NEWQUEUE), [&] {
    const std::wstring queue = requiredArgument(queueText, L"queueID");
    LOG4CXX_DEBUG(libraryLogger(), "KYRM_GetQueueInfo( queueID='" << KYRCommon::wideStringToUtf8(queue) << "'");
    requireOutput(queuedMsg, L"queuedMsg");
    requireOutput(closed, L"closed");
    // The two integers are written only after the call has returned, so a failed request leaves
    // the caller's values as they were. Only queueStatus 1 gives closed = 1; any other status
    // gives 0.
    const velmokyr::messaging::QueueInfo info = callMessaging(
        [&](Messaging& messaging, const Ticket& ticket) { return messaging.GetQueueInfo(ticket, queue.c_str()); });
    *queuedMsg = info.queuedMsg;
    *closed = info.queueStatus == 1 ? 1 : 0;
    return 1;
  });
}

int terminateQueue(const char* queueText) {
  return runExport(queueFamily(KYRMSG_CLI_DESTRQUEUE), [&] {
    const std::wstring queue = requiredArgument(queueText, L"queueID");
    LOG4CXX_INFO(libraryLogger(), "KYRM_TerminateQueue(queueID='" << KYRCommon::wideStringToUtf8(queue) << "')");
    callMessaging(
        [&](Messaging& messaging, const Ticket& ticket) { return messaging.TerminateQueue(ticket, queue.c_str()); });
    return 1;
  });
}

int getQueueAuthorization(const char* queueText, int authorizationHandle) {
  return runExport(queueFamily(L"Cannot get queue authorization"), [&] {
    // Unlike requiredArgument, convertArgument lets an empty id through, so it is the server that
    // answers for one here.
    const std::wstring queue = convertArgument(queueText);
    TCHAR2OutHandle_AssureHandle authorization(authorizationHandle, L"authorization");
    LOG4CXX_DEBUG(libraryLogger(), "KYRM_GetQueueAuthorization( queueID='" << KYRCommon::wideStringToUtf8(queue) << "'");
    const auto list = callMessaging([&](Messaging& messaging, const Ticket& ticket) {
      return messaging.GetQueueAuthorization(ticket, queue.c_str());
    });
    authorization = KYRCommon::formatAuthorizationText(list);
    return 1;
  });
}

int updateQueueAuthorization(const char* queueText, const char* authorizationText) {
  return runExport(queueFamily(L"Cannot update queue authorization"), [&] {
    const std::wstring queue = convertArgument(queueText);
    const std::wstring authorization = convertArgument(authorizationText);
    LOG4CXX_DEBUG(libraryLogger(), "KYRM_UpdateQueueAuthorization( queueID='" << KYRCommon::wideStringToUtf8(queue) << "', authorization='"
                                                                             << KYRCommon::wideStringToUtf8(authorization) << "')");
    // No creator entry is added here: the update sends the rights exactly as written, so
    // "#7+42#1-30" reads back the same from getQueueAuthorization.
    const auto auth = authorizationList(authorization, false);
    callMessaging([&](Messaging& messaging, const Ticket& ticket) {
      return messaging.UpdateQueueAuthorization(ticket, queue.c_str(), auth);
    });
    return 1;
  });
}

int createConnection(int connectionHandle, const char* procedureText) {
  return runExport(ExportFamily{kConnectionFailure, KYRMSG_CLI_NEWCONN}, [&] {
    TCHAR2OutHandle_AssureHandle connectionID(connectionHandle, L"connectionID");
    const std::wstring procedureName = requiredArgument(procedureText, L"callBackProc");
    LOG4CXX_INFO(libraryLogger(),
                 "KYRM_CreateConnection( connectionID=..., callBackProc='" << KYRCommon::wideStringToUtf8(procedureName) << "'");
    // The prototype is checked and the procedure installed also when a connection exists already (any
    // messaging export makes one): a model must not believe a gate is in place that was never set up.
    Procedure procedure;
    openProcedure(procedureName, procedure);
    // The count is tested before the kinds are indexed, since the loop below reads three entries.
    // Until the handle is released further down, the local Procedure owns it, so a throw here
    // leaves no procedure handle open.
    if (procedure.kinds.size() != 3)
      throw DLLException(MsgLib::message(KYRMSG_CLI_INCOMPARG, procedureName.c_str()), kConnectionFailure);
    // The message counts arguments from 1. A procedure with kinds {20, 20, 18} passes i = 0, fails
    // at i = 1 where 18 is expected, and is reported as "argument 2 must be integer".
    for (int i = 0; i < 3; ++i) {
      if (procedure.kinds[static_cast<size_t>(i)] != kCallBackKinds[i])
        throw DLLException(MsgLib::message(KYRMSG_CLI_CBARGINCOMP, i + 1, i == 0 ? L"string" : L"integer"),
                           kConnectionFailure);
    }
    const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
    // release() passes ownership of the handle to the processor, which lets go of the one it held
    // before. Installing comes before connecting, so the call-back is in place when the first
    // message can arrive on a new connection.
    instance->messageProcessor().setCallBackProcedure(procedure.handle.release());
    instance->ensureConnected();
    // The model gets this fixed name, not the server's connection id, which changes whenever the
    // link is made anew.
    connectionID = kModelConnectionId;
    return 1;
  });
}

int addQueueToConnection(const char* queueText, const char* connectionText) {
  return runExport(queueFamily(KYRMSG_CLI_ADDCONN), [&] {
    const std::wstring queue = requiredArgument(queueText, L"queueID");
    // The given id must not be empty, but otherwise it is only logged: the request goes to the
    // current connection whatever the model calls it.
    const std::wstring given = requiredArgument(connectionText, L"connectionID");
    LOG4CXX_INFO(libraryLogger(),
                 "KYRM_AddQueueToConnection( queueID='" << KYRCommon::wideStringToUtf8(queue) << "', connectionID='" << KYRCommon::wideStringToUtf8(given) << "')");
    onCurrentConnection([&](Messaging& messaging, const Ticket& ticket, const std::wstring& connection) {
      return messaging.AddQueueToConnection(ticket, queue.c_str(), connection.c_str());
    });
    // Recorded only after the server has accepted the queue, so a failed attachment is not
    // repeated on later connections.
    DLLInstanceData::getInstance()->messaging().addReconnectQueue(queue);
    LOG4CXX_INFO(libraryLogger(), "KYRM_AddQueueToConnection( queueID='" << KYRCommon::wideStringToUtf8(queue) << "', connectionID='"
                                                                        << KYRCommon::wideStringToUtf8(given) << "') ==> OK");
    return 1;
  });
}

int removeQueueFromConnection(const char* queueText, const char* connectionText) {
  return runExport(queueFamily(KYRMSG_CLI_REMCONN), [&] {
    const std::wstring queue = requiredArgument(queueText, L"queueID");
    const std::wstring given = requiredArgument(connectionText, L"connectionID");
    LOG4CXX_INFO(libraryLogger(), "KYRM_RemoveQueueFromConnection(queueID='" << KYRCommon::wideStringToUtf8(queue) << "', connectionID='"
                                                                            << KYRCommon::wideStringToUtf8(given) << "' )");
    // This too connects first when there is no connection. If the request fails, the line after it
    // is not reached and the queue stays on the reconnect list.
    onCurrentConnection([&](Messaging& messaging, const Ticket& ticket, const std::wstring& connection) {
      return messaging.RemoveQueueFromConnection(ticket, queue.c_str(), connection.c_str());
    });
    DLLInstanceData::getInstance()->messaging().removeReconnectQueue(queue);
    return 1;
  });
}

int terminateConnection(const char* connectionText) {
  return runExport(ExportFamily{kConnectionFailure, KYRMSG_CLI_CLOSECONN}, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRM_TerminateConnection");
    convertArgument(connectionText);
    const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
    // Nothing to end counts as success, and returning here keeps the last error the model may
    // still want to read.
    if (!instance->IsConnected()) return 1;
    instance->terminateConnection(false);
    instance->setLastError(0, std::wstring());
    MessagingState& messaging = instance->messaging();
    // Empties the reconnect list, so the next connection starts with only the queues attached to
    // it from then on.
    for (const std::wstring& queue : messaging.reconnectQueues()) messaging.removeReconnectQueue(queue);
    return 1;
  });
}

int clearMessageDatabase(int setHandle) {
  return runExport(ExportFamily{kConnectionFailure, KYRMSG_CLI_CLOSECONN}, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRM_ClearMessageDatabase");
    requireHandle(setHandle, L"setHandle");
    // The set's element names are the queue ids to clear; a set handle of 0 has been refused just
    // before.
    const std::vector<std::wstring> queues = elementNamesByIteration(setHandle);
    // An empty list would leave the server to decide what clearing "no queue" means; nothing is asked.
    if (queues.empty()) return 1;
    callMessaging([&](Messaging& messaging, const Ticket& ticket) {
      return messaging.ClearMessageDatabase(ticket, queues, 0);
    });
    return 1;
  });
}

namespace {

// Makes the connection the waits need; false (with the two warnings) when it cannot be made.
bool connectedForWaiting(DLLInstanceData& instance, const char* exportName) {
  // An existing connection is used silently. Otherwise one attempt is made through
  // ensureConnected, and whatever it throws ends here, so the waits see a plain false and answer
  // -1.
  if (instance.IsConnected()) return true;
  LOG4CXX_WARN(libraryLogger(), exportName << ": not connected");
  try {
    instance.ensureConnected();
    return true;
  } catch (...) {
    LOG4CXX_WARN(libraryLogger(), exportName << ": unable to setup new connection");
    return false;
  }
}

}  // namespace

int waitForUnhandledMessage(int timeout) {
  LOG4CXX_TRACE(libraryLogger(), "KYRM_WaitForUnhandledMessage(timeout=" << timeout << ")");
  // This wait runs outside runExport and therefore has to stop exceptions itself. findInstance may
  // come back empty, which answers -1 just like a connection that cannot be made.
  const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::findInstance();
  if (!instance || !connectedForWaiting(*instance, "KYRM_WaitForUnhandledMessage")) return -1;
  try {
    // The null queue and flags 0 set no condition on the message. The count is reduced to a yes or
    // no: three messages run in one call still answer 1.
    return instance->messageProcessor().handleMessages(nullptr, 0, timeout) > 0 ? 1 : 0;
  } catch (...) {
    // What a handled message raises is dealt with in the processor; nothing else may reach the model.
    LOG4CXX_ERROR(libraryLogger(), "KYRM_WaitForUnhandledMessage: unknown exception occurred");
    return 0;
  }
}

int waitForMessages(const char* queueText, int flags, int timeout, int runtimeErrorsHandle) {
  // The output check may refuse the handle: that, too, is reported and never leaves the export.
  int result = -1;
  // The value runExport returns is ignored; the answer travels through result. It stays -1 on a
  // refused handle, a missing connection or an exception from handleMessages, and becomes the
  // count once that call returns, so 0 means connected but nothing ran.
  runExport(ExportFamily{kQueueFailure, 0, L"unknown exception occurred"}, [&] {
    const std::wstring queue = convertArgument(queueText);
    TCHAR2OutHandle_AssureHandle runtimeErrors(runtimeErrorsHandle, L"runtimeErrors");
    LOG4CXX_TRACE(libraryLogger(), "KYRM_WaitForMessages(queueID='" << KYRCommon::wideStringToUtf8(queue) << "', flags=" << flags
                                                                    << ", timeout=" << timeout << ", ... )");
    const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
    // Leaving before runtimeErrors is assigned still empties that output, so the model does not
    // read text from an earlier wait.
    if (!connectedForWaiting(*instance, "KYRM_WaitForMessages")) return 0;
    // An empty queue id becomes a null pointer, the same "any queue" that waitForUnhandledMessage
    // passes.
    result = instance->messageProcessor().handleMessages(queue.empty() ? nullptr : queue.c_str(), flags, timeout);
    // The gathered text is handed over before it is cleared; clearing it keeps these messages from
    // being reported again by the next wait.
    runtimeErrors = runtimeErrorText();
    clearRuntimeErrorText();
    return 1;
  });
  return result;
}

}  // namespace client
}  // namespace velmokyr
