#pragma once

#include <cstdint>

#include "SocketHandle.h"
#include "common/RefCnt.h"

namespace socketio {

class SelectReactor;

// Event bits asked for in getEventMask and delivered to onEvents.
enum SelectEvent : short {
  Read = 1,       // readable: data, end of stream or error
  Exception = 2,  // urgent data / exceptional condition
  Write = 4,      // writable
  // Call back after this cycle whatever the socket's state (buffered work). The cycle then does not wait
  // at all, so a subscriber asks for it only while it can make progress (ReadOffer).
  Pending = 16,
};

// The socket owner's side of the reactor. The reactor holds a counted reference on every listed
// subscriber.
// Thread: every operation is called on the reactor thread. getEventMask runs with the reactor's lock
// held; onEvents runs without it and may call registerSubscriber/unregisterSubscriber of its reactor.
class ISelectEventSubscriber : public virtual Common::IRefCnt {
public:
  virtual short getEventMask() = 0;
  // Asked right after getEventMask: within how many microseconds the reactor must ask again even with no
  // event (a subscriber that left its input out of the wait for a while); negative: no such need.
  virtual int64_t askAgainWithin() { return -1; }
  // `events` is never 0; `now` is the reactor's tick. Returns false when the connection is finished (its
  // end already reported to the handler): the reactor then closes the socket and drops the subscriber.
  // Must not throw.
  virtual bool onEvents(const short& events, const uint64_t& now) = 0;
  // The reactor reads the handle and, when it closes the socket itself, takes it out (closeSocket).
  virtual SocketHandle& getSocket() = 0;
  // How the reactor closes the socket itself (idle sweep, a finished connection, a failed wait): a
  // subscriber whose socket another thread may be reading waits for that read to end first.
  virtual void closeSocketNow() { closeSocket(getSocket()); }
  virtual SelectReactor* getReactor() = 0;
  // Bind (keeping a counted reference) or unbind (null); the last activity becomes `now`.
  virtual void setReactor(SelectReactor* reactor, const uint64_t& now) = 0;
  // Tick of the last activity; 0 exempts the subscriber from the idle sweep.
  virtual uint64_t getLastActivity() = 0;
  // The reactor has stopped with the subscriber still listed: it is unbound already and will call nothing
  // more. A connection ends here as a failed one would (its socket closed, its handler told once), so that
  // nothing it holds waits for a call that cannot come. By default nothing happens (a listener's owner
  // closes it).
  virtual void onReactorStopped() {}
};

}  // namespace socketio
