/*
 * Checks how a connection request is decided: accepted with an encoding, refused, redirected,
 * relayed to another store or parked for a process. The first two tests call
 * resolveConnectionFactory directly through the local resolve() helper and look at status, text,
 * code and factory. The later ones let a client store connect to a listening store, often called
 * the gateway, whose FunctionResolver lambda makes the decision on a handshake thread. State used
 * by such a lambda is declared before the gateway, so it outlives the threads that read it. The
 * time-out tests give the client a longer limit than the gateway, so that the gateway's own error
 * has time to arrive.
 */
#include "ResolveResultImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "DORVI/Exception.h"
#include "DORVI/ISpawnedProcess.h"
#include "StoreTestSupport.h"

namespace {

using storetest::FunctionResolver;
using storetest::StoreSide;
using Clock = std::chrono::steady_clock;
using Decide = FunctionResolver::Decide;

// Gives a process identity without starting one. The cookie is fixed because the tests compare
// against it and later offer a connection under the same text.
class Spawned : public DORVI::ISpawnedProcess {
public:
  const char* getCookie() override { return "cookie-42"; }
};

// What is left of one resolution once its store is gone: the result by value, and whether a
// factory came out, not the factory itself.
struct Outcome {
  DORVI::ResourceResult result;
  bool factory = false;
};

// One resolution on a store that registered `encodings`, with the default resolver or `decide`.
Outcome resolve(const std::vector<std::string>& registered, const char* resource,
                const std::vector<std::string>& offered, Decide decide = nullptr) {
  // Stays null when no decide function is given. It is declared before the store, so it is
  // destroyed after it.
  Common::SmartPtr<DORVI::IResourceResolver> resolver;
  if (decide) resolver = new FunctionResolver(decide);
  StoreSide side(registered, 3000, resolver.get());
  Common::SmartPtr<storetest::StubChannel> channel(new storetest::StubChannel());
  Common::SmartPtr<DORVI::IConnectionFactory> factory;
  Outcome outcome;
  outcome.result = side.store->resolveConnectionFactory(channel.get(), resource, offered, factory);
  // Reduced to a bool because the factory must not outlive the store that made it: locals go in
  // reverse order, so the factory is released before side.
  outcome.factory = static_cast<bool>(factory);
  return outcome;
}

TEST(ResourceResolution, DefaultResolverServesOnlyTheCoreItself) {
  struct Case {
    const char* resource;
    std::vector<std::string> registered;
    std::vector<std::string> offered;
    int status;
    std::string text;
    int code;
  };
  // The client's order of preference decides, not the order of registration: with binary, json,
  // rapidjson registered and rapidjson, json offered, the answer is rapidjson. In the second row
  // binary and rapidjson are passed over because only json is registered. A null, empty or "/"
  // resource means the core itself, but "//" is already a different resource.
  const std::vector<Case> cases{
      {"", {"binary", "json", "rapidjson"}, {"rapidjson", "json"}, 0, "rapidjson", 0},
      {"", {"json"}, {"binary", "rapidjson", "json"}, 0, "json", 0},
      {nullptr, {"json"}, {"json"}, 0, "json", 0},
      // An object URI written "tcp://host:port/?17" asks for "/".
      {"/", {"binary"}, {"binary"}, 0, "binary", 0},
      {"/other", {"json"}, {"json"}, -10, "resource '/other' not found or accessible", 404},
      {"//", {"json"}, {"json"}, -10, "resource '//' not found or accessible", 404},
      {"", {"rapidjson"}, {"binary", "json"}, -9, "none of the encodings are allowed/available", 0},
      {"", {"json"}, {}, -9, "none of the encodings are allowed/available", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource ? c.resource : "<null>");
    const Outcome outcome = resolve(c.registered, c.resource, c.offered);
    EXPECT_EQ(outcome.result.status, c.status);
    EXPECT_EQ(outcome.result.text, c.text);
    EXPECT_EQ(outcome.result.code, c.code);
    // A factory exists exactly when the status is 0; both kinds of refusal must leave it empty.
    EXPECT_EQ(outcome.factory, c.status == 0);
  }
}

// Fixes how each way a resolver can end maps to a result: -1 carries an exception's message, -10 a
// refusal with its code, 1 the address to go to instead and 2 the cookie to wait for. None of
// these outcomes hands out a factory.
TEST(ResourceResolution, ResolverOutcomes) {
  struct Case {
    const char* name;
    Decide decide;
    int status;
    std::string text;
    int code;
    bool factory;
  };
  // One of the lambdas below captures this by reference, so it has to live as long as the table.
  Common::SmartPtr<Spawned> spawned(new Spawned());
  const std::vector<Case> cases{
      {"throws", [](auto, auto, auto&, auto) { throw std::runtime_error("resolver broke"); }, -1, "resolver broke", 0,
       false},
      {"throws no standard exception", [](auto, auto, auto&, auto) { throw 17; }, -1, "unknown exception", 0, false},
      {"refuses, then throws",
       [](net::IChannel* c, auto, auto&, DORVI::IResolveResult* r) {
         // A refusal given before the throw stands: the result keeps -10, 401 and the refusal's
         // text, and "late failure" does not show up.
         int code = 401;
         r->reject(c, code, "who are you");
         throw std::runtime_error("late failure");
       },
       -10, "who are you", 401, false},
      {"accepts, then throws",
       [](net::IChannel* c, auto, auto& e, DORVI::IResolveResult* r) {
         // An acceptance does not survive a later throw: the result turns into -1 with the
         // exception's message, and the factory is gone again.
         r->accept(c, e);
         throw std::runtime_error("late failure");
       },
       -1, "late failure", 0, false},
      {"redirects",
       [](net::IChannel* c, auto, auto&, DORVI::IResolveResult* r) { r->rejectRedirect(c, "tcp://127.0.0.1:9"); }, 1,
       "tcp://127.0.0.1:9", 0, false},
      {"parks for a process",
       [&](net::IChannel* c, auto, auto& e, DORVI::IResolveResult* r) { r->acceptSpawned(c, e, spawned.get()); }, 2,
       "cookie-42", 0, false},
      {"relays to a closed port",
       [](net::IChannel* c, auto, auto& e, DORVI::IResolveResult* r) {
         // No transport is known for the scheme "nope", so the relay fails on the scheme and the
         // port number plays no part in the result.
         r->acceptRedirect(c, e, "nope://127.0.0.1:1", nullptr);
       },
       -1, "transport protocol 'nope' not found", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resource and encodings are the same for each row and would be accepted by the default
    // resolver, so differences in the result come from the decide function alone.
    const Outcome outcome = resolve({"json"}, "", {"json"}, c.decide);
    EXPECT_EQ(outcome.result.status, c.status);
    EXPECT_EQ(outcome.result.text, c.text);
    EXPECT_EQ(outcome.result.code, c.code);
    EXPECT_EQ(outcome.factory, c.factory);
  }
}

// Over the network: the refusals of the default resolver reach the client as RemoteExceptions, and an
// object URI with "/" before "?" reaches the object.
TEST(ResourceResolution, DefaultResolverOverTheNetwork) {
  // The server registers json alone, so the description checked below has to name json whatever
  // else the client is able to offer.
  StoreSide server({"json"});
  auto probe = server.activateProbe();
  const std::string uri = server.listenNumeric();
  StoreSide client;
  // The object id follows the "?", so an id of 17 gives an address that ends in "/?17".
  const std::string objectUri = uri + "/?" + std::to_string(probe->objectId());
  DORVI::Connection* connection = client.store->obtainConnection(objectUri.c_str(), nullptr);
  ASSERT_NE(connection, nullptr);
  EXPECT_NE(std::string(connection->getDescription()).find("Active, json,"), std::string::npos);
  EXPECT_EQ(storetest::echo(connection, probe->objectId(), 12), 12);
  struct Case {
    std::string path;
    std::vector<std::string> encodings;
    std::string text;
  };
  // Each row can fail for one reason only. The first offers json, which the server has, with an
  // unknown path; the second asks for no path but offers binary, which the server lacks.
  for (const Case& c : std::vector<Case>{{"/nothing", {"json"}, "resource '/nothing' not found or accessible"},
                                         {"", {"binary"}, "none of the encodings are allowed/available"}}) {
    SCOPED_TRACE(c.text);
    // The offered encodings are fixed when a store is constructed, so each row needs a client of
    // its own.
    StoreSide other(c.encodings);
    const std::string target = uri + c.path;
    try {
      other.store->obtainConnection(target.c_str(), nullptr);
      // ADD_FAILURE records the problem and lets the next row run, whereas FAIL would leave the
      // test here.
      ADD_FAILURE() << "no exception";
    } catch (const DORVI::RemoteException& e) {
      // The client puts its own prefix with the full target address in front of the reason that
      // the server sent.
      EXPECT_EQ(std::string(e.what()), "unable to open connection to '" + target + "' : " + c.text);
    }
  }
}

// A resolver that relays: the accepting core opens its own connection to the target and joins the two
// channels; the client's calls reach the target's object through it.
TEST(ResourceResolution, RelayedRequestReachesTheTarget) {
  // Target and gateway register different encodings on purpose: a connection that reports
  // rapidjson cannot have been negotiated by the gateway, which has json only.
  StoreSide target({"rapidjson"});
  auto probe = target.activateProbe();
  const std::string targetUri = target.listenNumeric();
  Common::SmartPtr<FunctionResolver> relay(new FunctionResolver(
      [&](net::IChannel* c, const char*, const std::vector<std::string>& e, DORVI::IResolveResult* r) {
        // The client's offers are passed on as they came, which leaves the choice of encoding to
        // the target.
        r->acceptRedirect(c, e, targetUri.c_str(), nullptr);
      }));
  StoreSide gateway({"json"}, 3000, relay.get());
  const std::string gatewayUri = gateway.listenNumeric();
  StoreSide client;
  DORVI::Connection* connection = client.store->obtainConnection(gatewayUri.c_str(), nullptr);
  ASSERT_NE(connection, nullptr);
  // The target chose the encoding.
  EXPECT_NE(std::string(connection->getDescription()).find("Active, rapidjson,"), std::string::npos);
  // The probe is active in the target store alone, so an answer shows that the call went through
  // the gateway.
  EXPECT_EQ(storetest::echo(connection, probe->objectId(), 21), 21);
  EXPECT_EQ(gateway.store->getConnectionCount(), 1u);  // the forwarding pair's master
}

// A relay target that redirects is followed; a silent one holds the handshake thread no longer than the
// connect time-out, and the client learns why.
TEST(ResourceResolution, RelayFollowsRedirectsAndIsBoundedByTheConnectTimeOut) {
  const std::string hop = R"({"dorvi":"1.5","redirect":"tcp://127.0.0.1:{port}"})";
  // Two redirects and then silence: the relay asks three times in all, and the third attempt has
  // to run into the time-out.
  conntest::PythonPeer peer({hop, hop, "SILENT"}, "redirect_peer.py");
  const int port = peer.port();
  ASSERT_GT(port, 0);
  const std::string silent = "tcp://127.0.0.1:" + std::to_string(port);
  Common::SmartPtr<FunctionResolver> relay(new FunctionResolver(
      [&](net::IChannel* c, const char*, const std::vector<std::string>& e, DORVI::IResolveResult* r) {
        r->acceptRedirect(c, e, silent.c_str(), nullptr);
      }));
  // The gateway gives up after 400 ms while the client waits up to 5000 ms. With a shorter client
  // limit the client would report its own time-out and not the gateway's.
  StoreSide gateway({"json"}, 400, relay.get());
  const std::string gatewayUri = gateway.listenNumeric();
  StoreSide client({"json"}, 5000);
  const auto start = Clock::now();
  try {
    client.store->obtainConnection(gatewayUri.c_str(), nullptr);
    FAIL() << "no exception";
  } catch (const DORVI::RemoteException& e) {
    // Two prefixes are nested: the outer one comes from the client and names the gateway, the
    // inner one comes from the gateway and names the relay target.
    EXPECT_EQ(std::string(e.what()), "unable to open connection to '" + gatewayUri + "' : unable to open connection to '" +
                                         silent + "' : timeout expired");
  }
  // The bound lies below the client's 5000 ms, so staying under it shows that the gateway's limit
  // ended the wait.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 3000);
  for (int i = 0; i < 3; ++i) EXPECT_NE(peer.got().find("request"), std::string::npos);
}

// A relay target whose system never answers the connect holds the handshake thread no longer than the
// connect time-out either.
TEST(ResourceResolution, RelayConnectIsBoundedByTheConnectTimeOut) {
  std::mutex targetMutex;  // the target is set after the gateway's threads have started
  std::string unanswered;
  Common::SmartPtr<FunctionResolver> relay(new FunctionResolver(
      [&](net::IChannel* c, const char*, const std::vector<std::string>& e, DORVI::IResolveResult* r) {
        // Makes the address written by the test thread visible to the handshake thread. The lock
        // is held during the whole relay because acceptRedirect gets a pointer into the string.
        std::lock_guard<std::mutex> guard(targetMutex);
        r->acceptRedirect(c, e, unanswered.c_str(), nullptr);
      }));
  StoreSide gateway({"json"}, 300, relay.get());
  const std::string gatewayUri = gateway.listenNumeric();
  StoreSide client({"json"}, 5000);
  // The peer's queue stays full for a second from here: past the relay's time-out however slowly the two
  // cores above started.
  conntest::PythonPeer peer({"--full", "1.0"}, "redirect_peer.py");
  const int port = peer.port();
  ASSERT_GT(port, 0);
  {
    // The address is set before the client connects, so the resolver does not run with an empty
    // one.
    std::lock_guard<std::mutex> guard(targetMutex);
    unanswered = "tcp://127.0.0.1:" + std::to_string(port);
  }
  const auto start = Clock::now();
  try {
    client.store->obtainConnection(gatewayUri.c_str(), nullptr);
    FAIL() << "no exception";
  } catch (const DORVI::RemoteException& e) {
    EXPECT_EQ(std::string(e.what()), "unable to open connection to '" + gatewayUri +
                                         "' : unable to open connection to '" + unanswered + "' : timeout expired");
  }
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1500);
}

// A request parked for a process still to be started is joined to that process when it offers itself
// under the cookie; the client's calls then reach the process's objects through the gateway.
TEST(ResourceResolution, ParkedRequestIsServedByTheProcessThatProvides) {
  Common::SmartPtr<Spawned> spawned(new Spawned());
  // Set on a handshake thread and polled on the test thread, hence atomic.
  std::atomic<bool> parked{false};
  Common::SmartPtr<FunctionResolver> park(new FunctionResolver(
      [&](net::IChannel* c, const char*, const std::vector<std::string>& e, DORVI::IResolveResult* r) {
        r->acceptSpawned(c, e, spawned.get());
        // Set after acceptSpawned has returned, so whoever sees true can rely on the request being
        // stored under its cookie.
        parked = true;
      }));
  StoreSide gateway({"json"}, 5000, park.get());
  const std::string gatewayUri = gateway.listenNumeric();
  StoreSide child({"binary", "json"});
  auto probe = child.activateProbe();
  StoreSide client({"binary", "json"}, 5000);
  DORVI::Connection* connection = nullptr;
  std::string failure;
  // obtainConnection blocks until the process provides its connection, so it needs a thread of its
  // own. Its exception is kept as text, since one that left the thread function would end the
  // whole program. Until the join the test uses EXPECT and not ASSERT: an early return would
  // destroy a joinable thread, which also ends the program.
  std::thread caller([&] {
    try {
      connection = client.store->obtainConnection(gatewayUri.c_str(), nullptr);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // The provide must find the request parked (the handshake thread answers in arrival order).
  EXPECT_TRUE(conntest::eventually([&] { return parked.load(); }));
  child.store->provideConnection("cookie-42", gatewayUri.c_str(), nullptr);
  // connection and failure are plain variables written by the caller thread; the join is what
  // allows them to be read below.
  caller.join();
  ASSERT_EQ(failure, "");
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(storetest::echo(connection, probe->objectId(), 33), 33);
  EXPECT_EQ(child.store->getConnectionCount(), 1u);
  EXPECT_EQ(gateway.store->getConnectionCount(), 1u);  // the forwarding pair's master

  // A cookie nobody parked a request under is refused.
  try {
    // Child and gateway are the same as before and only the cookie differs, so the refusal must
    // come from the cookie lookup.
    child.store->provideConnection("cookie-43", gatewayUri.c_str(), nullptr);
    FAIL() << "no exception";
  } catch (const DORVI::RemoteException& e) {
    EXPECT_EQ(std::string(e.what()), "unable to open connection to '" + gatewayUri + "' : cookie not found in map");
  }
}

// A request still being resolved when the core shuts down is answered while the services stop; the
// connection it makes on the reactor thread is closed too, so shutdown leaves nothing cached.
TEST(ResourceResolution, ShutdownClosesAConnectionMadeWhileServicesStop) {
  std::atomic<bool> resolving{false};
  Common::SmartPtr<FunctionResolver> slow(new FunctionResolver(
      [&](net::IChannel* c, const char*, const std::vector<std::string>& e, DORVI::IResolveResult* r) {
        resolving = true;
        // Keeps the request undecided for 300 ms, long enough for the shutdown below to start
        // while the resolver is still at work.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        r->accept(c, e);
      }));
  StoreSide server({"json"}, 3000, slow.get());
  const std::string uri = server.listenNumeric();
  StoreSide client({"json"}, 3000);
  std::thread caller([&] {
    try {
      // Whether the client gets a connection or an exception depends on timing. Both are accepted,
      // because the test is about what the server keeps.
      client.store->obtainConnection(uri.c_str(), nullptr);
    } catch (const std::exception&) {
    }
  });
  EXPECT_TRUE(conntest::eventually([&] { return resolving.load(); }));
  server.store->shutdown(true);
  // Counted before the join, so the server must have cleaned up by itself when shutdown returns.
  EXPECT_EQ(server.store->getConnectionCount(), 0u);
  caller.join();
}

// A relay that is redirected again and again must end with the error for too many redirections.
// The expected text is not a time-out, so the limit has to be reached within the gateway's 2000
// ms, and the client waits 5000 ms to hear of it.
TEST(ResourceResolution, RelayStopsAtTheFifthRedirect) {
  const std::string hop = R"({"dorvi":"1.5","redirect":"tcp://127.0.0.1:{port}"})";
  conntest::PythonPeer peer({hop, hop, hop, hop, hop}, "redirect_peer.py");
  const int port = peer.port();
  ASSERT_GT(port, 0);
  const std::string looping = "tcp://127.0.0.1:" + std::to_string(port);
  Common::SmartPtr<FunctionResolver> relay(new FunctionResolver(
      [&](net::IChannel* c, const char*, const std::vector<std::string>& e, DORVI::IResolveResult* r) {
        r->acceptRedirect(c, e, looping.c_str(), nullptr);
      }));
  StoreSide gateway({"json"}, 2000, relay.get());
  const std::string gatewayUri = gateway.listenNumeric();
  StoreSide client({"json"}, 5000);
  try {
    client.store->obtainConnection(gatewayUri.c_str(), nullptr);
    FAIL() << "no exception";
  } catch (const DORVI::RemoteException& e) {
    EXPECT_EQ(std::string(e.what()),
              "unable to open connection to '" + gatewayUri + "' : maximum number of redirections exceeded");
  }
}

}  // namespace
