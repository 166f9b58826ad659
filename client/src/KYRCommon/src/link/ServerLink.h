#pragma once

// The client instance's link to the KYR server: the server's object register, the version-checked bindings
// of the ten KYR services, the heartbeat monitor that watches the authentication service, and the reset that
// throws all of it away so that the next call binds again.
//
// The instance (DLLInstanceData) holds one ServerLink and forwards its getters to it; what the link needs of
// the instance (the core, the URIs) it asks through ServerLinkHost. The message connection lives with the
// messaging code: it plugs into the link through MessageConnectionHook, so that a reset ends it and a new
// register lookup rebuilds it, both under the binding mutex that guards it.
//
// Locks: the binding mutex is recursive and is held across the remote lookup and version query of a binding,
// across a register lookup with the heartbeat monitor's start, and across a reset. The ticket mutex may be
// taken while it is held, never the other way round. A heartbeat monitor is never stopped while the binding
// mutex is held (stopping waits for a check in progress, whose failure path takes that mutex): it is taken out
// under the mutex and stopped after the mutex is released.

#include <mutex>
#include <string>
#include <vector>

#include "DORVI/ICore.h"
#include "DORVI/IHeartbeatMonitor.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IRemoteObject.h"
#include "common/RefCnt.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/authentication/Services.h"
#include "velmokyr/configuration/Services.h"
#include "velmokyr/messaging/Services.h"
#include "velmokyr/metering/Services.h"
#include "velmokyr/publishing/Services.h"
#include "velmokyr/server/Services.h"
#include "velmokyr/service/Services.h"
#include "velmokyr/session/Services.h"
#include "velmokyr/storage/Services.h"

namespace velmokyr {
namespace client {

// What the link asks of the client instance. Every call is made with the binding mutex held, on whichever
// thread binds (the model's thread, the worker, the heartbeat thread), so the instance guards what these read
// with that mutex (ServerLink::bindingMutex) or makes them safe to read on any thread.
class ServerLinkHost {
public:
  // The remote-invocation core in use, made first when there is none. A failure to make it is raised.
  virtual Common::SmartPtr<DORVI::ICore> obtainCore() = 0;
  // The URI given together with a caller-made core; empty when the core is the library's own. A non-empty
  // URI means that no heartbeat monitor is started: the caller's core is the caller's to watch.
  virtual std::wstring connectionUri() = 0;
  // The end point of the start-up parameters, used when connectionUri is empty.
  virtual std::wstring endPoint() = 0;

protected:
  ~ServerLinkHost() = default;
};

// The message connection as the link drives it. Both operations run with the binding mutex held.
class MessageConnectionHook {
public:
  // Ends the message connection and its outgoing queue (skipServer: the server is not told and the queue is
  // not drained).
  virtual void terminateConnection(bool skipServer) = 0;
  // The same for a reset after a lost connection, which the next connection follows: the server is not told,
  // and what the model was told had gone without waiting goes out on the next connection.
  virtual void connectionLost() = 0;
  // After every successful register lookup: rebuilds the connection when the model had attached queues.
  virtual void afterRegisterLookup() = 0;

protected:
  ~MessageConnectionHook() = default;
};

// The binding mutex: recursive, and usable with std::lock_guard / std::unique_lock. A heartbeat monitor
// handed to stopAfterRelease is stopped when the outermost holder releases the mutex, outside it, so that a
// reset made deep inside a nested hold (a rebuild of the message connection) cannot wait for a failing
// heartbeat check that waits for this mutex.
class BindingMutex {
public:
  void lock();
  bool try_lock();
  void unlock();
  // Only while holding the mutex.
  void stopAfterRelease(Common::SmartPtr<DORVI::IHeartbeatMonitor> monitor);

private:
  std::recursive_mutex mutex_;
  int depth_ = 0;  // the holding thread's nesting; read and written only by the holder
  std::vector<Common::SmartPtr<DORVI::IHeartbeatMonitor>> toStop_;
};

class ServerLink {
public:
  // Registry name, stub and expected version of each service come from the generated stubs.
  using SessionManagerService = Common::SmartPtr<velmokyr::session::IKYRSessionManagerService>;
  using MessagingService = Common::SmartPtr<velmokyr::messaging::IKYRMessagingService>;
  using AuthenticationService = Common::SmartPtr<velmokyr::authentication::IKYRAuthenticationService>;
  using ConfigurationService = Common::SmartPtr<velmokyr::configuration::IConfigurationService>;
  using StorageService = Common::SmartPtr<velmokyr::storage::IKYRStorageService>;
  using PublishingService = Common::SmartPtr<velmokyr::publishing::IKYRPublishingService>;
  using MeteringService = Common::SmartPtr<velmokyr::metering::IMeteringService>;
  using ServiceStarterService = Common::SmartPtr<velmokyr::service::IServiceStarterService>;
  using SessionsUsageService = Common::SmartPtr<velmokyr::session::ISessionsUsageService>;
  using AccountInfoService = Common::SmartPtr<velmokyr::server::IAccountInfoService>;
  using DomainAuthenticationService = Common::SmartPtr<velmokyr::authentication::IKYRDomainAuthenticationService>;

  // The host must outlive the link.
  explicit ServerLink(ServerLinkHost& host);
  // Stops a running heartbeat monitor (outside the binding mutex) and makes any check still to come a no-op.
  // Must not run on the core's heartbeat thread.
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // The binding mutex: guards the register, the bindings, the heartbeat monitor and what the message
  // connection hook keeps. The instance may take it for its own members that the link reads.
  BindingMutex& bindingMutex() { return mutex_; }

  // Installs the message connection (not owned; null removes it). Takes the binding mutex.
  void setMessageConnectionHook(MessageConnectionHook* hook);

  // The bound stub of each service: never null, every failure is raised (see bindService). The first call
  // after construction or a reset looks the service up and checks its version; later calls make no remote
  // call.
  SessionManagerService getSessionManagerService();
  MessagingService getMessagingService();
  AuthenticationService getAuthenticationService();
  ConfigurationService getConfigurationService();
  StorageService getStorageService();
  PublishingService getPublishingService();
  MeteringService getMeteringService();
  ServiceStarterService getServiceStarterService();
  SessionsUsageService getSessionsUsageService();
  AccountInfoService getAccountInfoService();

  // A freshly looked-up, version-checked domain authentication service (it has no slot: the domain sign-in
  // looks it up each time). Raises RemoteNullPointerException "could not bind to singleton
  // 'KYRDomainAuthenticationService'" when the server does not register it.
  DomainAuthenticationService lookupDomainAuthenticationService();

  // The server's object register, looked up through the core when not yet known; a new lookup starts the
  // heartbeat monitor (own core only) and lets the message connection hook rebuild. Raises
  // RemoteNullPointerException "could not bind to remote ObjectRegister" when the lookup fails.
  Common::SmartPtr<DORVI::IObjectRegister> getObjectRegister();

  // Drops the message connection (without telling the server), the heartbeat monitor, the register and every
  // binding; the core stays. The next getter binds again.
  void resetConnection();

  // Gives the link up after the second missed heartbeat in a row, on the heartbeat thread: reset, then look
  // the register up again (which starts a new monitor). Always false (the calling monitor ends). A miss
  // reported by a monitor that is no longer the link's current one (a reset took it out) changes nothing.
  bool heartbeatFail(DORVI::IObject* object, void* cookie);

  // connectionUri when not empty, otherwise the end point.
  std::wstring getServerUri();
  // getServerUri in the current locale's encoding.
  std::string getServerUriNarrow();
  // The server's host name: the host of the URI in front of "/ws-proxy", or the text as it is (with a warning
  // line) when it has no "/ws-proxy" or no scheme.
  std::wstring getEndPointHostName();

  // True while a heartbeat monitor runs for the current register (for tests and status).
  bool hasHeartbeatMonitor();

  // A freshly made stub of the service `Stub` names in `objects`, after its version check; null when the
  // register knows no such name. A failed lookup passes unchanged; a version query that times out or fails,
  // or that answers another version, raises VersionMismatchException. `remote`, when given, receives the
  // remote object behind the stub.
  template <class Stub>
  static Common::SmartPtr<typename Stub::Interface> lookupVersionedSingleton(
      DORVI::IObjectRegister& objects, Common::SmartPtr<DORVI::IRemoteObject>* remote = nullptr) {
    Common::SmartPtr<DORVI::IRemoteObject> found(objects.lookupRemoteObject(Stub::registryName));
    if (!found) return {};
    Common::SmartPtr<typename Stub::Interface> stub(Stub::create(found.get()));
    velmokyr::checkVersion(Stub::registryName, Stub::versionTag, [&] { return stub->getVersion(); });
    if (remote != nullptr) *remote = found;
    return stub;
  }

private:
  struct Anchor;
  class HeartbeatResponder;

  // The slot's stub, bound first (lookup and version query, under the binding mutex) when it is empty.
  template <class Stub>
  Common::SmartPtr<typename Stub::Interface> bindService(Common::SmartPtr<typename Stub::Interface>& slot,
                                                         Common::SmartPtr<DORVI::IRemoteObject>* remote = nullptr);
  void startHeartbeatMonitor();
  // The failure report of a responder: gives the link up only when `callback` is the current monitor's.
  bool responderFail(DORVI::IHeartbeatMonitorCallback* callback, DORVI::IObject* object, void* cookie);

  ServerLinkHost& host_;
  BindingMutex mutex_;
  MessageConnectionHook* messageConnection_ = nullptr;
  Common::SmartPtr<DORVI::IObjectRegister> objectRegister_;
  Common::SmartPtr<DORVI::IHeartbeatMonitor> heartbeatMonitor_;
  // Where the heartbeat responders find the link; shared with them so that a check after the link's end
  // finds none.
  Common::SmartPtr<Anchor> anchor_;
  // The remote object behind the authentication binding, which the heartbeat monitor calls.
  Common::SmartPtr<DORVI::IRemoteObject> authenticationRemote_;

  SessionManagerService sessionManagerService_;
  MessagingService messagingService_;
  AuthenticationService authenticationService_;
  ConfigurationService configurationService_;
  StorageService storageService_;
  PublishingService publishingService_;
  MeteringService meteringService_;
  ServiceStarterService serviceStarterService_;
  SessionsUsageService sessionsUsageService_;
  AccountInfoService accountInfoService_;
};

}  // namespace client
}  // namespace velmokyr
