#include "instance/DLLInstanceData.h"

#include <algorithm>
#include <cctype>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"
#include "link/TicketSource.h"
#include "link/ClientLoggers.h"

namespace velmokyr {
namespace client {

std::mutex DLLInstanceData::pointerMutex_;
Common::SmartPtr<DLLInstanceData> DLLInstanceData::instance_;

Common::SmartPtr<DLLInstanceData> DLLInstanceData::getInstance() {
  Common::SmartPtr<DLLInstanceData> found = findInstance();
  if (!found) throw DLLException(MsgLib::message(KYRMSG_CLI_NOTINIT), 2000);
  return found;
}

Common::SmartPtr<DLLInstanceData> DLLInstanceData::findInstance() {
  std::lock_guard<std::mutex> lock(pointerMutex_);
  return instance_;
}

Common::SmartPtr<DLLInstanceData> DLLInstanceData::getOrCreateInstance() {
  {
    std::lock_guard<std::mutex> lock(pointerMutex_);
    if (instance_) return instance_;
  }
  // Made outside the pointer's lock: the constructor registers with the worker thread, whose pass may be
  // looking for the instance at that moment.
  Common::SmartPtr<DLLInstanceData> made(new DLLInstanceData());
  std::lock_guard<std::mutex> lock(pointerMutex_);
  if (!instance_) instance_ = made;
  return instance_;
}

bool DLLInstanceData::isInitialized() {
  Common::SmartPtr<DLLInstanceData> found = findInstance();
  return found && found->initialized();
}

void DLLInstanceData::releaseInstance() {
  Common::SmartPtr<DLLInstanceData> released;
  {
    std::lock_guard<std::mutex> lock(pointerMutex_);
    released = std::move(instance_);
  }
  released.reset();
}

DLLInstanceData::DLLInstanceData()
    : link_(new ServerLink(*this)),
      messaging_(makeMessaging(*this, *link_)),
      ticketRenewer_(new TicketRenewer(*this)),
      // Requests are carried out for the process's instance only: once it is released, none is found and
      // late messages are dropped rather than run against an instance being torn down.
      processor_(makeMessageProcessor(*messaging_)) {
  WorkThread::instance().AddTask(ticketRenewer_.get());
}

DLLInstanceData::~DLLInstanceData() {
  LOG4CXX_TRACE(instanceLogger(), "Terminating DLL");
  // The modelling system stops routing case paths here before anything they use goes.
  caseFileSystem_.reset();
  stopMessageProcessing();
  processor_.reset();
  // First, so that a renewal under way finishes before anything it uses goes.
  WorkThread::instance().RemoveTask(ticketRenewer_.get());
  ticketRenewer_.reset();
  {
    HBXThread::SyncAccess lock(instanceMutex_);
    sessions_.clear();
  }
  // A message connection still held ends without a server call (its listener is deactivated).
  messaging_.reset();
  // The link stops its heartbeat monitor outside the binding mutex and drops the register and bindings.
  link_.reset();
  // An own core still up (the library was interrupted rather than finalised) would go on running, with its
  // threads and connections, once nobody holds it: it is shut down here. A caller's core stays the caller's.
  if (core_ && (connectionUri_.empty() || ownCore_)) core_->shutdown(false);
  core_.reset();
  std::lock_guard<std::mutex> lock(ticketMutex_);
  masterCredentials_.reset();
}

bool DLLInstanceData::findArgument(const std::wstring& name, std::wstring& value) const {
  const auto found = arguments_.find(name);
  if (found == arguments_.end()) return false;
  value = found->second;
  return true;
}

int DLLInstanceData::getSessionKind() const {
  if (arguments_.count(L"_kyr-webui-session-id")) return 1;
  if (arguments_.count(L"_kyr-session-id")) return 0;
  return 2;
}

std::wstring DLLInstanceData::getSessionId() const {
  std::wstring id;
  if (findArgument(L"_kyr-webui-session-id", id) || findArgument(L"_kyr-session-id", id)) return id;
  return std::wstring();
}

velmokyr::metering::SessionCharacteristics DLLInstanceData::getSessionCharacteristics() const {
  velmokyr::metering::SessionCharacteristics c;
  if (!findArgument(L"_kyr-modelname", c.app)) throw DORVI::UserException(666, "could not find appname", false);
  if (!findArgument(L"_kyr-modelversion", c.appVersion))
    throw DORVI::UserException(666, "could not find appversion", false);
  if (arguments_.count(L"_kyr-webui-session-id")) {
    c.type = L"data";
  } else if (arguments_.count(L"_kyr-session-id")) {
    c.type = L"solver";
    findArgument(L"_kyr-session-type", c.type);
  } else {
    c.type = L"winui";
  }
  std::wstring guid;
  KYRCommon::newGuidString(guid);
  guid.erase(std::remove(guid.begin(), guid.end(), L'-'), guid.end());
  std::transform(guid.begin(), guid.end(), guid.begin(), [](wchar_t ch) { return static_cast<wchar_t>(std::towlower(ch)); });
  c.id = guid;
  return c;
}

void DLLInstanceData::rememberSession(const velmokyr::session::KYRSession& session) {
  std::unique_ptr<velmokyr::session::KYRSession> copy(new velmokyr::session::KYRSession(session));
  HBXThread::SyncAccess lock(instanceMutex_);
  sessions_[session.sessionID] = std::move(copy);
}

const velmokyr::session::KYRSession* DLLInstanceData::findSession(const std::wstring& id) {
  HBXThread::SyncAccess lock(instanceMutex_);
  auto stored = sessions_.find(id);
  if (stored != sessions_.end()) return stored->second.get();
  const std::vector<std::wstring> ids{id};
  const auto found = callWithTicket(*this, [&](const Ticket& ticket) {
    return getSessionManagerService()->RetrieveSessionList(ticket, ids);
  });
  setLastError(0, std::wstring());
  // A session under another id is not the one asked for: the caller would otherwise get none at all.
  if (found.empty() || found.front().session.sessionID != id)
    throw DLLException(MsgLib::message(KYRMSG_CLI_INVSESSION), 2014);
  rememberSession(found.front().session);
  return sessions_[id].get();
}

Common::SmartPtr<DORVI::ICore> DLLInstanceData::getCore() {
  std::lock_guard<BindingMutex> lock(link_->bindingMutex());
  return coreLocked();
}

Common::SmartPtr<DORVI::ICore> DLLInstanceData::coreLocked() {
  if (!core_) createCore();
  return core_;
}

void DLLInstanceData::createCore() {
  std::lock_guard<BindingMutex> lock(link_->bindingMutex());
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setInvocationTimeout(60000);
  config->setReactorDeadSocketCheckInterval(0);
  config->setHeartbeatInvokeTimeout(10000);
  config->setHeartbeatPollDelay(15000);
  config->setSocketBufferSize(1048576);
  core_ = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
  // Made here (also for a caller who gave only an end point): nobody else can shut it down.
  ownCore_ = true;
}

void DLLInstanceData::setConnection(DORVI::ICore* core, const wchar_t* uri) {
  std::lock_guard<BindingMutex> lock(link_->bindingMutex());
  core_ = core;
  ownCore_ = false;
  connectionUri_ = uri ? uri : L"";
}

void DLLInstanceData::shutdownConnection(bool finalizing) {
  Common::SmartPtr<DORVI::ICore> own;
  {
    std::lock_guard<BindingMutex> lock(link_->bindingMutex());
    // Finalizing tells the server; an interrupt does not wait for it. The instance ends after this.
    closeMessaging(finalizing);
    if (!core_) return;
    if (!finalizing || !(connectionUri_.empty() || ownCore_)) return;
    own = std::move(core_);
  }
  own->shutdown(false);
}

std::wstring DLLInstanceData::getDnsName() {
  {
    std::lock_guard<std::mutex> lock(ticketMutex_);
    if (!dnsName_.empty()) return dnsName_;
    if (!ticket_.dnsName.empty()) return dnsName_ = ticket_.dnsName;
  }
  // The host name is worked out without the ticket mutex: the link takes the binding mutex.
  const std::wstring host = link_->getEndPointHostName();
  std::lock_guard<std::mutex> lock(ticketMutex_);
  if (dnsName_.empty()) dnsName_ = host;
  return dnsName_;
}

Common::SmartPtr<DORVI::ICore> DLLInstanceData::obtainCore() { return coreLocked(); }

std::wstring DLLInstanceData::connectionUri() {
  std::lock_guard<BindingMutex> lock(link_->bindingMutex());
  return connectionUri_;
}

std::wstring DLLInstanceData::endPoint() { return parameters_.endPoint; }

}  // namespace client
}  // namespace velmokyr
