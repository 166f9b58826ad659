/*
 * Runs a KYR server inside the process: a dorvi core listens, the service objects work on one
 * shared Context, and a JSON command can change their behaviour while clients are connected.
 * Construction goes from core and context to the listener, then an optional WebSocket front door
 * and token exchange, and last the services, each activated and then registered by name. For ws
 * and wss the clients see the door's address while the core listens on a loopback port behind it.
 * restart, setRegistered and stop take listenMutex, and once stop has set its flag the other two
 * refuse to work.
 */
#include "StandIn.h"

#include <cstdlib>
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
#include "AccountServices.h"
#include "Catalogue.h"
#include "FrontDoor.h"
#include "PublishingServices.h"
#include "Services.h"
#include "Sockets.h"
#include "Text.h"
#include "TokenExchange.h"
#include "WebPaths.h"

namespace kyrstandin {

// The last read usually fills only part of the buffer and fails, so gcount keeps its bytes from
// being lost: a 70000-byte file comes as 65536, then 4464, then 0, which ends the loop. The size
// is tested after each chunk, so an oversized file is given up at most one buffer past the limit.
nlohmann::json readSeed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read the fixture " + path);
  std::string text;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxSeedBytes) throw std::invalid_argument("the fixture " + path + " is too large");
  }
  // Parse errors become std::invalid_argument like the other failures here, so a caller has one
  // type to catch. An empty file ends here too, since empty text is not JSON.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument("the fixture " + path + " is not JSON: " + e.what());
  }
}

// Member order matters: members are destroyed in reverse, so the services go before the context
// they were built on, and the context before the core, state, journal and faults it was given.
struct StandIn::Impl {
  explicit Impl(const Options& options)
      : options(options), state(options.seed), journal(options.journalFile),
        catalogue(options.seed, options.archiveFolder) {}

  const Options options;
  State state;
  Journal journal;
  Faults faults;
  Catalogue catalogue;
  Retrievers retrievers;
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DORVI::IConnectionService> listen;
  // ws/wss: the front door on the listening port, in front of the core's inner WebSocket listener.
  std::unique_ptr<FrontDoor> front;
  // Null unless Options::authListen is set; control and stop test it before use.
  std::unique_ptr<TokenExchange> exchange;
  std::string authUri;
  std::unique_ptr<Context> context;
  // The served services under their registry names; serving one more is one more line in StandIn's
  // constructor.
  std::vector<std::pair<std::string, Common::SmartPtr<DORVI::ISkeletonObject>>> services;
  // The address clients use. It starts as the core's own URI and openFrontDoor replaces it with
  // the door's; a restart leaves it unchanged.
  std::string uri;
  // Where and how the core itself listens: the listening URI, or behind the front door its inner WebSocket
  // listener, which a restart binds again while the door keeps its public port.
  std::string coreUri;
  // Empty behind the front door, where the certificate options go to the door and the inner
  // listener is plain ws.
  std::string coreOptions;
  // Set once by stop, under listenMutex, and never reset.
  bool stopped = false;
  // Held while the listening service changes (restart, stop).
  std::mutex listenMutex;
  // Names taken out of the registrar while their objects stay active in the core. Guarded by
  // listenMutex; setRegistered uses it to skip repeated changes and stop to avoid unregistering a
  // name twice.
  std::set<std::string> unregistered;

  void openFrontDoor(const WebListen& web, const std::string& listenOptions);
  void openTokenExchange(const Options& options);
  // The services served from the catalogue, its archives in the store first.
  void serveCatalogue(std::shared_ptr<DomainAcceptor> acceptor) {
    if (!acceptor) acceptor.reset(new ScriptedDomainAcceptor(catalogue));
    catalogue.storeArchives(state);
    serve<ConfigurationServed>(velmokyr::configuration::ConfigurationServiceStub::registryName, catalogue);
    serve<PublishingServed>(velmokyr::publishing::KYRPublishingServiceStub::registryName, catalogue);
    serve<MeteringServed>(velmokyr::metering::MeteringServiceStub::registryName, catalogue);
    serve<AccountInfoServed>(velmokyr::server::AccountInfoServiceStub::registryName, catalogue);
    serve<SessionsUsageServed>(velmokyr::session::SessionsUsageServiceStub::registryName, catalogue);
    serve<DomainAuthenticationServed>(velmokyr::authentication::KYRDomainAuthenticationServiceStub::registryName,
                                      catalogue, std::move(acceptor));
  }

  // Inside this template Impl means the service class being served, not the enclosing struct. The
  // context must exist before the first call. The object is activated before its name is
  // registered, so a client cannot find an inactive one, and it is listed in services before
  // registration so that stop still deactivates it if registering throws.
  template <class Impl, class... Args>
  void serve(const char* registryName, Args&&... args) {
    Common::SmartPtr<Served<Impl>> service(new Served<Impl>(*context, std::forward<Args>(args)...));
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
    WebListen web;
    const bool behindFrontDoor = parseWebListen(options.listen, web);
    // Port 0 lets the system choose a free inner port, as the requested public port belongs to the
    // front door.
    const std::string coreListen = behindFrontDoor ? std::string("ws://127.0.0.1:0") : options.listen;
    impl_->coreOptions = behindFrontDoor ? std::string() : options.listenOptions;
    impl_->listen = Common::SmartPtr<DORVI::IConnectionService>(
        impl_->core->startListenService(coreListen.c_str(), impl_->coreOptions.c_str()));
    if (!impl_->listen) throw std::runtime_error("cannot listen on " + options.listen);
    impl_->uri = impl_->listen->getLocalURI();
    // The core names its inner WebSocket listener by its "http://" end point; to listen there again it is
    // asked for the ws one, on the port it has.
    impl_->coreUri =
        behindFrontDoor ? "ws://127.0.0.1:" + impl_->uri.substr(impl_->uri.rfind(':') + 1) : impl_->uri;
    if (behindFrontDoor) impl_->openFrontDoor(web, options.listenOptions);
    if (!options.authListen.empty()) impl_->openTokenExchange(options);
    impl_->serve<AuthenticationServed>(velmokyr::authentication::KYRAuthenticationServiceStub::registryName);
    impl_->serve<StorageServed>(velmokyr::storage::KYRStorageServiceStub::registryName);
    impl_->serve<SessionManagerServed>(velmokyr::session::KYRSessionManagerServiceStub::registryName);
    impl_->serve<MessagingServed>(velmokyr::messaging::KYRMessagingServiceStub::registryName);
    impl_->serve<ServiceStarterServed>(velmokyr::service::ServiceStarterServiceStub::registryName);
    impl_->serveCatalogue(options.domainAcceptor);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so whatever has started
    // is shut down here. stop copes with a listener, door or exchange that was not created yet.
    stop();
    throw;
  }
}

// Needs the core to be listening already, because the router is given the inner port taken from
// the listener's URI. A URI without digits after its last colon yields 0 and is refused.
void StandIn::Impl::openFrontDoor(const WebListen& web, const std::string& listenOptions) {
  const std::string inner = listen->getLocalURI();
  const long innerPort = std::strtol(inner.c_str() + inner.rfind(':') + 1, nullptr, 10);
  if (innerPort <= 0 || innerPort > 65535) throw std::runtime_error("the core's inner listener has no port: " + inner);
  FrontDoor::Settings settings;
  settings.host = web.host;
  settings.port = web.port;
  settings.tls = web.tls;
  settings.certificateFile = optionValue(listenOptions, "CertificateFile");
  settings.keyFile = optionValue(listenOptions, "PrivateKeyFile");
  settings.router = kyrWebRouter(*context, catalogue, web.path, static_cast<uint16_t>(innerPort));
  front.reset(new FrontDoor(std::move(settings)));
  // The door's actual port is used, not the requested one, which may be 0.
  uri = (web.tls ? "wss://" : "ws://") + web.host + ":" + std::to_string(front->port()) + web.path;
}

void StandIn::Impl::openTokenExchange(const Options& options) {
  const std::string& uri = options.authListen;
  const size_t scheme = uri.find("://");
  const size_t colon = uri.rfind(':');
  if (uri.compare(0, 8, "https://") != 0 || colon == std::string::npos || colon < scheme + 3) {
    throw std::runtime_error("the authentication server listens on https://host:port, not " + uri);
  }
  // The two option strings are not merged: a non-empty authListenOptions has to name both the
  // certificate and the key.
  const std::string tls = options.authListenOptions.empty() ? options.listenOptions : options.authListenOptions;
  TokenExchange::Settings settings;
  settings.host = uri.substr(scheme + 3, colon - scheme - 3);
  settings.port = static_cast<uint16_t>(std::strtol(uri.c_str() + colon + 1, nullptr, 10));
  settings.certificateFile = optionValue(tls, "CertificateFile");
  settings.keyFile = optionValue(tls, "PrivateKeyFile");
  // Without a "tokenExchange" entry the default in Settings stays; an entry that lacks
  // "lifetimeSeconds" gives 300.
  if (options.seed.is_object() && options.seed.contains("tokenExchange")) {
    settings.tokenLifetimeSeconds = options.seed["tokenExchange"].value("lifetimeSeconds", int64_t{300});
  }
  exchange.reset(new TokenExchange(*context, std::move(settings)));
  authUri = "https://" + uri.substr(scheme + 3, colon - scheme - 3) + ":" + std::to_string(exchange->port());
}

StandIn::~StandIn() { stop(); }

std::string StandIn::uri() const { return impl_->uri; }
std::string StandIn::authUri() const { return impl_->authUri; }
Journal& StandIn::journal() { return impl_->journal; }
Faults& StandIn::faults() { return impl_->faults; }
size_t StandIn::renewals() const { return impl_->state.renewals(); }

// The keys are tried in the order below and the first match answers, so a command holding both
// "fault" and "clear" only sets the fault. Failures, including JSON type errors, come back as an
// answer with "ok" false instead of being thrown.
nlohmann::json StandIn::control(const nlohmann::json& command) {
  try {
    if (!command.is_object()) throw std::invalid_argument("a command is a JSON object");
    if (command.contains("fault")) {
      const nlohmann::json& request = command.at("fault");
      impl_->faults.set(request.at("service").get<std::string>(), request.at("method").get<std::string>(),
                        Fault::fromJson(request));
      return {{"ok", true}};
    }
    if (command.contains("tokenExchange")) {
      if (!impl_->exchange) throw std::invalid_argument("no authentication server runs");
      impl_->exchange->script(command.at("tokenExchange"));
      return {{"ok", true}};
    }
    // A flag set to false counts as absent and falls through, in the end to "unknown command"; a
    // value that is not a boolean is an error.
    if (command.value("metering", false)) {
      return {{"ok", true}, {"records", impl_->catalogue.metering()}};
    }
    if (command.value("clear", false)) {
      impl_->faults.clear();
      // Withdrawn names come back as well; for a name still registered the call changes nothing.
      // Service starts scripted through "serviceStart" are not reset here.
      for (const auto& service : impl_->services) setRegistered(service.first, true);
      return {{"ok", true}};
    }
    if (command.value("journal", false)) {
      return {{"ok", true}, {"entries", impl_->journal.entries()}};
    }
    if (command.value("underWay", false)) {
      return {{"ok", true}, {"underWay", impl_->journal.callsUnderWay()}};
    }
    // "register" is looked at first, so a command with both keys only registers.
    for (const char* key : {"register", "unregister"}) {
      if (!command.contains(key)) continue;
      if (!setRegistered(command.at(key).get<std::string>(), std::string(key) == "register")) {
        throw std::invalid_argument("no such service");
      }
      return {{"ok", true}};
    }
    if (command.contains("version")) {
      const nlohmann::json& request = command.at("version");
      const std::string service = request.at("service").get<std::string>();
      if (request.contains("text")) {
        const std::wstring text = fromUtf8(request.at("text").get<std::string>());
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
      const nlohmann::json& request = command.at("serviceStart");
      nlohmann::json answer = request;
      answer.erase("service");
      impl_->state.setServiceStart(fromUtf8(request.at("service").get<std::string>()),
                                   answer.empty() ? nlohmann::json() : answer);
      return {{"ok", true}};
    }
    if (command.contains("restart")) {
      const nlohmann::json& request = command.at("restart");
      // A value that is not an object, such as true, means no downtime. Out-of-range values are
      // refused here, whereas restart itself shortens them to the maximum.
      const int64_t downtime = request.is_object() ? request.value("downtimeMs", int64_t{0}) : 0;
      if (downtime < 0 || downtime > kMaxDowntime.count()) throw std::invalid_argument("downtimeMs out of range");
      // Blocks for the whole downtime, so the answer is sent only once the core listens again.
      restart(std::chrono::milliseconds(downtime));
      return {{"ok", true}, {"uri", impl_->uri}};
    }
    throw std::invalid_argument("unknown command");
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Returns true for a served name even if it already was in the wanted state, and false after stop.
bool StandIn::setRegistered(const std::string& registryName, bool registered) {
  std::lock_guard<std::mutex> lock(impl_->listenMutex);
  if (impl_->stopped) return false;
  for (auto& service : impl_->services) {
    if (service.first != registryName) continue;
    DORVI::IObjectRegistrar* registrar = impl_->core->getObjectRegistrar();
    // The registrar is called only when the set really changes, so registering or unregistering
    // twice in a row reaches it once.
    if (registered && impl_->unregistered.erase(registryName) != 0) {
      registrar->registerObject(registryName.c_str(), dynamic_cast<DORVI::IObject*>(service.second.get()));
    } else if (!registered && impl_->unregistered.insert(registryName).second) {
      registrar->unregisterObject(registryName.c_str());
    }
    return true;
  }
  return false;
}

// Works in three steps: close and cut under listenMutex, wait without it, then listen again under
// it. Releasing the mutex lets stop and setRegistered run during the downtime.
void StandIn::restart(std::chrono::milliseconds downtime) {
  {
    std::lock_guard<std::mutex> lock(impl_->listenMutex);
    if (impl_->stopped) throw std::runtime_error("the stand-in has stopped");
    impl_->listen->close();
    // Cleared so that a stop during the downtime finds no listener to close.
    impl_->listen = nullptr;
    // Behind the front door this cuts the core's side of each spliced connection, which ends the client's.
    cutAcceptedConnections(impl_->coreUri);
  }
  {
    std::unique_lock<std::mutex> lock(impl_->context->stopMutex);
    // The predicate ends the wait at once if stopping is already set, and guards against spurious
    // wakeups.
    impl_->context->stopped.wait_for(lock, std::min(downtime, kMaxDowntime),
                                     [&] { return impl_->context->stopping; });
  }
  std::lock_guard<std::mutex> lock(impl_->listenMutex);
  // Checked again because stop may have run during the wait; listening now would use a core that
  // has been shut down.
  if (impl_->stopped) throw std::runtime_error("the stand-in has stopped");
  // The same end point as before, with the port it had, so that clients (and the front door's splices) find
  // it where they left it.
  impl_->listen = Common::SmartPtr<DORVI::IConnectionService>(
      impl_->core->startListenService(impl_->coreUri.c_str(), impl_->coreOptions.c_str()));
  if (!impl_->listen) throw std::runtime_error("cannot listen again on " + impl_->coreUri);
}

// Holds listenMutex to the end, so a second caller waits for the first to finish and then returns.
// As the core's shutdown waits for its threads, code on those threads must not call stop, restart
// or setRegistered, which need the same mutex.
void StandIn::stop() {
  std::lock_guard<std::mutex> listenLock(impl_->listenMutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->context) {
    // The flag changes under stopMutex so that a waiter between its test and its sleep cannot miss
    // the notification. The lock is released before the teardown below, letting the woken threads
    // go on.
    std::lock_guard<std::mutex> lock(impl_->context->stopMutex);
    impl_->context->stopping = true;
    impl_->context->stopped.notify_all();
  }
  // The front door goes first: its spliced connections end before the core's.
  if (impl_->front) impl_->front->stop();
  if (impl_->exchange) impl_->exchange->stop();
  if (!impl_->core) return;
  for (auto& service : impl_->services) {
    // A withdrawn name is already out of the registrar, but its object is still active and is
    // deactivated like the others.
    if (impl_->unregistered.count(service.first) == 0) {
      impl_->core->getObjectRegistrar()->unregisterObject(service.first.c_str());
    }
    impl_->core->deactivate(service.second.get());
  }
  // Retrievers and messaging connections are closed while the core still runs; its shutdown comes
  // last.
  impl_->retrievers.closeAll(*impl_->core);
  closeMessagingConnections(*impl_->context);
  if (impl_->listen) impl_->listen->close();
  impl_->core->shutdown(true);
}

}  // namespace kyrstandin
