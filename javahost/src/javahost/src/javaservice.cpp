#include "javaservice.h"

#include <climits>
#include <cwchar>
#include <exception>
#include <iostream>
#include <stdexcept>

#include <log4cxx/logger.h>

#include "common/EnvMap.h"
#include "common/TextConversion.h"
#include "javainterface.h"
#include "net/ModulePath.h"
#include "net/SocketOptions.h"

namespace javahost {

namespace {

log4cxx::LoggerPtr javaserviceLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("com.velmo.javahost.JavaService");
  return l;
}

}  // namespace

JavaService::JavaService(const ServiceSettings& settings)
    : settings_(settings),
      wideServiceName_(toWideString(settings.serviceName)),
      networkModule_(Platform::networkModuleFileName(), net::moduleFolder()) {
  // When Java ends the process itself (System.exit, also the stop without a stop method), the tunnels
  // close before it goes, as they would after a stop.
  JavaInterface::setExitAction([this](int) { closeTunnels(); });
}

JavaService::~JavaService() {
  JavaInterface::setExitAction(nullptr);
  // After a start that failed half-way no stop comes; the reactor's thread must end before the module
  // that holds its code is unloaded.
  closeTunnels();
}

bool JavaService::initInstance(svcrun::IServiceControl* control) {
  javaInterface_ = std::make_shared<JavaInterface>(settings_.config);
  if (!javaInterface_->startService(control, this)) return false;
  try {
    return startTunnels();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(javaserviceLogger(), "Could not start the tunnels: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(javaserviceLogger(), "Could not start the tunnels: unknown exception");
  }
  return false;
}

bool JavaService::startTunnels() {
  // The tunnels decide which ports this process opens and where their traffic goes.
  if (const std::string refusal = refusalAsRoot("the tunnel file", settings_.tunnelConfigFile); !refusal.empty()) {
    throw std::runtime_error(refusal);
  }
  TunnelSettings tunnelSettings;
  readTunnelSettings(settings_.tunnelConfigFile, tunnelSettings);
  expandEnvironmentReferences(tunnelSettings, Common::EnvMap(true));
  if (tunnelSettings.tunnels.empty()) return true;

  net::TunnelNetworkSettings network;
  network.socketOptions.receiveBufferSize = tunnelSettings.socketBufferSize;
  network.socketOptions.sendBufferSize = tunnelSettings.socketBufferSize;
  network.deadSocketCheckInterval = kDeadSocketCheckInterval;
  network.deadSocketTimeout = kDeadSocketTimeout;
  network.selectTimeout = kSelectTimeout;
  network.relayBufferSize = kRelayBufferSize;
  LOG4CXX_INFO(javaserviceLogger(), "initializing tunnel factory with socketBufferSize=" << tunnelSettings.socketBufferSize);

  std::lock_guard<std::mutex> hold(networkMutex_);
  if (!networkModule_.isLoaded()) {
    const std::string refusal =
        refusalAsRoot("the network module", networkModule_.folder() + "/" + networkModule_.fileName());
    if (!refusal.empty()) throw std::runtime_error(refusal);
  }
  net::ITunnelStore& store = network_.ensure(networkModule_, network);
  for (const auto& t : tunnelSettings.tunnels) {
    LOG4CXX_INFO(javaserviceLogger(), "starting tunnel '" << t.bindURI << "' -->  '" << t.connectURI << "'");
    try {
      tunnels_.emplace_back(store.startTunnel(t.bindURI.c_str(), t.bindOptions.c_str(), t.connectURI.c_str(),
                                                      t.connectOptions.c_str()));
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(javaserviceLogger(), "Could not start tunnel at '" << t.bindURI << "':" << e.what());
      return false;
    } catch (...) {
      LOG4CXX_ERROR(javaserviceLogger(), "Could not start tunnel at '" << t.bindURI << "': unknown exception");
      return false;
    }
  }
  return true;
}

void JavaService::stop() {
  if (javaInterface_) javaInterface_->stopService();
  javaInterface_.reset();
  closeTunnels();
}

void JavaService::closeTunnels() {
  std::lock_guard<std::mutex> hold(networkMutex_);
  if (!tunnels_.empty() || network_.active()) LOG4CXX_INFO(javaserviceLogger(), "closing " << tunnels_.size() << " tunnel(s)");
  for (auto& t : tunnels_) t->close();
  tunnels_.clear();
  network_.release();
}

void JavaService::reportError(const wchar_t* text) {
  // Written narrow: a wide write would fix standard error's orientation and drop every narrow one after it.
  const std::string narrow = Common::wideToLocal(text ? text : L"", Common::BadText::Replace);
  std::cerr << narrow << std::endl;
}

}  // namespace javahost
