#include "exports/lifecycle/DiscardHandler.h"

#include <vector>

#include <log4cxx/logger.h>

#include "exports/HubSubscription.h"
#include "exports/lifecycle/Lifecycle.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

namespace {

std::unique_ptr<VelmoDiscardEventHandler>& slot() {
  static std::unique_ptr<VelmoDiscardEventHandler> handler;
  return handler;
}

// Handlers that have run their event: kept until the dispatch that ran them has surely ended.
std::vector<std::unique_ptr<VelmoDiscardEventHandler>>& retired() {
  static std::vector<std::unique_ptr<VelmoDiscardEventHandler>> handlers;
  return handlers;
}

}  // namespace

VelmoDiscardEventHandler::VelmoDiscardEventHandler()
    : registration_(subscribeToHub(velmo(), static_cast<EventHandler<VelmoDiscardEvent>*>(this), "VelmoDiscardEvent",
                                   "VelmoDiscardEventHandler", libraryLogger())) {}

VelmoDiscardEventHandler::~VelmoDiscardEventHandler() { unregister(); }

void VelmoDiscardEventHandler::unregister() {
  if (registration_ == nullptr) return;
  registration_->unregister();
  delete registration_;
  registration_ = nullptr;
}

void VelmoDiscardEventHandler::onEvent(VelmoDiscardEvent&) {
  LOG4CXX_WARN(libraryLogger(), "VelmoDiscardEventHandler: event received");
  // Out of the slot before finalising, which would otherwise delete the handler that is running.
  unregister();
  if (slot().get() == this) retired().push_back(std::move(slot()));
  finalizeLibrary();
}

void VelmoDiscardEventHandler::install() {
  retired().clear();
  slot().reset();
  slot().reset(new VelmoDiscardEventHandler());
}

void VelmoDiscardEventHandler::remove() { slot().reset(); }

bool VelmoDiscardEventHandler::installed() { return slot() != nullptr; }

}  // namespace client
}  // namespace velmokyr
