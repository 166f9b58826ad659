/*
 * Builds the parts of a running core, offers the public operations on them and takes them apart
 * again. startup assembles the parts in a local CoreParts and publishes them in parts_ when the
 * last one works; if a step fails, tearDown releases what was made so far. Most operations fetch a
 * copy of the parts through parts(), which holds lock_ briefly, and then pass the call to the
 * registry, dispatcher, connection store or another part. shutdown takes the parts away under the
 * same lock, so later operations fail with an exception while those already running keep their
 * copy. Many parts refer back to the core, so the order in which tearDown stops and releases them
 * matters.
 */
#include "Core.h"

#include <cstdlib>
#include <sstream>

#include <log4cxx/logger.h>

#include "BaseSlave.h"
#include "ChildProcessFactory.h"
#include "Connection.h"
#include "ConnectionService.h"
#include "ConnectionStore.h"
#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/Config.h"
#include "DORVI/DefaultDispatcherThreadScope.h"
#include "DORVI/Exception.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/IPacketConnection.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IRemoteInvocationContext.h"
#include "DORVI/IResourceResolver.h"
#include "DORVI/JsonPacketProtocol.h"
#include "DORVI/LocalObjectStore.h"
#include "DORVI/ObjectRegistry.h"
#include "DORVI/PacketDispatcher.h"
#include "DORVI/RapidJsonPacketProtocol.h"
#include "DORVI/RemoteObject.h"
#include "DORVI/RemoteObjectStore.h"
#include "DORVI/Statistics.h"
#include "DORVI/StatisticsService.h"
#include "DORVI/Version.h"
#include "HeartbeatMonitorThread.h"
#include "ProcessManager.h"
#include "common/Mask.h"
#include "net/URI.h"
#include "NullableText.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr coreLogger = log4cxx::Logger::getLogger("DORVI.Core.Core");

// tearDown removes the statistics provider under the same name that startup registers it with, so
// both must use this constant.
const wchar_t* const kStatisticsName = L"@DORVI.Statistics";
const char* const kMasterName = "SlaveDriver";

// Held in a function so that it is initialised on first use, whatever the order of static
// initialisation. While it is empty, the connection store gets a null file name.
std::string& networkModuleFileForTests() {
  static std::string fileName;
  return fileName;
}

// Names the operation and the argument in the message, for example "ICore::uri2object: argument
// 'szURI' should not be null". Callers use it before they touch the argument or the parts.
void requireArgument(const void* argument, const char* operation, const char* name) {
  if (argument) return;
  std::string message = std::string(operation) + ": argument '" + name + "' should not be null";
  throw InvalidUseException(message.c_str(), true);
}

std::string versionText() {
  Common::SmartPtr<IVersion> version(new Version());
  return version->getVersionText();
}

}  // namespace

// Nothing is running yet: the limits wait for startup, and until it succeeds the operations that
// need parts throw.
Core::Core(const CoreLimits& limits) : limits_(limits) {}

// Does nothing after shutdown, because parts_ is null then. It only drops references; stopping
// threads and closing connections is the work of tearDown.
Core::~Core() { delete parts_; }

// Has an effect only before startup, which reads the name once while it creates the connection
// store. The name is shared by all cores of the process.
void Core::setNetworkModuleFileForTests(const std::string& fileName) { networkModuleFileForTests() = fileName; }

void Core::startup(IResourceResolver* resolver, IConfig* config) {
  {
    // The lock covers this check and, at the end, the publishing of the parts, but not the work
    // between. While the parts are being built, operations on other threads therefore fail at once
    // and do not wait.
    Common::AutoLock guard(lock_);
    if (parts_) throw InvalidUseException("Core::startup: the core was already started", true);
  }
  // A null resolver selects the default one. A resolver given by the caller is held here too, so
  // it stays alive while the steps below run.
  Common::SmartPtr<IResourceResolver> resolverHeld(resolver ? resolver : new DefaultResourceResolver());
  CoreParts made;
  try {
    LOG4CXX_TRACE(coreLogger, "Initializing Configuration");
    // Unlike the resolver, the configuration has no default here: it is used without a null check
    // from this point on.
    made.config = config;
    // One budget object is shared by the connection store and the packet protocols, so they draw
    // on a single limit for bytes being received and not on one each.
    made.receiving = new ByteBudget(limits_.maxReceivingBytes);

    LOG4CXX_TRACE(coreLogger, "Creating object Registry");
    made.registry = new ObjectRegistry(this);

    LOG4CXX_TRACE(coreLogger, "Creating Packet Dispatcher");
    Common::SmartPtr<IDispatcherThreadScope> scope(
        new DefaultDispatcherThreadScope(config->getCoInitModel(), config->getDispatcherThreadScope()));
    // The dispatcher notes every counted packet in the statistics, so they exist before it.
    Common::SmartPtr<Statistics> statistics(new Statistics());
    // The cast needs a thread count of at least 1, the rule that Config::validate keeps. A
    // negative int would turn into a huge size_t.
    made.dispatcher = new PacketDispatcher(static_cast<size_t>(config->getDispatcherThreads()), scope.get(), this,
                                           made.registry.get(), statistics.get());

    LOG4CXX_TRACE(coreLogger, "Initializing Statistics");
    made.statistics = statistics;

    LOG4CXX_TRACE(coreLogger, "Creating Local ObjectStore");
    made.localObjectStore = new LocalObjectStore();

    LOG4CXX_TRACE(coreLogger, "Creating Connection Store");
    const std::string& moduleFile = networkModuleFileForTests();
    made.connectionStore = new ConnectionStore(this, config, made.dispatcher.get(), resolverHeld.get(),
                                               moduleFile.empty() ? nullptr : moduleFile.c_str(), limits_,
                                               made.receiving.get());

    LOG4CXX_TRACE(coreLogger, "Starting Dispatcher Threads");
    made.dispatcher->startProcessing();

    LOG4CXX_TRACE(coreLogger, "Registering the Object Store object for remote invocation");
    // The object store gets the fixed id -1, while the statistics provider below is registered
    // without naming one. Both run in the priority pool, apart from the default pool that activate
    // uses for the application's objects.
    made.registry->Register(-1, made.localObjectStore.get(), made.dispatcher->priorityPool(), __FILE__, __LINE__);

    LOG4CXX_TRACE(coreLogger, "Registering the Statistics Provider object for remote invocation");
    made.statisticsProvider = new StatisticsProvider(made.statistics.get());
    made.registry->Register(made.statisticsProvider.get(), made.dispatcher->priorityPool(), __FILE__, __LINE__);
    // Also enters the provider by name, so that it can be found through the object store without
    // knowing its id.
    made.localObjectStore->registerObject(kStatisticsName, made.statisticsProvider.get());

    // These three switches lead to a warning and nothing more; the transports stay available.
    if (!config->getTCPAllowed()) LOG4CXX_WARN(coreLogger, "ignoring deprecated option to disable TCP connections");
    if (!config->getSSLAllowed()) LOG4CXX_WARN(coreLogger, "ignoring deprecated option to disable SSL connections");
    if (!config->getWebSocketAllowed())
      LOG4CXX_WARN(coreLogger, "ignoring deprecated option to disable websocket connections");

    // With this option off the protocol is never created, and jsonProtocol stays null in the
    // parts.
    if (config->getJSONAllowed()) {
      LOG4CXX_TRACE(coreLogger, "Creating and registering JsonEncoding Packet protocol");
      made.jsonProtocol =
          new JsonEncoding::PacketProtocol(this, config->getActiveCharSet(), limits_.maxPacketSize, made.receiving.get());
      made.connectionStore->registerPacketProtocol(made.jsonProtocol.get());
    }

    LOG4CXX_TRACE(coreLogger, "Creating and registering RapidJsonEncoding Packet protocol");
    // No option controls this protocol. It is registered even when JSON and binary are both
    // disallowed, so a started core has at least one encoding.
    made.rapidJsonProtocol = new RapidJsonEncoding::PacketProtocol(this, config->getActiveCharSet(),
                                                                   limits_.maxPacketSize, made.receiving.get());
    made.connectionStore->registerPacketProtocol(made.rapidJsonProtocol.get());

    if (config->getBinaryAllowed()) {
      LOG4CXX_TRACE(coreLogger, "Creating and registering BinaryEncoding Packet protocol");
      made.binaryProtocol =
          new BinaryEncoding::PacketProtocol(this, config->getBinaryPacketBufferSize(), config->getActiveCharSet(),
                                             limits_.maxPacketSize, made.receiving.get());
      made.connectionStore->registerPacketProtocol(made.binaryProtocol.get());
    }

    // Comes after the local objects and the protocols are registered and the dispatcher threads
    // run, so that a connection finds both an encoding and someone to serve its calls.
    made.connectionStore->startup();

    LOG4CXX_TRACE(coreLogger, "Initializing HeartbeatMonitorThread");
    made.heartbeatMonitorThread = new HeartbeatMonitorThread(config);
    made.heartbeatMonitorThread->startMonitoring();

    LOG4CXX_TRACE(coreLogger, "Starting ProcessManager");
    made.processManager = new ProcessManager(this);

    LOG4CXX_TRACE(coreLogger, "Starting ChildProcessFactory");
    made.childProcessFactory = new ChildProcessFactory(this, kMasterName);

    LOG4CXX_TRACE(coreLogger, "Creating Remote ObjectStore Manager");
    made.remoteObjectStoreManager = new RemoteObjectStoreManager(this);
  } catch (...) {
    // Nothing of a half-made core may outlive the failure: its threads stop and its parts let go of it.
    // The step's own exception is the one the caller must see, whatever the clean-up meets.
    try {
      // The parts may be half filled here, which is why tearDown tests pointers before it uses
      // them. A failed start does not wait and writes no trace steps.
      tearDown(made, false, false);
    } catch (const std::exception& e) {
      LOG4CXX_WARN(coreLogger, "releasing the parts of a failed start-up: " << e.what());
    } catch (...) {
      LOG4CXX_WARN(coreLogger, "releasing the parts of a failed start-up: unknown exception");
    }
    // The inner handlers have finished, so this rethrows the exception of the failed step and not
    // one from the clean-up.
    throw;
  }

  {
    Common::AutoLock guard(lock_);
    // The copy shares the parts by reference count with made, whose own references go when this
    // function returns. From here on other threads can see the core as started.
    parts_ = new CoreParts(made);
  }
  LOG4CXX_INFO(coreLogger, versionText() << " initialized");
}

// Serves both shutdown and a failed startup, so any pointer in p may be null. Users go before what
// they use: first the parts that start calls or processes, then the connections, then the local
// objects, the dispatcher threads, and the registry near the end. wait is handed to the heartbeat
// thread and the connection store; trace turns on the log lines.
void Core::tearDown(CoreParts& p, bool wait, bool trace) {
  auto step = [trace](const char* what) {
    if (trace) LOG4CXX_TRACE(coreLogger, what);
  };
  step("Stopping RemoteObjectStoreManager");
  p.remoteObjectStoreManager.reset();

  if (p.childProcessFactory) {
    step("Stopping ChildProcessFactory");
    // On the way through shutdown this is the second terminate on the same factory, so terminate
    // must tolerate being repeated.
    p.childProcessFactory->terminate();
    p.childProcessFactory.reset();
  }

  if (p.processManager) {
    step("Stopping ProcessManager");
    p.processManager->shutdown();
    p.processManager.reset();
  }

  if (p.heartbeatMonitorThread) {
    step("deinitializing HeartbeatMonitorThread");
    p.heartbeatMonitorThread->stopMonitoring(wait);
    p.heartbeatMonitorThread.reset();
  }

  if (p.connectionStore) {
    step("terminating all existing connections and services");
    // Shuts the store down but does not release it yet: dispatcher threads are still running and
    // may be serving calls. The reference is dropped after stopProcessing.
    p.connectionStore->shutdown(wait);
  }

  step("releasing BinaryEncoding Packet protocol");
  p.binaryProtocol.reset();
  step("releasing JsonRPC Packet protocol");
  p.jsonProtocol.reset();

  step("Unregistering Statistics Provider object");
  if (p.localObjectStore) p.localObjectStore->unregisterObject(kStatisticsName);
  // A start that failed before the provider was registered leaves it inactive, and there is
  // nothing to unregister then. The object store is treated the same way below.
  if (p.registry && p.statisticsProvider && p.statisticsProvider->isActivated())
    p.registry->Unregister(p.statisticsProvider.get());
  p.statisticsProvider.reset();

  step("Unregistering local ObjectStore object");
  if (p.registry && p.localObjectStore && p.localObjectStore->isActivated())
    p.registry->Unregister(p.localObjectStore.get());

  if (p.dispatcher) {
    step("Stopping Dispatcher Threads");
    // The threads must have stopped before the releases that follow, because the dispatcher works
    // with the registry and the statistics it was given when it was created.
    p.dispatcher->stopProcessing();
  }

  step("Destroying Connection Store");
  p.connectionStore.reset();
  step("Destroying Local ObjectStore");
  p.localObjectStore.reset();
  step("Destroying Statistics");
  p.statistics.reset();
  step("Destroying Dispatcher Pool");
  // Released before the registry, which was created first and handed to it.
  p.dispatcher.reset();
  step("Destroying object Registry");
  p.registry.reset();

  // The packet protocols hold the core too.
  p.rapidJsonProtocol.reset();
}

// Returns a copy and not a reference. Its counted pointers keep the parts in memory for the rest
// of the caller's operation even if shutdown runs meanwhile, although a part may by then have been
// stopped. A core that was never started fails with the same message as one that was shut down.
CoreParts Core::parts() {
  Common::AutoLock guard(lock_);
  if (!parts_) throw InvalidUseException("core was already deinitialized", true);
  return *parts_;
}

// A second call fails with an exception, whether it comes later or at the same moment. wait is
// passed on to the parts that can wait for their threads.
void Core::shutdown(bool wait) {
  LOG4CXX_INFO(coreLogger, "deinitializing " << versionText() << " ...");
  {
    // The master goes first, while every part still works; its slaves end by themselves once their
    // heartbeats to it fail.
    CoreParts running = parts();
    // Runs without the lock, so other operations keep working while the child processes end. The
    // block limits the life of the extra copy: its references must be gone before the tear-down,
    // or the parts would outlive it.
    running.childProcessFactory->terminate();
  }
  CoreParts copy;
  {
    Common::AutoLock guard(lock_);
    if (!parts_) throw InvalidUseException("core was already deinitialized", true);
    // Taking the copy and clearing parts_ under one lock means that, of two threads in shutdown,
    // exactly one gets the parts; the other throws at the check above.
    copy = *parts_;
    delete parts_;
    parts_ = nullptr;
  }
  // From here on every other operation reports "core was already deinitialized". The last parts let go
  // of this core during the tear-down, so it must stay alive until this call returns.
  Common::SmartPtr<Core> self(this);
  tearDown(copy, wait, true);
  LOG4CXX_INFO(coreLogger, versionText() << " deinitialized");
}

IRemoteObject* Core::uri2object(const char* szURI, const char* options) {
  requireArgument(szURI, "ICore::uri2object", "szURI");
  const std::string opts = text(options);
  LOG4CXX_TRACE(coreLogger,
                "uri2object('" << Common::maskSecrets(szURI) << "', '" << Common::maskSecrets(opts) << "' )");
  CoreParts p = parts();
  const net::URI uri = net::URI::FromString(szURI);
  const std::string address = uri.getScheme() + "://" + uri.getAuthority() + uri.getPath();
  // atoi returns 0 for an empty query or one that does not start with a number, and 0 is treated
  // as no object.
  const int objectId = std::atoi(uri.getQuery().c_str());
  // The connection is opened before the id is looked at, so a URI without an object id still
  // connects, or throws if that fails, and then returns null.
  Common::SmartPtr<Connection> connection(p.connectionStore->obtainConnection(address.c_str(), opts.c_str()));
  if (objectId == 0 || !connection) return nullptr;
  return new RemoteObject(objectId, static_cast<IPacketConnection*>(connection.get()));
}

// Makes an object callable by registering it in the default pool. The source position goes to the
// registry with the object, as startup does with its own position.
void Core::activate(ISkeletonObject* hostedObj, const char* sourceFile, int line) {
  requireArgument(hostedObj, "ICore::activate", "hostedObj");
  LOG4CXX_TRACE(coreLogger, "activate '" << static_cast<const void*>(hostedObj) << "'");
  CoreParts p = parts();
  p.registry->Register(hostedObj, p.dispatcher->defaultPool(), text(sourceFile).c_str(), line);
}

void Core::deactivate(ISkeletonObject* hostedObj) {
  requireArgument(hostedObj, "ICore::deactivate", "hostedObj");
  LOG4CXX_TRACE(coreLogger, "deactivate '" << static_cast<const void*>(hostedObj) << "'");
  CoreParts p = parts();
  p.registry->Unregister(hostedObj);
}

// Like activate, but calls to the object run in the named pool. Such pools are created by
// startThreadPool, so that has to come first for a name of the application's own.
void Core::activateInPool(ISkeletonObject* hostedObj, const char* poolName, const char* sourceFile, int line) {
  LOG4CXX_TRACE(coreLogger, "activateInPool");
  requireArgument(hostedObj, "ICore2::activateInPool", "hostedObj");
  CoreParts p = parts();
  PacketDispatcherPool* pool = p.dispatcher->getPool(text(poolName).c_str());
  p.registry->Register(hostedObj, pool, text(sourceFile).c_str(), line);
}

void Core::bindToConnection(ISkeletonObject* hostedObj, IConnection* connection) {
  requireArgument(hostedObj, "ICore2::bindToConnection", "hostedObj");
  requireArgument(connection, "ICore2::bindToConnection", "connection");
  CoreParts p = parts();
  p.registry->Bind(hostedObj, connection);
}

// The name given here is the key that activateInPool and stopThreadPool look the pool up by.
void Core::startThreadPool(const char* name, uint64_t threadCount) {
  LOG4CXX_TRACE(coreLogger, "startThreadPool");
  CoreParts p = parts();
  p.dispatcher->createPool(text(name).c_str(), static_cast<size_t>(threadCount));
}

void Core::stopThreadPool(const char* name) {
  LOG4CXX_TRACE(coreLogger, "stopThreadPool");
  CoreParts p = parts();
  p.dispatcher->removePool(text(name).c_str());
}

IConnectionService* Core::startListenService(const char* szBindURI, const char* options) {
  requireArgument(szBindURI, "ICore::startListenService", "szBindURI");
  const std::string opts = text(options);
  LOG4CXX_TRACE(coreLogger, "startListenService('" << Common::maskSecrets(szBindURI) << "', '"
                                               << Common::maskSecrets(opts) << "')");
  CoreParts p = parts();
  return p.connectionStore->startListenService(szBindURI, opts.c_str());
}

IConnectionService* Core::getListenService(const char* szBindURI) {
  requireArgument(szBindURI, "ICore::getListenService", "szBindURI");
  LOG4CXX_TRACE(coreLogger, "getListenService");
  CoreParts p = parts();
  return p.connectionStore->getListenService(szBindURI);
}

void Core::stopListenServices() {
  LOG4CXX_TRACE(coreLogger, "stopListenServices");
  CoreParts p = parts();
  p.connectionStore->stopListenServices(true);
}

IObjectRegister* Core::getRemoteObjectRegister(const char* szURI, const char* options) {
  requireArgument(szURI, "ICore::getRemoteObjectRegister", "szURI");
  LOG4CXX_TRACE(coreLogger, "getRemoteObjectRegister");
  CoreParts p = parts();
  return p.remoteObjectStoreManager->getRemoteObjectStore(szURI, text(options).c_str());
}

IObjectRegistrar* Core::getObjectRegistrar() {
  LOG4CXX_TRACE(coreLogger, "getObjectRegistrar");
  CoreParts p = parts();
  // The copy p ends with this call. What keeps the returned object alive afterwards is the core's
  // own reference, which shutdown gives up. The same holds for the configuration, statistics,
  // process manager and child process factory returned below.
  return p.localObjectStore.get();
}

IHeartbeatMonitor* Core::addHeartbeatMonitor(IObject* localObject, IRemoteObject* remoteObject,
                                             IHeartbeatMonitorCallback* callback, void* userData) {
  LOG4CXX_TRACE(coreLogger, "addHeartbeatMonitor");
  CoreParts p = parts();
  return p.heartbeatMonitorThread->addMonitor(localObject, remoteObject, callback, userData, -1);
}

namespace {

// Finds only protocols that startup registered, so one that the configuration disallowed counts as
// not found. The result is a bare pointer; callers wrap it in a smart pointer while their copy of
// the parts is still alive.
IPacketProtocol* protocolNamed(const CoreParts& p, const char* name) {
  IPacketProtocol* protocol = p.connectionStore->getPacketProtocol(name);
  if (!protocol) {
    std::string message = std::string("packet protocol '") + name + "' not found";
    throw InvalidUseException(message.c_str(), true);
  }
  return protocol;
}

}  // namespace

// Encodes a record into memory with the named protocol; no connection is involved. loadRecord is
// the way back and has to name the same protocol to read the bytes.
void Core::storeRecord(const IRecord* record, std::vector<unsigned char>& out, const char* szPacketProtocol) {
  requireArgument(record, "ICore::storeRecord", "record");
  requireArgument(szPacketProtocol, "ICore::storeRecord", "szPacketProtocol");
  LOG4CXX_TRACE(coreLogger, "storeRecord");
  CoreParts p = parts();
  Common::SmartPtr<IPacketProtocol> protocol(protocolNamed(p, szPacketProtocol));
  protocol->storeRecord(record, out);
}

void Core::loadRecord(IRecord* record, const std::vector<unsigned char>& in, const char* szPacketProtocol) {
  requireArgument(record, "ICore::loadRecord", "record");
  requireArgument(szPacketProtocol, "ICore::loadRecord", "szPacketProtocol");
  LOG4CXX_TRACE(coreLogger, "loadRecord");
  CoreParts p = parts();
  Common::SmartPtr<IPacketProtocol> protocol(protocolNamed(p, szPacketProtocol));
  protocol->loadRecord(record, in);
}

const IConfig* Core::getConfig() {
  LOG4CXX_TRACE(coreLogger, "getConfig");
  CoreParts p = parts();
  return p.config.get();
}

Statistics* Core::getStatistics() {
  LOG4CXX_TRACE(coreLogger, "getStatistics");
  CoreParts p = parts();
  return p.statistics.get();
}

// Called in a process that was started to serve a request waiting at a gateway. The environment
// names the gateway and the cookie of the request, and offering a connection under that cookie
// joins the two.
void Core::registerAtGateway() {
  LOG4CXX_TRACE(coreLogger, "registerAtGateway");
  static const char* const serverVariable = "_DORVI_REGISTER_SERVER";
  static const char* const cookieVariable = "_DORVI_REGISTER_COOKIE";
  const char* server = std::getenv(serverVariable);
  const char* cookie = std::getenv(cookieVariable);
  // Both variables are needed. The server comes first in the list, so if both are missing the
  // message names that one.
  for (const char* missing : {server ? nullptr : serverVariable, cookie ? nullptr : cookieVariable}) {
    if (!missing) continue;
    std::string message =
        std::string("ICore::registerAtGateway: environment variable  '") + missing + "' was not set";
    throw InternalException(message.c_str(), true);
  }
  // Copied at once, because the memory that getenv points to may change when the environment is
  // modified later.
  const std::string gateway = server;
  const std::string cookieText = cookie;
  CoreParts p = parts();
  p.connectionStore->provideConnection(cookieText.c_str(), gateway.c_str(), "");
}

IProcessManager* Core::getProcessManager() {
  LOG4CXX_TRACE(coreLogger, "getProcessManager");
  CoreParts p = parts();
  return p.processManager.get();
}

IChildProcessFactory* Core::getChildProcessFactory() {
  LOG4CXX_TRACE(coreLogger, "getChildProcessFactory");
  CoreParts p = parts();
  return p.childProcessFactory.get();
}

// Does not ask for the parts itself; it hands the core and the process environment to a BaseSlave
// and returns that object's result. The smart pointer keeps the slave alive until its run has
// ended.
int Core::run(ISlaveProcess* slaveProcess) {
  requireArgument(slaveProcess, "ICore::run", "slaveProcess");
  LOG4CXX_TRACE(coreLogger, "run");
  Common::SmartPtr<BaseSlave> slave(new BaseSlave(this, slaveProcess, SlaveEnvironment::fromProcess()));
  return slave->run();
}

// Returns null and does not throw when there is nothing to point to: for id 0, for a missing
// connection, and for a connection that cannot carry packets. The caller has to take the reference
// to the new proxy.
IRemoteObject* Core::createRemoteObject(IConnection* connection, const int& objectId) {
  LOG4CXX_TRACE(coreLogger, "createRemoteObject( '"
                            << (connection ? Common::maskSecrets(text(connection->getDescription())) : "<no connection>")
                            << "', " << objectId << " )");
  if (objectId == 0 || !connection) return nullptr;
  auto* packetConnection = dynamic_cast<IPacketConnection*>(connection);
  if (!packetConnection) return nullptr;
  return new RemoteObject(objectId, packetConnection);
}

// The counterpart of insertSkeletonObject: reads an object id from a packet and turns it into a
// proxy on the connection the packet came in on. That connection is known only through the
// invocation the current thread is serving, so elsewhere the call throws.
IRemoteObject* Core::extractRemoteObject(IPacketExtractor& extractor, const int& memberIndex) {
  LOG4CXX_TRACE(coreLogger, "extractRemoteObject");
  int objectId = 0;
  extractor.extractInt(memberIndex, objectId);
  // Tested before the context, so a null object can be read on any thread.
  if (objectId == 0) return nullptr;
  IRemoteInvocationContext* context = IRemoteInvocationContext::current();
  if (!context)
    throw InvalidUseException("Core::extractRemoteObject: the current thread serves no remote invocation", true);
  return createRemoteObject(context->getConnection(), objectId);
}

void Core::insertSkeletonObject(IPacketInserter& inserter, const int& memberIndex, IObject* object) {
  LOG4CXX_TRACE(coreLogger, "insertSkeletonObject");
  // A null object travels as id 0, which extractRemoteObject turns back into null. Only the number
  // is sent; the receiver finds the object through its connection.
  inserter.insertInt(memberIndex, object ? object->objectId() : 0);
}

}  // namespace DORVI
