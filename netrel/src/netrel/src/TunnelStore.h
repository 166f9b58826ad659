#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TunnelRelay.h"
#include "common/Lock.h"
#include "common/RefCnt.h"
#include "net/IChannelFactory.h"
#include "net/IReactor.h"
#include "net/ITunnelStore.h"

namespace net {

// The tunnel store: every started tunnel (service, keyed by the local URI its listener reports) and every
// relayed end point (keyed by its description), the creator thread, the relay reactors, and the closes of
// all of them.
// Relay reactors: the listeners run on the store's reactor; each accepted connection, both of its channels,
// goes to the next of at most kMaxRelayReactors reactor threads in turn: the store's own and up to
// kMaxRelayReactors - 1 of the store's, made with the same settings when the turn first reaches them and
// stopped by shutdown. A relaying reactor spends its time copying bytes in and out of the kernel, so one
// thread carries the load of about one processor: with every connection on one thread, parallel
// connections shared one processor however many were free. But a relayed byte costs about as much again
// outside the reactor (the programs writing and reading it, the kernel's side of their sockets): with as
// many relay threads as processors, 20 parallel connections on 4 processors moved 10-20% fewer bytes per
// second than with 2, the extra threads taking processor time from the ends. So there is one relay
// reactor per two processors the process may run on (at least one, at most kMaxRelayReactors).
// Bound: at most kMaxEndPoints end points (two per relayed connection) at once, as many sockets as the one
// reactor that drove them all could hold besides the listener: spreading lets no more connections in. An
// accepted connection beyond it is closed at once.
// Lock order: a pair's lock before the store's lock; a service's lock before the store's lock; the
// store's lock before the creator thread's lock. No lock of the store is held while a channel or a
// listener is opened or closed, or while the creator thread is stopped.
class TunnelStore : public virtual Common::IRefCnt, public ITunnelStore {
public:
  // How long closeTunnels and stopTunnels wait for their map to empty; what arrives meanwhile is closed
  // as well.
  static constexpr std::chrono::milliseconds kCloseWait{10000};
  // How long a pair whose client has half-closed, and whose remote cannot be told so, lives on without a
  // byte moving towards the client.
  static constexpr std::chrono::milliseconds kHalfCloseIdleLimit{10000};
  static constexpr size_t kMaxRelayReactors = 4;
  static constexpr size_t kMaxEndPoints = 1022;
  // How many reactors connections are spread over with `processors` to run on.
  static size_t relayReactorLimitFor(int processors);

  // Throws InternalException for a null reactor or a size above 2147483647. A null factory is replaced by
  // one with default socket settings.
  TunnelStore(IReactor* reactor, IChannelFactory* factory, uint64_t relayBufferSize);
  ~TunnelStore() override;

  ITunnelService* startTunnel(const char* localURI, const char* localOptions, const char* remoteURI,
                              const char* remoteOptions) override;
  void stopTunnels() override;
  void shutdown() override;
  ITunnelService* startTunnel2(const char* localURI, const char* localOptions, IChannelEndpoint* remote) override;

  void storeTunnel(TunnelEndPoint* endPoint);
  void removeTunnel(TunnelEndPoint* endPoint);
  void storeTunnelService(TunnelService* service);
  void removeTunnelService(TunnelService* service);
  Common::SmartPtr<TunnelService> lookupTunnelService(const std::string& localURI);
  Common::SmartPtr<TunnelCreatorThread> getTunnelCreatorThread();
  void closeTunnels();
  // The reactor for the next accepted connection; the store's own when another cannot be started.
  Common::SmartPtr<IReactor> nextRelayReactor();
  // How many reactors connections are spread over (the store's own counts).
  size_t relayReactorLimit();
  size_t relayReactorCount();
  // Tests: another number of relay reactors (1 to kMaxRelayReactors), before the first connection; another
  // bound on the end points.
  void setRelayReactorLimit(size_t limit);
  void setEndPointLimit(size_t limit) { endPointLimit_ = limit; }
  // Room for one more accepted connection (two more end points).
  bool mayAccept();
  // Opens the remote side of `local` (creator thread). Throws what the opening throws.
  void connectEndpoints(const Common::SmartPtr<TunnelEndPoint>& local, const Common::SmartPtr<IChannelEndpoint>& remote);

  std::chrono::milliseconds halfCloseIdleLimit() const { return std::chrono::milliseconds(halfCloseIdleLimitMs_.load()); }
  void setHalfCloseIdleLimit(std::chrono::milliseconds limit) { halfCloseIdleLimitMs_ = limit.count(); }
  size_t tunnelCount();
  size_t serviceCount();

private:
  Common::SmartPtr<IReactor> reactor_;
  const uint64_t relayBufferSize_;
  Common::SmartPtr<IChannelFactory> factory_;
  Common::Lock lock_;
  Common::ConditionVariable condition_{&lock_};
  Common::SmartPtr<TunnelCreatorThread> creator_;
  std::map<std::string, Common::SmartPtr<TunnelEndPoint>> tunnels_;
  std::map<std::string, Common::SmartPtr<TunnelService>> services_;
  size_t relayReactorLimit_;
  std::atomic<size_t> endPointLimit_{kMaxEndPoints};
  // The relay reactors beyond the store's own, in turn order; the turn after the last is the store's.
  std::vector<Common::SmartPtr<IReactor>> relayReactors_;
  size_t nextRelay_ = 0;
  std::atomic<int64_t> halfCloseIdleLimitMs_{kHalfCloseIdleLimit.count()};
};

}  // namespace net
