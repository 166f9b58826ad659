#pragma once

// What the exports that send a request to another running model's queue do; the exported functions only
// forward here. A request is handed to the outgoing message queue (which sets up the messaging connection
// when there is none); the export returns 1 once it has left, 0 with the reason in the last error.

namespace velmokyr {
namespace client {

int sendDataAck(const char* queueID, int identifier, int flags, int reference, const char* ackQueueID);
int sendRunProcedureAck(const char* queueID, const char* procName, int timeOut, const char* callerName, int flags,
                        int reference, const char* ackQueueID);
int stopExecutionAck(const char* queueID, int type, int flags, int reference, const char* ackQueueID);
int checkCallBackProcedurePrototype(const char* procName);

}  // namespace client
}  // namespace velmokyr
