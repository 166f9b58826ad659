#pragma once

// The exports through which a running model creates and drives server-side sessions (KYRT_), administers
// its message queues and messaging connection (KYRM_) and sends requests to other models (KYRC_), as the modelling system calls them on its own
// thread. A text argument points at the engine's own text although declared char* (null: the empty text).
// An int argument named for a text output is a scalar string identifier of the model (0: not wanted unless
// said otherwise); an int* output must not be null where the export names it. The list exports take a set
// and parameters indexed over it (0: not wanted). Unless said otherwise below, an export returns 1 or 0 and a
// 0 leaves its reason in the last error (KYR_GetLastError).

#include "common/Export.h"

extern "C" {
// Sessions. Authorisation texts are "#" rights (one hex digit) "+"/"-" entity, repeated; the signed-in
// user keeps rights 7 unless named. Dates are "YYYY-MM-DD" or "YYYY-MM-DD hh:mm:ss" in local time.
KYR_EXPORT int KYRT_NewSession(char* projectID, char* projectVersion, int maxInitTime, int terminateTimeOut,
                               char* authorization, int sessionID, int clientQueueID, int workerQueueID);
KYR_EXPORT int KYRT_StartSession(char* sessionID, int priorityAdjustment, char* scheduledAt);
KYR_EXPORT int KYRT_EndSession(char* sessionID);
KYR_EXPORT int KYRT_TerminateSession(char* sessionID);
// The state of every session named by an element of the set, into a numeric parameter over it.
KYR_EXPORT int KYRT_CurrentState(int setHandle, int stateHandle);
KYR_EXPORT int KYRT_SetRequestInfo(char* sessionID, char* clientRef, char* description, char* procedure,
                                   int timeOut, char* inputDataVersion, char* outputDataVersion,
                                   char* logFileVersion, char* errorMessage, int status, int errorCode);
KYR_EXPORT int KYRT_GetRequestInfo(char* sessionID, int clientRef, int description, int procedure, int* timeOut,
                                   int inputDataVersion, int outputDataVersion, int logFileVersion,
                                   int errorMessage, int* status, int* errorCode);

// Session lists: one element per session (named by its id) and seventeen outputs over the set, in this
// order.
#define KYR_SESSION_LIST_OUTPUTS                                                                              \
  int cliQueueHandle, int wkrQueueHandle, int statusHandle, int createTimeHandle, int envHandle,               \
      int userHandle, int projHandle, int clientReferenceHandle, int descriptionHandle, int procedureHandle,   \
      int timeOutHandle, int inputDataVersionHandle, int outputDataVersionHandle, int logFileVersionHandle,    \
      int errorMessageHandle, int modelStatusHandle, int errorCodeHandle
KYR_EXPORT int KYRT_RetrieveSessionListInSet(int setHandle, KYR_SESSION_LIST_OUTPUTS);
KYR_EXPORT int KYRT_ListSessionSinceDateInSet(const int allUsers, char* projectName, char* projectVersion,
                                              char* sinceDate, int setHandle, KYR_SESSION_LIST_OUTPUTS);
KYR_EXPORT int KYRT_ListActiveSessionsInSet(const int allUsers, char* projectName, char* projectVersion,
                                            int setHandle, KYR_SESSION_LIST_OUTPUTS);
KYR_EXPORT int KYRT_ListSessionByStatusInSet(const int status, const int allUsers, char* projectName,
                                             char* projectVersion, int setHandle, KYR_SESSION_LIST_OUTPUTS);
#undef KYR_SESSION_LIST_OUTPUTS
KYR_EXPORT int KYRT_ClearSessionDatabase(const int setHandle, int warning);
// The usage of the sessions started between the two dates (empty: no bound), all pages, into the set and
// nine outputs; the start time as local time text.
KYR_EXPORT int KYRT_ListSessionsUsage(char* beginDate, char* endDate, int setHandle, int sessionTypeHandle,
                                      int accountNameHandle, int environmentHandle, int usernameHandle,
                                      int appNameHandle, int appVersionHandle, int startedAtHandle,
                                      int durationHandle, int peakMemoryHandle);
// Names the server-side session the model itself runs in; no server call.
KYR_EXPORT int KYRT_SetSessionReference(char* sessionID, char* clientQueue, char* workerQueue);

// Queues and the messaging connection. The model's connection is always called "myConnection"; the
// connection id arguments are checked for being given and otherwise not used.
KYR_EXPORT int KYRM_CreateQueue(char* authorization, int queueID);
KYR_EXPORT int KYRM_GetQueueInfo(char* queueID, int* queuedMsg, int* closed);
KYR_EXPORT int KYRM_TerminateQueue(char* queueID);
KYR_EXPORT int KYRM_GetQueueAuthorization(char* queueID, int authorization);
KYR_EXPORT int KYRM_UpdateQueueAuthorization(char* queueID, char* authorization);
// callBackProc: a procedure of the model taking a string and two integers.
KYR_EXPORT int KYRM_CreateConnection(int connectionID, char* callBackProc);
KYR_EXPORT int KYRM_AddQueueToConnection(char* queueID, char* connectionID);
KYR_EXPORT int KYRM_RemoveQueueFromConnection(char* queueID, char* connectionID);
KYR_EXPORT int KYRM_TerminateConnection(char* connectionID);
KYR_EXPORT int KYRM_ClearMessageDatabase(int setHandle);
// Run received messages on the caller's thread (see each's result in the library's documentation): -1 when
// no connection can be made.
KYR_EXPORT int KYRM_WaitForUnhandledMessage(int timeout);
KYR_EXPORT int KYRM_WaitForMessages(char* queueID, int flags, int timeout, int runtimeErrors);

// The outgoing messages' limits, for the current messaging connection only (set up when there is none; the
// next connection starts again from 3 and 3): the queue size 1 to 100, the rate 1 to 20 messages a second.
// Unlike the other exports these raise their failures (a value out of range included) as errors in the
// model and return 0; the last error is left as it was. The getters return the value in force.
KYR_EXPORT int KYRM_SetMaxMessageQueueSize(int size);
KYR_EXPORT int KYRM_GetMaxMssageQueueSize();
KYR_EXPORT int KYRM_SetMaxMessagesPerSecond(int rate);
KYR_EXPORT int KYRM_GetMaxMessagesPerSecond();
// While blocked (each block counts until undone by one unblock; an unblock at 0 does nothing) the model's
// interrupt runs no priority request; the waits and the idle model still run them. Block and unblock return
// 1, the count the number of blocks in force; without a running library 0, 0 and -1.
KYR_EXPORT int KYRM_BlockIncomingMessages();
KYR_EXPORT int KYRM_UnblockIncomingMessages();
KYR_EXPORT int KYRM_IncomingMessageBlockCount();
// Inside a procedure run on another model's request: the queue the request came in on, written into the
// scalar string identifier queueName; outside any request the empty text.
KYR_EXPORT int KYRM_CurrentlyHandledQueue(int queueName);

// Requests to another running model's queue (KYRC_): 1 once the request has left. The Ack forms also name
// the queue for the acknowledgement (empty: none) and the reference it carries back.
KYR_EXPORT int KYRC_SendDataAck(char* queueID, int identifier, int flags, int reference, char* ackQueueID);
KYR_EXPORT int KYRC_SendData(char* queueID, int identifier, int flags);
// The procedure runs with the current values of the calling procedure's arguments (callerName), whose
// prototype must be the procedure's; timeOut in ms, -1 no limit.
KYR_EXPORT int KYRC_SendRunProcedureAck(char* queueID, char* procName, int timeOut, char* callerName, int flags,
                                        int reference, char* ackQueueID);
KYR_EXPORT int KYRC_SendRunProcedure(char* queueID, char* procName, int timeOut, char* callerName, int flags);
// type 1 stops the running execution, 2 the current solve.
KYR_EXPORT int KYRC_StopExecutionAck(char* queueID, int type, int flags, int reference, char* ackQueueID);
KYR_EXPORT int KYRC_StopExecution(char* queueID, int type, int flags);
// 1 when the procedure takes exactly one string argument.
KYR_EXPORT int KYRC_CheckCallBackProcedurePrototype(char* procName);
}
