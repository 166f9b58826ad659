// The tunnel store: starting, keying, stopping and shutting down tunnels, the creator thread, and the
// failures around them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "InternalException.h"
#include "TunnelTestSupport.h"
#include "common/PlatformThread.h"
#include "testing/LogCapture.h"
#include "testing/PythonPeer.h"

namespace {

using namespace tunneltest;

// No port is given, so the system picks one and the service reports it. That reported URI, not the
// one passed in, is the key the store files the service under, which is why the lookup below uses
// getLocalURI().
TEST(TunnelStore, ReportsTheBoundPortAndRelays) {
  kyrtest::LogCapture log;
  kyrtest::PythonPeer echoPeer(kyrtest::kEchoScript);
  Running run;
  net::ITunnelService* service =
      run.store()->startTunnel("tcp://localhost", nullptr, ("tcp://127.0.0.1:" + std::to_string(echoPeer.port())).c_str(), nullptr);
  const std::string local = service->getLocalURI();
  EXPECT_EQ(local.rfind("tcp://localhost:", 0), 0u) << local;
  EXPECT_NE(portOf(local), 0);
  EXPECT_TRUE(run.store()->lookupTunnelService(local));
  // Both option arguments are null, and optionText writes them as <null>, so the log tells them
  // apart from empty strings.
  EXPECT_TRUE(log.contains("startTunnel('tcp://localhost', '<null>', 'tcp://127.0.0.1:" + std::to_string(echoPeer.port()) +
                           "', '<null>')"));

  const int c = connectTo(portOf(local));
  ASSERT_GE(c, 0);
  // All 300000 bytes are sent before the first one is read back, so the sockets and the relay have
  // to hold whatever the echo has already returned.
  const std::string data = pattern(300000, 1);
  ASSERT_TRUE(sendAll(c, data));
  EXPECT_EQ(recvExactly(c, data.size()), data);
  // One connection counts as two end points: the client's side and the one connectEndpoints makes
  // for the remote.
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 2; }));
  ::close(c);
  // The client's end ends the pair: both sides leave the store.
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));
}

// Both calls pass the same local URI, yet the keys do not collide, because each listener reports
// its own port. The remote needs no server: startTunnel only parses its URI, and it is opened when
// a client connects.
TEST(TunnelStore, TwoTunnelsWithoutPortGetTheirOwnPorts) {
  Running run;
  const int a = run.tunnel("tcp://127.0.0.1:9");
  const int b = run.tunnel("tcp://127.0.0.1:9");
  EXPECT_NE(a, b);
  EXPECT_EQ(run.store()->serviceCount(), 2u);
}

// A local URI without a host listens on the loopback address, as "localhost" does; an explicit "*" asks for
// every interface and gets it (a server on the any-address reports this machine's name).
TEST(TunnelStore, ListensOnLoopbackUnlessAnotherAddressIsNamed) {
  Running run;
  struct Case {
    const char* local;
    bool loopback;
  } cases[] = {{"tcp://:0", true}, {"tcp://localhost", true}, {"tcp://127.0.0.1:0", true}, {"tcp://*:0", false}};
  for (const Case& c : cases) {
    net::ITunnelService* service = run.store()->startTunnel(c.local, nullptr, "tcp://127.0.0.1:9", nullptr);
    const std::string host = net::URI::FromString(service->getLocalURI()).getHost();
    EXPECT_EQ(host == "localhost", c.loopback) << c.local << " -> " << service->getLocalURI();
    service->close();
  }
}

TEST(TunnelStore, RefusesBadArgumentsBeforeStartingAnything) {
  kyrtest::LogCapture log;
  Running run;
  // Each case stops at a later step. The bad remote fails in startTunnel before anything is made,
  // the bad local URI fails at the start of startTunnel2, and the unknown scheme fails at the
  // factory, when the creator thread already runs but no service is stored yet.
  struct Case {
    const char* local;
    const char* remote;
    const char* message;
  } cases[] = {
      {"tcp://localhost", "127.0.0.1:80", "unable to find scheme"},
      {"localhost", "tcp://127.0.0.1:80", "unable to find scheme"},
      {"udp://localhost", "tcp://127.0.0.1:80", "transport protocol 'udp' not recognized"},
  };
  for (const Case& c : cases) {
    try {
      run.store()->startTunnel(c.local, nullptr, c.remote, nullptr);
      ADD_FAILURE() << "no exception for " << c.local << " " << c.remote;
    } catch (const net::RuntimeException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(run.store()->serviceCount(), 0u);
  try {
    // 1ull << 31 is 2147483648, one more than INT32_MAX, so this is the smallest size the
    // constructor refuses.
    Common::SmartPtr<net::ITunnelStore> store(net::ModuleImpl::instance().createTunnelStore(run.reactor(), nullptr, 1ull << 31));
    ADD_FAILURE() << "a relay buffer size that an end point cannot hold was taken";
  } catch (const net::RuntimeException& e) {
    EXPECT_NE(std::string(e.what()).find("2147483648"), std::string::npos);
  }
}

// A listener that starts but whose service cannot be stored (its local URI is served already) is closed,
// not left listening with a service nobody holds.
class FixedServer : public net::IChannelServer {
public:
  // The URI is the same for every instance, so a second service gets a key that is already taken.
  // The class is no ISelectEventSubscriber either, so widenBacklog finds no socket to listen on
  // again and returns.
  const char* getLocalURI() override { return "fixed://here:1"; }
  void close() override { ++closes; }
  int closes = 0;
};

class FixedTransport : public net::ITransportProtocol {
public:
  const char* getScheme() override { return "fixed"; }
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor*, const char*, net::IChannelHandler*, const char*) override {
    throw std::runtime_error("no channels");
  }
  net::IChannelServer* startChannelServer(net::IReactor*, const char*, net::IChannelAcceptor*, const char*) override {
    // The list keeps a reference of its own, so the close counts can still be read after the store
    // has let go of a listener.
    servers.push_back(new FixedServer);
    return servers.back().get();
  }
  std::vector<Common::SmartPtr<FixedServer>> servers;
};

TEST(TunnelStore, ClosesTheListenerWhenItsServiceCannotBeStored) {
  kyrtest::LogCapture log;
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  Common::SmartPtr<FixedTransport> fixed(new FixedTransport);
  factory->registerTransportProtocol(fixed.get());
  Running run(1048576, factory.get());
  run.store()->startTunnel("fixed://here:1", nullptr, "tcp://127.0.0.1:9", nullptr);
  try {
    run.store()->startTunnel("fixed://here:1", nullptr, "tcp://127.0.0.1:9", nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const net::RuntimeException& e) {
    EXPECT_STREQ(e.what(), "uri 'fixed://here:1' already exists in map");
  }
  // Two servers exist because the key is checked only in storeTunnelService, after the listener
  // has started. The first must stay untouched; the second is closed exactly once, through
  // discard() in startTunnel2's catch block.
  ASSERT_EQ(fixed->servers.size(), 2u);
  EXPECT_EQ(fixed->servers[0]->closes, 0);
  EXPECT_EQ(fixed->servers[1]->closes, 1);
  EXPECT_EQ(run.store()->serviceCount(), 1u);
}

TEST(TunnelStore, CreatorThreadStates) {
  kyrtest::LogCapture log;
  Running run;
  // This thread object is separate from the one the store makes for itself on the first
  // startTunnel, so its states can be driven by hand.
  Common::SmartPtr<net::TunnelCreatorThread> creator(new net::TunnelCreatorThread);
  EXPECT_THROW(creator->stopProcessing(), net::InternalException);
  creator->startProcessing(run.store());
  EXPECT_THROW(creator->startProcessing(run.store()), net::InternalException);
  creator->stopProcessing();
  // A stopped creator thread starts again.
  creator->startProcessing(run.store());
  creator->stopProcessing();
  EXPECT_TRUE(log.contains("Thread already running"));
  EXPECT_TRUE(log.contains("Thread already stopped"));
  // Exactly two: one for the stop before any start and one for the second start. The restart and
  // both regular stops must add none.
  EXPECT_EQ(log.count("netrel.net.InternalException", "WARN"), 2u);
}

// The remote end point is asked on the creator thread, which carries its name.
class NamingEndpoint : public net::IChannelEndpoint {
public:
  explicit NamingEndpoint(std::string uri) : uri_(std::move(uri)) {}
  void getURIAndOptions(std::string& uri, std::string& options) override {
    {
      // The creator thread writes the name while the test's thread reads it later, so both take
      // the mutex.
      std::lock_guard<std::mutex> g(m);
      threadName = Common::PlatformThread::GetName();
    }
    uri = uri_;
    options = "";
  }
  std::mutex m;
  std::string threadName;

private:
  std::string uri_;
};

TEST(TunnelStore, OpensRemoteSidesOnTheCreatorThread) {
  Server server(echo);
  Running run;
  Common::SmartPtr<NamingEndpoint> remote(new NamingEndpoint("tcp://127.0.0.1:" + std::to_string(server.port())));
  net::ITunnelService* service = run.store()->startTunnel2("tcp://localhost", nullptr, remote.get());
  const int c = connectTo(portOf(service->getLocalURI()));
  ASSERT_TRUE(sendAll(c, "ping"));
  // The echoed reply can only come through an opened remote side, so getURIAndOptions has run by
  // now and threadName is set when it is read below.
  EXPECT_EQ(recvExactly(c, 4), "ping");
  ::close(c);
  std::lock_guard<std::mutex> g(remote->m);
  EXPECT_EQ(remote->threadName, "netrel.TunnelCreatorThread");
}

// stopTunnels ends the listeners and keeps the relayed connections; shutdown ends those too and leaves
// both maps empty within its bound.
TEST(TunnelStore, StopTunnelsKeepsConnectionsAndShutdownEndsThem) {
  Server server(echo);
  Running run;
  net::ITunnelService* service = run.store()->startTunnel(
      "tcp://localhost", nullptr, ("tcp://127.0.0.1:" + std::to_string(server.port())).c_str(), nullptr);
  // startTunnel2 returns a plain pointer, and the store's map holds a reference behind it.
  // stopTunnels drops that entry, so the test needs its own reference to ask the service for its
  // URI afterwards.
  Common::SmartPtr<net::ITunnelService> held(service);
  const int port = portOf(service->getLocalURI());
  const int c = connectTo(port);
  ASSERT_TRUE(sendAll(c, "one"));
  ASSERT_EQ(recvExactly(c, 3), "one");

  run.store()->stopTunnels();
  EXPECT_EQ(run.store()->serviceCount(), 0u);
  EXPECT_EQ(portOf(held->getLocalURI()), port);
  EXPECT_LT(connectTo(port, 1000), 0) << "the listener still accepts";
  // stopTunnels walks only the services, never the end points, so a connection made earlier goes
  // on relaying without its listener.
  ASSERT_TRUE(sendAll(c, "two"));
  EXPECT_EQ(recvExactly(c, 3), "two");
  EXPECT_EQ(run.store()->tunnelCount(), 2u);

  const auto start = std::chrono::steady_clock::now();
  run.store()->shutdown();
  // closeTunnels and stopTunnels each wait up to kCloseWait from their own start. A total below
  // one such wait shows that neither ran into its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, net::TunnelStore::kCloseWait);
  EXPECT_EQ(run.store()->tunnelCount(), 0u);
  EXPECT_EQ(run.store()->serviceCount(), 0u);
  int how = -1;
  recvToEnd(c, &how);
  // EAGAIN is what a receive that timed out reports, so any other value means the connection
  // really ended.
  EXPECT_NE(how, EAGAIN) << "the client was not closed";
  ::close(c);

  // The store starts tunnels again after a stop, with a new creator thread.
  const int again = run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port()));
  // shutdown set the relay turn back to 0, so this connection goes to the store's own reactor,
  // which shutdown leaves running.
  const int d = connectTo(again);
  ASSERT_TRUE(sendAll(d, "three"));
  EXPECT_EQ(recvExactly(d, 5), "three");
  ::close(d);
}

// A channel whose close takes a while, so connections can arrive while a shutdown runs.
class SlowClosingChannel : public net::IChannel {
public:
  explicit SlowClosingChannel(net::IChannel* inner) : inner_(inner) {}
  const char* getLocalURI() override { return inner_->getLocalURI(); }
  const char* getRemoteURI() override { return inner_->getRemoteURI(); }
  const char* getDescription() override { return inner_->getDescription(); }
  void close() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    inner_->close();
  }
  net::IWriteDataStream* getWriteDataStream() override { return inner_->getWriteDataStream(); }
  net::IChannelHandler* getChannelHandler() override { return inner_->getChannelHandler(); }
  void setChannelHandler(net::IChannelHandler* handler) override { inner_->setChannelHandler(handler); }

private:
  Common::SmartPtr<net::IChannel> inner_;
};

class SlowClosingTransport : public net::ITransportProtocol {
public:
  explicit SlowClosingTransport(net::IChannelFactory* factory) : factory_(factory) {}
  const char* getScheme() override { return "slowclose"; }
  Common::SmartPtr<net::IChannel> openChannel(net::IReactor* reactor, const char* uri, net::IChannelHandler* handler,
                                              const char* options) override {
    const std::string target = "tcp" + std::string(uri).substr(9);
    // The handler goes straight to the inner TCP channel, so events reach the end point without
    // passing the wrapper. Only calls made on the channel, close among them, go through it.
    Common::SmartPtr<net::IChannel> inner =
        factory_->getTransportProtocol("tcp")->openChannel(reactor, target.c_str(), handler, options);
    return Common::SmartPtr<net::IChannel>(new SlowClosingChannel(inner.get()));
  }
  net::IChannelServer* startChannelServer(net::IReactor*, const char*, net::IChannelAcceptor*, const char*) override {
    throw std::runtime_error("no server");
  }

private:
  // A plain pointer, since this transport is registered with that same factory: a counted
  // reference back would let the two keep each other alive.
  net::IChannelFactory* factory_;
};

// A connection that arrives while shutdown closes the others is closed too, and shutdown ends; it does not
// wait for that connection's client to leave.
TEST(TunnelStore, ShutdownClosesConnectionsThatArriveWhileItRuns) {
  Server server(echo);
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  factory->registerTransportProtocol(new SlowClosingTransport(factory.get()));
  Running run(65536, factory.get());
  const int port = run.tunnel("slowclose://127.0.0.1:" + std::to_string(server.port()));
  const int first = connectTo(port);
  ASSERT_TRUE(sendAll(first, "a"));
  // Waiting for the echo makes sure the first pair is linked, so shutdown finds a slow channel to
  // close.
  ASSERT_EQ(recvExactly(first, 1), "a");

  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    run.store()->shutdown();
    finished = true;
  });
  // Closing the slow channel takes 300 ms, so after 100 ms closeTunnels is still busy with the
  // first pair. The listener is closed only afterwards, in stopTunnels, and so it still takes the
  // late client.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int late = connectTo(port);
  ASSERT_TRUE(sendAll(late, "b"));
  // The 5000 ms allowed here are less than kCloseWait, so a shutdown that merely gave up at its
  // deadline would fail the test.
  EXPECT_TRUE(kyrtest::eventually([&] { return finished.load(); }, 5000)) << "shutdown waits for the late client";
  stopper.join();
  EXPECT_EQ(run.store()->tunnelCount(), 0u);
  int how = -1;
  recvToEnd(late, &how);
  EXPECT_NE(how, EAGAIN) << "the late client was not closed";
  ::close(late);
  ::close(first);
}

TEST(TunnelStore, OneRelayReactorPerTwoProcessorsAtMostFour) {
  // Half the processors, rounded down, then held between 1 and 4: 7 gives 3, 0 and 1 give 0 and
  // are raised to 1, and 64 gives 32 and is cut to 4.
  const std::pair<int, size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {64, 4}};
  for (const auto& c : cases) EXPECT_EQ(net::TunnelStore::relayReactorLimitFor(c.first), c.second) << c.first;
}

// Connections go to the relay reactors in turn, each pair whole on one of them: all move their bytes at
// once, intact; shutdown stops the store's own reactors and leaves the owner's with nothing on it.
TEST(TunnelStore, SpreadsConnectionsOverItsRelayReactors) {
  Server server(echo);
  Running run;
  // A fixed limit makes the test independent of the machine's processor count. The turns run 0, 1,
  // 2, 0, 1, 2, so each reactor gets two of the six connections.
  run.store()->setRelayReactorLimit(3);
  const int port = run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port()));
  constexpr int kConnections = 6;
  std::vector<int> clients;
  for (int k = 0; k < kConnections; ++k) {
    clients.push_back(connectTo(port));
    ASSERT_GE(clients.back(), 0);
  }
  std::vector<std::string> data, back(kConnections);
  // Each connection sends a different pattern, so bytes that ended up on the wrong connection
  // would show as a mismatch.
  for (int k = 0; k < kConnections; ++k) data.push_back(pattern(400000, 10 + k));
  std::vector<std::thread> threads;
  for (int k = 0; k < kConnections; ++k)
    threads.emplace_back([&, k] {
      // Sending and receiving run side by side: a client that sent all 400000 bytes before reading
      // could stall once the buffers on the way back were full.
      std::thread writer([&] { sendAll(clients[k], data[k]); });
      back[k] = recvExactly(clients[k], data[k].size());
      writer.join();
    });
  for (auto& t : threads) t.join();
  // Compared inside EXPECT_TRUE, so a failure names the connection rather than printing both long
  // strings.
  for (int k = 0; k < kConnections; ++k) EXPECT_TRUE(back[k] == data[k]) << "connection " << k;
  EXPECT_EQ(run.store()->relayReactorCount(), 3u);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 2 * kConnections; }));
  for (int c : clients) ::close(c);
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 0; }));
  run.store()->shutdown();
  EXPECT_EQ(run.store()->relayReactorCount(), 1u);
  // Zero also means that the listener, which ran on the owner's reactor, has left it.
  EXPECT_EQ(socketio::SelectReactor::fromReactor(run.reactor())->subscriberCount(), 0u);
}

// Spreading the connections takes no more of them in: past the bound on end points an accepted connection
// is closed at once, and once one ends there is room again.
TEST(TunnelStore, RefusesConnectionsPastItsEndPointBound) {
  kyrtest::LogCapture log;
  Server server(echo);
  Running run;
  run.store()->setRelayReactorLimit(2);
  // mayAccept wants the stored end points plus 2 to stay within 4: 0 + 2 and 2 + 2 pass, while 4 +
  // 2 is refused.
  run.store()->setEndPointLimit(4);
  const int port = run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port()));
  int kept[2];
  for (int& c : kept) {
    c = connectTo(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(sendAll(c, "kept"));
    // The echo shows that both end points of this pair are stored. Without the wait, the next
    // accept could be judged by a count that is still too low.
    EXPECT_EQ(recvExactly(c, 4), "kept");
  }
  const int refused = connectTo(port);
  // Connecting succeeds even past the bound, because the kernel completes the handshake before the
  // store decides. The refusal shows only as an end without data.
  ASSERT_GE(refused, 0);
  int how = -1;
  EXPECT_EQ(recvToEnd(refused, &how), "");
  EXPECT_NE(how, EAGAIN) << "the connection past the bound stayed open";
  ::close(refused);
  EXPECT_TRUE(log.contains("the tunnels relay as many connections as they may, refused"));
  ::close(kept[0]);
  // The new client may connect only once the closed pair has left the map; before that the count
  // is still 4 and it would be refused too.
  EXPECT_TRUE(kyrtest::eventually([&] { return run.store()->tunnelCount() == 2; }));
  const int again = connectTo(port);
  ASSERT_GE(again, 0);
  ASSERT_TRUE(sendAll(again, "again"));
  EXPECT_EQ(recvExactly(again, 5), "again");
  ::close(again);
  ::close(kept[1]);
}

TEST(TunnelStore, NullFactoryUsesDefaultSettings) {
  Server server(echo);
  // With a null factory the store's constructor makes a ChannelFactory of its own, and the relayed
  // byte shows that it can both listen and connect over TCP.
  Running run(65536, nullptr);
  const int c = connectTo(run.tunnel("tcp://127.0.0.1:" + std::to_string(server.port())));
  ASSERT_TRUE(sendAll(c, "x"));
  EXPECT_EQ(recvExactly(c, 1), "x");
  ::close(c);
}

}  // namespace
