#pragma once

// Helpers for the tests of the connection store, its listen services and resolution: one core's worth of
// network (a fake core, a real registry and dispatcher, a started connection store with chosen encodings),
// a channel that is never connected, and remote calls of the test skeleton over a store's connection.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CallTestSupport.h"
#include "Connection.h"
#include "ConnectionService.h"
#include "ConnectionStore.h"
#include "ConnectionTestSupport.h"
#include "DORVI/IResourceResolver.h"
#include "DORVI/JsonPacketProtocol.h"
#include "DORVI/RapidJsonPacketProtocol.h"

namespace storetest {

inline DORVI::IPacketProtocol* makeEncoding(const std::string& name) {
  if (name == "binary") return new BinaryEncoding::PacketProtocol(nullptr, 16384, "");
  if (name == "json") return new JsonEncoding::PacketProtocol(nullptr, "");
  return new RapidJsonEncoding::PacketProtocol(nullptr, "");
}

// A fake core with its own registry and started dispatcher, and a started connection store over them.
// `connectTimeout` bounds every handshake (milliseconds); `configure` may change further options before the
// store starts. The store is shut down (waiting) at the end.
struct StoreSide {
  explicit StoreSide(const std::vector<std::string>& encodings = {"binary", "json", "rapidjson"},
                     int connectTimeout = 3000, DORVI::IResourceResolver* resolver = nullptr,
                     const std::function<void(DORVI::Config&)>& configure = nullptr) {
    side.core->config().setConnectTimeout(connectTimeout);
    if (configure) configure(side.core->config());
    Common::SmartPtr<DORVI::IResourceResolver> chosen(resolver);
    if (!chosen) chosen = new DORVI::DefaultResourceResolver();
    store = new DORVI::ConnectionStore(side.core.get(), &side.core->config(), side.dispatcher.get(), chosen.get());
    for (const std::string& name : encodings) {
      Common::SmartPtr<DORVI::IPacketProtocol> encoding(makeEncoding(name));
      store->registerPacketProtocol(encoding.get());
    }
    store->startup();
  }
  ~StoreSide() {
    for (auto& skeleton : probes) side.registry->Unregister(skeleton.get());
    store->shutdown(true);
  }
  StoreSide(const StoreSide&) = delete;
  StoreSide& operator=(const StoreSide&) = delete;

  // A listen service on 127.0.0.1 with a port the system chooses; its local URI.
  std::string listen() { return store->startListenService("tcp://127.0.0.1:0", nullptr)->getLocalURI(); }
  // The local URI with the numeric host, for the tests that must not depend on name resolution.
  std::string listenNumeric() {
    const std::string local = listen();
    return "tcp://127.0.0.1:" + local.substr(local.rfind(':') + 1);
  }
  // A probe activated in this side's registry; deactivated at the end.
  Common::SmartPtr<calltest::ProbeSkeleton> activateProbe() {
    Common::SmartPtr<calltest::ProbeSkeleton> probe(new calltest::ProbeSkeleton());
    side.registry->Register(probe.get(), side.dispatcher->defaultPool(), "StoreTestSupport.h", __LINE__);
    probes.push_back(probe);
    return probe;
  }

  calltest::Side side;
  Common::SmartPtr<DORVI::ConnectionStore> store;
  std::vector<Common::SmartPtr<calltest::ProbeSkeleton>> probes;
};

// "echo" of `value` on object `id` over `connection`; the answer.
inline int echo(DORVI::Connection* connection, int id, int value) {
  Common::SmartPtr<DORVI::IRemoteObject> remote(new DORVI::RemoteObject(id, connection));
  calltest::IntHandler handler;
  calltest::callProbe(remote.get(), calltest::ProbeMethods::echo, value, &handler, 5000);
  return handler.value;
}

// A channel that never connected anywhere: for resolution without a peer.
class StubChannel : public net::IChannel {
public:
  const char* getLocalURI() override { return "tcp://127.0.0.1:4711"; }
  const char* getRemoteURI() override { return "tcp://127.0.0.1:4712"; }
  const char* getDescription() override { return "tcp://127.0.0.1:4711 <-> tcp://127.0.0.1:4712"; }
  void close() override {}
  net::IWriteDataStream* getWriteDataStream() override { return nullptr; }
  net::IChannelHandler* getChannelHandler() override { return nullptr; }
  void setChannelHandler(net::IChannelHandler*) override {}
};

// A resolver whose decision is a function.
class FunctionResolver : public DORVI::IResourceResolver {
public:
  using Decide = std::function<void(net::IChannel*, const char*, const std::vector<std::string>&,
                                    DORVI::IResolveResult*)>;
  explicit FunctionResolver(Decide decide) : decide_(std::move(decide)) {}
  void resolve(DORVI::ICore*, net::IChannel* channel, const char* resource, const std::vector<std::string>& encodings,
               DORVI::IResolveResult* result) override {
    decide_(channel, resource, encodings, result);
  }

private:
  Decide decide_;
};

}  // namespace storetest
