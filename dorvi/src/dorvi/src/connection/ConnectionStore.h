#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BaseConnection.h"
#include "DORVI/CoreLimits.h"
#include "DORVI/Export.h"
#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacketProtocol.h"
#include "DORVI/IResourceResolver.h"
#include "DORVI/PacketDispatcher.h"
#include "IConnectionFactory.h"
#include "IPacketSink.h"
#include "NetModuleLoader.h"
#include "common/Lock.h"
#include "common/RefCnt.h"
#include "net/IChannelFactory.h"
#include "net/IReactor.h"
#include "net/URI.h"

namespace DORVI {

class Connection;
class ConnectionHandshakeThread;
class ConnectionService;
class ForwardConnection;

// A core's use of the network: the network module (loaded at startup, unloaded when the store dies), one
// reactor and one channel factory made from the configuration, the registered encodings, the cache of
// live connections by remote URI, the listen services and their handshake thread, and the resolution of
// accepted requests (the store is the handshake thread's IConnectionFactoryResolver).
//
// Connections are made with a DispatcherSinkFactory(core, dispatcher): their received packets reach the
// core's packet dispatcher.
//
// Ownership: the core holds the store. The store holds the core, configuration, dispatcher and resolver
// until shutdown, which drops the core, dispatcher and resolver again (the core holds the store, so this
// breaks the cycle); cached connections and listen services hold the store until they end.
// Thread: every operation on any thread; factories run on the reactor thread, resolution on the handshake
// thread. `lock_` guards the maps and the handshake-thread reference and is never held while calling the
// network module, a handshake, a connection or a service.
// Failure: network failures propagate as the network module's exceptions; handshake outcomes and cache
// conflicts as the exceptions named at each operation. Every URI and option string passes
// Common::maskSecrets before it reaches a log line or an exception text.
class DORVI_API ConnectionStore : public virtual Common::IRefCnt,
                                  public virtual IConnectionFactoryResolver,
                                  public virtual IConnectionRegistry {
public:
  // Makes Connections for the store.
  class DORVI_API StandardConnectionFactory : public IConnectionFactory {
  public:
    explicit StandardConnectionFactory(ConnectionStore* store);
    // For a provide: the resource the handshake hands over is the gateway's cookie, which must reach no
    // log line, so the connection is made and cached under `localResource` in its place.
    StandardConnectionFactory(ConnectionStore* store, std::string localResource);
    // A new cached Connection; null when the encoding is no longer registered, or when another connection
    // with the same remote URI was cached first (the channel is left to the caller, who closes it and finds
    // the cached one).
    BaseConnection* createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                     const char* resource) override;
    // The connection this factory made, or null.
    BaseConnection* made() const { return made_.get(); }

  private:
    ~StandardConnectionFactory() override;
    Common::SmartPtr<ConnectionStore> store_;
    Common::SmartPtr<BaseConnection> made_;
    std::string localResource_;
    bool replaceResource_ = false;
  };

  // Joins an accepted client channel to a channel opened on its behalf: makes the forwarding pair, caches
  // its master (on the client channel) and returns the partner for the opened channel.
  class DORVI_API ForwardConnectionFactory : public IConnectionFactory {
  public:
    ForwardConnectionFactory(ConnectionStore* store, net::IChannel* client);
    BaseConnection* createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                     const char* resource) override;
    // The master side once made, else null.
    ForwardConnection* getMaster() const { return master_.get(); }

  private:
    ~ForwardConnectionFactory() override;
    Common::SmartPtr<ConnectionStore> store_;
    Common::SmartPtr<net::IChannel> client_;
    Common::SmartPtr<ForwardConnection> master_;
  };

  // Hands out a forwarding connection made earlier, whatever it is asked.
  class DORVI_API ProxyConnectionFactory : public IConnectionFactory {
  public:
    explicit ProxyConnectionFactory(ForwardConnection* connection);
    BaseConnection* createConnection(net::IChannel* channel, bool passive, const char* encoding,
                                     const char* resource) override;

  private:
    ~ProxyConnectionFactory() override;
    Common::SmartPtr<ForwardConnection> connection_;
  };

  // Nothing is loaded yet. `moduleFileName` (tests): another module file in the network module's folder;
  // null for the network module. `limits` bound the queues of every connection made here. `receiving` (may
  // be null) is the core's budget for packets being received; what the network module holds for channels
  // of the listen services counts against it too.
  ConnectionStore(ICore* core, IConfig* config, PacketDispatcher* dispatcher, IResourceResolver* resolver,
                  const char* moduleFileName = nullptr, const CoreLimits& limits = CoreLimits(),
                  ByteBudget* receiving = nullptr);
  ConnectionStore(const ConnectionStore&) = delete;
  ConnectionStore& operator=(const ConnectionStore&) = delete;

  // Loads the module (the loader's std::runtime_error on failure), makes the reactor and the channel
  // factory from the configuration and starts the reactor. Once, after the encodings are registered
  // (InvalidUseException "connection store already started" for a second call).
  void startup();
  // Closes every connection (`wait`: each drains for up to a second), stops the handshake thread and the
  // listen services, drops the channel factory, stops the reactor and forgets the encodings. Returns when
  // both maps are empty.
  void shutdown(bool wait);

  // InvalidUseException "packet protocol '<name>' already registered"; the first registration stays.
  void registerPacketProtocol(IPacketProtocol* protocol);
  // No reference added; null when not registered.
  IPacketProtocol* getPacketProtocol(const char* name);
  // Appends the registered names in ascending byte order.
  void getPacketProtocolNames(std::vector<std::string>& names);

  // The cached connection to `uri`, or a new one after a handshake (redirects followed up to four times).
  // No reference added; null when the cached connection is a forwarding one. Raises the network module's
  // connect failures, InvalidUseException "transport protocol '<scheme>' not found", RemoteException /
  // TimeOutException / RuntimeException "unable to open connection to '<uri>' : <text>" for a refusal,
  // time-out or other failure, RuntimeException for a redirect from a TLS scheme to a plain one, and
  // InternalException "maximum number of redirections exceeded".
  Connection* obtainConnection(const char* uri, const char* options);
  // The cached connection to `uri`, or null. No reference added.
  BaseConnection* getConnection(const net::URI& uri);
  // InvalidUseException "uri '<remote URI>' already exists in map".
  void storeConnection(BaseConnection* connection);
  // Leaves the cache (only when `connection` is the one cached under its URI). Called by connections as
  // they end, possibly with their own lock held.
  void removeConnection(BaseConnection* connection) override;
  void closeConnections(bool wait);
  size_t getConnectionCount();
  // A started process offers itself to its gateway under `cookie`. Raises as obtainConnection.
  void provideConnection(const char* cookie, const char* gatewayUri, const char* unused);

  // Starts a service on `bindUri` (the network module's exceptions on failure); the store holds it.
  ConnectionService* startListenService(const char* bindUri, const char* options);
  // The service stored under exactly `uri` (its local URI), or null. No reference added.
  ConnectionService* getListenService(const char* uri);
  // Stops the handshake thread and closes every service; returns when none is left. `wait` is not used.
  void stopListenServices(bool wait);
  // InvalidUseException "uri '<local URI>' already exists in map".
  void storeConnectionService(ConnectionService* service);
  void removeConnectionService(ConnectionService* service);
  // Started on first use. No reference added.
  ConnectionHandshakeThread* getConnectionHandshakeThread();

  // Handshake thread: asks the resolver about a request.
  ResourceResult resolveConnectionFactory(net::IChannel* channel, const char* resource,
                                          const std::vector<std::string>& encodings,
                                          Common::SmartPtr<IConnectionFactory>& factory) override;
  void resolveForwardFactories(net::IChannel* requestChannel, const char* resource, net::IChannel* provideChannel,
                               Common::SmartPtr<IConnectionFactory>& requestFactory,
                               Common::SmartPtr<IConnectionFactory>& provideFactory) override;
  // Handshake thread: opens a connection to `uri` on behalf of the accepted `client` and joins the two;
  // `factory` becomes the client side's factory. Returns the encoding the target chose. Raises as
  // obtainConnection.
  std::string createRedirectConnection(net::IChannel* client, const std::vector<std::string>& encodings,
                                       const char* uri, const char* options,
                                       Common::SmartPtr<IConnectionFactory>& factory);

  // Null before startup and after shutdown. No reference added.
  net::IReactor* getReactor();
  net::IChannelFactory* getChannelFactory();
  ICore* getCore();
  IConfig* getConfig();

private:
  ~ConnectionStore() override;

  // Numbers the connections provided to gateways, whose cache keys carry this number in place of the cookie.
  std::atomic<uint64_t> provided_{0};

  struct PendingOpen;
  // Opens a channel through the transport of `scheme` with `handler`; InvalidUseException "transport
  // protocol '<scheme>' not found" when there is none. The connect runs on a helper thread so that a peer
  // that never answers it holds the caller for at most `ConnectTimeout` (TimeOutException "unable to open
  // connection to '<uri>' : timeout expired"); a channel that connects later is closed by the helper.
  Common::SmartPtr<net::IChannel> openChannel(const std::string& scheme, const std::string& channelUri,
                                              net::IChannelHandler* handler, const char* options);
  // startup's reactor and channel factory.
  void startModuleObjects(net::IModule* module);
  struct Opener;
  // Runs `job` on an idle helper thread, or on a new one when none is idle.
  void startOpen(std::function<void()> job);
  // A helper thread's life: the connects handed to it, one at a time, until it has waited kOpenerLinger
  // for the next one in vain or the store ends.
  void runOpener(Opener* opener);
  // Joins the helper threads that have ended (all of them with `all`, ending the idle ones and waiting
  // for each).
  void joinOpeners(bool all);
  // Raises the exception of a refused handshake to `uri` (status -10, -2, other).
  [[noreturn]] void failHandshake(const std::string& uri, const ResourceResult& result);
  // Follows a redirect answer from `from` to `text`, counting it in `redirects`: raises when it would leave
  // TLS, and InternalException "maximum number of redirections exceeded" (after `limitWarning` at WARN) at
  // the fifth.
  net::URI redirectTarget(const net::URI& from, const std::string& text, int& redirects, const char* limitWarning);

  NetModuleLoader loader_;
  Common::SmartPtr<net::IReactor> reactor_;
  Common::SmartPtr<net::IChannelFactory> channelFactory_;
  Common::SmartPtr<ICore> core_;
  Common::SmartPtr<IConfig> config_;
  Common::SmartPtr<PacketDispatcher> dispatcher_;
  Common::SmartPtr<IResourceResolver> resolver_;
  Common::SmartPtr<IPacketSinkFactory> sinks_;
  const CoreLimits limits_;
  Common::SmartPtr<net::IByteBudget> receiveBudget_;
  Common::SmartPtr<ConnectionHandshakeThread> handshakeThread_;
  Common::Lock lock_;
  Common::ConditionVariable changed_{&lock_};
  std::map<std::string, Common::SmartPtr<IPacketProtocol>> packetProtocols_;
  std::map<std::string, Common::SmartPtr<BaseConnection>> connections_;
  std::map<std::string, Common::SmartPtr<ConnectionService>> connectionServices_;
  // Helper threads of openChannel, under lock_; joined before the module is unloaded. A thread stays a
  // short while after its connect, so that a caller making connection after connection does not pay for
  // a new thread each time.
  std::vector<std::pair<std::thread, std::shared_ptr<Opener>>> openers_;
  std::vector<Opener*> idleOpeners_;
  bool openersEnding_ = false;
};

}  // namespace DORVI
