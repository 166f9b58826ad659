#include "exports/messaging/MessageHandlingExports.h"

#include <cstdint>
#include <exception>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "exports/ExportFrame.h"
#include "instance/DLLInstanceData.h"
#include "launch/RaiseInModel.h"
#include "link/ClientLoggers.h"
#include "messaging/MessagingState.h"
#include "messaging/ReceivedRequests.h"
#include "model/OutputHandles.h"

namespace velmokyr {
namespace client {

namespace {

// A limit export's body, its failures raised in the model; 0 after a failure.
template <class Body>
int raisingLimitFailures(Body body) noexcept {
  return raisingInModel([&] { return body(*DLLInstanceData::getInstance()->messaging().getOutgoingMsgQueue()); }, 0);
}

// The model passes a 32-bit int; the queue takes it widened with its sign, so -1 is out of range rather
// than a huge limit that passes.
uint64_t widened(int value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

// The limits are at most 100, so they always fit the export's int.
int reported(uint64_t value) { return static_cast<int>(value); }

}  // namespace

int setMaxMessageQueueSize(int size) {
  LOG4CXX_TRACE(libraryLogger(), "KYRM_SetMaxMessageQueueSize(" << size << ")");
  return raisingLimitFailures([&](OutgoingMsgQueue& queue) {
    queue.setMaxQueueSize(widened(size));
    return 1;
  });
}

int getMaxMessageQueueSize() {
  LOG4CXX_TRACE(libraryLogger(), "KYRM_GetMaxMssageQueueSize");
  return raisingLimitFailures([](OutgoingMsgQueue& queue) { return reported(queue.getMaxQueueSize()); });
}

int setMaxMessagesPerSecond(int rate) {
  LOG4CXX_TRACE(libraryLogger(), "KYRM_SetMaxMessagesPerSecond(" << rate << ")");
  return raisingLimitFailures([&](OutgoingMsgQueue& queue) {
    queue.setMaxMessagesPerSecond(widened(rate));
    return 1;
  });
}

int getMaxMessagesPerSecond() {
  LOG4CXX_TRACE(libraryLogger(), "KYRM_GetMaxMessagesPerSecond");
  return raisingLimitFailures([](OutgoingMsgQueue& queue) { return reported(queue.getMaxMessagesPerSecond()); });
}

int currentlyHandledQueue(int queueName) {
  LOG4CXX_TRACE(libraryLogger(), "KYRM_CurrentlyHandledQueue: ");
  // Called from a requested procedure, so on the thread that holds the model, the only one that changes
  // the handled queues.
  return runExport(KYRMSG_CLI_ERRUNK, [&] {
    TCHAR2OutHandle_AssureHandle queue(queueName, L"queueName");
    queue = ClientService::currentlyHandledQueue();
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
