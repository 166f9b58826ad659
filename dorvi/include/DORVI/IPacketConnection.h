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
  // Waits up to `budget` for `done` while reading the connection's input on the calling thread, which
  // hands each packet read on as the connection's reader would: a lone caller reads its own answer. False,
  // at once, when the connection cannot be read here now (then nothing was read); true otherwise, whether
  // or not `done` came.
  virtual bool readWhileWaiting(const std::function<bool()>& done, std::chrono::microseconds budget) {
    (void)done;
    (void)budget;
    return false;
  }
};

}  // namespace DORVI
