#include "StandIn.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "DORVI/IConfig.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegistrar.h"
#include "Services.h"
#include "Sockets.h"
#include "Text.h"

namespace kyrstandin {

nlohmann::json readSeed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read the fixture " + path);
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxSeedBytes) throw std::invalid_argument("the fixture " + path + " is too large");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument("the fixture " + path + " is not JSON: " + e.what());
  }
}

struct StandIn::Impl {
  explicit Impl(const Options& options)
      : options(options), state(options.seed), journal(options.journalFile) {}

  const Options options;
  State state;
  Journal journal;
  Faults faults;
  Retrievers retrievers;
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DORVI::IConnectionService> listen;
  std::unique_ptr<Context> context;
  // The served services under their registry names; serving one more is one more line in StandIn's
  // constructor.
  std::vector<std::pair<std::string, Common::SmartPtr<DORVI::ISkeletonObject>>> services;
  std::string uri;
  bool stopped = false;
  // Held while the listening service changes (restart, stop).
  std::mutex listenMutex;
  std::set<std::string> unregistered;

  template <class Impl>
  void serve(const char* registryName) {
    Common::SmartPtr<Served<Impl>> service(new Served<Impl>(*context));
    core->activate(service.get(), __FILE__, __LINE__);
    services.emplace_back(registryName, Common::SmartPtr<DORVI::ISkeletonObject>(service.get()));
    core->getObjectRegistrar()->registerObject(registryName, service.get());
  }
};

StandIn::StandIn(const Options& options) : impl_(new Impl(options)) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setBinaryAllowed(true);
  config->setJSONAllowed(true);
  config->setInvocationTimeout(options.invocationTimeoutMs);
  impl_->core = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
  impl_->context.reset(new Context(impl_->state, impl_->journal, impl_->faults, *impl_->core, impl_->retrievers));
  try {
    impl_->listen = Common::SmartPtr<DORVI::IConnectionService>(
        impl_->core->startListenService(options.listen.c_str(), options.listenOptions.c_str()));
    if (!impl_->listen) throw std::runtime_error("cannot listen on " + options.listen);
    impl_->uri = impl_->listen->getLocalURI();
    impl_->serve<AuthenticationServed>(velmokyr::authentication::KYRAuthenticationServiceStub::registryName);
    impl_->serve<StorageServed>(velmokyr::storage::KYRStorageServiceStub::registryName);
    impl_->serve<SessionManagerServed>(velmokyr::session::KYRSessionManagerServiceStub::registryName);
    impl_->serve<MessagingServed>(velmokyr::messaging::KYRMessagingServiceStub::registryName);
    impl_->serve<ServiceStarterServed>(velmokyr::service::ServiceStarterServiceStub::registryName);
  } catch (...) {
    stop();
    throw;
  }
}

StandIn::~StandIn() { stop(); }

std::string StandIn::uri() const { return impl_->uri; }
Journal& StandIn::journal() { return impl_->journal; }
Faults& StandIn::faults() { return impl_->faults; }
size_t StandIn::renewals() const { return impl_->state.renewals(); }

nlohmann::json StandIn::control(const nlohmann::json& command) {
  try {
    if (!command.is_object()) throw std::invalid_argument("a command is a JSON object");
    if (command.contains("fault")) {
      const nlohmann::json& spec = command.at("fault");
      impl_->faults.set(spec.at("service").get<std::string>(), spec.at("method").get<std::string>(),
                        Fault::fromJson(spec));
      return {{"ok", true}};
    }
    if (command.value("clear", false)) {
      impl_->faults.clear();
      for (const auto& service : impl_->services) setRegistered(service.first, true);
      return {{"ok", true}};
    }
    if (command.value("journal", false)) {
      return {{"ok", true}, {"entries", impl_->journal.entries()}};
    }
    if (command.value("underWay", false)) {
      return {{"ok", true}, {"underWay", impl_->journal.callsUnderWay()}};
    }
    for (const char* key : {"register", "unregister"}) {
      if (!command.contains(key)) continue;
      if (!setRegistered(command.at(key).get<std::string>(), std::string(key) == "register")) {
        throw std::invalid_argument("no such service");
      }
      return {{"ok", true}};
    }
    if (command.contains("version")) {
      const nlohmann::json& spec = command.at("version");
      const std::string service = spec.at("service").get<std::string>();
      if (spec.contains("text")) {
        const std::wstring text = fromUtf8(spec.at("text").get<std::string>());
        impl_->faults.setVersionAnswer(service, &text);
      } else {
        impl_->faults.setVersionAnswer(service, nullptr);
      }
      return {{"ok", true}};
    }
    if (command.contains("heartbeats")) {
      const std::string mode = command.at("heartbeats").get<std::string>();
      if (mode == "answer") {
        impl_->faults.setHeartbeats(Fault::Kind::None);
      } else if (mode == "silent") {
        impl_->faults.setHeartbeats(Fault::Kind::Silent);
      } else if (mode == "drop") {
        impl_->faults.setHeartbeats(Fault::Kind::Drop);
      } else {
        throw std::invalid_argument("heartbeats are \"answer\", \"silent\" or \"drop\"");
      }
      return {{"ok", true}};
    }
    if (command.contains("serviceStart")) {
      const nlohmann::json& spec = command.at("serviceStart");
      nlohmann::json answer = spec;
      answer.erase("service");
      impl_->state.setServiceStart(fromUtf8(spec.at("service").get<std::string>()),
                                   answer.empty() ? nlohmann::json() : answer);
      return {{"ok", true}};
    }
    if (command.contains("restart")) {
      const nlohmann::json& spec = command.at("restart");
      const int64_t downtime = spec.is_object() ? spec.value("downtimeMs", int64_t{0}) : 0;
      if (downtime < 0 || downtime > kMaxDowntime.count()) throw std::invalid_argument("downtimeMs out of range");
      restart(std::chrono::milliseconds(downtime));
      return {{"ok", true}, {"uri", impl_->uri}};
    }
    throw std::invalid_argument("unknown command");
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

bool StandIn::setRegistered(const std::string& registryName, bool registered) {
  std::lock_guard<std::mutex> lock(impl_->listenMutex);
  if (impl_->stopped) return false;
  for (auto& service : impl_->services) {
    if (service.first != registryName) continue;
    DORVI::IObjectRegistrar* registrar = impl_->core->getObjectRegistrar();
    if (registered && impl_->unregistered.erase(registryName) != 0) {
      registrar->registerObject(registryName.c_str(), dynamic_cast<DORVI::IObject*>(service.second.get()));
    } else if (!registered && impl_->unregistered.insert(registryName).second) {
      registrar->unregisterObject(registryName.c_str());
    }
    return true;
  }
  return false;
}

void StandIn::restart(std::chrono::milliseconds downtime) {
  {
    std::lock_guard<std::mutex> lock(impl_->listenMutex);
    if (impl_->stopped) throw std::runtime_error("the stand-in has stopped");
    impl_->listen->close();
    impl_->listen = nullptr;
    cutAcceptedConnections(impl_->uri);
  }
  {
    std::unique_lock<std::mutex> lock(impl_->context->stopMutex);
    impl_->context->stopped.wait_for(lock, std::min(downtime, kMaxDowntime),
                                     [&] { return impl_->context->stopping; });
  }
  std::lock_guard<std::mutex> lock(impl_->listenMutex);
  if (impl_->stopped) throw std::runtime_error("the stand-in has stopped");
  // The same end point as before, with the port it had, so that clients find it where they left it.
  impl_->listen = Common::SmartPtr<DORVI::IConnectionService>(
      impl_->core->startListenService(impl_->uri.c_str(), impl_->options.listenOptions.c_str()));
  if (!impl_->listen) throw std::runtime_error("cannot listen again on " + impl_->uri);
}

void StandIn::stop() {
  std::lock_guard<std::mutex> listenLock(impl_->listenMutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->context) {
    std::lock_guard<std::mutex> lock(impl_->context->stopMutex);
    impl_->context->stopping = true;
    impl_->context->stopped.notify_all();
  }
  if (!impl_->core) return;
  for (auto& service : impl_->services) {
    if (impl_->unregistered.count(service.first) == 0) {
      impl_->core->getObjectRegistrar()->unregisterObject(service.first.c_str());
    }
    impl_->core->deactivate(service.second.get());
  }
  impl_->retrievers.closeAll(*impl_->core);
  closeMessagingConnections(*impl_->context);
  if (impl_->listen) impl_->listen->close();
  impl_->core->shutdown(true);
}

}  // namespace kyrstandin
