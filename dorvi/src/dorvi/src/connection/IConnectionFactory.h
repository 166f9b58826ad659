#pragma once

#include <string>
#include <vector>

#include "BaseConnection.h"
#include "ResourceResult.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"

namespace DORVI {

// Makes the connection that takes over a channel once its handshake accepted.
// Thread: the reactor thread of the channel, inside the handshake's channel event.
class IConnectionFactory : public virtual Common::IRefCnt {
public:
  // The new connection (no reference taken), or null to leave the channel with the handshake.
  // `resource` may be null.
  virtual BaseConnection* createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                           const char* resource) = 0;
};

// What the handshake thread asks of the core about an accepted channel (implemented by the connection store).
// Thread: the handshake thread.
class IConnectionFactoryResolver : public virtual Common::IRefCnt {
public:
  // Status 0 with the chosen encoding and `factory` set, 1 with a redirect URI, 2 with a cookie, or a
  // refusal. May throw; the thread answers a throw as a refusal.
  virtual ResourceResult resolveConnectionFactory(net::IChannel* channel, const char* resource,
                                                  const std::vector<std::string>& encodings,
                                                  Common::SmartPtr<IConnectionFactory>& factory) = 0;
  // Joins a parked request's channel and a provide's channel into a forwarding pair: one factory per side.
  virtual void resolveForwardFactories(net::IChannel* requestChannel, const char* resource,
                                       net::IChannel* provideChannel,
                                       Common::SmartPtr<IConnectionFactory>& requestFactory,
                                       Common::SmartPtr<IConnectionFactory>& provideFactory) = 0;
};

}  // namespace DORVI
