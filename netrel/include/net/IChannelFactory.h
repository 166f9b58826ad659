#pragma once

#include "common/RefCnt.h"
#include "net/Export.h"
#include "net/IChannel.h"
#include "net/IReactor.h"
#include "net/ITransportProtocol.h"

namespace net {

// Maps URI schemes to transports. Lookups, openChannel and startChannelServer may run on several
// threads at once; registering and unregistering must not overlap any other use of the same factory.
class NETREL_API IChannelFactory : public Common::IRefCnt {
public:
  // Adds `protocol` under its scheme and takes a reference. Throws net::RuntimeException when the scheme
  // is taken; the first registration stays.
  virtual void registerTransportProtocol(ITransportProtocol* protocol) = 0;
  // Drops the transport of `scheme`; an unknown scheme is ignored.
  virtual void unregisterTransportProtocol(const char* scheme) = 0;
  // The transport of exactly `scheme` (no reference added), or null.
  virtual ITransportProtocol* getTransportProtocol(const char* scheme) const = 0;
  // Parse `uri`, pick the transport of its scheme and hand it the four arguments unchanged. Throws
  // net::RuntimeException "unable to find scheme", "transport protocol '<scheme>' not recognized", or
  // what the transport throws. The channel comes with the caller's own reference (see ITransportProtocol).
  virtual Common::SmartPtr<IChannel> openChannel(IReactor* reactor, const char* uri, IChannelHandler* handler,
                                                 const char* options) = 0;
  virtual IChannelServer* startChannelServer(IReactor* reactor, const char* uri, IChannelAcceptor* acceptor,
                                             const char* options) = 0;
};

}  // namespace net
