#pragma once

// What the exports that administer the model's message queues and its messaging connection do; the
// exported functions only forward here. Each runs in the export frame with its family's failure code: 1 on
// success, 0 with the reason in the last error.

namespace velmokyr {
namespace client {

int createQueue(const char* authorization, int queueID);
int getQueueInfo(const char* queueID, int* queuedMsg, int* closed);
int terminateQueue(const char* queueID);
int getQueueAuthorization(const char* queueID, int authorization);
int updateQueueAuthorization(const char* queueID, const char* authorization);
int createConnection(int connectionID, const char* callBackProc);
int addQueueToConnection(const char* queueID, const char* connectionID);
int removeQueueFromConnection(const char* queueID, const char* connectionID);
int terminateConnection(const char* connectionID);
int clearMessageDatabase(int setHandle);

// The waits run received messages on the caller's thread: the first waited for up to `timeout` ms (-1 no
// limit, 0 and below not at all), then every further one already waiting. -1 when no connection can be
// made. waitForUnhandledMessage takes any message and answers 1 when one ran, else 0; waitForMessages
// takes those of the queue (empty: any) carrying every bit of `flags`, answers how many ran and writes the
// engine's messages gathered meanwhile into `runtimeErrors` (-1 also for a refused output handle, with the
// reason in the last error).
int waitForUnhandledMessage(int timeout);
int waitForMessages(const char* queueID, int flags, int timeout, int runtimeErrors);

// The id the model knows its one messaging connection by.
inline constexpr const wchar_t* kModelConnectionId = L"myConnection";

}  // namespace client
}  // namespace velmokyr
