// The one definition of the hub's event base classes, compiled into each module that exports them.

#include "velmoifc/SignalHub.h"

Object::Object() = default;
Object::Object(const Object&) = default;
Object::~Object() = default;
Object& Object::operator=(const Object&) = default;

Event::Event(Object& sender) : sender_(&sender), canceled_(false) {}
Event::Event(const Event& other) = default;
Event::~Event() = default;
Object& Event::getSender() const { return *sender_; }
bool Event::getCanceled() const { return canceled_; }
void Event::setCanceled(bool canceled) { canceled_ = canceled; }
