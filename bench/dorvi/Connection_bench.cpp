// Two-way calls of a small method over loopback tcp: a caller's connection and a server's connection on
// the two ends of a real network-module channel, each side with its own packet dispatcher, in the three
// encodings, with 1 and 8 calling threads. Anchor: a gRPC synchronous unary call of the same shape (one
// int32 there and back) over loopback. Reported: calls/s (items_per_second) and the per-call latency
// percentiles p50 and p99 in microseconds (averaged over the calling threads).

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include "CallBenchSupport.h"
#include "CallTestSupport.h"
#include "Connection.h"
#include "DORVI/JsonPacketProtocol.h"
#include "DORVI/RapidJsonPacketProtocol.h"
#include "DispatcherSink.h"
#include "NetModuleLoader.h"

namespace {


// Runs during static initialisation, so logging is set up before the first benchmark starts. With
// the root logger at warn, info and debug messages stay out of the measured call times.
const bool loggingSet = [] {
  log4cxx::BasicConfigurator::configure();
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
  return true;
}();

// Answers with the integer it received. The method argument is unnamed and not looked at, so
// whichever method is invoked gets the echo.
class EchoSkeleton : public calltest::ProbeSkeleton {
public:
  void invoke(const int&, DORVI::IPacketExtractor& e, DORVI::IPacketInserter& i) override {
    int value = 0;
    e.beginRecord(arguments());
    e.extractInt(0, value);
    e.endRecord();
    i.beginRecord(result());
    i.insertInt(0, value);
    i.endRecord();
  }
};

// Stands in as the channel's handler until the connection takes over.
class Placeholder : public net::IChannelHandler {
public:
  // Never asks to write, and onRead takes nothing from the stream; TcpPair makes no call before it
  // has replaced this handler.
  bool wantsToWrite() override { return false; }
  void onRead(net::IReadDataStream*) override {}
  void onWrite(net::IWriteDataStream*) override {}
  void onClose() override {}
};

// Accepts one channel and serves it with a connection to the callee's dispatcher.
class ServingAcceptor : public net::IChannelAcceptor {
public:
  ServingAcceptor(DORVI::IPacketProtocol* protocol, DORVI::IPacketSinkFactory* sinks) : protocol_(protocol), sinks_(sinks) {}
  // The member keeps a reference to the connection beyond the returned raw pointer, so the
  // destructor of TcpPair can close it later. Another accepted channel would replace the stored
  // connection.
  net::IChannelHandler* accept(net::IChannel* channel) override {
    std::lock_guard<std::mutex> guard(mutex_);
    connection = new DORVI::Connection(nullptr, nullptr, true, channel, protocol_.get(), sinks_.get(), nullptr);
    return connection.get();
  }
  // Hands out a counted pointer copied under the lock; it is empty as long as no channel has been
  // accepted.
  Common::SmartPtr<DORVI::Connection> get() {
    std::lock_guard<std::mutex> guard(mutex_);
    return connection;
  }

private:
  Common::SmartPtr<DORVI::IPacketProtocol> protocol_;
  Common::SmartPtr<DORVI::IPacketSinkFactory> sinks_;
  std::mutex mutex_;
  Common::SmartPtr<DORVI::Connection> connection;
};

// Caller and callee of one encoding over one tcp channel on 127.0.0.1.
struct TcpPair {
  explicit TcpPair(DORVI::IPacketProtocol* encoding) : caller(1), callee(3), protocol(encoding) {
    net::IModule* module = loader.get();
    factory = module->createChannelFactory(net::SocketOptions());
    reactor = module->createReactor(5000, 300000, 20);
    reactor->startProcessing();
    Common::SmartPtr<DORVI::IPacketSinkFactory> calleeSinks(
        new DORVI::DispatcherSinkFactory(callee.core.get(), callee.dispatcher.get()));
    acceptor = new ServingAcceptor(protocol.get(), calleeSinks.get());
    // Port 0 lets the system choose a free port, so the real one has to be read back from the
    // server before the client can connect.
    server = factory->startChannelServer(reactor.get(), "tcp://127.0.0.1:0", acceptor.get(), nullptr);
    const std::string uri = server->getLocalURI();
    const std::string target = "tcp://127.0.0.1:" + uri.substr(uri.rfind(':') + 1);
    // Opening a channel takes a handler, while the client connection takes an open channel; the
    // placeholder breaks this circle.
    Common::SmartPtr<Placeholder> placeholder(new Placeholder());
    channel = factory->openChannel(reactor.get(), target.c_str(), placeholder.get(), nullptr);
    Common::SmartPtr<DORVI::IPacketSinkFactory> callerSinks(
        new DORVI::DispatcherSinkFactory(caller.core.get(), caller.dispatcher.get()));
    client = new DORVI::Connection(nullptr, nullptr, false, channel.get(), protocol.get(), callerSinks.get(), nullptr);
    // From here on the channel's events go to the client connection, which must be in place before
    // the first call expects its answer.
    channel->setChannelHandler(client.get());
    skeleton = new EchoSkeleton();
    // The skeleton is registered with the callee, while the remote object below pairs its id with
    // the caller's connection, so each call crosses the tcp channel.
    callee.registry->Register(skeleton.get(), callee.dispatcher->defaultPool(), "Connection_bench.cpp", __LINE__);
    remote = new DORVI::RemoteObject(skeleton->objectId(), client.get());
  }
  // Takes the pair down from the calls outwards: object and remote reference first, then both
  // connections and the server, then the dispatchers, and last the reactor that was started first.
  ~TcpPair() {
    callee.registry->Unregister(skeleton.get());
    remote.reset();
    client->close(false);
    if (auto served = acceptor->get()) served->close(false);
    server->close();
    caller.dispatcher->stopProcessing();
    callee.dispatcher->stopProcessing();
    reactor->stopProcessing();
  }

  // Declared first and therefore destroyed last, after the factory, reactor, server and channel
  // obtained through its module.
  DORVI::NetModuleLoader loader;
  calltest::Side caller;
  calltest::Side callee;
  Common::SmartPtr<DORVI::IPacketProtocol> protocol;
  Common::SmartPtr<net::IChannelFactory> factory;
  Common::SmartPtr<net::IReactor> reactor;
  Common::SmartPtr<ServingAcceptor> acceptor;
  Common::SmartPtr<net::IChannelServer> server;
  Common::SmartPtr<net::IChannel> channel;
  Common::SmartPtr<DORVI::Connection> client;
  Common::SmartPtr<EchoSkeleton> skeleton;
  Common::SmartPtr<DORVI::IRemoteObject> remote;
};

// The index is the benchmark's range argument: 0 is binary, 1 is json, and anything else, here 2,
// is rapidjson. TcpPair puts the new object into a smart pointer.
DORVI::IPacketProtocol* makeEncoding(int index) {
  switch (index) {
    case 0:
      return new BinaryEncoding::PacketProtocol(nullptr, 16384, "");
    case 1:
      return new JsonEncoding::PacketProtocol(nullptr, "");
    default:
      return new RapidJsonEncoding::PacketProtocol(nullptr, "");
  }
}

// Shared by all calling threads of a run, but created and destroyed by thread 0 alone. Google
// Benchmark holds the threads at a barrier on entering and leaving the state loop, so the others
// may use it only inside that loop.
std::unique_ptr<TcpPair> tcpPair;

void BM_DorviTcpCall(benchmark::State& state) {
  if (state.thread_index() == 0) tcpPair = std::make_unique<TcpPair>(makeEncoding(static_cast<int>(state.range(0))));
  callbench::timeCalls(state, state.range(0) == 0 ? "binary" : state.range(0) == 1 ? "json" : "rapidjson",
                       [](int value) {
                         // Each call has its own handler, so concurrent callers don't share an
                         // answer; the result tells whether the echoed value matched.
                         calltest::IntHandler handler;
                         calltest::callProbe(tcpPair->remote.get(), calltest::ProbeMethods::echo, value, &handler);
                         return handler.value == value;
                       });
  if (state.thread_index() == 0) tcpPair.reset();
}
// Arguments 0, 1 and 2, each with 1 and 8 threads, make six configurations. Wall-clock time is
// used because a caller spends much of a call waiting for other threads.
BENCHMARK(BM_DorviTcpCall)->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

struct GrpcPair {
  GrpcPair() {
    grpc::ServerBuilder builder;
    // The chosen port is written to the member when BuildAndStart runs, so the stub's channel can
    // be created only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    stub = kyrbench::EchoService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  ~GrpcPair() { server->Shutdown(); }
  int port = 0;
  // Declared before the server so that it is destroyed after it; the builder registers only a
  // pointer to the service.
  callbench::EchoServiceImpl service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<kyrbench::EchoService::Stub> stub;
};

std::unique_ptr<GrpcPair> grpcPair;

// Follows the same thread 0 setup and teardown as the tcp benchmark, and the lambda reads the
// shared pointer only when a call is made.
void BM_GrpcUnaryCall(benchmark::State& state) {
  if (state.thread_index() == 0) grpcPair = std::make_unique<GrpcPair>();
  callbench::timeCalls(state, "grpc", [](int value) { return callbench::grpcEcho(*grpcPair->stub, value); });
  if (state.thread_index() == 0) grpcPair.reset();
}
BENCHMARK(BM_GrpcUnaryCall)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
