#pragma once

// Subscribing a handler with the modelling system's event hub: the current hub, or the older one when the
// engine has no current hub, or none (the client then goes on without that handler). Runs on the thread
// that holds the engine; the subscriber owns the registration it gets and deletes it after unregistering.

#include <stdexcept>

#include <log4cxx/logger.h>

#include "model/ModelInterface.h"
#include "velmoifc/SignalHub.h"

namespace velmokyr {
namespace client {

// The registration made with the hubs `engine` reaches, or null. `logName` starts the INFO and WARN lines;
// `handlerName` ends the WARN line. Without an engine nothing is subscribed and nothing logged.
template <class E>
HandlerRegistration* subscribeToHub(Velmo* engine, EventHandler<E>* handler, const char* logName,
                                    const char* handlerName, const log4cxx::LoggerPtr& logger) {
  if (engine == nullptr) return nullptr;
  try {
    auto* hub = static_cast<DLLSignalHub::Hub*>(engine->DLLGetSignalHub());
    if (hub == nullptr) throw std::runtime_error("no current hub");
    return DLLSignalHub::subscribe(*hub, handler);
  } catch (...) {
    LOG4CXX_INFO(logger, logName << ": VelmoGetDLLSignalHub: implementation not found, falling back to "
                                    "VelmoGetSignalHub mechanism");
  }
  try {
    auto* hub = static_cast<SignalHub::Hub*>(engine->VelmoGetSignalHub());
    if (hub == nullptr) throw std::runtime_error("no older hub");
    return SignalHub::subscribe(*hub, handler);
  } catch (...) {
    LOG4CXX_WARN(logger, logName << ": VelmoGetSignalHub: implementation not found, not installing any " << handlerName);
  }
  return nullptr;
}

}  // namespace client
}  // namespace velmokyr
