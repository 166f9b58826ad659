#pragma once

// What the exports that create and drive server-side sessions do; the exported functions only forward
// here. Each runs in the export frame with the session family's failure code: 1 on success, 0 with the
// reason in the last error.

namespace velmokyr {
namespace client {

int newSession(const char* projectID, const char* projectVersion, int maxInitTime, int terminateTimeOut,
               const char* authorization, int sessionID, int clientQueueID, int workerQueueID);
int startSession(const char* sessionID, int priorityAdjustment, const char* scheduledAt);
int endSession(const char* sessionID);
int terminateSession(const char* sessionID);
int currentState(int setHandle, int stateHandle);
int setRequestInfo(const char* sessionID, const char* clientRef, const char* description, const char* procedure,
                   int timeOut, const char* inputDataVersion, const char* outputDataVersion,
                   const char* logFileVersion, const char* errorMessage, int status, int errorCode);
int getRequestInfo(const char* sessionID, int clientRef, int description, int procedure, int* timeOut,
                   int inputDataVersion, int outputDataVersion, int logFileVersion, int errorMessage, int* status,
                   int* errorCode);

}  // namespace client
}  // namespace velmokyr
