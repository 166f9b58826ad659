#pragma once

// Finalises the library when the modelling system discards the model: a handler of the discard event,
// subscribed to the current event hub, or to the older one when the engine has no current hub.
//
// Thread: made and destroyed on the model's thread; onEvent runs on the thread that raises the event,
// inside the hub's dispatch. The handler that runs must outlive the dispatch, so onEvent retires itself
// (unregistered, out of the installed slot) before it finalises, and a retired handler is deleted by the
// next install or removal, never during its own dispatch.

#include <memory>

#include "velmoifc/SignalHub.h"

namespace velmokyr {
namespace client {

class VelmoDiscardEventHandler : public EventHandler<VelmoDiscardEvent> {
public:
  VelmoDiscardEventHandler();
  ~VelmoDiscardEventHandler() override;
  void onEvent(VelmoDiscardEvent& event) override;

  // The process-wide slot: install replaces (and removes) the handler there; remove empties it.
  static void install();
  static void remove();
  static bool installed();

private:
  void unregister();
  HandlerRegistration* registration_;
};

}  // namespace client
}  // namespace velmokyr
