#include "ConnectionStore.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ActiveConnectionHandshake.h"
#include "Connection.h"
#include "ConnectionHandshakeThread.h"
#include "ConnectionService.h"
#include "DORVI/Exception.h"
#include "DispatcherSink.h"
#include "ForwardConnection.h"
#include "ResolveResultImpl.h"
#include "common/Mask.h"
#include "common/Time.h"
#include "net/Exception.h"
#include "net/SocketOptions.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr connectionStoreLogger = log4cxx::Logger::getLogger("DORVI.Core.ConnectionStore");

const char* flagText(bool flag) { return flag ? "True" : "False"; }

bool isWebSocket(const std::string& scheme) { return scheme == "ws" || scheme == "wss"; }
bool isSecure(const std::string& scheme) { return scheme == "ssl" || scheme == "https" || scheme == "wss"; }

// The scheme of the remote URI a channel of this scheme reports, which keys its connection in the cache:
// "http" and "https" are "tcp" and "ssl" with a web address's defaults and make their channels.
std::string channelScheme(const std::string& scheme) {
  if (scheme == "http") return "tcp";
  if (scheme == "https") return "ssl";
  return scheme;
}

// A WebSocket server names itself by the web scheme under which its socket listens ("http", "https"); the
// addresses handed out for it (object URIs, redirects) must keep the scheme that reaches it.
std::string publishedURI(const char* bindUri, const char* serverURI) {
  const std::string scheme = net::URI::FromString(bindUri).getScheme();
  if (!isWebSocket(scheme)) return serverURI;
  net::URI published = net::URI::FromString(serverURI);
  published.setScheme(scheme);
  return published.ToString();
}

// The core's budget for packets being received, in the network module's terms: what its channels hold
// for this core counts against the same bound.
class ReceiveBudget : public net::IByteBudget {
public:
  explicit ReceiveBudget(ByteBudget* budget) : budget_(budget) {}
  bool tryTake(size_t bytes) override { return budget_->tryTake(bytes); }
  void giveBack(size_t bytes) override { budget_->giveBack(bytes); }

private:
  ~ReceiveBudget() override = default;
  const Common::SmartPtr<ByteBudget> budget_;
};

// Releases the channel's handshake: after a refusal the channel still holds it as its handler.
void closeChannel(const Common::SmartPtr<net::IChannel>& channel) {
  if (channel) channel->close();
}

}  // namespace

// ---- factories ----

ConnectionStore::StandardConnectionFactory::StandardConnectionFactory(ConnectionStore* store) : store_(store) {}

ConnectionStore::StandardConnectionFactory::StandardConnectionFactory(ConnectionStore* store, std::string localResource)
    : store_(store), localResource_(std::move(localResource)), replaceResource_(true) {}

ConnectionStore::StandardConnectionFactory::~StandardConnectionFactory() = default;

BaseConnection* ConnectionStore::StandardConnectionFactory::createConnection(net::IChannel* channel, bool passive,
                                                                           const char* encoding,
                                                                           const char* resource) {
  if (replaceResource_) resource = localResource_.c_str();
  LOG4CXX_TRACE(connectionStoreLogger, "StandardConnectionFactory::createConnection('" << Common::maskSecrets(channel->getRemoteURI()) << "', '"
                                                                        << Common::maskSecrets(encoding) << "', '"
                                                                        << Common::maskSecrets(resource) << "')");
  IPacketProtocol* protocol = store_->getPacketProtocol(encoding);
  Common::SmartPtr<ICore> core;
  Common::SmartPtr<IPacketSinkFactory> sinks;
  {
    Common::AutoLock guard(store_->lock_);
    core = store_->core_;
    sinks = store_->sinks_;
  }
  if (protocol == nullptr || !core) {
    LOG4CXX_WARN(connectionStoreLogger, "packetProtocol '" << Common::maskSecrets(encoding) << "' is no longer available\n");
    return nullptr;
  }
  // Two callers raced to the same uncached address and the other one's connection was cached first. Every
  // connection of this store is made here, on its one reactor thread, so the check cannot go stale before
  // the caching below. The channel stays with its handshake; the caller closes it and takes the cached
  // connection (closing it here, inside the handshake's own event, would take the reactor's lock under
  // the handshake's).
  const std::string key = std::string(channel->getRemoteURI()) + (resource != nullptr ? resource : "");
  {
    Common::AutoLock guard(store_->lock_);
    if (store_->connections_.count(key) != 0) {
      LOG4CXX_INFO(connectionStoreLogger, "a connection to '" << Common::maskSecrets(key) << "' was cached meanwhile; the new channel is not used");
      return nullptr;
    }
  }
  Common::SmartPtr<Connection> connection(
      new Connection(core.get(), store_.get(), passive, channel, protocol, sinks.get(), resource, store_->limits_));
  try {
    store_->storeConnection(connection.get());
  } catch (const InvalidUseException&) {
    // Cached meanwhile by another thread (a forwarding pair of the handshake thread under the same
    // address): the new connection must end, or it and its sink would keep each other alive.
    LOG4CXX_INFO(connectionStoreLogger, "a connection to '" << Common::maskSecrets(key) << "' was cached meanwhile; closing the new one");
    connection->close(false);
    return nullptr;
  }
  made_ = connection;
  return connection.get();
}

ConnectionStore::ForwardConnectionFactory::ForwardConnectionFactory(ConnectionStore* store, net::IChannel* client)
    : store_(store), client_(client) {}

ConnectionStore::ForwardConnectionFactory::~ForwardConnectionFactory() = default;

BaseConnection* ConnectionStore::ForwardConnectionFactory::createConnection(net::IChannel* channel, bool,
                                                                          const char* encoding,
                                                                          const char* resource) {
  LOG4CXX_TRACE(connectionStoreLogger, "ForwardConnectionFactory::createConnection('" << Common::maskSecrets(channel->getRemoteURI()) << "', '"
                                                                       << Common::maskSecrets(encoding) << "', '"
                                                                       << Common::maskSecrets(resource) << "')");
  Common::SmartPtr<ForwardConnection> master(
      new ForwardConnection(store_.get(), client_.get(), channel, "", store_->getConfig()));
  store_->storeConnection(master.get());
  master_ = master;
  return master->getPartner().get();
}

ConnectionStore::ProxyConnectionFactory::ProxyConnectionFactory(ForwardConnection* connection)
    : connection_(connection) {}

ConnectionStore::ProxyConnectionFactory::~ProxyConnectionFactory() = default;

BaseConnection* ConnectionStore::ProxyConnectionFactory::createConnection(net::IChannel* channel, bool,
                                                                        const char* encoding,
                                                                        const char* resource) {
  LOG4CXX_TRACE(connectionStoreLogger, "ProxyConnectionFactory::createConnection('" << Common::maskSecrets(channel->getRemoteURI()) << "', '"
                                                                     << Common::maskSecrets(encoding) << "', '"
                                                                     << (resource != nullptr && *resource ? "****" : "") << "')");
  return connection_.get();
}

// ---- store ----

ConnectionStore::ConnectionStore(ICore* core, IConfig* config, PacketDispatcher* dispatcher,
                                 IResourceResolver* resolver, const char* moduleFileName, const CoreLimits& limits,
                                 ByteBudget* receiving)
    : loader_(moduleFileName != nullptr ? std::string(moduleFileName) : Platform::networkModuleFileName()),
      core_(core),
      config_(config),
      dispatcher_(dispatcher),
      resolver_(resolver),
      limits_(limits) {
  if (receiving != nullptr) receiveBudget_ = new ReceiveBudget(receiving);
  sinks_ = new DispatcherSinkFactory(core, dispatcher);
}

ConnectionStore::~ConnectionStore() {
  // The module goes last: every object it made must be released before it is unloaded. A connect still
  // running on a helper thread is inside the module.
  joinOpeners(true);
  connectionServices_.clear();
  connections_.clear();
  packetProtocols_.clear();
  handshakeThread_.reset();
  channelFactory_.reset();
  reactor_.reset();
  sinks_.reset();
  resolver_.reset();
  dispatcher_.reset();
  core_.reset();
  config_.reset();
}

net::IReactor* ConnectionStore::getReactor() {
  Common::AutoLock guard(lock_);
  return reactor_.get();
}

net::IChannelFactory* ConnectionStore::getChannelFactory() {
  Common::AutoLock guard(lock_);
  return channelFactory_.get();
}

ICore* ConnectionStore::getCore() {
  Common::AutoLock guard(lock_);
  return core_.get();
}

IConfig* ConnectionStore::getConfig() { return config_.get(); }

void ConnectionStore::startup() {
  LOG4CXX_TRACE(connectionStoreLogger, "startup()");
  {
    Common::AutoLock guard(lock_);
    if (reactor_) throw InvalidUseException("connection store already started", true);
  }
  net::IModule* module = loader_.get();
  try {
    startModuleObjects(module);
  } catch (const net::RuntimeException& e) {
    // As in openChannel: the module's own exception classes must not outlive the module.
    throw net::RuntimeException(e.what(), false);
  }
}

void ConnectionStore::startModuleObjects(net::IModule* module) {
  Common::SmartPtr<net::IReactor> reactor(module->createReactor(config_->getReactorDeadSocketCheckInterval(),
                                                                config_->getReactorDeadSocketTimeout(),
                                                                config_->getReactorSelectTimeout()));
  net::SocketOptions options;
  options.linger = config_->getSocketLinger();
  options.keepAlive = config_->getSocketKeepAlive();
  options.receiveBufferSize = config_->getSocketBufferSize();
  options.sendBufferSize = config_->getSocketBufferSize();
  options.tcpNoDelay = config_->getSocketTcpNoDelay();
  options.reuseAddress = config_->getSocketReuseAddress();
  options.ipv6Only = config_->getSocketIpv6Only();
  options.backlog = config_->getSocketBackingLog();
  Common::SmartPtr<net::IChannelFactory> factory(module->createChannelFactory(options));
  reactor->startProcessing();
  Common::AutoLock guard(lock_);
  reactor_ = reactor;
  channelFactory_ = factory;
}

void ConnectionStore::shutdown(bool wait) {
  LOG4CXX_TRACE(connectionStoreLogger, "shutdown(" << flagText(wait) << ")");
  closeConnections(wait);
  stopListenServices(wait);
  Common::SmartPtr<net::IReactor> reactor;
  Common::SmartPtr<ICore> core;
  Common::SmartPtr<PacketDispatcher> dispatcher;
  Common::SmartPtr<IResourceResolver> resolver;
  Common::SmartPtr<IPacketSinkFactory> sinks;
  std::map<std::string, Common::SmartPtr<IPacketProtocol>> protocols;
  {
    Common::AutoLock guard(lock_);
    channelFactory_.reset();
    reactor = std::move(reactor_);
  }
  if (reactor) reactor->stopProcessing();
  reactor.reset();
  // A handshake that was answered while the services were stopping may have made a connection since the
  // first sweep; with the reactor stopped no further one can appear.
  if (getConnectionCount() != 0) closeConnections(false);
  {
    Common::AutoLock guard(lock_);
    protocols.swap(packetProtocols_);
    // The core holds the store: letting go of the core here breaks that cycle.
    core = std::move(core_);
    dispatcher = std::move(dispatcher_);
    resolver = std::move(resolver_);
    sinks = std::move(sinks_);
  }
}

void ConnectionStore::registerPacketProtocol(IPacketProtocol* protocol) {
  Common::AutoLock guard(lock_);
  const std::string name = protocol->getName();
  LOG4CXX_TRACE(connectionStoreLogger, "registerPacketProtocol '" << name << "'");
  if (packetProtocols_.count(name) != 0) {
    throw InvalidUseException(("packet protocol '" + name + "' already registered").c_str(), true);
  }
  packetProtocols_[name] = protocol;
}

IPacketProtocol* ConnectionStore::getPacketProtocol(const char* name) {
  if (name == nullptr) return nullptr;
  Common::AutoLock guard(lock_);
  auto found = packetProtocols_.find(name);
  return found != packetProtocols_.end() ? found->second.get() : nullptr;
}

void ConnectionStore::getPacketProtocolNames(std::vector<std::string>& names) {
  Common::AutoLock guard(lock_);
  for (const auto& entry : packetProtocols_) names.push_back(entry.first);
}

// The state one helper thread of openChannel shares with its caller.
struct ConnectionStore::PendingOpen : public Common::IRefCnt {
  Common::Lock lock;
  Common::ConditionVariable changed{&lock};
  bool done = false;       // the open has ended (channel or error set)
  bool abandoned = false;  // the caller gave up waiting
  Common::SmartPtr<net::IChannel> channel;
  std::exception_ptr error;
};

Common::SmartPtr<net::IChannel> ConnectionStore::openChannel(const std::string& scheme, const std::string& channelUri,
                                                            net::IChannelHandler* handler, const char* options) {
  Common::SmartPtr<net::IChannelFactory> factory;
  Common::SmartPtr<net::IReactor> reactor;
  {
    Common::AutoLock guard(lock_);
    factory = channelFactory_;
    reactor = reactor_;
  }
  if (!factory || !reactor) throw InvalidUseException("connection store is not started", true);
  Common::SmartPtr<net::ITransportProtocol> transport(factory->getTransportProtocol(scheme.c_str()));
  if (!transport) {
    throw InvalidUseException(("transport protocol '" + scheme + "' not found").c_str(), true);
  }
  joinOpeners(false);
  Common::SmartPtr<PendingOpen> pending(new PendingOpen());
  Common::SmartPtr<net::IChannelHandler> heldHandler(handler);
  const bool hasOptions = options != nullptr;
  const std::string optionText = hasOptions ? options : "";
  startOpen([pending, transport, reactor, heldHandler, channelUri, hasOptions, optionText]() mutable {
    Common::SmartPtr<net::IChannel> channel;
    std::exception_ptr error;
    try {
      channel = transport->openChannel(reactor.get(), channelUri.c_str(), heldHandler.get(),
                                       hasOptions ? optionText.c_str() : nullptr);
    } catch (const net::RuntimeException& e) {
      // The module's own exception classes live in the module: the copy a caller gets must not depend on
      // the module staying loaded until it has been handled.
      error = std::make_exception_ptr(net::RuntimeException(e.what(), false));
    } catch (const net::Exception& e) {
      error = std::make_exception_ptr(net::Exception(e.what(), false));
    } catch (const std::exception& e) {
      error = std::make_exception_ptr(std::runtime_error(e.what()));
    } catch (...) {
      error = std::make_exception_ptr(std::runtime_error("unknown exception"));
    }
    // The thread outlives the connect: nothing the caller may be the last to let go of (the handler
    // holds the store, the transport and the reactor are the module's) stays here once it is answered.
    heldHandler.reset();
    transport.reset();
    reactor.reset();
    Common::SmartPtr<net::IChannel> late;
    {
      Common::AutoLock guard(pending->lock);
      if (pending->abandoned) {
        late = std::move(channel);
      } else {
        pending->channel = std::move(channel);
        // Moved, not copied: the caller must hold the only reference to the exception it raises.
        pending->error = std::move(error);
      }
      pending->done = true;
    }
    pending->changed.Broadcast();
    if (late) late->close();
  });
  const Common::Time deadline =
      Common::Time::Now() + Common::TimeDelta::FromMilliseconds(std::max(config_->getConnectTimeout(), 0));
  bool done = false;
  std::exception_ptr error;
  Common::SmartPtr<net::IChannel> channel;
  {
    Common::AutoLock guard(pending->lock);
    while (!pending->done) {
      if (pending->changed.WaitForTimeout(deadline)) break;
    }
    done = pending->done;
    // Taken out under the lock: the helper thread lets go of `pending` later, and must then find nothing
    // in it that the caller still uses. Not kept in `pending` either way: the channel holds our
    // handshake, which holds a factory, which holds the store.
    error = std::move(pending->error);
    channel = std::move(pending->channel);
    if (!done) pending->abandoned = true;
  }
  if (!done) {
    const std::string text = "unable to open connection to '" + Common::maskSecrets(channelUri) + "' : timeout expired";
    LOG4CXX_WARN(connectionStoreLogger, text);
    throw TimeOutException(text.c_str(), true);
  }
  if (error) std::rethrow_exception(error);
  return channel;
}

struct ConnectionStore::Opener {
  explicit Opener(Common::LockImpl* storeLock) : wake(storeLock) {}
  Common::ConditionVariable wake;  // on the store's lock
  std::function<void()> job;       // the connect handed over, empty while idle
  bool ended = false;              // the thread is past its last use of the store
};

void ConnectionStore::startOpen(std::function<void()> job) {
  Common::AutoLock guard(lock_);
  if (!idleOpeners_.empty()) {
    Opener* idle = idleOpeners_.back();
    idleOpeners_.pop_back();
    idle->job = std::move(job);
    idle->wake.Signal();
    return;
  }
  auto opener = std::make_shared<Opener>(&lock_);
  opener->job = std::move(job);
  std::thread thread([this, raw = opener.get()] { runOpener(raw); });
  openers_.emplace_back(std::move(thread), std::move(opener));
}

void ConnectionStore::runOpener(Opener* opener) {
  // Long enough to bridge the gap between one caller's connects, short enough that a thread does not
  // outstay the connects that needed it.
  static const Common::TimeDelta kOpenerLinger = Common::TimeDelta::FromMilliseconds(250);
  Common::AutoLock guard(lock_);
  for (;;) {
    const Common::Time deadline = Common::Time::Now() + kOpenerLinger;
    while (!opener->job && !openersEnding_) {
      if (opener->wake.WaitForTimeout(deadline)) break;
    }
    if (!opener->job) {
      idleOpeners_.erase(std::remove(idleOpeners_.begin(), idleOpeners_.end(), opener), idleOpeners_.end());
      opener->ended = true;
      return;
    }
    std::function<void()> job = std::move(opener->job);
    opener->job = nullptr;
    lock_.Release();
    job();
    // What the connect held (transport, reactor, handler) goes before the thread waits for the next one.
    job = nullptr;
    lock_.Acquire();
    if (openersEnding_) {
      opener->ended = true;
      return;
    }
    idleOpeners_.push_back(opener);
  }
}

void ConnectionStore::joinOpeners(bool all) {
  // Each thread's state goes only after its thread: an opener still running reads it.
  std::vector<std::pair<std::thread, std::shared_ptr<Opener>>> ended;
  {
    Common::AutoLock guard(lock_);
    if (all) {
      openersEnding_ = true;
      for (Opener* idle : idleOpeners_) idle->wake.Signal();
    }
    for (auto it = openers_.begin(); it != openers_.end();) {
      if (all || it->second->ended) {
        ended.push_back(std::move(*it));
        it = openers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : ended) entry.first.join();
}

void ConnectionStore::failHandshake(const std::string& uri, const ResourceResult& result) {
  const std::string text = "unable to open connection to '" + Common::maskSecrets(uri) + "' : " + result.text;
  LOG4CXX_WARN(connectionStoreLogger, text);
  if (result.status == -10) throw RemoteException(text.c_str(), true);
  if (result.status == -2) throw TimeOutException(text.c_str(), true);
  throw RuntimeException(text.c_str(), true);
}

net::URI ConnectionStore::redirectTarget(const net::URI& from, const std::string& text, int& redirects,
                                         const char* limitWarning) {
  net::URI target = net::URI::FromString(text);
  // A peer must not talk us out of a secure transport: its answer is not protected by anything but that.
  if (isSecure(from.getScheme()) && !isSecure(target.getScheme())) {
    const std::string message = "redirect from '" + Common::maskSecrets(from.ToString()) + "' to '" + Common::maskSecrets(text) +
                                "' refused: it would leave a secure transport";
    LOG4CXX_WARN(connectionStoreLogger, message);
    throw RuntimeException(message.c_str(), true);
  }
  LOG4CXX_INFO(connectionStoreLogger, "redirecting to '" << Common::maskSecrets(target.ToString()) << "'");
  if (++redirects >= 5) {
    LOG4CXX_WARN(connectionStoreLogger, limitWarning);
    throw InternalException("maximum number of redirections exceeded", true);
  }
  return target;
}

Connection* ConnectionStore::obtainConnection(const char* uriText, const char* options) {
  LOG4CXX_TRACE(connectionStoreLogger, "obtainConnection('" << Common::maskSecrets(uriText) << "', '" << Common::maskSecrets(options) << "')");
  if (uriText == nullptr) {
    throw InvalidUseException("ConnectionStore::obtainConnection: argument 'uri' should not be null", true);
  }
  std::vector<std::string> encodings;
  getPacketProtocolNames(encodings);
  net::URI uri = net::URI::FromString(uriText);
  int redirects = 0;
  for (;;) {
    if (uri.getPort() == 0) {
      LOG4CXX_WARN(connectionStoreLogger, "due to no port specification in '" << Common::maskSecrets(uri.ToString())
                                                               << "', this connection will always be created (never cached)");
    }
    if (getConnection(uri) != nullptr) break;
    LOG4CXX_INFO(connectionStoreLogger, "initiating connection to '" << Common::maskSecrets(uri.ToString()) << "'");
    Common::SmartPtr<ActiveConnectionHandshake> handshake(new ActiveConnectionHandshake(config_.get()));
    const std::string scheme = uri.getScheme();
    const bool webSocket = isWebSocket(scheme);
    const std::string channelUri = webSocket ? uri.ToString() : scheme + "://" + uri.getAuthority();
    const std::string resource = webSocket ? std::string() : uri.getPath();
    Common::SmartPtr<net::IChannel> channel = openChannel(scheme, channelUri, handshake.get(), options);
    uri.setPort(net::URI::FromString(channel->getRemoteURI()).getPort());
    Common::SmartPtr<StandardConnectionFactory> factory(new StandardConnectionFactory(this));
    const ResourceResult result =
        handshake->negotiateConnection(channel.get(), factory.get(), resource.c_str(), encodings, 0);
    if (result.status == 0) {
      // Without a connection of its own (a racing caller's was cached first, or the encoding went away)
      // the channel is still ours to close.
      if (factory->made() == nullptr) closeChannel(channel);
      break;
    }
    closeChannel(channel);
    if (result.status == 1) {
      uri = redirectTarget(uri, result.text, redirects, "maximum number of redirections exceeded");
      continue;
    }
    failHandshake(uri.ToString(), result);
  }
  BaseConnection* connection = getConnection(uri);
  if (connection == nullptr) throw InternalException("unexpected null connection retrieved", true);
  return dynamic_cast<Connection*>(connection);
}

BaseConnection* ConnectionStore::getConnection(const net::URI& uri) {
  const std::string text = uri.ToString();
  LOG4CXX_TRACE(connectionStoreLogger, "getConnection('" << Common::maskSecrets(text) << "')");
  if (isWebSocket(uri.getScheme())) {
    Common::AutoLock guard(lock_);
    LOG4CXX_TRACE(connectionStoreLogger, "checking for existing ws(s) connection to '" << Common::maskSecrets(text) << "'");
    auto found = connections_.find(text);
    return found != connections_.end() ? found->second.get() : nullptr;
  }
  std::vector<net::URI> addresses = uri.resolveToIPAddresses();
  const std::string path = uri.getPath();
  const std::string scheme = channelScheme(uri.getScheme());
  Common::AutoLock guard(lock_);
  for (net::URI& address : addresses) {
    address.setScheme(scheme);
    const std::string key = address.ToString() + path;
    LOG4CXX_TRACE(connectionStoreLogger, "checking for existing connection to '" << Common::maskSecrets(text) << "' resolved as '" << Common::maskSecrets(key)
                                                                  << "'");
    auto found = connections_.find(key);
    if (found != connections_.end()) return found->second.get();
  }
  return nullptr;
}

void ConnectionStore::storeConnection(BaseConnection* connection) {
  const std::string key = connection->getRemoteURI();
  LOG4CXX_TRACE(connectionStoreLogger, "storeConnection('" << Common::maskSecrets(key) << "')");
  Common::AutoLock guard(lock_);
  if (connections_.count(key) != 0) {
    throw InvalidUseException(("uri '" + Common::maskSecrets(key) + "' already exists in map").c_str(), true);
  }
  connections_[key] = connection;
}

void ConnectionStore::removeConnection(BaseConnection* connection) {
  LOG4CXX_TRACE(connectionStoreLogger, "removeConnection('" << Common::maskSecrets(connection->getDescription()) << "')");
  const std::string key = connection->getRemoteURI();
  Common::SmartPtr<BaseConnection> removed;
  {
    Common::AutoLock guard(lock_);
    auto found = connections_.find(key);
    if (found != connections_.end() && found->second.get() == connection) {
      removed = std::move(found->second);
      connections_.erase(found);
    } else if (found != connections_.end()) {
      // A connection that lost the race to the same address: the cached one stays.
      LOG4CXX_DEBUG(connectionStoreLogger, "Connection with uri '" << Common::maskSecrets(key) << "' is not the cached one");
    } else {
      LOG4CXX_ERROR(connectionStoreLogger, "Connection with uri '" << Common::maskSecrets(key) << "' not found in map)");
    }
    changed_.Broadcast();
  }
  // `removed` may hold the last reference: it goes after the lock.
}

void ConnectionStore::closeConnections(bool wait) {
  LOG4CXX_TRACE(connectionStoreLogger, "closeConnections(" << flagText(wait) << ")");
  std::vector<Common::SmartPtr<BaseConnection>> list;
  {
    Common::AutoLock guard(lock_);
    for (auto& entry : connections_) list.push_back(entry.second);
  }
  LOG4CXX_TRACE(connectionStoreLogger, "shutting down " << list.size() << " connections");
  for (auto& connection : list) connection->close(wait);
  Common::AutoLock guard(lock_);
  while (!connections_.empty()) changed_.Wait();
}

size_t ConnectionStore::getConnectionCount() {
  Common::AutoLock guard(lock_);
  return connections_.size();
}

void ConnectionStore::provideConnection(const char* cookie, const char* gatewayUri, const char*) {
  // The cookie is what lets a process take over a parked request: it never reaches a log line.
  LOG4CXX_TRACE(connectionStoreLogger, "provideConnection('" << Common::kSecretMask << "', '" << Common::maskSecrets(gatewayUri) << "')");
  if (cookie == nullptr || gatewayUri == nullptr) {
    throw InvalidUseException("ConnectionStore::provideConnection: arguments should not be null", true);
  }
  std::vector<std::string> encodings;
  getPacketProtocolNames(encodings);
  std::vector<std::string> redirects;
  {
    Common::AutoLock guard(lock_);
    for (const auto& entry : connectionServices_) redirects.push_back(entry.first);
  }
  const net::URI uri = net::URI::FromString(gatewayUri);
  LOG4CXX_INFO(connectionStoreLogger, "initiating connection to '" << Common::maskSecrets(uri.ToString()) << "'");
  Common::SmartPtr<ActiveConnectionHandshake> handshake(new ActiveConnectionHandshake(config_.get()));
  const std::string scheme = uri.getScheme();
  Common::SmartPtr<net::IChannel> channel =
      openChannel(scheme, scheme + "://" + uri.getAuthority(), handshake.get(), nullptr);
  // Cached under a local number, not the cookie: the key shows in the connection's URIs and log lines.
  Common::SmartPtr<StandardConnectionFactory> factory(
      new StandardConnectionFactory(this, "#provided-" + std::to_string(++provided_)));
  const ResourceResult result =
      handshake->provideConnection(channel.get(), factory.get(), cookie, encodings, redirects, 0);
  if (result.status == 0) {
    if (factory->made() == nullptr) closeChannel(channel);
    return;
  }
  if (result.status == 1) LOG4CXX_INFO(connectionStoreLogger, "parent will redirect to '" << Common::maskSecrets(result.text) << "'");
  closeChannel(channel);
  failHandshake(gatewayUri, result);
}

ConnectionService* ConnectionStore::startListenService(const char* bindUri, const char* options) {
  LOG4CXX_TRACE(connectionStoreLogger, "startListenService('" << Common::maskSecrets(bindUri) << "', '" << Common::maskSecrets(options) << "')");
  if (bindUri == nullptr) {
    throw InvalidUseException("ConnectionStore::startListenService: argument 'bindUri' should not be null", true);
  }
  ConnectionHandshakeThread* thread = getConnectionHandshakeThread();
  Common::SmartPtr<ConnectionService> service(new ConnectionService(this, thread, receiveBudget_.get()));
  Common::SmartPtr<net::IChannelFactory> factory;
  Common::SmartPtr<net::IReactor> reactor;
  {
    Common::AutoLock guard(lock_);
    factory = channelFactory_;
    reactor = reactor_;
  }
  if (!factory || !reactor) throw InvalidUseException("connection store is not started", true);
  Common::SmartPtr<net::IChannelServer> server;
  try {
    server = factory->startChannelServer(reactor.get(), bindUri, service.get(), options);
  } catch (const net::RuntimeException& e) {
    // As in openChannel: the module's own exception classes must not outlive the module.
    throw net::RuntimeException(e.what(), false);
  }
  service->setServer(server.get(), publishedURI(bindUri, server->getLocalURI()));
  try {
    storeConnectionService(service.get());
  } catch (...) {
    // The server would keep running, holding the service as its acceptor, outside the map.
    service->close();
    throw;
  }
  return service.get();
}

ConnectionService* ConnectionStore::getListenService(const char* uri) {
  LOG4CXX_TRACE(connectionStoreLogger, "getListenService('" << Common::maskSecrets(uri) << "')");
  if (uri == nullptr) return nullptr;
  Common::AutoLock guard(lock_);
  auto found = connectionServices_.find(uri);
  return found != connectionServices_.end() ? found->second.get() : nullptr;
}

void ConnectionStore::stopListenServices(bool) {
  LOG4CXX_TRACE(connectionStoreLogger, "stopListenServices()");
  Common::SmartPtr<ConnectionHandshakeThread> thread;
  std::vector<Common::SmartPtr<ConnectionService>> list;
  {
    Common::AutoLock guard(lock_);
    thread = std::move(handshakeThread_);
    for (auto& entry : connectionServices_) list.push_back(entry.second);
  }
  // The thread may be inside a resolution that needs our lock.
  if (thread) thread->stopProcessing();
  thread.reset();
  for (auto& service : list) service->close();
  list.clear();
  Common::AutoLock guard(lock_);
  while (!connectionServices_.empty()) changed_.Wait();
}

void ConnectionStore::storeConnectionService(ConnectionService* service) {
  const std::string key = service->getLocalURI();
  LOG4CXX_TRACE(connectionStoreLogger, "storeConnectionService('" << Common::maskSecrets(key) << "')");
  Common::AutoLock guard(lock_);
  if (connectionServices_.count(key) != 0) {
    throw InvalidUseException(("uri '" + Common::maskSecrets(key) + "' already exists in map").c_str(), true);
  }
  connectionServices_[key] = service;
}

void ConnectionStore::removeConnectionService(ConnectionService* service) {
  const std::string key = service->getLocalURI();
  LOG4CXX_TRACE(connectionStoreLogger, "removeConnectionService('" << Common::maskSecrets(key) << "')");
  Common::SmartPtr<ConnectionService> removed;
  Common::AutoLock guard(lock_);
  auto found = connectionServices_.find(key);
  if (found != connectionServices_.end() && found->second.get() == service) {
    removed = std::move(found->second);
    connectionServices_.erase(found);
  } else {
    LOG4CXX_ERROR(connectionStoreLogger, "ConnectionService with uri '" << Common::maskSecrets(key) << "' not found in map)");
  }
  changed_.Broadcast();
}

ConnectionHandshakeThread* ConnectionStore::getConnectionHandshakeThread() {
  LOG4CXX_TRACE(connectionStoreLogger, "getConnectionHandshakeThread()");
  Common::AutoLock guard(lock_);
  if (!handshakeThread_) {
    Common::SmartPtr<ConnectionHandshakeThread> thread(new ConnectionHandshakeThread(this));
    thread->setParkedRequestLimit(config_->getConnectTimeout());
    thread->startProcessing();
    handshakeThread_ = thread;
  }
  return handshakeThread_.get();
}

ResourceResult ConnectionStore::resolveConnectionFactory(net::IChannel* channel, const char* resource,
                                                         const std::vector<std::string>& encodings,
                                                         Common::SmartPtr<IConnectionFactory>& factory) {
  LOG4CXX_TRACE(connectionStoreLogger, "resolveConnectionFactory('" << Common::maskSecrets(channel->getDescription()) << ", '"
                                                     << Common::maskSecrets(resource) << "')");
  Common::SmartPtr<ResolveResultImpl> result(new ResolveResultImpl(this));
  Common::SmartPtr<IResourceResolver> resolver;
  Common::SmartPtr<ICore> core;
  {
    Common::AutoLock guard(lock_);
    resolver = resolver_;
    core = core_;
  }
  try {
    if (!resolver) throw InvalidUseException("connection store was shut down", true);
    resolver->resolve(core.get(), channel, resource, encodings, result.get());
    factory = result->factory();
  } catch (const std::exception& e) {
    result->failed(e.what());
  } catch (...) {
    result->failed("unknown exception");
  }
  return result->result();
}

void ConnectionStore::resolveForwardFactories(net::IChannel* requestChannel, const char*,
                                              net::IChannel* provideChannel,
                                              Common::SmartPtr<IConnectionFactory>& requestFactory,
                                              Common::SmartPtr<IConnectionFactory>& provideFactory) {
  Common::SmartPtr<ForwardConnection> master(
      new ForwardConnection(this, requestChannel, provideChannel, "", config_.get()));
  storeConnection(master.get());
  requestFactory = new ProxyConnectionFactory(master.get());
  provideFactory = new ProxyConnectionFactory(master->getPartner().get());
}

std::string ConnectionStore::createRedirectConnection(net::IChannel* client, const std::vector<std::string>& encodings,
                                                      const char* uriText, const char* options,
                                                      Common::SmartPtr<IConnectionFactory>& factory) {
  LOG4CXX_TRACE(connectionStoreLogger, "createRedirectConnection('" << Common::maskSecrets(uriText) << "', '" << Common::maskSecrets(options) << "')");
  if (uriText == nullptr) {
    throw InvalidUseException("ConnectionStore::createRedirectConnection: argument 'uri' should not be null", true);
  }
  net::URI target = net::URI::FromString(uriText);
  int redirects = 0;
  for (;;) {
    LOG4CXX_INFO(connectionStoreLogger, "initiating connection to '" << Common::maskSecrets(target.ToString()) << "'");
    Common::SmartPtr<ActiveConnectionHandshake> handshake(new ActiveConnectionHandshake(config_.get()));
    const std::string scheme = target.getScheme();
    Common::SmartPtr<net::IChannel> channel =
        openChannel(scheme, scheme + "://" + target.getAuthority(), handshake.get(), options);
    Common::SmartPtr<ForwardConnectionFactory> forward(new ForwardConnectionFactory(this, client));
    const std::string path = target.getPath();
    const ResourceResult result = handshake->negotiateConnection(channel.get(), forward.get(), path.c_str(), encodings, 0);
    if (result.status == 0) {
      if (forward->getMaster() == nullptr) {
        closeChannel(channel);
        throw InternalException("createRedirectConnection: no forwarding connection was made", true);
      }
      factory = new ProxyConnectionFactory(forward->getMaster());
      return result.text;
    }
    closeChannel(channel);
    if (result.status == 1) {
      target = redirectTarget(target, result.text, redirects,
                              "createRedirectConnection: maximum number of redirections exceeded");
      continue;
    }
    failHandshake(target.ToString(), result);
  }
}

}  // namespace DORVI
