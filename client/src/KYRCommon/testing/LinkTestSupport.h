#pragma once

// What the link's tests and benchmark share: a small server that registers each KYR service name with an
// object answering only heartbeat and getVersion, scripted per service (version text, late version answer,
// refused heartbeats, unregistered name, restart on the same port), and a client core whose register
// lookups and version queries are counted on the client side.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/BaseSkeletonObject.h"
#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/IObject.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/IRemoteRequest.h"
#include "DORVI/MethodInfo.h"
#include "DORVI/MethodNotServedError.h"
#include "DORVI/SkeletonSupport.h"
#include "link/ServerLink.h"

namespace linktest {

using velmokyr::client::ServerLink;

// The eleven services the link binds, by registry name, with the version the client expects.
inline const std::vector<std::pair<std::string, std::wstring>>& serviceTable() {
  static const std::vector<std::pair<std::string, std::wstring>> table = {
      {velmokyr::session::KYRSessionManagerServiceStub::registryName,
       velmokyr::session::KYRSessionManagerServiceStub::versionTag},
      {velmokyr::messaging::KYRMessagingServiceStub::registryName,
       velmokyr::messaging::KYRMessagingServiceStub::versionTag},
      {velmokyr::authentication::KYRAuthenticationServiceStub::registryName,
       velmokyr::authentication::KYRAuthenticationServiceStub::versionTag},
      {velmokyr::configuration::ConfigurationServiceStub::registryName,
       velmokyr::configuration::ConfigurationServiceStub::versionTag},
      {velmokyr::storage::KYRStorageServiceStub::registryName, velmokyr::storage::KYRStorageServiceStub::versionTag},
      {velmokyr::publishing::KYRPublishingServiceStub::registryName,
       velmokyr::publishing::KYRPublishingServiceStub::versionTag},
      {velmokyr::metering::MeteringServiceStub::registryName, velmokyr::metering::MeteringServiceStub::versionTag},
      {velmokyr::service::ServiceStarterServiceStub::registryName,
       velmokyr::service::ServiceStarterServiceStub::versionTag},
      {velmokyr::session::SessionsUsageServiceStub::registryName,
       velmokyr::session::SessionsUsageServiceStub::versionTag},
      {velmokyr::server::AccountInfoServiceStub::registryName, velmokyr::server::AccountInfoServiceStub::versionTag},
      {velmokyr::authentication::KYRDomainAuthenticationServiceStub::registryName,
       velmokyr::authentication::KYRDomainAuthenticationServiceStub::versionTag},
  };
  return table;
}

// How one service answers; shared by the served objects of every start of the server.
struct Script {
  std::mutex mutex;
  std::condition_variable released;
  std::wstring version;
  std::chrono::milliseconds versionDelay{0};
  // Heartbeats: answered, refused (a miss for the caller), or refused every other one (the first, third, ...).
  enum class Heartbeats { Answer, Refuse, Alternate } heartbeatMode = Heartbeats::Answer;
  bool ending = false;  // late answers stop waiting
  std::atomic<int> versionQueries{0};
  std::atomic<int> heartbeats{0};
};

// Serves one registry name: heartbeat (0) and getVersion (1) as every generated skeleton does, scripted.
class ScriptedService : public virtual DORVI::IObject, public virtual DORVI::BaseSkeletonObject {
public:
  ScriptedService(std::string name, std::shared_ptr<Script> script)
      : name_(std::move(name)), script_(std::move(script)) {}

  const int& objectId() const override { return DORVI::BaseSkeletonObject::objectId(); }
  void heartbeat() override {}
  bool isSameObject(DORVI::IObject* other) override { return other == this; }

  const char* getInterfaceName() const override { return name_.c_str(); }
  int methodIdByName(const char*) override { return -1; }
  void notify(const int& methodId, DORVI::IPacketExtractor&) override { throw DORVI::MethodNotServedError(methodId); }
  void invoke(const int& methodId, DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) override {
    if (methodId == 0) {
      const int count = ++script_->heartbeats;
      bool refuse = false;
      {
        std::lock_guard<std::mutex> hold(script_->mutex);
        refuse = script_->heartbeatMode == Script::Heartbeats::Refuse ||
                 (script_->heartbeatMode == Script::Heartbeats::Alternate && count % 2 == 1);
      }
      if (refuse) throw DORVI::UserException(503, "heartbeat refused", false);
      DORVI::invokeHeartbeat(*this, extractor, inserter);
      return;
    }
    if (methodId == 1) {
      ++script_->versionQueries;
      std::unique_lock<std::mutex> hold(script_->mutex);
      // Bounded: a late answer waits at most its delay and ends early when the server stops.
      script_->released.wait_for(hold, script_->versionDelay, [&] { return script_->ending; });
      hold.unlock();
      DORVI::invokeGetVersion(*this, extractor, inserter);
      return;
    }
    throw DORVI::MethodNotServedError(methodId);
  }
  std::wstring getVersion() {
    std::lock_guard<std::mutex> hold(script_->mutex);
    return script_->version;
  }

private:
  std::string name_;
  std::shared_ptr<Script> script_;
};

// A server core on 127.0.0.1 serving every name of serviceTable().
class ScriptedServer {
public:
  ScriptedServer() {
    for (const auto& entry : serviceTable()) {
      auto script = std::make_shared<Script>();
      script->version = entry.second;
      scripts_[entry.first] = script;
    }
    start("tcp://127.0.0.1:0");
  }
  ~ScriptedServer() { stop(); }

  std::string uri() const { return uri_; }
  Script& script(const std::string& name) { return *scripts_.at(name); }

  void setVersion(const std::string& name, const std::wstring& version) {
    std::lock_guard<std::mutex> hold(script(name).mutex);
    script(name).version = version;
  }
  void setVersionDelay(const std::string& name, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> hold(script(name).mutex);
    script(name).versionDelay = delay;
  }
  void setHeartbeats(Script::Heartbeats mode) {
    for (auto& entry : scripts_) {
      std::lock_guard<std::mutex> hold(entry.second->mutex);
      entry.second->heartbeatMode = mode;
    }
  }
  void setRegistered(const std::string& name, bool registered) {
    DORVI::IObjectRegistrar* registrar = core_->getObjectRegistrar();
    if (registered) {
      registrar->registerObject(name.c_str(), served_.at(name).get());
    } else {
      registrar->unregisterObject(name.c_str());
    }
  }
  int versionQueries(const std::string& name) { return script(name).versionQueries; }
  int heartbeats(const std::string& name) { return script(name).heartbeats; }

  // Ends the server's core (every connection to it ends with it) and starts a new one listening on the
  // same port, as a restarted server would.
  void restart() {
    stop();
    startAgain();
  }
  // After stop: listens again on the same port.
  void startAgain() {
    for (auto& entry : scripts_) {
      std::lock_guard<std::mutex> hold(entry.second->mutex);
      entry.second->ending = false;
    }
    start(restartUri_);
  }

  void stop() {
    if (!core_) return;
    for (auto& entry : scripts_) {
      std::lock_guard<std::mutex> hold(entry.second->mutex);
      entry.second->ending = true;
      entry.second->released.notify_all();
    }
    listen_->close();
    listen_ = nullptr;
    for (auto& entry : served_) core_->deactivate(entry.second.get());
    served_.clear();
    core_->shutdown(true);
    core_ = nullptr;
  }

private:
  void start(const std::string& listenUri) {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setBinaryAllowed(true);
    config->setJSONAllowed(true);
    core_ = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
    listen_ = core_->startListenService(listenUri.c_str(), "");
    uri_ = listen_->getLocalURI();
    // Listening again binds the same address and port (the bound URI may name the host "localhost").
    restartUri_ = "tcp://127.0.0.1:" + uri_.substr(uri_.rfind(':') + 1);
    for (auto& entry : scripts_) {
      Common::SmartPtr<ScriptedService> service(new ScriptedService(entry.first, entry.second));
      core_->activate(service.get(), __FILE__, __LINE__);
      core_->getObjectRegistrar()->registerObject(entry.first.c_str(), service.get());
      served_[entry.first] = service;
    }
  }

  std::map<std::string, std::shared_ptr<Script>> scripts_;
  std::map<std::string, Common::SmartPtr<ScriptedService>> served_;
  Common::SmartPtr<DORVI::ICore> core_;
  Common::SmartPtr<DORVI::IConnectionService> listen_;
  std::string uri_;
  std::string restartUri_;
};

// What the client side counts: register lookups by name, and register lookups through the core.
struct Counts {
  std::mutex mutex;
  std::map<std::string, int> lookups;
  int registerLookups = 0;

  int lookupsOf(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex);
    auto found = lookups.find(name);
    return found == lookups.end() ? 0 : found->second;
  }
  int registers() {
    std::lock_guard<std::mutex> hold(mutex);
    return registerLookups;
  }
};

class CountingRegister : public DORVI::IObjectRegister {
public:
  CountingRegister(DORVI::IObjectRegister* inner, Counts& counts) : inner_(inner), counts_(counts) {}
  DORVI::IRemoteObject* lookupRemoteObject(const char* name) override {
    {
      std::lock_guard<std::mutex> hold(counts_.mutex);
      ++counts_.lookups[name];
    }
    return inner_->lookupRemoteObject(name);
  }

private:
  Common::SmartPtr<DORVI::IObjectRegister> inner_;
  Counts& counts_;
};

// A client core that hands out counting registers and passes everything else on.
class CountingCore : public DORVI::ICore {
public:
  CountingCore(DORVI::ICore* inner, Counts& counts) : inner_(inner), counts_(counts) {}

  DORVI::IObjectRegister* getRemoteObjectRegister(const char* uri, const char* options) override {
    {
      std::lock_guard<std::mutex> hold(counts_.mutex);
      ++counts_.registerLookups;
    }
    Common::SmartPtr<DORVI::IObjectRegister> inner(inner_->getRemoteObjectRegister(uri, options));
    if (!inner) return nullptr;
    return new CountingRegister(inner.get(), counts_);
  }
  void shutdown(bool wait) override { inner_->shutdown(wait); }
  DORVI::IRemoteObject* uri2object(const char* uri, const char* options) override {
    return inner_->uri2object(uri, options);
  }
  void activate(DORVI::ISkeletonObject* object, const char* file, int line) override {
    inner_->activate(object, file, line);
  }
  void deactivate(DORVI::ISkeletonObject* object) override { inner_->deactivate(object); }
  DORVI::IConnectionService* startListenService(const char* uri, const char* options) override {
    return inner_->startListenService(uri, options);
  }
  DORVI::IConnectionService* getListenService(const char* uri) override { return inner_->getListenService(uri); }
  void stopListenServices() override { inner_->stopListenServices(); }
  DORVI::IObjectRegistrar* getObjectRegistrar() override { return inner_->getObjectRegistrar(); }
  DORVI::IHeartbeatMonitor* addHeartbeatMonitor(DORVI::IObject* object, DORVI::IRemoteObject* remote,
                                                DORVI::IHeartbeatMonitorCallback* callback, void* data) override {
    return inner_->addHeartbeatMonitor(object, remote, callback, data);
  }
  void storeRecord(const DORVI::IRecord* record, std::vector<unsigned char>& out, const char* protocol) override {
    inner_->storeRecord(record, out, protocol);
  }
  void loadRecord(DORVI::IRecord* record, const std::vector<unsigned char>& in, const char* protocol) override {
    inner_->loadRecord(record, in, protocol);
  }
  const DORVI::IConfig* getConfig() override { return inner_->getConfig(); }
  void registerAtGateway() override { inner_->registerAtGateway(); }
  DORVI::IProcessManager* getProcessManager() override { return inner_->getProcessManager(); }
  DORVI::IChildProcessFactory* getChildProcessFactory() override { return inner_->getChildProcessFactory(); }
  int run(DORVI::ISlaveProcess* slave) override { return inner_->run(slave); }
  DORVI::IRemoteObject* createRemoteObject(DORVI::IConnection* connection, const int& objectId) override {
    return inner_->createRemoteObject(connection, objectId);
  }

private:
  Common::SmartPtr<DORVI::ICore> inner_;
  Counts& counts_;
};

// Client core settings; the heartbeat runs every `pollMs` with `heartbeatTimeoutMs` for each check.
struct ClientTimes {
  int invocationMs = 2000;
  int pollMs = 15000;
  int heartbeatTimeoutMs = 10000;
};

inline Common::SmartPtr<DORVI::ICore> makeClientCore(const ClientTimes& times) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setInvocationTimeout(times.invocationMs);
  config->setHeartbeatPollDelay(times.pollMs);
  config->setHeartbeatInvokeTimeout(times.heartbeatTimeoutMs);
  return Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
}

// The instance's side for the tests: a caller-made counting core (given with an empty URI, so it is used as
// the library's own and the heartbeat monitor runs), or with `callerUri` as a caller's core with its URI.
class TestHost : public velmokyr::client::ServerLinkHost {
public:
  TestHost(const std::string& serverUri, const ClientTimes& times, const std::wstring& callerUri = std::wstring())
      : times_(times), endPoint_(serverUri.begin(), serverUri.end()), callerUri_(callerUri) {}
  ~TestHost() {
    if (inner_) inner_->shutdown(true);
  }

  // Made on first need, as the instance makes its core.
  Common::SmartPtr<DORVI::ICore> obtainCore() override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!core_) {
      inner_ = makeClientCore(times_);
      core_ = new CountingCore(inner_.get(), counts);
    }
    return core_;
  }
  std::wstring connectionUri() override { return callerUri_; }
  std::wstring endPoint() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return endPoint_;
  }
  void setEndPoint(const std::wstring& endPoint) {
    std::lock_guard<std::mutex> hold(mutex_);
    endPoint_ = endPoint;
  }

  Counts counts;

private:
  const ClientTimes times_;
  Common::SmartPtr<DORVI::ICore> inner_;
  Common::SmartPtr<DORVI::ICore> core_;
  std::mutex mutex_;
  std::wstring endPoint_;
  std::wstring callerUri_;
};

// Waits up to `limit` for `done`, polling; true when it came.
template <class Condition>
bool waitFor(Condition done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace linktest
