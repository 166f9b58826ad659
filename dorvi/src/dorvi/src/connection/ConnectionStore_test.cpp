#include "ConnectionStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "DORVI/Exception.h"
#include "StoreTestSupport.h"
#include "net/Exception.h"
#include "net/URI.h"

namespace {

using conntest::PythonPeer;
using storetest::StoreSide;
using Clock = std::chrono::steady_clock;

const char kStoreLogger[] = "DORVI.Core.ConnectionStore";

std::string redirectTo(const std::string& uri) { return R"({"dorvi":"1.5","redirect":")" + uri + R"("})"; }
std::string accepted(const std::string& encoding) {
  return R"({"dorvi":"1.5","result":{"encoding":")" + encoding + R"("}})";
}
std::string refused(int code, const std::string& message) {
  return R"({"dorvi":"1.5","error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("}})";
}

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(ConnectionStore, EncodingsAreListedInByteOrderAndRegisteredOnce) {
  StoreSide side({"rapidjson", "binary", "json"});
  std::vector<std::string> names{"before"};
  side.store->getPacketProtocolNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"before", "binary", "json", "rapidjson"}));
  DORVI::IPacketProtocol* first = side.store->getPacketProtocol("json");
  Common::SmartPtr<DORVI::IPacketProtocol> again(storetest::makeEncoding("json"));
  try {
    side.store->registerPacketProtocol(again.get());
    FAIL() << "no exception";
  } catch (const DORVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "packet protocol 'json' already registered");
  }
  EXPECT_EQ(side.store->getPacketProtocol("json"), first);
  EXPECT_EQ(side.store->getPacketProtocol("xml"), nullptr);
}

TEST(ConnectionStore, StartsOnceAndReportsAModuleThatDoesNotLoad) {
  StoreSide side;
  EXPECT_THROW(side.store->startup(), DORVI::InvalidUseException);
  calltest::Side bare;
  Common::SmartPtr<DORVI::IResourceResolver> resolver(new DORVI::DefaultResourceResolver());
  Common::SmartPtr<DORVI::ConnectionStore> broken(new DORVI::ConnectionStore(
      bare.core.get(), &bare.core->config(), bare.dispatcher.get(), resolver.get(), "no-such-module.so"));
  try {
    broken->startup();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to load 'no-such-module.so'");
  }
  EXPECT_THROW(broken->obtainConnection("tcp://127.0.0.1:1", nullptr), DORVI::InvalidUseException);
  broken->shutdown(true);
}

// Received packets of both sides reach their core's dispatcher: a call there and back, per encoding.
TEST(ConnectionStore, CallsReachTheServedObjectInEveryEncoding) {
  StoreSide server;
  auto probe = server.activateProbe();
  const std::string uri = server.listen();
  for (const char* encoding : {"binary", "json", "rapidjson"}) {
    SCOPED_TRACE(encoding);
    StoreSide client({encoding});
    DORVI::Connection* connection = client.store->obtainConnection(uri.c_str(), nullptr);
    ASSERT_NE(connection, nullptr);
    EXPECT_NE(std::string(connection->getDescription()).find(std::string("Active, ") + encoding + ","),
              std::string::npos)
        << connection->getDescription();
    EXPECT_EQ(storetest::echo(connection, probe->objectId(), 41), 41);
  }
}

TEST(ConnectionStore, CachedConnectionIsReusedWithoutTraffic) {
  StoreSide server;
  auto probe = server.activateProbe();
  const std::string uri = server.listenNumeric();
  StoreSide client;
  DORVI::Connection* first = client.store->obtainConnection(uri.c_str(), nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(conntest::eventually([&] { return server.store->getConnectionCount() == 1; }));
  kyrtest::LogCapture log;
  DORVI::Connection* second = client.store->obtainConnection(uri.c_str(), nullptr);
  EXPECT_EQ(second, first);
  EXPECT_FALSE(log.contains("initiating connection"));
  EXPECT_EQ(client.store->getConnectionCount(), 1u);
  EXPECT_EQ(server.store->getConnectionCount(), 1u);
  EXPECT_EQ(client.store->getConnection(net::URI::FromString(uri)), first);
  // The name of the host finds the same connection.
  const std::string named = "tcp://localhost:" + uri.substr(uri.rfind(':') + 1);
  EXPECT_EQ(client.store->obtainConnection(named.c_str(), nullptr), first);
  EXPECT_EQ(storetest::echo(first, probe->objectId(), 7), 7);
}

// A WebSocket connection is cached under the whole URI text it was asked for.
TEST(ConnectionStore, WebSocketConnectionIsFoundByItsUriText) {
  PythonPeer peer({"--ws", accepted("json")}, "redirect_peer.py");
  const int port = peer.port();
  ASSERT_GT(port, 0);
  StoreSide client({"json"});
  const std::string uri = "ws://127.0.0.1:" + std::to_string(port) + "/objects";
  DORVI::Connection* first = client.store->obtainConnection(uri.c_str(), nullptr);
  ASSERT_NE(first, nullptr);
  // The whole URI travels in the WebSocket request; the handshake asks for the empty resource.
  EXPECT_EQ(peer.got(), R"({"dorvi":"1.5","request":{"encoding":["json"],"resource":""}})");
  EXPECT_EQ(std::string(first->getRemoteURI()), uri);
  kyrtest::LogCapture log;
  EXPECT_EQ(client.store->obtainConnection(uri.c_str(), nullptr), first);
  EXPECT_TRUE(log.contains("checking for existing ws(s) connection to '" + uri + "'"));
  EXPECT_FALSE(log.contains("initiating connection"));
  EXPECT_EQ(client.store->getConnectionCount(), 1u);
}

TEST(ConnectionStore, UriWithoutPortIsWarnedAboutAndNeverCached) {
  StoreSide client;
  kyrtest::LogCapture log;
  EXPECT_ANY_THROW(client.store->obtainConnection("tcp://127.0.0.1", nullptr));
  bool warned = false;
  for (const auto& e : log.events(kStoreLogger, "WARN")) {
    warned |= e.message == "due to no port specification in 'tcp://127.0.0.1', this connection will always be "
                           "created (never cached)";
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(client.store->getConnectionCount(), 0u);
}

TEST(ConnectionStore, UnknownSchemeHasNoTransport) {
  StoreSide client;
  try {
    client.store->obtainConnection("nope://127.0.0.1:1", nullptr);
    FAIL() << "no exception";
  } catch (const DORVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(), "transport protocol 'nope' not found");
  }
}

TEST(ConnectionStore, FourRedirectsAreFollowed) {
  const std::string hop = redirectTo("tcp://127.0.0.1:{port}");
  PythonPeer peer({hop, hop, hop, hop, accepted("json")}, "redirect_peer.py");
  const int port = peer.port();
  ASSERT_GT(port, 0);
  StoreSide client({"json"});
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  kyrtest::LogCapture log;
  DORVI::Connection* connection = client.store->obtainConnection(uri.c_str(), nullptr);
  ASSERT_NE(connection, nullptr);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(peer.got(), R"({"dorvi":"1.5","request":{"encoding":["json"],"resource":""}})");
  }
  EXPECT_EQ(log.count(kStoreLogger, "INFO"), 9u);  // five "initiating", four "redirecting"
  EXPECT_TRUE(log.contains("redirecting to '" + uri + "'"));
}

TEST(ConnectionStore, FifthRedirectIsRefused) {
  const std::string hop = redirectTo("tcp://127.0.0.1:{port}");
  PythonPeer peer({hop, hop, hop, hop, hop}, "redirect_peer.py");
  const int port = peer.port();
  ASSERT_GT(port, 0);
  StoreSide client({"json"});
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  kyrtest::LogCapture log;
  try {
    client.store->obtainConnection(uri.c_str(), nullptr);
    FAIL() << "no exception";
  } catch (const DORVI::InternalException& e) {
    EXPECT_STREQ(e.what(), "maximum number of redirections exceeded");
  }
  for (int i = 0; i < 5; ++i) EXPECT_NE(peer.got().find("request"), std::string::npos);
  EXPECT_EQ(peer.line(), "DONE");
  bool warned = false;
  for (const auto& e : log.events(kStoreLogger, "WARN")) warned |= e.message == "maximum number of redirections exceeded";
  EXPECT_TRUE(warned);
  EXPECT_EQ(client.store->getConnectionCount(), 0u);
}

// The peer's answer picks the exception class; the text names the URI and ends with the peer's message.
TEST(ConnectionStore, RefusalsMapToExceptionClasses) {
  struct Case {
    std::string answer;
    std::string ending;
    int kind;  // 0 RemoteException, 1 TimeOutException, 2 other RuntimeException
    // The handshake's bound: short only where the peer stays silent, so that a loaded machine does not turn
    // an answer into a time-out.
    int timeoutMs;
  };
  const std::vector<Case> cases{
      {refused(404, "go away"), "go away", 0, 10000},
      {"SILENT", "timeout expired", 1, 300},
      {R"({"dorvi":"1.4","result":{"encoding":"json"}})", "Versions do not match", 2, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    PythonPeer peer({c.answer}, "redirect_peer.py");
    const int port = peer.port();
    ASSERT_GT(port, 0);
    StoreSide client({"json"}, c.timeoutMs);
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    const std::string text = "unable to open connection to '" + uri + "' : " + c.ending;
    const auto start = Clock::now();
    try {
      client.store->obtainConnection(uri.c_str(), nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const DORVI::RemoteException& e) {
      EXPECT_EQ(c.kind, 0);
      EXPECT_EQ(e.what(), text);
    } catch (const DORVI::TimeOutException& e) {
      EXPECT_EQ(c.kind, 1);
      EXPECT_EQ(e.what(), text);
      EXPECT_LT(msSince(start), 3000);
    } catch (const DORVI::RuntimeException& e) {
      EXPECT_EQ(c.kind, 2);
      EXPECT_EQ(e.what(), text);
    }
    EXPECT_EQ(client.store->getConnectionCount(), 0u);
  }
}

// A peer that accepts an encoding nobody offered leaves nothing to cache.
TEST(ConnectionStore, AcceptanceWithoutConnectionIsAnInternalError) {
  PythonPeer peer({accepted("xml")}, "redirect_peer.py");
  const int port = peer.port();
  ASSERT_GT(port, 0);
  StoreSide client({"json"});
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  try {
    client.store->obtainConnection(uri.c_str(), nullptr);
    FAIL() << "no exception";
  } catch (const DORVI::Exception& e) {
    EXPECT_STREQ(e.what(), "unexpected null connection retrieved");
  }
}

// User information and option secrets never reach a log line or an exception text.
TEST(ConnectionStore, SecretsAreMaskedInLogsAndExceptions) {
  PythonPeer peer({refused(403, "no")}, "redirect_peer.py");
  const int port = peer.port();
  ASSERT_GT(port, 0);
  StoreSide client({"json"});
  const std::string uri = "tcp://agent:s3cr3t@127.0.0.1:" + std::to_string(port);
  kyrtest::LogCapture log;
  try {
    client.store->obtainConnection(uri.c_str(), "PrivatePassword=hunter2;");
    FAIL() << "no exception";
  } catch (const DORVI::RemoteException& e) {
    EXPECT_EQ(std::string(e.what()),
              "unable to open connection to 'tcp://agent:****@127.0.0.1:" + std::to_string(port) + "' : no");
  }
  EXPECT_FALSE(log.contains("s3cr3t"));
  EXPECT_FALSE(log.contains("hunter2"));
  EXPECT_TRUE(log.contains("agent:****@"));
}

// A peer's redirect must not move a TLS connection onto a plain transport: refused before any connect.
// A self-signed certificate for 127.0.0.1 and localhost (cert.pem, key.pem) in `dir`.
bool makeCertificate(const kyrtest::TempDir& dir) {
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                           dir.file("key.pem") + "' -out '" + dir.file("cert.pem") +
                           "' -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -days 1 "
                           ">/dev/null 2>&1";
  return std::system(make.c_str()) == 0;
}

// A TLS connection is cached like a plain one: the second request finds it.
TEST(ConnectionStore, TlsConnectionIsCachedAndCarriesCalls) {
  kyrtest::TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  StoreSide server;
  auto probe = server.activateProbe();
  const std::string serverOptions =
      "CertificateFile=" + dir.file("cert.pem") + ";PrivateKeyFile=" + dir.file("key.pem") + ";";
  const std::string local = server.store->startListenService("ssl://127.0.0.1:0", serverOptions.c_str())->getLocalURI();
  const std::string uri = "ssl://127.0.0.1:" + local.substr(local.rfind(':') + 1);
  const std::string trust = "CAFile=" + dir.file("cert.pem") + ";";
  StoreSide client({"binary"}, 5000);
  DORVI::Connection* first = client.store->obtainConnection(uri.c_str(), trust.c_str());
  ASSERT_NE(first, nullptr);
  kyrtest::LogCapture log;
  EXPECT_EQ(client.store->obtainConnection(uri.c_str(), trust.c_str()), first) << first->getRemoteURI();
  EXPECT_FALSE(log.contains("initiating connection"));
  EXPECT_EQ(storetest::echo(first, probe->objectId(), 5), 5);
}

// A peer's redirect must not move a TLS connection onto a plain transport: refused before any connect.
TEST(ConnectionStore, RedirectNeverLeavesTls) {
  kyrtest::TempDir dir;
  ASSERT_TRUE(makeCertificate(dir));
  const std::string trust = "CAFile=" + dir.file("cert.pem") + ";";
  PythonPeer plain({accepted("json")}, "redirect_peer.py");
  const int plainPort = plain.port();
  ASSERT_GT(plainPort, 0);
  for (const std::string scheme : {"tcp", "ssl"}) {
    SCOPED_TRACE(scheme);
    const std::string target = scheme == "tcp" ? "tcp://127.0.0.1:" + std::to_string(plainPort)
                                               : "ssl://127.0.0.1:{port}";
    PythonPeer secure({"--tls", dir.file("cert.pem"), dir.file("key.pem"), redirectTo(target), "SILENT"},
                      "redirect_peer.py");
    const int port = secure.port();
    ASSERT_GT(port, 0);
    StoreSide client({"json"}, 5000);  // a TLS handshake under the sanitizers on a busy machine is slow
    const std::string uri = "ssl://127.0.0.1:" + std::to_string(port);
    if (scheme == "tcp") {
      try {
        client.store->obtainConnection(uri.c_str(), trust.c_str());
        FAIL() << "no exception";
      } catch (const DORVI::RuntimeException& e) {
        EXPECT_EQ(std::string(e.what()), "redirect from '" + uri + "' to '" + target +
                                             "' refused: it would leave a secure transport");
      } catch (const std::exception& e) {
        // The network module's exceptions must be handled while the store keeps the module loaded.
        ADD_FAILURE() << e.what();
      }
      EXPECT_NE(secure.got().find("request"), std::string::npos);
    } else {
      // Staying on TLS is followed: the second TLS hop is asked (and stays silent).
      try {
        client.store->obtainConnection(uri.c_str(), trust.c_str());
        ADD_FAILURE() << "no exception";
      } catch (const DORVI::TimeOutException&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_NE(secure.got().find("request"), std::string::npos);
      EXPECT_NE(secure.got().find("request"), std::string::npos);
    }
  }
  // The plain peer was never connected to: it has read nothing (it gives up waiting after its own bound,
  // which a slow run may reach).
  const std::string plainSaw = plain.line(500);
  EXPECT_EQ(plainSaw.rfind("GOT", 0), std::string::npos) << plainSaw;
}

// Two callers racing to the same uncached address: the reactor thread survives the second caching and both
// get the connection that was cached first.
TEST(ConnectionStore, RacingCallersShareOneConnection) {
  PythonPeer peer({"--together", "2", accepted("json"), accepted("json")}, "redirect_peer.py");
  const int port = peer.port();
  ASSERT_GT(port, 0);
  StoreSide client({"json"});
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  kyrtest::LogCapture log;
  DORVI::Connection* results[2] = {nullptr, nullptr};
  std::string failures[2];
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      try {
        results[i] = client.store->obtainConnection(uri.c_str(), nullptr);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  ASSERT_NE(results[0], nullptr);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(client.store->getConnectionCount(), 1u);
  EXPECT_TRUE(results[0]->isConnected());
  // Both handshakes were accepted before either connection was cached: the second met the first.
  EXPECT_TRUE(log.contains("was cached meanwhile; the new channel is not used"));
  // The reactor still serves: a real call over a new connection.
  StoreSide server;
  auto probe = server.activateProbe();
  DORVI::Connection* other = client.store->obtainConnection(server.listenNumeric().c_str(), nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(storetest::echo(other, probe->objectId(), 3), 3);
}

// A peer whose system never answers the connect holds the caller no longer than the connect time-out.
TEST(ConnectionStore, ConnectIsBoundedByTheConnectTimeOut) {
  PythonPeer peer({"--full", "0.8"}, "redirect_peer.py");
  const int port = peer.port();
  ASSERT_GT(port, 0);
  StoreSide client({"json"}, 300);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  const auto start = Clock::now();
  try {
    client.store->obtainConnection(uri.c_str(), nullptr);
    FAIL() << "no exception";
  } catch (const DORVI::TimeOutException& e) {
    EXPECT_EQ(std::string(e.what()), "unable to open connection to '" + uri + "' : timeout expired");
  }
  EXPECT_LT(msSince(start), 1000);
  EXPECT_EQ(client.store->getConnectionCount(), 0u);
}

// The network module's failures stay readable after the store (and with it the module) has gone.
TEST(ConnectionStore, NetworkFailureOutlivesTheStore) {
  std::string text;
  try {
    StoreSide client({"json"});
    client.store->obtainConnection("tcp://127.0.0.1:1", nullptr);
  } catch (const net::RuntimeException& e) {
    text = e.what();
  }
  EXPECT_NE(text.find("tcp://127.0.0.1:1"), std::string::npos) << text;
}

// Closing waits for every connection to leave the cache; a second shutdown finds nothing to do.
TEST(ConnectionStore, ShutdownEmptiesTheCacheAndTheServices) {
  StoreSide server;
  server.activateProbe();
  const std::string local = server.listen();
  const std::string uri = "tcp://127.0.0.1:" + local.substr(local.rfind(':') + 1);
  StoreSide client;
  ASSERT_NE(client.store->obtainConnection(uri.c_str(), nullptr), nullptr);
  ASSERT_TRUE(conntest::eventually([&] { return server.store->getConnectionCount() == 1; }));
  server.store->shutdown(true);
  EXPECT_EQ(server.store->getConnectionCount(), 0u);
  EXPECT_EQ(server.store->getListenService(local.c_str()), nullptr);
  std::vector<std::string> names;
  server.store->getPacketProtocolNames(names);
  EXPECT_TRUE(names.empty());
  // The client's connection learns of the end.
  EXPECT_TRUE(conntest::eventually([&] { return client.store->getConnectionCount() == 0; }));
  client.store->shutdown(false);
  EXPECT_EQ(client.store->getConnectionCount(), 0u);
}

// Removing a connection that is not cached only logs.
TEST(ConnectionStore, RemovingAnUncachedConnectionIsLogged) {
  StoreSide side;
  Common::SmartPtr<conntest::RecordingConnection> stray(new conntest::RecordingConnection(nullptr, false, "json", ""));
  kyrtest::LogCapture log;
  side.store->removeConnection(stray.get());
  EXPECT_TRUE(log.contains("Connection with uri '' not found in map)"));
}

}  // namespace
