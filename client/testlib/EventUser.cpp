// A library of the modelling system's side, built against the client library's exported event classes
// (it defines none of their members itself): an event class of its own derived from them, made, copied
// and canceled. Test-only.

#include "velmoifc/SignalHub.h"

namespace {

class PlanEvent : public Event {
public:
  PlanEvent(Object& sender, int plan) : Event(sender), plan_(plan) {}
  int plan() const { return plan_; }

private:
  int plan_;
};

}  // namespace

// 1 when an event of its own class keeps its sender, canceled flag and data through a copy.
extern "C" __attribute__((visibility("default"))) int EventUser_Check() {
  Object sender;
  PlanEvent event(sender, 7);
  if (event.getCanceled()) return 0;
  event.setCanceled(true);
  const PlanEvent copy(event);
  Object other;
  other = sender;
  return &copy.getSender() == &sender && copy.getCanceled() && copy.plan() == 7 ? 1 : 0;
}
