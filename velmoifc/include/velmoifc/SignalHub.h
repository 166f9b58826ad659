#pragma once

// What this system fixes of the modelling system's event hubs: the base classes of the hub's events, the
// events the client listens to, the handler and registration classes, and each hub's table of
// registrations per event class. A hub's table lives in the modelling system's memory and subscribers
// change it in place, so both sides are built from these declarations, with the same compiler and
// standard library.
//
// Thread: subscribing and unregistering change a hub's table without a lock; they happen on the thread
// that holds the engine's control. Ownership: a subscriber owns the registration it was given and deletes
// it after unregistering; the hub keeps only its address.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

// The two base classes of the hub's events, shared by the modelling system, the client library and the
// session host: each of those modules compiles their one definition (velmoifc/events/EventClasses.cpp) in
// and exports it, so that a library built against the client's classes finds them there.
#define VELMO_EVENT_CLASS __attribute__((visibility("default")))

class VELMO_EVENT_CLASS Object {
public:
  Object();
  Object(const Object& other);
  virtual ~Object();
  Object& operator=(const Object& other);
};

class VELMO_EVENT_CLASS Event : public Object {
public:
  explicit Event(Object& sender);
  Event(const Event& other);
  ~Event() override;
  Object& getSender() const;
  bool getCanceled() const;
  void setCanceled(bool canceled);

private:
  Object* sender_;
  bool canceled_;
};

// A solver run begins (kind 0) or ends (kind 1).
class SolverInfoEvent : public Event {
public:
  SolverInfoEvent(Object& sender, std::wstring name, std::wstring version, int kind)
      : Event(sender), name_(std::move(name)), version_(std::move(version)), kind_(kind) {}
  const std::wstring& getName() const { return name_; }
  const std::wstring& getVersion() const { return version_; }
  int getKind() const { return kind_; }

private:
  std::wstring name_;
  std::wstring version_;
  int kind_;
};

// The model is being discarded.
class VelmoDiscardEvent : public Event {
public:
  using Event::Event;
};

// The engine asks for an interrupt. Its context says what runs (0 the model executes, 1 a solver call-back
// runs, -1 not set); handlers raise its result (0 continue, 1 stop the current solve, 2 stop the execution)
// and never lower it.
class InterruptEvent : public Event {
public:
  using Event::Event;
  InterruptEvent(Object& sender, int context) : Event(sender), context_(context) {}
  int getContext() const { return context_; }
  int getResult() const { return result_; }
  void setResult(int result) { result_ = result; }

private:
  int context_ = -1;
  int result_ = 0;
};

template <class E>
class EventHandler {
public:
  virtual ~EventHandler() = default;
  virtual void onEvent(E& event) = 0;
};

class HandlerRegistration : public Object {
public:
  virtual void unregister() = 0;
};

namespace velmohub {

using RegistrationList = std::list<HandlerRegistration*>;

// A registration of a handler in a hub's list for its event class. Made registered; `unregister` removes
// every entry of it from the list once, and later calls do nothing. The destructor does not unregister.
class Registration : public HandlerRegistration {
public:
  Registration(void* handler, RegistrationList* list) : handler_(handler), list_(list) {}
  void unregister() override {
    if (!registered_) return;
    list_->remove(this);
    registered_ = false;
  }
  void* handler() const { return handler_; }
  bool registered() const { return registered_; }

private:
  void* handler_;
  RegistrationList* list_;
  std::intptr_t reserved_ = 0;
  bool registered_ = true;
};

// A hub: one list of registrations per event class, in subscription order, found by `Key`.
template <class Key>
struct Hub {
  std::unordered_map<Key, RegistrationList> lists;
};

// Appends a registration of `handler` to the list of its event class, making the list when it is the
// first. Throws std::length_error when the list cannot grow.
template <class E, class Key, class MakeKey>
Registration* subscribe(Hub<Key>& hub, EventHandler<E>* handler, MakeKey makeKey) {
  RegistrationList& list = hub.lists[makeKey(typeid(E))];
  if (list.size() >= list.max_size()) throw std::length_error("too many handlers of one event class");
  auto* registration = new Registration(handler, &list);
  list.push_back(registration);
  return registration;
}

// Hands `event` to every handler registered for its class when the raise began, in subscription order.
// A handler may unregister itself or others while the event is handed out: one that is no longer in the
// list when its turn comes is skipped. Returns how many handlers ran.
template <class E, class Key, class MakeKey>
int raise(Hub<Key>& hub, E& event, MakeKey makeKey) {
  const auto found = hub.lists.find(makeKey(typeid(E)));
  if (found == hub.lists.end()) return 0;
  RegistrationList& list = found->second;
  const std::vector<HandlerRegistration*> snapshot(list.begin(), list.end());
  int ran = 0;
  for (HandlerRegistration* r : snapshot) {
    if (std::find(list.begin(), list.end(), r) == list.end()) continue;
    static_cast<EventHandler<E>*>(static_cast<Registration*>(r)->handler())->onEvent(event);
    ++ran;
  }
  return ran;
}

}  // namespace velmohub

// The current hub, in the event-hub library beside the newest engine build: lists keyed by the hash code
// of the event class's type information.
namespace DLLSignalHub {
using Hub = velmohub::Hub<std::size_t>;
using EventRegistration = velmohub::Registration;
inline std::size_t key(const std::type_info& type) { return type.hash_code(); }
template <class E>
EventRegistration* subscribe(Hub& hub, EventHandler<E>* handler) {
  return velmohub::subscribe(hub, handler, key);
}
}  // namespace DLLSignalHub

// The older hub, in the engine library itself: lists keyed by the event class's type identity.
namespace SignalHub {
using Hub = velmohub::Hub<std::type_index>;
using EventRegistration = velmohub::Registration;
inline std::type_index key(const std::type_info& type) { return std::type_index(type); }
template <class E>
EventRegistration* subscribe(Hub& hub, EventHandler<E>* handler) {
  return velmohub::subscribe(hub, handler, key);
}
}  // namespace SignalHub
