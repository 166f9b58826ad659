#pragma once

#include "common/RefCnt.h"
#include "net/Export.h"
#include "net/IChannel.h"
#include "net/IReactor.h"

namespace net {

// One transport, picked by a channel factory through the scheme of a URI.
// Contract: openChannel runs on the caller's thread and returns only a connected channel whose
// handshakes are done, whose handler is set and which is registered with `reactor`; every failure is an
// exception (net::RuntimeException or derived) and leaves nothing behind. startChannelServer returns a
// registered server; accepted connections become channels handed to the acceptor on the reactor thread.
// The channel comes with the caller's own reference: it lives until the caller drops it, even when the
// peer ends the connection and the reactor drops the channel before openChannel has returned.
class NETREL_API ITransportProtocol : public virtual Common::IRefCnt {
public:
  // A static text such as "tcp".
  virtual const char* getScheme() = 0;
  virtual Common::SmartPtr<IChannel> openChannel(IReactor* reactor, const char* uri, IChannelHandler* handler,
                                                 const char* options) = 0;
  virtual IChannelServer* startChannelServer(IReactor* reactor, const char* uri, IChannelAcceptor* acceptor,
                                             const char* options) = 0;
};

}  // namespace net
