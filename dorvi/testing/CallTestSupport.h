#pragma once

// Test doubles for calls and dispatching: a core that only carries a configuration, a connected pair of
// in-memory connections that frame packets with a real encoding and cut them apart with its receiver, a
// skeleton whose methods are functions, and one side of a pair with its own registry, statistics and
// dispatcher threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BinaryTestSupport.h"
#include "DORVI/BaseSkeletonObject.h"
#include "DORVI/BinaryPacketProtocol.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/ICompletionHandler.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "DORVI/IPacketConnection.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/IPacketProtocol.h"
#include "DORVI/IPacketReceiver.h"
#include "DORVI/MethodNotServedError.h"
#include "DORVI/ObjectRegistry.h"
#include "DORVI/PacketDispatcher.h"
#include "DORVI/PacketFactory.h"
#include "DORVI/RemoteObject.h"
#include "DORVI/Statistics.h"
#include "common/Lock.h"
#include "common/CharSetConverter.h"
#include "common/PlatformThread.h"

namespace calltest {

// A core with a configuration and nothing else; every other operation raises.
class FakeCore : public DORVI::ICore {
public:
  FakeCore() : config_(new DORVI::Config()) {}
  DORVI::Config& config() { return *config_; }
  const DORVI::IConfig* getConfig() override { return config_.get(); }
  DORVI::IRemoteObject* createRemoteObject(DORVI::IConnection* connection, const int& objectId) override {
    auto* c = dynamic_cast<DORVI::IPacketConnection*>(connection);
    return (c && objectId) ? new DORVI::RemoteObject(objectId, c) : nullptr;
  }
  void shutdown(bool) override {}
  DORVI::IRemoteObject* uri2object(const char* uri, const char* options) override {
    return uri2objectFn ? uri2objectFn(uri, options) : fail<DORVI::IRemoteObject*>();
  }
  // What uri2object answers, when set.
  std::function<DORVI::IRemoteObject*(const char*, const char*)> uri2objectFn;
  void activate(DORVI::ISkeletonObject*, const char*, int) override { fail<int>(); }
  void deactivate(DORVI::ISkeletonObject*) override { fail<int>(); }
  DORVI::IConnectionService* startListenService(const char*, const char*) override {
    return fail<DORVI::IConnectionService*>();
  }
  DORVI::IConnectionService* getListenService(const char*) override { return fail<DORVI::IConnectionService*>(); }
  void stopListenServices() override {}
  DORVI::IObjectRegister* getRemoteObjectRegister(const char*, const char*) override {
    return fail<DORVI::IObjectRegister*>();
  }
  DORVI::IObjectRegistrar* getObjectRegistrar() override { return fail<DORVI::IObjectRegistrar*>(); }
  DORVI::IHeartbeatMonitor* addHeartbeatMonitor(DORVI::IObject*, DORVI::IRemoteObject*,
                                                DORVI::IHeartbeatMonitorCallback*, void*) override {
    return fail<DORVI::IHeartbeatMonitor*>();
  }
  void storeRecord(const DORVI::IRecord*, std::vector<unsigned char>&, const char*) override { fail<int>(); }
  void loadRecord(DORVI::IRecord*, const std::vector<unsigned char>&, const char*) override { fail<int>(); }
  void registerAtGateway() override { fail<int>(); }
  DORVI::IProcessManager* getProcessManager() override { return fail<DORVI::IProcessManager*>(); }
  DORVI::IChildProcessFactory* getChildProcessFactory() override { return fail<DORVI::IChildProcessFactory*>(); }
  int run(DORVI::ISlaveProcess*) override { return fail<int>(); }

private:
  template <class T>
  T fail() {
    throw std::logic_error("not part of the fake core");
  }
  Common::SmartPtr<DORVI::Config> config_;
};

// One end of an in-memory connection. Sending commits the packet through the encoding into bytes and
// feeds them to the peer's receiver, whose packets go to the peer's dispatcher with the peer's factory,
// as a network connection's read thread would. Incoming bytes can be held back and delivered later, or
// dropped, to script late and lost answers.
class MemoryConnection : public DORVI::IPacketConnection {
public:
  MemoryConnection(DORVI::ICore* core, DORVI::IPacketProtocol* protocol, const std::string& local,
                   const std::string& remote)
      : core_(core), protocol_(protocol), local_(local), remote_(remote) {
    factory_ = new DORVI::PacketFactory(core, this, protocol);
    receiver_ = protocol->createPacketReceiver(this);
  }
  void connect(MemoryConnection* peer, DORVI::PacketDispatcher* dispatcher) {
    peer_ = peer;
    dispatcher_ = dispatcher;
  }

  Common::SmartPtr<DORVI::PacketFactory> getPacketFactory() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return factory_;
  }
  // Counts the callers that would read their answer here; none can (the peer hands packets over). With
  // `sleepReading` a caller sleeps here instead, as on a channel's input, until wakeReader (at most 10 s).
  bool readWhileWaiting(const std::function<bool()>& done, std::chrono::microseconds,
                        std::chrono::microseconds) override {
    ++readers;
    if (!sleepReading) return false;
    std::unique_lock<std::mutex> guard(wakeMutex_);
    wakeCondition_.wait_for(guard, std::chrono::seconds(10), [&] { return wakes_ > 0 && done(); });
    return true;
  }
  void wakeReader() override {
    {
      std::lock_guard<std::mutex> guard(wakeMutex_);
      ++wakes_;
    }
    wakeCondition_.notify_all();
  }
  void releaseReading() override { ++releases; }
  std::atomic<int> readers{0};
  std::atomic<int> releases{0};
  std::atomic<bool> sleepReading{false};
  void sendPacket(DORVI::IPacket* packet) override {
    bintest::SinkStream sink;
    while (!packet->commit(&sink)) {
    }
    packet->release();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_) throw DORVI::ConnectionLostException("connection closed", false);
      ++sent_;
    }
    if (failSends_) throw DORVI::ConnectionLostException("send failed", false);
    peer_->receive(sink.bytes);
  }
  // Bytes from the peer (or a test), cut into packets under the connection's lock.
  void receive(const std::vector<unsigned char>& bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (holdIncoming_) {
      held_.push_back(bytes);
      return;
    }
    if (dropIncoming_ || closed_) return;
    bintest::SourceStream stream(bytes);
    DORVI::IPacket* packet = nullptr;
    while (stream.left() > 0) {
      if (receiver_->receiveData(&stream, packet)) {
        dispatcher_->dispatch(packet, factory_.get());
        packet = nullptr;
        while (receiver_->receiveNextPacket(packet)) {
          dispatcher_->dispatch(packet, factory_.get());
          packet = nullptr;
        }
      }
    }
  }
  void holdIncoming(bool hold) {
    std::lock_guard<std::mutex> guard(mutex_);
    holdIncoming_ = hold;
  }
  void dropIncoming(bool drop) {
    std::lock_guard<std::mutex> guard(mutex_);
    dropIncoming_ = drop;
  }
  void failSends(bool fail) { failSends_ = fail; }
  // Delivers what was held back, in order.
  void deliverHeld() {
    std::vector<std::vector<unsigned char>> held;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held.swap(held_);
      holdIncoming_ = false;
    }
    for (const auto& bytes : held) receive(bytes);
  }
  size_t heldCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return held_.size();
  }
  int sentCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }
  // The close operation: waiting callers are abandoned and the factory goes.
  void close() {
    Common::SmartPtr<DORVI::PacketFactory> factory;
    Common::SmartPtr<DORVI::IPacketReceiver> receiver;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closed_ = true;
      factory = std::move(factory_);
      receiver = std::move(receiver_);
    }
    if (factory) factory->abandonPendingHandlers();
  }
  // The peer went away: nobody is abandoned.
  void closedByPeer() {
    Common::SmartPtr<DORVI::PacketFactory> factory;
    Common::SmartPtr<DORVI::IPacketReceiver> receiver;
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    factory = std::move(factory_);
    receiver = std::move(receiver_);
  }

  const char* getLocalURI() override { return local_.c_str(); }
  const char* getRemoteURI() override { return remote_.c_str(); }
  const char* getDescription() override { return local_.c_str(); }
  DORVI::ICore* getCore() override { return core_.get(); }
  bool isConnected() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return !closed_;
  }

private:
  Common::SmartPtr<DORVI::ICore> core_;
  Common::SmartPtr<DORVI::IPacketProtocol> protocol_;
  std::string local_, remote_;
  std::mutex mutex_;
  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  int wakes_ = 0;
  Common::SmartPtr<DORVI::PacketFactory> factory_;
  Common::SmartPtr<DORVI::IPacketReceiver> receiver_;
  MemoryConnection* peer_ = nullptr;
  DORVI::PacketDispatcher* dispatcher_ = nullptr;
  bool holdIncoming_ = false;
  bool dropIncoming_ = false;
  bool closed_ = false;
  bool failSends_ = false;
  int sent_ = 0;
  std::vector<std::vector<unsigned char>> held_;
};

// What a served method sees: the thread it runs on and the invocation's arguments.
struct Served {
  std::string thread;
  int value = 0;
};

// A skeleton of the interface "Probe" whose methods are functions, by id and by name:
//   2 "echo" (Int "value") -> Int: records the thread and answers the value;
//   3 "fail" (Int "value"): raises by the value: >0 UserException with that code, -2 std::runtime_error
//     "broken", -9 a non-standard exception, 0 UserException with code 0;
//   4 "note" (Int "value"), one-way: records the thread and the value;
//   5 "wait" (Int "value") -> Int: sleeps `value` milliseconds, answers it.
class ProbeSkeleton : public DORVI::BaseSkeletonObject {
public:
  static const char** arguments() {
    static const char* names[] = {"value", ""};
    return names;
  }
  static const char** result() {
    static const char* names[] = {"returnValue", ""};
    return names;
  }
  const char* getInterfaceName() const override { return "Probe"; }
  int methodIdByName(const char* name) override {
    static const std::map<std::string, int> ids = {{"heartbeat", 0}, {"getVersion", 1}, {"echo", 2},
                                                   {"fail", 3},      {"note", 4},       {"wait", 5}};
    auto it = ids.find(name ? name : "");
    if (it == ids.end()) throw std::runtime_error("method name not found");
    return it->second;
  }
  void invoke(const int& methodId, DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) override {
    if (methodId < 2 || methodId == 4 || methodId > 5) throw DORVI::MethodNotServedError(methodId);
    const int value = read(e);
    record(value);
    if (methodId == 3) raise(value);
    if (methodId == 5) std::this_thread::sleep_for(std::chrono::milliseconds(value));
    if (onInvoke) onInvoke();
    i.beginRecord(result());
    i.insertInt(0, value);
    i.endRecord();
  }
  void notify(const int& methodId, DORVI::IPacketExtractor& e) override {
    if (methodId != 4 && methodId != 3) throw DORVI::MethodNotServedError(methodId);
    const int value = read(e);
    record(value);
    if (methodId == 3) raise(value);
  }
  std::vector<Served> served() {
    std::lock_guard<std::mutex> guard(mutex_);
    return served_;
  }
  // Waits (bounded) until `count` calls were served.
  bool waitServed(size_t count, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (served().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::function<void()> onInvoke;

private:
  static int read(DORVI::IPacketExtractor& e) {
    int value = 0;
    e.beginRecord(arguments());
    e.extractInt(0, value);
    e.endRecord();
    return value;
  }
  static void raise(int value) {
    if (value == -2) throw std::runtime_error("broken");
    if (value == -9) throw 17;
    throw DORVI::UserException(value, L"user failure \u00e4", false);
  }
  void record(int value) {
    std::lock_guard<std::mutex> guard(mutex_);
    served_.push_back({Common::PlatformThread::GetName(), value});
  }
  std::mutex mutex_;
  std::vector<Served> served_;
};

// The caller's side of a Probe call.
class IntHandler : public DORVI::ICompletionHandler {
public:
  void onResult(DORVI::IPacketExtractor& e) override {
    e.beginRecord(ProbeSkeleton::result());
    e.extractInt(0, value);
    e.endRecord();
    thread = Common::PlatformThread::GetName();
  }
  int value = -1;
  std::string thread;
};

struct ProbeMethods {
  static const DORVI::MethodInfo echo, fail, note, wait;
};
inline const DORVI::MethodInfo ProbeMethods::echo = {2, "echo"};
inline const DORVI::MethodInfo ProbeMethods::fail = {3, "fail"};
inline const DORVI::MethodInfo ProbeMethods::note = {4, "note"};
inline const DORVI::MethodInfo ProbeMethods::wait = {5, "wait"};

// One call of a Probe method with an Int argument; with a handler it waits for the answer.
inline void callProbe(DORVI::IRemoteObject* remote, const DORVI::MethodInfo& method, int value,
                      DORVI::ICompletionHandler* handler, int timeout = 0) {
  Common::SmartPtr<DORVI::IRemoteRequest> request(remote->createRequest(method, handler, timeout));
  DORVI::IPacketInserter& i = request->getPacketInserter();
  i.beginRecord(ProbeSkeleton::arguments());
  i.insertInt(0, value);
  i.endRecord();
  request->execute();
}

// One core's worth of dispatching: fake core, registry, statistics and a started dispatcher.
struct Side {
  explicit Side(size_t defaultThreads = 1, DORVI::IDispatcherThreadScope* scope = nullptr)
      : core(new FakeCore()),
        registry(new DORVI::ObjectRegistry(core.get())),
        statistics(new DORVI::Statistics()),
        dispatcher(new DORVI::PacketDispatcher(defaultThreads, scope, core.get(), registry.get(), statistics.get())) {
    dispatcher->startProcessing();
  }
  ~Side() { dispatcher->stopProcessing(); }
  Common::SmartPtr<FakeCore> core;
  Common::SmartPtr<DORVI::ObjectRegistry> registry;
  Common::SmartPtr<DORVI::Statistics> statistics;
  Common::SmartPtr<DORVI::PacketDispatcher> dispatcher;
};

inline DORVI::IPacketProtocol* binaryProtocol() { return new BinaryEncoding::PacketProtocol(nullptr, 16384, ""); }

// A caller and a server, connected by a pair of in-memory connections over one encoding.
struct Pair {
  explicit Pair(DORVI::IPacketProtocol* protocol = binaryProtocol(), size_t serverThreads = 1)
      : client(1), server(serverThreads), protocol(protocol) {
    toServer = new MemoryConnection(client.core.get(), protocol, "mem://client", "mem://server");
    toClient = new MemoryConnection(server.core.get(), protocol, "mem://server", "mem://client");
    toServer->connect(toClient.get(), client.dispatcher.get());
    toClient->connect(toServer.get(), server.dispatcher.get());
  }
  ~Pair() {
    client.dispatcher->stopProcessing();
    server.dispatcher->stopProcessing();
    toServer->close();
    toClient->close();
  }
  // A remote object for an id of the server, reached from the client.
  Common::SmartPtr<DORVI::IRemoteObject> remote(int objectId) {
    return Common::SmartPtr<DORVI::IRemoteObject>(new DORVI::RemoteObject(objectId, toServer.get()));
  }
  Side client;
  Side server;
  Common::SmartPtr<DORVI::IPacketProtocol> protocol;
  Common::SmartPtr<MemoryConnection> toServer;
  Common::SmartPtr<MemoryConnection> toClient;
};

}  // namespace calltest
