#pragma once

// The network objects every owner of tunnels keeps: one channel factory, one started reactor and one tunnel
// store, made from the network module when first needed and released together. Header-only: it calls the
// module's objects through their interfaces alone, so nothing more is linked where it is used.
//
// Ownership: the objects belong to the module, so the owner declares its module holder before this object
// (the holder is then destroyed after it) and releases the tunnels it started before release().
// Failure: ensure() passes on the loader's std::runtime_error and the module's net::Exception; what was
// made before the failure stays for the next ensure().
// Thread: no lock; one thread at a time.

#include <cstddef>
#include <cstdint>

#include "common/RefCnt.h"
#include "net/IModule.h"
#include "net/SocketOptions.h"
#include "platform/NetModule.h"

namespace net {

struct TunnelNetworkSettings {
  net::SocketOptions socketOptions;
  // Milliseconds, as net::IModule::createReactor takes them.
  int32_t deadSocketCheckInterval = 0;
  int32_t deadSocketTimeout = 300000;
  int32_t selectTimeout = 20;
  // Bytes of each tunnel end point's relay buffer.
  size_t relayBufferSize = 1048576;
};

class TunnelNetwork {
public:
  TunnelNetwork() = default;
  ~TunnelNetwork() { release(); }
  TunnelNetwork(const TunnelNetwork&) = delete;
  TunnelNetwork& operator=(const TunnelNetwork&) = delete;

  // Makes whichever of factory, reactor (started) and store is missing, each from the holder's module
  // object, which loads the module on first use; returns the store.
  net::ITunnelStore& ensure(Platform::Module<net::IModule>& holder, const TunnelNetworkSettings& settings) {
    if (!channelFactory_) channelFactory_ = holder.get()->createChannelFactory(settings.socketOptions);
    if (!reactor_) {
      Common::SmartPtr<net::IReactor> reactor(holder.get()->createReactor(
          settings.deadSocketCheckInterval, settings.deadSocketTimeout, settings.selectTimeout));
      // Kept only once its thread runs: a reactor that never started would otherwise be taken as running.
      reactor->startProcessing();
      reactor_ = reactor;
    }
    if (!tunnelStore_)
      tunnelStore_ = holder.get()->createTunnelStore(reactor_.get(), channelFactory_.get(), settings.relayBufferSize);
    return *tunnelStore_;
  }

  // Closes every relayed connection and listener of the store, stops the reactor's thread and drops all
  // three; the module stays loaded. Does nothing for what is not there.
  void release() {
    if (tunnelStore_) {
      tunnelStore_->shutdown();
      tunnelStore_ = nullptr;
    }
    if (reactor_) {
      reactor_->stopProcessing();
      reactor_ = nullptr;
    }
    channelFactory_ = nullptr;
  }

  // Any of the three exists.
  bool active() const { return tunnelStore_ || reactor_ || channelFactory_; }

private:
  Common::SmartPtr<net::IReactor> reactor_;
  Common::SmartPtr<net::IChannelFactory> channelFactory_;
  Common::SmartPtr<net::ITunnelStore> tunnelStore_;
};

}  // namespace net
