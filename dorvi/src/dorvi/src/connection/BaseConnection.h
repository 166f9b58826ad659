#pragma once

#include "DORVI/IConnection.h"
#include "net/IChannel.h"

namespace DORVI {

// Base of every connection a handshake hands its channel to: the packet connection and the forwarding
// pair. The channel holds it as its handler; whoever caches it holds a reference too.
class BaseConnection : public virtual Common::IRefCnt, public virtual IConnection, public virtual net::IChannelHandler {
public:
  // Ends the connection; with `wait`, gives queued output a moment to leave first. A second close does
  // nothing. Thread: any but the reactor thread of the connection's channel.
  virtual void close(bool wait) = 0;
};

}  // namespace DORVI
