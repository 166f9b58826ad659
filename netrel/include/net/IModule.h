#pragma once

#include <cstddef>
#include <cstdint>

#include "net/Export.h"
#include "net/IChannelFactory.h"
#include "net/IReactor.h"
#include "net/ITunnelStore.h"
#include "net/SocketOptions.h"

namespace net {

// The network module's one object, returned by its export GetModule. Static: never released by users,
// alive while the module is loaded. Every object it makes is reference counted, made with no reference
// taken, and must be released before the module is unloaded.
class NETREL_API IModule {
public:
  // A new channel factory with every built-in transport, each given a copy of `options`.
  virtual IChannelFactory* createChannelFactory(const SocketOptions& options) = 0;
  // A new reactor, not started. Milliseconds: time between idle sweeps (0 or below selectTimeout: no
  // sweep), idle limit, longest single wait of the reactor thread.
  virtual IReactor* createReactor(int32_t deadSocketCheckInterval, int32_t deadSocketTimeout,
                                  int32_t selectTimeout) = 0;
  // A new tunnel store on `reactor` (not null) and `factory` (null: a factory with default settings).
  virtual ITunnelStore* createTunnelStore(IReactor* reactor, IChannelFactory* factory,
                                          size_t relayBufferSize) = 0;

protected:
  ~IModule() = default;
};

// The signature of the module's export "GetModule".
using GetModuleFunction = IModule* (*)();

}  // namespace net
