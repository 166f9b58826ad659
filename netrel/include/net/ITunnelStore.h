#pragma once

#include "common/RefCnt.h"
#include "net/Export.h"
#include "net/IChannel.h"

namespace net {

// One started tunnel: a listener whose accepted connections are relayed to a remote end point.
class NETREL_API ITunnelService : public virtual Common::IRefCnt {
public:
  // Where the tunnel listens, as its channel server reports it (the port actually bound); valid and
  // unchanged while the service lives.
  virtual const char* getLocalURI() = 0;
  // Stops listening; connections relayed so far go on. A second close does nothing.
  virtual void close() = 0;
};

// Runs local port-forwarding tunnels on one reactor and channel factory. Made by
// IModule::createTunnelStore; reference counted. Every operation may be called from any thread.
class NETREL_API ITunnelStore : public virtual Common::IRefCnt {
public:
  // Listens on `localURI` (a URI without a host listens on the loopback address) and relays every
  // accepted connection to a fresh channel to `remoteURI`. Option texts may be null. The store holds the
  // returned service until it is closed. Throws net::RuntimeException (URI without scheme, unknown
  // scheme, address that cannot be bound, local URI served already).
  virtual ITunnelService* startTunnel(const char* localURI, const char* localOptions, const char* remoteURI,
                                      const char* remoteOptions) = 0;
  // Stops opening remote channels and closes every listener; relayed connections go on.
  virtual void stopTunnels() = 0;
  // Closes every relayed connection, then stopTunnels.
  virtual void shutdown() = 0;
  // startTunnel with a remote end point that names the remote URI and options when a connection comes.
  virtual ITunnelService* startTunnel2(const char* localURI, const char* localOptions, IChannelEndpoint* remote) = 0;
};

}  // namespace net
