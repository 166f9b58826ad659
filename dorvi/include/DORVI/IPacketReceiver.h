#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace net {
class IReadDataStream;
}

namespace DORVI {

class IPacket;

// Cuts the bytes of one connection into packets. Called only under its connection's lock.
class DORVI_API IPacketReceiver : public virtual Common::IRefCnt {
public:
  // Consumes bytes from the stream; true when `packet` now holds a complete packet, which passes to the
  // caller. An encoding may park an incomplete packet in `packet` between calls: the caller passes the same
  // variable back and leaves it null at all other times. Exceptions (framing errors) pass to the caller,
  // which closes the connection.
  virtual bool receiveData(net::IReadDataStream* stream, IPacket*& packet) = 0;
  // A further complete packet already buffered from earlier data, or false.
  virtual bool receiveNextPacket(IPacket*& packet) = 0;
};

}  // namespace DORVI
