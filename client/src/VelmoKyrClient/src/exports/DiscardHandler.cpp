/*
 * Keeps at most one current handler that listens for the engine's discard event and finalises the
 * library when it comes. The slot owns the current handler; install() replaces it and remove()
 * empties it. A handler that is running its own event moves itself from the slot to the retired
 * list, because deleting it there would destroy the object whose method is still executing. The
 * retired ones are freed by the next install().
 */
#include "exports/DiscardHandler.h"

#include <vector>

#include <log4cxx/logger.h>

#include "exports/Lifecycle.h"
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

VelmoDiscardEventHandler::VelmoDiscardEventHandler() {
  Velmo* engine = velmo();
  if (engine == nullptr) return;
  try {
    auto* hub = static_cast<DLLSignalHub::Hub*>(engine->DLLGetSignalHub());
    // A null hub is turned into an exception so that it takes the same fallback as a lookup that
    // throws. If the older hub fails as well, registration_ stays null and the handler exists
    // without receiving events.
    if (hub == nullptr) throw std::runtime_error("no current hub");
    registration_ = DLLSignalHub::subscribe(*hub, static_cast<EventHandler<VelmoDiscardEvent>*>(this));
    return;
  } catch (...) {
    LOG4CXX_INFO(libraryLogger(), "VelmoDiscardEvent: VelmoGetDLLSignalHub: implementation not found, falling back to "
                           "VelmoGetSignalHub mechanism");
  }
  try {
    auto* hub = static_cast<SignalHub::Hub*>(engine->VelmoGetSignalHub());
    if (hub == nullptr) throw std::runtime_error("no older hub");
    registration_ = SignalHub::subscribe(*hub, static_cast<EventHandler<VelmoDiscardEvent>*>(this));
  } catch (...) {
    LOG4CXX_WARN(libraryLogger(), "VelmoDiscardEvent: VelmoGetSignalHub: implementation not found, not installing any "
                           "VelmoDiscardEventHandler");
  }
}

VelmoDiscardEventHandler::~VelmoDiscardEventHandler() { unregister(); }

void VelmoDiscardEventHandler::unregister() {
  // Safe to call twice: onEvent unregisters first, and the destructor calls this again later, when
  // the cleared pointer makes it do nothing.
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
  // The old handler is destroyed, and so unsubscribed, before the new one is built. With the next
  // line alone the new one would subscribe first and both would be registered for a moment.
  slot().reset();
  slot().reset(new VelmoDiscardEventHandler());
}

void VelmoDiscardEventHandler::remove() { slot().reset(); }

// Tells whether a handler object is held, not whether its subscription succeeded.
bool VelmoDiscardEventHandler::installed() { return slot() != nullptr; }

}  // namespace client
}  // namespace velmokyr
