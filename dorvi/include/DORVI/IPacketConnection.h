#pragma once

#include <chrono>
#include <functional>

#include "DORVI/Export.h"
#include "DORVI/IConnection.h"
#include "common/RefCnt.h"

namespace DORVI {

class IPacket;
class PacketFactory;

// What calls need of a connection besides IConnection: its packet factory and its send operation.
// Implemented by the connection classes.
//
// Thread: any.
class DORVI_API IPacketConnection : public virtual IConnection {
public:
  // The connection's packet factory; null once the connection has been closed.
  virtual Common::SmartPtr<PacketFactory> getPacketFactory() = 0;
  // Queues the packet for sending; the connection owns it from then on and releases it also when the
  // send fails. A failure to queue (closed connection) raises after the packet was released.
  virtual void sendPacket(IPacket* packet) = 0;
  // Waits for `done` while reading the connection's input on the calling thread, which hands each packet
  // read on as the connection's reader would: a lone caller reads its own answer. It spins up to `spin`,
  // then, where the channel lets it, sleeps on the channel's input up to `sleep` more, so that the answer
  // wakes this thread and not a reader that would have to wake it in turn. False, at once, when the
  // connection cannot be read here now (then nothing was read); true otherwise, whether or not `done` came.
  // `done` may also be brought by another thread: that thread then calls wakeReader.
  virtual bool readWhileWaiting(const std::function<bool()>& done, std::chrono::microseconds spin,
                                std::chrono::microseconds sleep) {
    (void)done;
    (void)spin;
    (void)sleep;
    return false;
  }
  // Ends the sleep of a thread in readWhileWaiting, if one sleeps there: what it waits for may have come
  // other than through its own reads. Thread: any; a no-op on the reading thread itself.
  virtual void wakeReader() {}
  // A readWhileWaiting that came to `done` may leave the reading parked for a short while, so that the
  // same caller's next call takes it back without waking the connection's reader twice; input meanwhile
  // waits (at most the lease). A caller that waits for an answer without reading it itself calls this:
  // the reader then takes the input at once. Thread: any; cheap when nothing is parked.
  virtual void releaseReading() {}
};

}  // namespace DORVI
