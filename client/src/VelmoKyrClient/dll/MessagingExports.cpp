// The session, queue, connection and client-request exports: each forwards to its implementation in the client core.

#include <log4cxx/logger.h>

#include "VelmoKyrClient/MessagingExports.h"
#include "exports/requests/ClientRequestExports.h"
#include "exports/messaging/MessageHandlingExports.h"
#include "exports/messaging/QueueExports.h"
#include "exports/sessions/SessionExports.h"
#include "exports/sessions/SessionListExports.h"
#include "link/ClientLoggers.h"
#include "messaging/MessageProcessor.h"

using namespace velmokyr::client;

// The 17 int parameters that the four session list exports share. They are part of each exported
// signature, so adding or moving one here changes all four for their callers at once.
#define KYR_SESSION_LIST_OUTPUTS                                                                              \
  int cliQueueHandle, int wkrQueueHandle, int statusHandle, int createTimeHandle, int envHandle,               \
      int userHandle, int projHandle, int clientReferenceHandle, int descriptionHandle, int procedureHandle,   \
      int timeOutHandle, int inputDataVersionHandle, int outputDataVersionHandle, int logFileVersionHandle,    \
      int errorMessageHandle, int modelStatusHandle, int errorCodeHandle
// Packs the parameters above into one argument by position. It refers to them by name, so it works
// only inside a function whose list was made with KYR_SESSION_LIST_OUTPUTS. All values are int, so
// the order must match the members of SessionListOutputs; a swap would compile and put one
// property where another belongs.
#define KYR_SESSION_LIST_HANDLES                                                                              \
  SessionListOutputs {                                                                                        \
    cliQueueHandle, wkrQueueHandle, statusHandle, createTimeHandle, envHandle, userHandle, projHandle,         \
        clientReferenceHandle, descriptionHandle, procedureHandle, timeOutHandle, inputDataVersionHandle,      \
        outputDataVersionHandle, logFileVersionHandle, errorMessageHandle, modelStatusHandle, errorCodeHandle  \
  }

extern "C" {

// The three ids at the end are int here, while the calls that later use a session or a queue take
// its id as char*. The int is where the new id is to be delivered, not the id itself.
int KYRT_NewSession(char* projectID, char* projectVersion, int maxInitTime, int terminateTimeOut,
                    char* authorization, int sessionID, int clientQueueID, int workerQueueID) {
  return newSession(projectID, projectVersion, maxInitTime, terminateTimeOut, authorization, sessionID,
                    clientQueueID, workerQueueID);
}
// sessionID is the id as text, not the int that was given to KYRT_NewSession.
int KYRT_StartSession(char* sessionID, int priorityAdjustment, char* scheduledAt) {
  return startSession(sessionID, priorityAdjustment, scheduledAt);
}
int KYRT_EndSession(char* sessionID) { return endSession(sessionID); }
int KYRT_TerminateSession(char* sessionID) { return terminateSession(sessionID); }
int KYRT_CurrentState(int setHandle, int stateHandle) { return currentState(setHandle, stateHandle); }
// Everything is passed by value or as text. timeOut stands in the middle of the texts, and status
// and errorCode close the list; KYRT_GetRequestInfo keeps the same order.
int KYRT_SetRequestInfo(char* sessionID, char* clientRef, char* description, char* procedure, int timeOut,
                        char* inputDataVersion, char* outputDataVersion, char* logFileVersion, char* errorMessage,
                        int status, int errorCode) {
  return setRequestInfo(sessionID, clientRef, description, procedure, timeOut, inputDataVersion, outputDataVersion,
                        logFileVersion, errorMessage, status, errorCode);
}
// Mirrors KYRT_SetRequestInfo with the types turned round for output: the three numbers become
// int* and can be written directly, while the texts become int. Only sessionID is still input.
int KYRT_GetRequestInfo(char* sessionID, int clientRef, int description, int procedure, int* timeOut,
                        int inputDataVersion, int outputDataVersion, int logFileVersion, int errorMessage,
                        int* status, int* errorCode) {
  return getRequestInfo(sessionID, clientRef, description, procedure, timeOut, inputDataVersion, outputDataVersion,
                        logFileVersion, errorMessage, status, errorCode);
}

// After expansion the function has 18 int parameters, the set and then the 17 properties, but the
// implementation receives just two arguments.
int KYRT_RetrieveSessionListInSet(int setHandle, KYR_SESSION_LIST_OUTPUTS) {
  return retrieveSessionListInSet(setHandle, KYR_SESSION_LIST_HANDLES);
}
// The filters precede the set handle, and the shared properties come last. sinceDate is handed on
// as text, so its format is judged by the implementation.
int KYRT_ListSessionSinceDateInSet(const int allUsers, char* projectName, char* projectVersion, char* sinceDate,
                                   int setHandle, KYR_SESSION_LIST_OUTPUTS) {
  return listSessionSinceDateInSet(allUsers, projectName, projectVersion, sinceDate, setHandle,
                                   KYR_SESSION_LIST_HANDLES);
}
// Takes the filters of KYRT_ListSessionSinceDateInSet without the date, so setHandle moves up one
// place.
int KYRT_ListActiveSessionsInSet(const int allUsers, char* projectName, char* projectVersion, int setHandle,
                                 KYR_SESSION_LIST_OUTPUTS) {
  return listActiveSessionsInSet(allUsers, projectName, projectVersion, setHandle, KYR_SESSION_LIST_HANDLES);
}
// status is a filter value, whereas statusHandle from the shared list is an output. It stands
// before allUsers, and both are int, so exchanging them would compile and select by the wrong
// number.
int KYRT_ListSessionByStatusInSet(const int status, const int allUsers, char* projectName, char* projectVersion,
                                  int setHandle, KYR_SESSION_LIST_OUTPUTS) {
  return listSessionByStatusInSet(status, allUsers, projectName, projectVersion, setHandle,
                                  KYR_SESSION_LIST_HANDLES);
}
int KYRT_ClearSessionDatabase(const int setHandle, int warning) { return clearSessionDatabase(setHandle, warning); }
// This listing has nine properties of its own and so does not use the shared macros. The braces
// fill SessionUsageOutputs by position, which ties their order to the order of its members.
int KYRT_ListSessionsUsage(char* beginDate, char* endDate, int setHandle, int sessionTypeHandle,
                           int accountNameHandle, int environmentHandle, int usernameHandle, int appNameHandle,
                           int appVersionHandle, int startedAtHandle, int durationHandle, int peakMemoryHandle) {
  return listSessionsUsage(beginDate, endDate, setHandle,
                           SessionUsageOutputs{sessionTypeHandle, accountNameHandle, environmentHandle,
                                               usernameHandle, appNameHandle, appVersionHandle, startedAtHandle,
                                               durationHandle, peakMemoryHandle});
}
int KYRT_SetSessionReference(char* sessionID, char* clientQueue, char* workerQueue) {
  return setSessionReference(sessionID, clientQueue, workerQueue);
}

// queueID is int here because the id is a result; the other queue calls take the id itself as
// char*.
int KYRM_CreateQueue(char* authorization, int queueID) { return createQueue(authorization, queueID); }
// Both answers are plain numbers, so they go through int* and leave the return value free for the
// outcome of the call.
int KYRM_GetQueueInfo(char* queueID, int* queuedMsg, int* closed) { return getQueueInfo(queueID, queuedMsg, closed); }
int KYRM_TerminateQueue(char* queueID) { return terminateQueue(queueID); }
int KYRM_GetQueueAuthorization(char* queueID, int authorization) {
  return getQueueAuthorization(queueID, authorization);
}
int KYRM_UpdateQueueAuthorization(char* queueID, char* authorization) {
  return updateQueueAuthorization(queueID, authorization);
}
// The callback is given as text, not as a function pointer, so the compiler can't check that it
// exists or fits. KYRC_CheckCallBackProcedurePrototype takes a procedure name for such a check.
int KYRM_CreateConnection(int connectionID, char* callBackProc) { return createConnection(connectionID, callBackProc); }
// The queue comes before the connection, here and in the removal call. Both ids are char*, so
// reversed arguments would still compile.
int KYRM_AddQueueToConnection(char* queueID, char* connectionID) {
  return addQueueToConnection(queueID, connectionID);
}
int KYRM_RemoveQueueFromConnection(char* queueID, char* connectionID) {
  return removeQueueFromConnection(queueID, connectionID);
}
int KYRM_TerminateConnection(char* connectionID) { return terminateConnection(connectionID); }
int KYRM_ClearMessageDatabase(int setHandle) { return clearMessageDatabase(setHandle); }
// Has no queue argument, so the wait can't be narrowed to one queue; KYRM_WaitForMessages takes a
// queue id and flags for that.
int KYRM_WaitForUnhandledMessage(int timeout) { return waitForUnhandledMessage(timeout); }
int KYRM_WaitForMessages(char* queueID, int flags, int timeout, int runtimeErrors) {
  return waitForMessages(queueID, flags, timeout, runtimeErrors);
}

int KYRM_SetMaxMessageQueueSize(int size) { return setMaxMessageQueueSize(size); }
// The exported symbol is spelled differently from the function it calls. Programs that look it up
// by name depend on the exported spelling.
int KYRM_GetMaxMssageQueueSize() { return getMaxMessageQueueSize(); }
int KYRM_SetMaxMessagesPerSecond(int rate) { return setMaxMessagesPerSecond(rate); }
int KYRM_GetMaxMessagesPerSecond() { return getMaxMessagesPerSecond(); }
// Takes no queue or connection, so the block can't be limited to one of them.
// KYRM_IncomingMessageBlockCount reports a count and not a yes or no.
int KYRM_BlockIncomingMessages() { return blockIncomingMessagesOfProcess(); }
int KYRM_UnblockIncomingMessages() { return unblockIncomingMessagesOfProcess(); }
int KYRM_IncomingMessageBlockCount() { return incomingMessageBlockCountOfProcess(); }
int KYRM_CurrentlyHandledQueue(int queueName) { return currentlyHandledQueue(queueName); }

// The full form, with a reference and a queue for the acknowledgement. KYRC_SendData ends in the
// same implementation, so a change there affects both exports.
int KYRC_SendDataAck(char* queueID, int identifier, int flags, int reference, char* ackQueueID) {
  return sendDataAck(queueID, identifier, flags, reference, ackQueueID);
}
// Sends without naming an acknowledgement queue: identifier 5 with flags 0 becomes
// sendDataAck(queueID, 5, 0, 0, nullptr). The trace line is written first and under this export's
// name, which tells the short form from the full one in the log.
int KYRC_SendData(char* queueID, int identifier, int flags) {
  LOG4CXX_TRACE(libraryLogger(), "KYRC_SendData");
  return sendDataAck(queueID, identifier, flags, 0, nullptr);
}
int KYRC_SendRunProcedureAck(char* queueID, char* procName, int timeOut, char* callerName, int flags, int reference,
                             char* ackQueueID) {
  return sendRunProcedureAck(queueID, procName, timeOut, callerName, flags, reference, ackQueueID);
}
// Fills the last two arguments with 0 and nullptr as KYRC_SendData does. The implementation must
// therefore accept a null ackQueueID.
int KYRC_SendRunProcedure(char* queueID, char* procName, int timeOut, char* callerName, int flags) {
  LOG4CXX_TRACE(libraryLogger(), "KYRC_SendRunProcedure");
  return sendRunProcedureAck(queueID, procName, timeOut, callerName, flags, 0, nullptr);
}
int KYRC_StopExecutionAck(char* queueID, int type, int flags, int reference, char* ackQueueID) {
  return stopExecutionAck(queueID, type, flags, reference, ackQueueID);
}
// The same pattern for stopping: type and flags pass through unchanged, and only the reference and
// the acknowledgement queue are filled in.
int KYRC_StopExecution(char* queueID, int type, int flags) {
  LOG4CXX_TRACE(libraryLogger(), "KYRC_StopExecution");
  return stopExecutionAck(queueID, type, flags, 0, nullptr);
}
int KYRC_CheckCallBackProcedurePrototype(char* procName) { return checkCallBackProcedurePrototype(procName); }

}  // extern "C"
