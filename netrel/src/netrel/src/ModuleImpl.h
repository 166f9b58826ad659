#pragma once

#include "net/IModule.h"

namespace net {

// The module object: one static instance for the life of the loaded module; no fields.
class ModuleImpl : public IModule {
public:
  static ModuleImpl& instance();

  IChannelFactory* createChannelFactory(const SocketOptions& options) override;
  IReactor* createReactor(int32_t deadSocketCheckInterval, int32_t deadSocketTimeout, int32_t selectTimeout) override;
  // Throws net::InternalException for a null reactor or a relay buffer size above 2147483647.
  ITunnelStore* createTunnelStore(IReactor* reactor, IChannelFactory* factory, size_t relayBufferSize) override;
};

}  // namespace net
