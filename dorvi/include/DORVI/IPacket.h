#pragma once

#include <cstddef>

#include "DORVI/Export.h"

namespace net {
class IWriteDataStream;
}

namespace DORVI {

class IConnection;
class ICore;
class IPacketExtractor;
class IPacketInserter;

// One packet to send (Outgoing: inserter only) or one received packet (Incoming: extractor only).
//
// Ownership: whoever holds the packet last calls release() exactly once; the pointer is dead afterwards.
// Thread: used by one thread at a time (the building thread, then the channel thread for commit, or the
// dispatching thread for reading).
class DORVI_API IPacket {
public:
  enum Direction { Outgoing, Incoming };

  // Null for packets made to store or load a record alone.
  virtual IConnection* getConnection() = 0;
  virtual ICore* getCore() = 0;
  // Only for received packets; a packet to be sent raises the encoding's InternalException.
  virtual IPacketExtractor& getPacketExtractor() = 0;
  // Only for packets to be sent; a received packet raises the encoding's InternalException.
  virtual IPacketInserter& getPacketInserter() = 0;
  // Writes as much as the stream takes: true once the last byte is out, false when the stream took less
  // (the next call continues). The first call finishes the packet; nothing may be inserted afterwards.
  virtual bool commit(net::IWriteDataStream* stream) = 0;
  // true when the dispatch envelope carries method ids, false when it carries method names.
  virtual bool carriesMethodIds() = 0;
  // Bytes of memory the packet holds for its content (buffers, text), which bounds what queued packets may
  // hold. A packet to be sent is finished first, as by its first commit: nothing may be inserted
  // afterwards. 0 when not known.
  virtual size_t heldBytes() { return 0; }
  // Drops the connection reference, returns pooled memory and destroys the packet.
  virtual void release() = 0;
  virtual ~IPacket();
};

}  // namespace DORVI
