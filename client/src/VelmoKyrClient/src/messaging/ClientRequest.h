#pragma once

// The wire form of the requests one running model sends another: a KYRMessageData addressed to a queue whose
// body is one ClientRequest record in the core's "json" encoding. The sending side builds and submits them
// here; the receiving side decodes a body here before it acts on it, and builds its acknowledgements here.

#include <string>
#include <vector>

#include "DORVI/ICore.h"
#include "velmokyr/client/Records.h"
#include "velmokyr/messaging/Records.h"

namespace velmokyr {
namespace client {

class DLLInstanceData;

// Request types (the methodId member).
enum ClientRequestMethod : int32_t {
  kMethodSendData = 1,
  kMethodSendRunProcedure = 2,
  kMethodSendAck = 4,
  kMethodStopExecution = 8,
};

// Bits of a message's flags.
constexpr int kRequestFlagAck = 1;             // an acknowledgement is wanted at the request's ackQueue
constexpr int kRequestFlagPriority = 2;        // the engine's interrupt may run it during a long procedure
constexpr int kRequestFlagWaitingOnly = 4;     // only the explicit waits take it
constexpr int kRequestFlagReplacesPending = 8; // replaces pending flag-8 messages; no receipt is sent for it

// The body of a request in the "json" encoding; and back, members absent from the text keeping their defaults.
// A body that is not a ClientRequest text raises the core's exception.
std::vector<unsigned char> encodeClientRequest(DORVI::ICore& core, const ClientRequest& request);
ClientRequest decodeClientRequest(DORVI::ICore& core, const std::vector<unsigned char>& body);

// One request message, as submitClientRequest sends it: the request's ack overwritten ({reference, ackQueue}
// with flag 1, else {0, empty}), a new message id, the connection id given (empty when none exists yet).
// Flag 1 with a null ackQueue raises DLLException 2007 with catalogue message 1447 before anything is built.
velmokyr::messaging::KYRMessageData buildRequestMessage(DORVI::ICore& core, const std::wstring& connectionId,
                                                        const wchar_t* queue, ClientRequest& request, int flags,
                                                        int reference, const wchar_t* ackQueue);

// Builds the request message and submits it to the instance's outgoing queue, setting up the message
// connection when there is none. Returns 1 once the message has left (at once for a flag-8 message). When
// the queue is closed under a waiting submitter (the connection was reset or ended) the message is not sent
// and DORVI::ConnectionLostException is raised; when it has not left within the queue's bounded wait,
// DORVI::TimeOutException. Other failures propagate unchanged; nothing is queued then.
int submitClientRequest(DLLInstanceData& instance, const wchar_t* queue, ClientRequest& request, int flags,
                        int reference, const wchar_t* ackQueue);
// The same on the process's instance (DLLException 2000 when there is none).
int submitClientRequest(const wchar_t* queue, ClientRequest& request, int flags, int reference,
                        const wchar_t* ackQueue);

// The acknowledgement of a handled request: methodId 4, content {the handled request's ack reference,
// returnValue, errorMessage}, every other member default, addressed to the handled request's ackQueue,
// flags 0. It is sent straight through the connection, not through the outgoing queue.
velmokyr::messaging::KYRMessageData buildAckMessage(DORVI::ICore& core, const std::wstring& connectionId,
                                                    const ClientRequest& handled, int returnValue,
                                                    const std::wstring& errorMessage);

// A new message id: an upper-case GUID text of 36 characters, groups of 8-4-4-4-12, no braces.
std::wstring newMessageId();

}  // namespace client
}  // namespace velmokyr
