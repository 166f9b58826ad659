#include "ServerLink.h"

#include <atomic>
#include <exception>
#include <utility>

#include <log4cxx/logger.h>

#include "ClientLoggers.h"
#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"

namespace velmokyr {
namespace client {

namespace {

const std::wstring kWsProxy = L"/ws-proxy";
const std::wstring kSchemeEnd = L"://";

}  // namespace

// -- BindingMutex --

void BindingMutex::lock() {
  mutex_.lock();
  ++depth_;
}

bool BindingMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  ++depth_;
  return true;
}

void BindingMutex::unlock() {
  std::vector<Common::SmartPtr<DORVI::IHeartbeatMonitor>> toStop;
  if (--depth_ == 0) toStop.swap(toStop_);
  mutex_.unlock();
  for (auto& monitor : toStop) monitor->cancel();
}

void BindingMutex::stopAfterRelease(Common::SmartPtr<DORVI::IHeartbeatMonitor> monitor) {
  if (monitor) toStop_.push_back(std::move(monitor));
}

// -- heartbeat responder --

// Where responders find their link. The link clears it before it goes; a check in progress holds `mutex`,
// so the link's destructor waits for it and later checks find no link.
struct ServerLink::Anchor : public virtual Common::IRefCnt {
  std::mutex mutex;
  ServerLink* link = nullptr;
};

// Counts the misses in a row of one monitor; owned by that monitor, never by the link, so that the last
// reference to the client instance can never drop on the heartbeat thread.
class ServerLink::HeartbeatResponder : public DORVI::IHeartbeatMonitorCallback {
public:
  explicit HeartbeatResponder(Common::SmartPtr<Anchor> anchor) : anchor_(std::move(anchor)) {}

  void heartbeatSuccess(DORVI::IObject*, void*) override { missedHeartbeats_ = 0; }

  bool heartbeatFail(DORVI::IObject* object, void* cookie) override {
    if (++missedHeartbeats_ < 2) return true;
    std::lock_guard<std::mutex> hold(anchor_->mutex);
    if (anchor_->link == nullptr) return false;
    return anchor_->link->responderFail(this, object, cookie);
  }

private:
  Common::SmartPtr<Anchor> anchor_;
  std::atomic<int> missedHeartbeats_{0};
};

// -- ServerLink --

ServerLink::ServerLink(ServerLinkHost& host) : host_(host), anchor_(new Anchor) { anchor_->link = this; }

ServerLink::~ServerLink() {
  {
    // Waits for a failure report in progress (which may start a new monitor), then turns later ones away.
    std::lock_guard<std::mutex> hold(anchor_->mutex);
    anchor_->link = nullptr;
  }
  std::lock_guard<BindingMutex> hold(mutex_);
  mutex_.stopAfterRelease(std::move(heartbeatMonitor_));
}

void ServerLink::setMessageConnectionHook(MessageConnectionHook* hook) {
  std::lock_guard<BindingMutex> hold(mutex_);
  messageConnection_ = hook;
}

template <class Stub>
Common::SmartPtr<typename Stub::Interface> ServerLink::bindService(Common::SmartPtr<typename Stub::Interface>& slot,
                                                                   Common::SmartPtr<DORVI::IRemoteObject>* remote) {
  std::lock_guard<BindingMutex> hold(mutex_);
  if (slot) return slot;
  // The register is taken under the same hold, so that a reset on another thread cannot come between the
  // check of the slot and the binding.
  const Common::SmartPtr<DORVI::IObjectRegister> objects = getObjectRegister();
  if (!objects) throw DORVI::RemoteNullPointerException("no binding to remote ObjectRegister", true);
  slot = lookupVersionedSingleton<Stub>(*objects, remote);
  if (!slot) {
    throw DORVI::RemoteNullPointerException(
        (std::string("could not bind to singleton '") + Stub::registryName + "'").c_str(), true);
  }
  return slot;
}

ServerLink::SessionManagerService ServerLink::getSessionManagerService() {
  return bindService<velmokyr::session::KYRSessionManagerServiceStub>(sessionManagerService_);
}
ServerLink::MessagingService ServerLink::getMessagingService() {
  return bindService<velmokyr::messaging::KYRMessagingServiceStub>(messagingService_);
}
ServerLink::AuthenticationService ServerLink::getAuthenticationService() {
  return bindService<velmokyr::authentication::KYRAuthenticationServiceStub>(authenticationService_,
                                                                            &authenticationRemote_);
}
ServerLink::ConfigurationService ServerLink::getConfigurationService() {
  return bindService<velmokyr::configuration::ConfigurationServiceStub>(configurationService_);
}
ServerLink::StorageService ServerLink::getStorageService() {
  return bindService<velmokyr::storage::KYRStorageServiceStub>(storageService_);
}
ServerLink::PublishingService ServerLink::getPublishingService() {
  return bindService<velmokyr::publishing::KYRPublishingServiceStub>(publishingService_);
}
ServerLink::MeteringService ServerLink::getMeteringService() {
  return bindService<velmokyr::metering::MeteringServiceStub>(meteringService_);
}
ServerLink::ServiceStarterService ServerLink::getServiceStarterService() {
  return bindService<velmokyr::service::ServiceStarterServiceStub>(serviceStarterService_);
}
ServerLink::SessionsUsageService ServerLink::getSessionsUsageService() {
  return bindService<velmokyr::session::SessionsUsageServiceStub>(sessionsUsageService_);
}
ServerLink::AccountInfoService ServerLink::getAccountInfoService() {
  return bindService<velmokyr::server::AccountInfoServiceStub>(accountInfoService_);
}

ServerLink::DomainAuthenticationService ServerLink::lookupDomainAuthenticationService() {
  using Stub = velmokyr::authentication::KYRDomainAuthenticationServiceStub;
  std::lock_guard<BindingMutex> hold(mutex_);
  const Common::SmartPtr<DORVI::IObjectRegister> objects = getObjectRegister();
  DomainAuthenticationService service = lookupVersionedSingleton<Stub>(*objects);
  if (!service) {
    throw DORVI::RemoteNullPointerException(
        (std::string("could not bind to singleton '") + Stub::registryName + "'").c_str(), true);
  }
  return service;
}

Common::SmartPtr<DORVI::IObjectRegister> ServerLink::getObjectRegister() {
  std::lock_guard<BindingMutex> hold(mutex_);
  if (objectRegister_) return objectRegister_;
  Common::SmartPtr<DORVI::IObjectRegister> objects;
  try {
    const Common::SmartPtr<DORVI::ICore> core = host_.obtainCore();
    objects = core->getRemoteObjectRegister(getServerUriNarrow().c_str(), "");
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "getObjectRegister: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(instanceLogger(), "getObjectRegister: unknown error");
  }
  if (!objects) throw DORVI::RemoteNullPointerException("could not bind to remote ObjectRegister", true);
  objectRegister_ = objects;
  startHeartbeatMonitor();
  return objects;
}

void ServerLink::startHeartbeatMonitor() {
  if (host_.connectionUri().empty()) {
    const AuthenticationService authentication = getAuthenticationService();
    const Common::SmartPtr<DORVI::ICore> core = host_.obtainCore();
    Common::SmartPtr<DORVI::IHeartbeatMonitorCallback> responder(new HeartbeatResponder(anchor_));
    Common::SmartPtr<DORVI::IHeartbeatMonitor> monitor(
        core->addHeartbeatMonitor(authentication.get(), authenticationRemote_.get(), responder.get(), nullptr));
    // A monitor still held is one nobody stopped; it must not keep watching beside the new one.
    mutex_.stopAfterRelease(std::exchange(heartbeatMonitor_, monitor));
  }
  if (messageConnection_ != nullptr) messageConnection_->afterRegisterLookup();
}

void ServerLink::resetConnection() {
  LOG4CXX_ERROR(instanceLogger(), "resetting all connection related stuff");
  std::lock_guard<BindingMutex> hold(mutex_);
  if (messageConnection_ != nullptr) messageConnection_->connectionLost();
  // Stopping waits for a check in progress, whose failure path takes this mutex: stopped once released.
  mutex_.stopAfterRelease(std::move(heartbeatMonitor_));
  objectRegister_ = nullptr;
  authenticationRemote_ = nullptr;
  sessionManagerService_ = nullptr;
  messagingService_ = nullptr;
  authenticationService_ = nullptr;
  configurationService_ = nullptr;
  storageService_ = nullptr;
  publishingService_ = nullptr;
  meteringService_ = nullptr;
  serviceStarterService_ = nullptr;
  sessionsUsageService_ = nullptr;
  accountInfoService_ = nullptr;
}

bool ServerLink::responderFail(DORVI::IHeartbeatMonitorCallback* callback, DORVI::IObject* object, void* cookie) {
  std::lock_guard<BindingMutex> hold(mutex_);
  // A monitor that a reset has taken out may still report the check it was running; the link it watched is
  // gone already and the current one must not be thrown away for it.
  if (!heartbeatMonitor_ || heartbeatMonitor_->getCallback() != callback) return false;
  return heartbeatFail(object, cookie);
}

bool ServerLink::heartbeatFail(DORVI::IObject*, void*) {
  LOG4CXX_ERROR(instanceLogger(), "Shutting down connection due to heartbeat fail");
  std::lock_guard<BindingMutex> hold(mutex_);
  // The calling monitor ends itself when this returns false; stopping it here would wait for this very call.
  heartbeatMonitor_ = nullptr;
  resetConnection();
  try {
    getObjectRegister();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(instanceLogger(), "restart connection attempt failed: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(instanceLogger(), "restart connection attempt failed due to unknown error");
  }
  return false;
}

bool ServerLink::hasHeartbeatMonitor() {
  std::lock_guard<BindingMutex> hold(mutex_);
  return static_cast<bool>(heartbeatMonitor_);
}

std::wstring ServerLink::getServerUri() {
  std::wstring uri = host_.connectionUri();
  return uri.empty() ? host_.endPoint() : uri;
}

std::string ServerLink::getServerUriNarrow() { return KYRCommon::wideStringToLocal(getServerUri()); }

std::wstring ServerLink::getEndPointHostName() {
  const std::wstring uri = getServerUri();
  const size_t proxy = uri.find(kWsProxy);
  if (proxy == std::wstring::npos) {
    LOG4CXX_WARN(instanceLogger(), "Unable to find '" << KYRCommon::wideStringToUtf8(kWsProxy) << "' in backend-uri '"
                                              << KYRCommon::wideStringToUtf8(uri) << "'");
    return uri;
  }
  const std::wstring base = uri.substr(0, proxy);
  const size_t schemeEnd = base.find(kSchemeEnd);
  if (schemeEnd == std::wstring::npos) {
    LOG4CXX_WARN(instanceLogger(), "Unable to find '" << KYRCommon::wideStringToUtf8(kSchemeEnd) << "' in base-uri '"
                                              << KYRCommon::wideStringToUtf8(base) << "'");
    return base;
  }
  // The text up to the port, as a path in front of "/ws-proxy" without a port stays part of the name; but
  // user information ("user:pw@host") and a bracketed address ("[::1]:443") would otherwise give "user" or "[".
  std::wstring rest = base.substr(schemeEnd + kSchemeEnd.size());
  const size_t at = rest.substr(0, rest.find(L'/')).rfind(L'@');
  if (at != std::wstring::npos) rest.erase(0, at + 1);
  if (!rest.empty() && rest[0] == L'[') {
    const size_t close = rest.find(L']');
    if (close != std::wstring::npos) return rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(L':'));
}

}  // namespace client
}  // namespace velmokyr
