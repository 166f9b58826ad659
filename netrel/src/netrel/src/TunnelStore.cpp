#include "TunnelStore.h"

#include <sys/socket.h>

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ChannelFactory.h"
#include "InternalException.h"
#include "ISelectEventSubscriber.h"
#include "SelectReactor.h"
#include "SocketUtils.h"
#include "WebSocketConnect.h"
#include "common/Mask.h"
#include "common/PlatformThread.h"
#include "net/Options.h"
#include "net/SocketOptions.h"
#include "net/URI.h"

namespace net {
namespace {

log4cxx::LoggerPtr tunnelStoreLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.net.TunnelStore");
  return l;
}

std::string optionText(const char* options) { return options == nullptr ? "<null>" : optionsForLog(options); }

std::string uriText(const char* uri) { return uri == nullptr ? std::string() : Common::maskSecrets(uri); }

// The end point that startTunnel makes from a remote URI and its options.
class SimpleEndpoint : public IChannelEndpoint {
public:
  SimpleEndpoint(const char* uri, const char* options)
      : uri_(uri == nullptr ? "" : uri), options_(options == nullptr ? "" : options) {}
  void getURIAndOptions(std::string& uri, std::string& options) override {
    uri = uri_;
    options = options_;
  }

private:
  const std::string uri_;
  const std::string options_;
};

IChannelFactory* defaultFactory(IChannelFactory* factory) {
  return factory != nullptr ? factory : new ChannelFactory(SocketOptions());
}

// A relay accepts as fast as its reactor turns, but clients come in bursts (a browser, a pool opening
// at once); what overflows a short listen queue the kernel drops or resets. So a tunnel's listener takes
// the longest queue the system grants, whatever the factory's backlog for its other servers.
void widenBacklog(IChannelServer* server, const std::string& uri) {
  auto* subscriber = dynamic_cast<socketio::ISelectEventSubscriber*>(server);
  if (subscriber == nullptr) return;
  const socketio::socket_t socket = subscriber->getSocket().load();
  if (socket != socketio::kInvalidSocket) socketio::ListenOrThrow(socket, SOMAXCONN, URI::FromString(uri));
}

}  // namespace

static_assert(TunnelStore::kMaxEndPoints == socketio::SelectReactor::kMaxSubscribers - 1,
              "the tunnels hold as many sockets as one reactor does besides a listener");

size_t TunnelStore::relayReactorLimitFor(int processors) {
  return std::max<size_t>(1, std::min(kMaxRelayReactors, static_cast<size_t>(std::max(0, processors)) / 2));
}

TunnelStore::TunnelStore(IReactor* reactor, IChannelFactory* factory, uint64_t relayBufferSize)
    : reactor_(reactor),
      relayBufferSize_(relayBufferSize),
      relayReactorLimit_(relayReactorLimitFor(Common::PlatformThread::UsableProcessors())) {
  if (reactor == nullptr) throw InternalException("reactor argument to createTunnelStore cannot be null", true);
  // An end point holds the size in 32 bits.
  if (relayBufferSize > static_cast<uint64_t>(INT32_MAX))
    throw InternalException("relay buffer size " + std::to_string(relayBufferSize) + " of createTunnelStore is above " +
                                std::to_string(INT32_MAX),
                            true);
  factory_ = defaultFactory(factory);
}

TunnelStore::~TunnelStore() {
  for (const auto& reactor : relayReactors_) reactor->stopProcessing();
}

Common::SmartPtr<IReactor> TunnelStore::nextRelayReactor() {
  size_t turn;
  {
    Common::AutoLock guard(lock_);
    turn = nextRelay_;
    nextRelay_ = (nextRelay_ + 1) % relayReactorLimit_;
    if (turn == 0) return reactor_;
    if (turn <= relayReactors_.size()) return relayReactors_[turn - 1];
  }
  // Started without the store's lock: a reactor's lock is taken before the pairs' locks, which are taken
  // before the store's.
  Common::SmartPtr<IReactor> fresh;
  try {
    const socketio::SelectReactor* own = socketio::SelectReactor::fromReactor(reactor_.get());
    fresh = new socketio::SelectReactor(own->deadSocketCheckInterval(), own->deadSocketTimeout(), own->selectTimeout());
    fresh->startProcessing();
  } catch (const std::exception& e) {
    LOG4CXX_WARN(tunnelStoreLogger(),
                 "no further relay reactor (" << e.what() << "), the connection stays on the store's");
    Common::AutoLock guard(lock_);
    nextRelay_ = 0;
    return reactor_;
  }
  {
    Common::AutoLock guard(lock_);
    // Accepts come one at a time from the listeners' thread; only a shutdown meanwhile changes the list.
    if (turn == relayReactors_.size() + 1) {
      relayReactors_.push_back(fresh);
      return fresh;
    }
  }
  fresh->stopProcessing();
  return reactor_;
}

size_t TunnelStore::relayReactorLimit() {
  Common::AutoLock guard(lock_);
  return relayReactorLimit_;
}

void TunnelStore::setRelayReactorLimit(size_t limit) {
  Common::AutoLock guard(lock_);
  relayReactorLimit_ = std::max<size_t>(1, std::min(kMaxRelayReactors, limit));
  nextRelay_ = 0;
}

bool TunnelStore::mayAccept() {
  Common::AutoLock guard(lock_);
  return tunnels_.size() + 2 <= endPointLimit_.load();
}

size_t TunnelStore::relayReactorCount() {
  Common::AutoLock guard(lock_);
  return relayReactors_.size() + 1;
}

ITunnelService* TunnelStore::startTunnel(const char* localURI, const char* localOptions, const char* remoteURI,
                                         const char* remoteOptions) {
  LOG4CXX_INFO(tunnelStoreLogger(), "startTunnel('" << uriText(localURI) << "', '" << optionText(localOptions) << "', '"
                                         << uriText(remoteURI) << "', '" << optionText(remoteOptions) << "')");
  URI::FromString(remoteURI == nullptr ? "" : remoteURI);
  Common::SmartPtr<IChannelEndpoint> remote(new SimpleEndpoint(remoteURI, remoteOptions));
  return static_cast<ITunnelStore*>(this)->startTunnel2(localURI, localOptions, remote.get());
}

ITunnelService* TunnelStore::startTunnel2(const char* localURI, const char* localOptions, IChannelEndpoint* remote) {
  LOG4CXX_INFO(tunnelStoreLogger(), "startTunnel2('" << uriText(localURI) << "', '" << optionText(localOptions) << "', ... )");
  URI local = URI::FromString(localURI == nullptr ? "" : localURI);
  // A tunnel opens a way into whatever the remote end reaches: it listens on this machine only, unless
  // the caller names an address ("*" for every interface).
  std::string listenOn = localURI;
  if (local.getHost().empty()) {
    local.setHost("127.0.0.1");
    listenOn = local.ToString();
  }
  if (remote == nullptr) throw InternalException("startTunnel2: the remote end point cannot be null", true);
  Common::SmartPtr<TunnelCreatorThread> creator = getTunnelCreatorThread();
  Common::SmartPtr<TunnelService> service(new TunnelService(creator.get(), this, remote, relayBufferSize_));
  Common::SmartPtr<IChannelServer> server(
      factory_->startChannelServer(reactor_.get(), listenOn.c_str(), service.get(), localOptions));
  service->setChannelServer(server.get());
  try {
    widenBacklog(server.get(), listenOn);
    storeTunnelService(service.get());
  } catch (...) {
    // Not stored, so nobody would ever close it.
    service->discard();
    throw;
  }
  return service.get();
}

Common::SmartPtr<TunnelCreatorThread> TunnelStore::getTunnelCreatorThread() {
  LOG4CXX_TRACE(tunnelStoreLogger(), "getTunnelCreatorThread()");
  Common::AutoLock guard(lock_);
  if (!creator_) {
    Common::SmartPtr<TunnelCreatorThread> creator(new TunnelCreatorThread);
    creator->startProcessing(this);
    creator_ = creator;
  }
  return creator_;
}

void TunnelStore::storeTunnel(TunnelEndPoint* endPoint) {
  const std::string key = endPoint->getDescriptionLocked();
  LOG4CXX_TRACE(tunnelStoreLogger(), "storeTunnel('" << key << "')");
  Common::AutoLock guard(lock_);
  if (tunnels_.count(key) != 0) throw InternalException("uri '" + key + "' already exists in map", true);
  tunnels_.emplace(key, endPoint);
}

void TunnelStore::removeTunnel(TunnelEndPoint* endPoint) {
  const std::string key = endPoint->getDescriptionLocked();
  LOG4CXX_TRACE(tunnelStoreLogger(), "removeTunnel('" << key << "')");
  Common::SmartPtr<TunnelEndPoint> removed;
  Common::AutoLock guard(lock_);
  const auto it = tunnels_.find(key);
  if (it != tunnels_.end() && it->second == endPoint) {
    // Released after the store's lock: the end point must not go while the lock is held.
    removed = std::move(it->second);
    tunnels_.erase(it);
  } else {
    LOG4CXX_WARN(tunnelStoreLogger(), "Tunnel with desc '" << key << "' not found in map)");
  }
  condition_.Broadcast();
  lock_.Release();
  removed.reset();
  lock_.Acquire();
}

void TunnelStore::storeTunnelService(TunnelService* service) {
  const std::string key = service->getLocalURI();
  LOG4CXX_TRACE(tunnelStoreLogger(), "storeTunnelService('" << Common::maskSecrets(key) << "')");
  Common::AutoLock guard(lock_);
  if (services_.count(key) != 0)
    throw InternalException("uri '" + Common::maskSecrets(key) + "' already exists in map", true);
  services_.emplace(key, service);
}

void TunnelStore::removeTunnelService(TunnelService* service) {
  const std::string key = service->getLocalURI();
  LOG4CXX_TRACE(tunnelStoreLogger(), "removeTunnelService('" << Common::maskSecrets(key) << "')");
  Common::SmartPtr<TunnelService> removed;
  Common::AutoLock guard(lock_);
  const auto it = services_.find(key);
  if (it != services_.end() && it->second == service) {
    removed = std::move(it->second);
    services_.erase(it);
  } else {
    LOG4CXX_ERROR(tunnelStoreLogger(), "TunnelService with uri '" << Common::maskSecrets(key) << "' not found in map)");
  }
  condition_.Broadcast();
  lock_.Release();
  removed.reset();
  lock_.Acquire();
}

Common::SmartPtr<TunnelService> TunnelStore::lookupTunnelService(const std::string& localURI) {
  LOG4CXX_TRACE(tunnelStoreLogger(), "lookupTunnelService('" << Common::maskSecrets(localURI) << "')");
  Common::AutoLock guard(lock_);
  const auto it = services_.find(localURI);
  return it == services_.end() ? Common::SmartPtr<TunnelService>() : it->second;
}

void TunnelStore::closeTunnels() {
  LOG4CXX_TRACE(tunnelStoreLogger(), "closeTunnels()");
  const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(kCloseWait.count());
  for (bool first = true;; first = false) {
    std::vector<Common::SmartPtr<TunnelEndPoint>> list;
    {
      Common::AutoLock guard(lock_);
      for (const auto& entry : tunnels_) list.push_back(entry.second);
    }
    if (first) LOG4CXX_TRACE(tunnelStoreLogger(), "shutting down " << list.size() << " Tunnels");
    // Connections accepted meanwhile are closed as well, in the next round.
    for (const auto& endPoint : list) endPoint->close();
    list.clear();
    Common::AutoLock guard(lock_);
    if (tunnels_.empty()) return;
    if (condition_.WaitForTimeout(std::min(deadline, Common::Time::Now() + Common::TimeDelta::FromMilliseconds(100))) &&
        Common::Time::Now() >= deadline) {
      LOG4CXX_WARN(tunnelStoreLogger(), "closeTunnels: " << tunnels_.size() << " tunnels still open after " << kCloseWait.count()
                                              << " ms");
      return;
    }
    if (tunnels_.empty()) return;
  }
}

void TunnelStore::stopTunnels() {
  LOG4CXX_INFO(tunnelStoreLogger(), "stopTunnels()");
  Common::SmartPtr<TunnelCreatorThread> creator;
  {
    Common::AutoLock guard(lock_);
    creator = std::move(creator_);
  }
  if (creator) creator->stopProcessing();
  creator.reset();
  const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(kCloseWait.count());
  for (;;) {
    std::vector<Common::SmartPtr<TunnelService>> list;
    {
      Common::AutoLock guard(lock_);
      for (const auto& entry : services_) list.push_back(entry.second);
    }
    for (const auto& service : list) service->close();
    list.clear();
    Common::AutoLock guard(lock_);
    if (services_.empty()) return;
    if (condition_.WaitForTimeout(std::min(deadline, Common::Time::Now() + Common::TimeDelta::FromMilliseconds(100))) &&
        Common::Time::Now() >= deadline) {
      LOG4CXX_WARN(tunnelStoreLogger(), "stopTunnels: " << services_.size() << " tunnel services still open after "
                                             << kCloseWait.count() << " ms");
      return;
    }
    if (services_.empty()) return;
  }
}

void TunnelStore::shutdown() {
  LOG4CXX_INFO(tunnelStoreLogger(), "shutdown()");
  closeTunnels();
  static_cast<ITunnelStore*>(this)->stopTunnels();
  // No listener is left to accept onto them, and no lock is held: their threads may call into the store.
  std::vector<Common::SmartPtr<IReactor>> reactors;
  {
    Common::AutoLock guard(lock_);
    reactors.swap(relayReactors_);
    nextRelay_ = 0;
  }
  for (const auto& reactor : reactors) reactor->stopProcessing();
}

void TunnelStore::connectEndpoints(const Common::SmartPtr<TunnelEndPoint>& local,
                                   const Common::SmartPtr<IChannelEndpoint>& remote) {
  std::string uri;
  std::string options;
  remote->getURIAndOptions(uri, options);
  const URI target = URI::FromString(uri);
  LOG4CXX_DEBUG(tunnelStoreLogger(), "initiating connection to '" << Common::maskSecrets(target.ToString()) << "' on behalf of '"
                                                        << local->getDescription() << "'");
  Common::SmartPtr<TunnelEndPoint> far(
      new TunnelEndPoint(local->getLock().get(), this, static_cast<int32_t>(relayBufferSize_)));
  // The remote channel runs on the reactor of the client's, so the pair's relaying never crosses threads.
  const Common::SmartPtr<IReactor> reactor = local->getReactor() ? local->getReactor() : reactor_;
  // A remote whose transport can open without registering is registered only once the client's first
  // bytes are on their way (see websocket::OpensUnwatched).
  websocket::OpensUnwatched* const unwatched =
      dynamic_cast<websocket::OpensUnwatched*>(factory_->getTransportProtocol(target.getScheme().c_str()));
  Common::SmartPtr<IChannel> channel =
      unwatched != nullptr ? unwatched->openUnwatched(uri.c_str(), far.get(), options.c_str())
                           : factory_->openChannel(reactor.get(), uri.c_str(), far.get(), options.c_str());
  far->setChannel(channel.get());
  bool linked = false;
  try {
    linked = far->storeAndLink(local.get());
  } catch (...) {
    far->close();
    throw;
  }
  if (!linked) {
    // One side ended before the link: neither may stay.
    far->close();
    local->close();
    return;
  }
  // The client's first bytes leave from here, with the link: left to the reactor, they would wait until it
  // has woken, taken the new channel in and found it writable.
  far->onWrite(channel->getWriteDataStream());
  if (unwatched != nullptr) {
    // A failure closes the pair (the caller closes the client's side, which closes this one).
    if (!far->isClosed()) unwatched->watch(reactor.get(), channel.get());
    // A close of the pair before the registration found no reactor to take the channel from: the channel
    // leaves it now, rather than stay listed with its socket closed.
    if (far->isClosed()) {
      if (auto* subscriber = dynamic_cast<socketio::ISelectEventSubscriber*>(channel.get()))
        socketio::SelectReactor::fromReactor(reactor.get())->unregisterSubscriber(subscriber);
      return;
    }
  }
  // A client that half-closed before the link, with nothing left to send, has its end passed on now.
  local->forwardEndIfDrained();
  // Bytes may wait on either side (the client's first request, the remote's greeting): the reactor asks
  // both channels again now rather than after its current wait.
  socketio::SelectReactor::fromReactor(reactor.get())->interestChanged();
}

size_t TunnelStore::tunnelCount() {
  Common::AutoLock guard(lock_);
  return tunnels_.size();
}

size_t TunnelStore::serviceCount() {
  Common::AutoLock guard(lock_);
  return services_.size();
}

}  // namespace net
