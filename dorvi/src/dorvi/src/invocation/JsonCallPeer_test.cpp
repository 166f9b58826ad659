// A python3 client that speaks the handshake and the "json" encoding by hand calls the object store of a
// listening side whose connections are made by the handshake and served by a packet dispatcher.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CallTestSupport.h"
#include "Connection.h"
#include "ConnectionHandshakeThread.h"
#include "ConnectionTestSupport.h"
#include "DORVI/JsonPacketProtocol.h"
#include "DORVI/LocalObjectStore.h"
#include "DispatcherSink.h"
#include "PassiveConnectionHandshake.h"
#include "json/Reader.h"

namespace {

// Accepts "json" when offered and serves it with connections to one dispatcher.
class JsonResolver : public DORVI::IConnectionFactoryResolver, public DORVI::IConnectionFactory {
public:
  explicit JsonResolver(calltest::Side& side)
      : protocol_(new JsonEncoding::PacketProtocol(nullptr, "")),
        sinks_(new DORVI::DispatcherSinkFactory(side.core.get(), side.dispatcher.get())) {}
  // Goes through the offered encodings in the client's order and takes "json" wherever it stands.
  // Offered rapidjson and json, it passes over the first and returns code 0 with "json"; a list
  // without it gives -9 and leaves factory untouched.
  DORVI::ResourceResult resolveConnectionFactory(net::IChannel*, const char*, const std::vector<std::string>& encodings,
                                                 Common::SmartPtr<DORVI::IConnectionFactory>& factory) override {
    for (const auto& e : encodings) {
      if (e == "json") {
        // The resolver is its own factory and is held by a smart pointer here, so it has to be
        // created on the heap.
        factory = this;
        return {0, e, 0};
      }
    }
    return {-9, "none of the encodings are allowed/available", 0};
  }
  void resolveForwardFactories(net::IChannel*, const char*, net::IChannel*, Common::SmartPtr<DORVI::IConnectionFactory>&,
                               Common::SmartPtr<DORVI::IConnectionFactory>&) override {}
  // The connection is also kept in made, which holds it after the handshake so that the test can
  // close it at the end.
  DORVI::BaseConnection* createConnection(net::IChannel* channel, bool passive, const char*, const char* resource) override {
    auto* connection = new DORVI::Connection(nullptr, nullptr, passive, channel, protocol_.get(), sinks_.get(), resource);
    made.push_back(connection);
    return connection;
  }
  std::vector<Common::SmartPtr<DORVI::Connection>> made;

private:
  Common::SmartPtr<DORVI::IPacketProtocol> protocol_;
  Common::SmartPtr<DORVI::IPacketSinkFactory> sinks_;
};

// Starts a separate handshake for an accepted channel; the handshakes share one thread object.
class Acceptor : public net::IChannelAcceptor {
public:
  explicit Acceptor(DORVI::ConnectionHandshakeThread* thread) : thread_(thread) {}
  net::IChannelHandler* accept(net::IChannel* channel) override {
    return new DORVI::PassiveConnectionHandshake(channel, thread_.get());
  }

private:
  Common::SmartPtr<DORVI::ConnectionHandshakeThread> thread_;
};

// Two stores are served: the one at -1 is asked for "Probe" and has to answer with the id the
// registry gave the other.
TEST(JsonCallPeer, HandWrittenHandshakeAndCallReachTheObjectStore) {
  calltest::Side side(1);
  Common::SmartPtr<DORVI::LocalObjectStore> store(new DORVI::LocalObjectStore());
  Common::SmartPtr<DORVI::LocalObjectStore> named(new DORVI::LocalObjectStore());
  side.registry->Register(-1, store.get(), side.dispatcher->defaultPool(), "JsonCallPeer_test.cpp", __LINE__);
  side.registry->Register(named.get(), side.dispatcher->defaultPool(), "JsonCallPeer_test.cpp", __LINE__);
  static_cast<DORVI::IObjectRegistrar*>(store.get())
      ->registerObject("Probe", static_cast<internals::IObjectStore*>(named.get()));
  Common::SmartPtr<JsonResolver> resolver(new JsonResolver(side));
  {
    Common::SmartPtr<DORVI::ConnectionHandshakeThread> thread(new DORVI::ConnectionHandshakeThread(resolver.get()));
    thread->startProcessing();
    conntest::NetRig rig;
    // Port 0 lets the system pick a free port, so the one in use is read back from the URI behind
    // its last colon: an ending of :40123 gives 40123.
    Common::SmartPtr<net::IChannelServer> server(
        rig.factory->startChannelServer(rig.reactor.get(), "tcp://127.0.0.1:0", new Acceptor(thread.get()), nullptr));
    const std::string uri = server->getLocalURI();
    const std::string port = uri.substr(uri.rfind(':') + 1);

    const std::string request = R"({"dorvi":"1.5","request":{"encoding":["rapidjson","json"],"resource":""}})";
    // The line feed stands in a literal of its own because a raw string would keep it as a
    // backslash and an n.
    const std::string call =
        R"({"payload":{"Dispatch":{"invokeS":{"completionHandlerId":2,"methodName":"getObjectId","objectId":-1},)"
        R"("type":156},"objectName":"Probe"}})"
        "\n";
    conntest::PythonPeer client({"call", port, conntest::toHex(request), conntest::toHex(call)});
    // The peer's first output is the handshake answer, the second the answer to the call.
    EXPECT_EQ(client.got(), R"({"dorvi":"1.5","result":{"encoding":"json"}})");
    const std::string answer = client.got();
    Json::Value value;
    Json::Reader reader;
    // Parsed instead of compared as text, since the returned id is given out at run time and is
    // not a fixed number.
    ASSERT_TRUE(reader.parse(answer, value)) << answer;
    EXPECT_EQ(value.get("payload").get("returnValue").asInt(), named->objectId()) << answer;
    EXPECT_EQ(value.get("payload").get("Dispatch").get("result").get("completionHandlerId").asInt(), 2) << answer;
    // The listening side closes first and the handshake thread stops next, so that no new
    // connection joins the list while it is walked.
    server->close();
    thread->stopProcessing();
    for (auto& connection : resolver->made) connection->close(false);
  }
  side.registry->Unregister(named.get());
  side.registry->Unregister(store.get());
}

}  // namespace
