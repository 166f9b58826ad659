/*
 * Hands out one module object, built on the first instance() call, whose create methods each
 * return a newly allocated object behind its interface. No pointer to it is kept here, so the
 * caller has to take hold of it.
 */
#include "ModuleImpl.h"

#include "ChannelFactory.h"
#include "InternalException.h"
#include "SelectReactor.h"
#include "TunnelStore.h"

namespace net {

ModuleImpl& ModuleImpl::instance() {
  static ModuleImpl module;
  return module;
}

IChannelFactory* ModuleImpl::createChannelFactory(const SocketOptions& options) { return new ChannelFactory(options); }

IReactor* ModuleImpl::createReactor(int32_t deadSocketCheckInterval, int32_t deadSocketTimeout, int32_t selectTimeout) {
  return new socketio::SelectReactor(deadSocketCheckInterval, deadSocketTimeout, selectTimeout);
}

ITunnelStore* ModuleImpl::createTunnelStore(IReactor* reactor, IChannelFactory* factory, size_t relayBufferSize) {
  return new TunnelStore(reactor, factory, relayBufferSize);
}

}  // namespace net
