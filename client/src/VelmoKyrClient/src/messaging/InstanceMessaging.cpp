// The instance's message connection and message processor: made, served and ended here, so that the
// instance holds them without standing on the messaging code.

#include <memory>

#include <log4cxx/logger.h>

#include "instance/DLLInstanceData.h"
#include "link/ClientLoggers.h"
#include "messaging/MessageProcessor.h"
#include "messaging/MessagingState.h"

namespace velmokyr {
namespace client {

void MessagingStateEnd::operator()(MessagingState* state) const { std::default_delete<MessagingState>()(state); }

void MessageProcessorEnd::operator()(MessageProcessor* processor) const {
  std::default_delete<MessageProcessor>()(processor);
}

MessagingState* DLLInstanceData::makeMessaging(DLLInstanceData& instance, ServerLink& link) {
  return new MessagingState(instance, link);
}

MessageProcessor* DLLInstanceData::makeMessageProcessor(MessagingState& messaging) {
  // Requests are carried out for the process's instance only: once it is released, none is found and
  // late messages are dropped rather than run against an instance being torn down.
  return new MessageProcessor(messaging.incomingQueue(), &DLLInstanceData::findInstance);
}

void DLLInstanceData::closeMessaging(bool finalizing) {
  // Finalizing tells the server; an interrupt does not wait for it.
  messaging_->terminateConnection(!finalizing);
  messaging_->incomingQueue()->close();
}

bool DLLInstanceData::IsConnected() { return messaging_->isConnected(); }

void DLLInstanceData::ensureConnected() { messaging_->ensureConnected(); }

std::shared_ptr<IConnection> DLLInstanceData::getConnection() { return messaging_->getConnection(); }

std::wstring DLLInstanceData::getConnectionId() { return messaging_->getConnectionId(); }

void DLLInstanceData::terminateConnection(bool skipServer) { messaging_->terminateConnection(skipServer); }

void DLLInstanceData::startMessageProcessing() {
  try {
    processor_->start();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "the message processor did not start: " << e.what());
  }
}

void DLLInstanceData::stopMessageProcessing() {
  try {
    processor_->stop();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "stopping the message processor: " << e.what());
  }
  processor_->setCallBackProcedure(0);
}

}  // namespace client
}  // namespace velmokyr
