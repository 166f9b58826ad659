/*
 * Creates, starts, ends and interrupts sessions at the session manager, writes session states into
 * the model, and sends or fetches the request info of a session. An export runs its body in
 * runExport, checks and converts its arguments first, and then calls the manager through
 * callSessionManager, which supplies the ticket; outputs are filled from the reply.
 * DLLInstanceData keeps the known sessions: newSession stores one there, and startSession,
 * endSession and terminateSession look it up by id, whereas the state and request info exports
 * work from the ids alone.
 */
#include "exports/sessions/SessionExports.h"

#include <limits>

#include <log4cxx/logger.h>

#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "exports/RemoteExportFrame.h"
#include "exports/SetOutputs.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "velmokyr/session/Services.h"

namespace velmokyr {
namespace client {

namespace {

using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::session::KYRRequestInfo;
using velmokyr::session::KYRSession;
using Ticket = DLLInstanceData::Ticket;
using SessionManager = velmokyr::session::IKYRSessionManagerService;

// kSessionFailure is common to the exports here; the message is what varies with the operation.
ExportFamily family(int message) { return ExportFamily{kSessionFailure, message}; }

// One state change of a known session: the stored record, asked of the session manager when not stored.
int changeSession(const char* exportName, int message, const char* sessionText,
                  int32_t (SessionManager::*method)(const Ticket&, const KYRSession&)) {
  return runExport(family(message), [&] {
    const std::wstring id = requiredArgument(sessionText, L"sessionID");
    LOG4CXX_INFO(libraryLogger(), exportName << "( sessionID='" << KYRCommon::wideStringToUtf8(id) << "' )");
    // The record is copied, so the request carries the full session and not just its id, and later
    // changes to the stored one do not reach it.
    const KYRSession session = *DLLInstanceData::getInstance()->findSession(id);
    // `method` selects the operation, since ending and interrupting take the same arguments. What
    // callSessionManager returns is dropped: getting past this line without an exception is what
    // counts as success.
    callSessionManager([&](SessionManager& manager, const Ticket& ticket) { return (manager.*method)(ticket, session); });
    return 1;
  });
}

// Serves the request info calls, which identify the session by its id: no findSession precedes
// them, and the other fields of the record keep their defaults.
KYRSession sessionNamed(const std::wstring& id) {
  KYRSession session;
  session.sessionID = id;
  return session;
}

}  // namespace

// Texts are checked first, then the output handles, then the two limits. NewSession is called only
// when all of them have passed, so a refused argument never leaves a new session behind on the
// server.
int newSession(const char* projectText, const char* versionText, int maxInitTime, int terminateTimeOut,
               const char* authorizationText, int sessionHandle, int clientQueueHandle, int workerQueueHandle) {
  return runExport(family(KYRMSG_CLI_CREATESESSION), [&] {
    const std::wstring project = requiredArgument(projectText, L"projectID");
    const std::wstring version = requiredArgument(versionText, L"projectVersion");
    const std::wstring authorization = convertArgument(authorizationText);
    TCHAR2OutHandle sessionID(sessionHandle, L"sessionID");
    TCHAR2OutHandle clientQueueID(clientQueueHandle, L"clientQueueID");
    TCHAR2OutHandle workerQueueID(workerQueueHandle, L"workerQueueID");
    LOG4CXX_INFO(libraryLogger(), "KYRT_NewSession( projectID='" << KYRCommon::wideStringToUtf8(project) << "', projectVersion='"
                                                                 << KYRCommon::wideStringToUtf8(version) << "', authorization= '"
                                                                 << KYRCommon::wideStringToUtf8(authorization) << "')");
    // Both limits are the model's promise to the session host; the session manager takes neither.
    if (maxInitTime < 1)
      throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_INT, L"maxInitTime", maxInitTime), 2000);
    // Tested after maxInitTime, so with both at 0 the error names maxInitTime. The smallest value
    // either accepts is 1.
    if (terminateTimeOut < 1)
      throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_INT, L"terminateTimeOut", terminateTimeOut), 2000);
    // A failure while building this list ends the export before the manager has created anything.
    const std::vector<KYREntityAuthorization> auth = authorizationWithOwner(authorization);
    velmokyr::publishing::KYRProject request;
    request.name = project;
    request.version = version;
    const KYRSession session = callSessionManager(
        [&](SessionManager& manager, const Ticket& ticket) { return manager.NewSession(ticket, request, auth); });
    LOG4CXX_INFO(libraryLogger(), "KYRT_NewSession( ... ) => (sessionID='"
                                      << KYRCommon::wideStringToUtf8(session.sessionID) << "', clientQueueID='" << KYRCommon::wideStringToUtf8(session.clientQueueID)
                                      << "', workerQueueID='" << KYRCommon::wideStringToUtf8(session.workerQueueID) << "')");
    sessionID = session.sessionID;
    clientQueueID = session.clientQueueID;
    workerQueueID = session.workerQueueID;
    // Kept for the exports that later name this session by its id: findSession can then supply the
    // whole record, queue ids included, without asking the session manager.
    DLLInstanceData::getInstance()->rememberSession(session);
    return 1;
  });
}

int startSession(const char* sessionText, int priorityAdjustment, const char* scheduledText) {
  return runExport(family(KYRMSG_CLI_FINSESSION), [&] {
    const std::wstring id = requiredArgument(sessionText, L"sessionID");
    const std::wstring scheduledAt = convertArgument(scheduledText);
    LOG4CXX_INFO(libraryLogger(), "KYRT_StartSession( sessionID='" << KYRCommon::wideStringToUtf8(id) << "', priorityAdjustment="
                                                                   << priorityAdjustment << ", scheduledAt= '"
                                                                   << KYRCommon::wideStringToUtf8(scheduledAt) << "')");
    // Held in 64 bits so that the range can be tested before the cast below narrows it: 2147483647
    // passes, while 2147483648 is refused because it would arrive as -2147483648. The epoch
    // itself, 0, is accepted.
    const std::int64_t seconds = parseDateArgument(scheduledAt);
    // The session manager takes the time in 32 bits: a later time (from 2038-01-19) or one before the
    // epoch would arrive as another time altogether.
    if (seconds < 0 || seconds > std::numeric_limits<std::int32_t>::max())
      throw DLLException(MsgLib::message(KYRMSG_CLI_INVDATE, scheduledAt.c_str()), 2000);
    // The lookup comes after the date check because it may itself ask the session manager: a date
    // out of range costs no exchange.
    const KYRSession session = *DLLInstanceData::getInstance()->findSession(id);
    callSessionManager([&](SessionManager& manager, const Ticket& ticket) {
      return manager.StartSession(ticket, session, priorityAdjustment, static_cast<std::int32_t>(seconds));
    });
    return 1;
  });
}

int endSession(const char* sessionText) {
  return changeSession("KYRT_EndSession", KYRMSG_CLI_FINSESSION, sessionText, &SessionManager::EndSession);
}

// Shares the argument check, lookup and logging with endSession; the differences are the failure
// message and the manager's method, which is called InterruptSession there.
int terminateSession(const char* sessionText) {
  return changeSession("KYRT_TerminateSession", KYRMSG_CLI_INTSESSION, sessionText,
                       &SessionManager::InterruptSession);
}

// Session ids are read from the elements of setHandle, but the states are written under elements
// of the domain over which stateHandle is declared. The two sets are not compared here.
int currentState(int setHandle, int stateHandle) {
  return runExport(family(KYRMSG_CLI_SESSIONSTATE), [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRT_CurrentState");
    requireHandle(setHandle, L"setHandle");
    requireHandle(stateHandle, L"stateHandle");
    const int setType = identifierType(setHandle);
    // Both identifiers are checked before the manager is asked, so one of the wrong type fails
    // with no exchange and no change to the model.
    if (setType != 1 && setType != 2)
      throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_TYPE, L"setHandle", L"set"), 2000);
    if (identifierType(stateHandle) != 30)
      throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_TYPE, L"stateHandle", L"number"), 2000);
    // Type 30 alone is not enough: the storage must be 1 or 2 as well. The accepted value is
    // needed again below, where assignNumber receives it with each state.
    std::int32_t storage = 0;
    checkApiResult(requireVelmo().VelmoAttributeStorage(stateHandle, &storage));
    if (storage != 1 && storage != 2)
      throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_TYPE, L"stateHandle", L"number"), 2000);
    const std::vector<std::wstring> ids = elementNamesByOrdinal(setHandle);
    // An empty set is a success without an exchange, and stateHandle keeps the values it had.
    if (ids.empty()) return 1;
    const auto entries = callSessionManager(
        [&](SessionManager& manager, const Ticket& ticket) { return manager.RetrieveSessionList(ticket, ids); });
    // An empty reply is a success too; the domain is not looked up and nothing is written.
    if (entries.empty()) return 1;
    std::int32_t domainHandle = 0;
    checkApiResult(requireVelmo().VelmoAttributeDeclarationDomain(stateHandle, &domainHandle));
    // Declared before the writer and therefore destroyed after it, so the domain handle is held
    // for as long as the writer exists.
    const IssuedHandle domain(domainHandle);
    SetWriter writer(domain.get());
    // The loop follows the reply and not `ids`: if three sessions are asked for and two entries
    // come back, two states are assigned and the third session gets no assignment.
    for (const auto& entry : entries) {
      // add has to come first, because the element number it returns tells assignNumber where the
      // state belongs.
      const std::int32_t element = writer.add(entry.session.sessionID);
      writer.assignNumber(stateHandle, storage, element, entry.status);
    }
    return 1;
  });
}

// No earlier info is fetched or merged here: the record sent holds the arguments of this one call,
// empty texts included.
int setRequestInfo(const char* sessionText, const char* clientRef, const char* description, const char* procedure,
                   int timeOut, const char* inputDataVersion, const char* outputDataVersion,
                   const char* logFileVersion, const char* errorMessage, int status, int errorCode) {
  return runExport(family(KYRMSG_CLI_SESSIONLIST), [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRT_SetRequestInfo");
    const KYRSession session = sessionNamed(convertArgument(sessionText));
    KYRRequestInfo info;
    info.clientReference = convertArgument(clientRef);
    info.description = convertArgument(description);
    info.procedure = convertArgument(procedure);
    info.timeOut = timeOut;
    info.inputDataVersion = convertArgument(inputDataVersion);
    info.outputDataVersion = convertArgument(outputDataVersion);
    info.logFileVersion = convertArgument(logFileVersion);
    info.errorMessage = convertArgument(errorMessage);
    info.status = status;
    info.errorCode = errorCode;
    log4cxx::LoggerPtr logger = libraryLogger();
    // Traced before the correction below, so the trace shows errorMessage as the model passed it.
    LOG4CXX_TRACE(logger, "clientRef=" << KYRCommon::wideStringToUtf8(info.clientReference));
    LOG4CXX_TRACE(logger, "description=" << KYRCommon::wideStringToUtf8(info.description));
    LOG4CXX_TRACE(logger, "procedure=" << KYRCommon::wideStringToUtf8(info.procedure));
    LOG4CXX_TRACE(logger, "timeOut=" << info.timeOut);
    LOG4CXX_TRACE(logger, "inputDataVersion=" << KYRCommon::wideStringToUtf8(info.inputDataVersion));
    LOG4CXX_TRACE(logger, "outputDataVersion=" << KYRCommon::wideStringToUtf8(info.outputDataVersion));
    LOG4CXX_TRACE(logger, "logFileVersion=" << KYRCommon::wideStringToUtf8(info.logFileVersion));
    LOG4CXX_TRACE(logger, "errorMessage=" << KYRCommon::wideStringToUtf8(info.errorMessage));
    LOG4CXX_TRACE(logger, "status=" << info.status);
    LOG4CXX_TRACE(logger, "errorCode=" << info.errorCode);
    // A message without a code would tell whoever reads the request that it failed while it did not.
    if (info.errorCode == 0 && !info.errorMessage.empty()) {
      // Logged before the clearing, as the text is gone afterwards and the server does not receive
      // it.
      LOG4CXX_WARN(logger, "errorCode=0 while errorMessage='" << KYRCommon::wideStringToUtf8(info.errorMessage) << "'");
      LOG4CXX_WARN(logger, "therefore clearing errorMessage before sending the RequestInfo to the server");
      // With errorCode 0 and errorMessage "disk full" the server gets 0 and an empty text; with
      // errorCode 5 the same text goes out unchanged. In both cases status is sent as given.
      info.errorMessage.clear();
    }
    callSessionManager(
        [&](SessionManager& manager, const Ticket& ticket) { return manager.SetRequestInfo(ticket, session, info); });
    return 1;
  });
}

int getRequestInfo(const char* sessionText, int clientRefHandle, int descriptionHandle, int procedureHandle,
                   int* timeOut, int inputHandle, int outputHandle, int logFileHandle, int errorMessageHandle,
                   int* status, int* errorCode) {
  return runExport(family(KYRMSG_CLI_SESSIONLIST), [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRT_GetRequestInfo");
    const KYRSession session = sessionNamed(convertArgument(sessionText));
    // The text outputs are bound ahead of the request, so a handle that fails to bind ends the
    // export before the manager is asked.
    TCHAR2OutHandle clientRef(clientRefHandle, L"clientRef");
    TCHAR2OutHandle description(descriptionHandle, L"description");
    TCHAR2OutHandle procedure(procedureHandle, L"procedure");
    TCHAR2OutHandle inputDataVersion(inputHandle, L"inputDataVersion");
    TCHAR2OutHandle outputDataVersion(outputHandle, L"outputDataVersion");
    TCHAR2OutHandle logFileVersion(logFileHandle, L"logFileVersion");
    TCHAR2OutHandle errorMessage(errorMessageHandle, L"errorMessage");
    // The three numbers have no place to go without their addresses: refused before anything is asked.
    requireOutput(timeOut, L"timeOut");
    requireOutput(status, L"status");
    requireOutput(errorCode, L"errorCode");
    // The reply is collected in `info` first: if the manager call throws, the numbers behind
    // timeOut, status and errorCode still hold the caller's values.
    const KYRRequestInfo info = callSessionManager(
        [&](SessionManager& manager, const Ticket& ticket) { return manager.GetRequestInfo(ticket, session); });
    // Texts are written before the plain numbers, so an exception while writing a text also leaves
    // those three numbers untouched.
    clientRef = info.clientReference;
    description = info.description;
    procedure = info.procedure;
    inputDataVersion = info.inputDataVersion;
    outputDataVersion = info.outputDataVersion;
    logFileVersion = info.logFileVersion;
    errorMessage = info.errorMessage;
    *timeOut = info.timeOut;
    *status = info.status;
    *errorCode = info.errorCode;
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
