// Two processes, each with its own core, call each other's objects: this test program and the peer
// program dorvi_peer (testpeer/), over "tcp", "ssl", "http", "https", "ws" and "wss" on 127.0.0.1, in every
// encoding.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../testpeer/PeerObject.h"
#include "ConnectionTestSupport.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/IConnection.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "TwoProcessTestSupport.h"
#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "json/Reader.h"

namespace {

using Clock = std::chrono::steady_clock;
using dorvipeer::PeerObjectStub;

// This process's side: a core with the encodings switched as asked, listening on `bindURI`, serving a
// PeerObject. Shut down at the end of the test.
struct LocalCore {
  LocalCore(bool binary, bool json, const std::string& bindURI = "tcp://127.0.0.1:0", const std::string& options = "") {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setBinaryAllowed(binary);
    config->setJSONAllowed(json);
    core = DORVI::ICore::createInstance(nullptr, config.get());
    service = core->startListenService(bindURI.c_str(), options.c_str());
    object = new dorvipeer::PeerObjectSkeleton();
    core->activate(object.get(), __FILE__, __LINE__);
    objectURI = service->object2uri(object.get());
  }
  ~LocalCore() {
    try {
      core->deactivate(object.get());
      core->shutdown(true);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "shutting the test's core down: " << e.what();
    }
  }
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DORVI::IConnectionService> service;
  Common::SmartPtr<dorvipeer::PeerObjectSkeleton> object;
  std::string objectURI;
};

// dorvi_peer with its arguments; `object` is the URI it printed for its PeerObject (empty if it failed).
struct Peer {
  explicit Peer(std::vector<std::string> args) : process(withProgram(std::move(args))) {
    object = process.line("OBJECT ");
  }
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), kyrtest::binaryDir() + "/dorvi_peer");
    return args;
  }
  // The listen URI and the object id of `object`.
  std::string listenURI() const { return object.substr(0, object.find('?')); }
  std::string objectId() const { return object.substr(object.find('?') + 1); }
  // Ends the peer through its input; true when it shut its core down and ended with 0.
  bool endsCleanly() {
    process.closeInput();
    const bool bye = process.sawLine("BYE");
    return process.finish() == 0 && bye;
  }

  twoproc::ChildProcess process;
  std::string object;
};

struct Case {
  const char* name;
  const char* transport;  // "tcp", "ssl", "http" and "https" (both sides call through such URIs the listen
                          // services of "tcp" and "ssl"), "ws" and "wss" (both sides listen on them)
  bool callerBinary;      // the caller's encodings: its offer is the registered names in byte order
  bool callerJson;
  const char* encoding;   // the encoding the peer must choose
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TwoProcess : public testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Transports, TwoProcess,
                         testing::Values(Case{"tcp_binary", "tcp", true, true, "binary"},
                                         Case{"tcp_json", "tcp", false, true, "json"},
                                         Case{"tcp_rapidjson", "tcp", false, false, "rapidjson"},
                                         Case{"http_binary", "http", true, true, "binary"},
                                         Case{"http_json", "http", false, true, "json"},
                                         Case{"ssl_binary", "ssl", true, true, "binary"},
                                         Case{"ssl_json", "ssl", false, true, "json"},
                                         Case{"https_rapidjson", "https", false, false, "rapidjson"},
                                         Case{"ws_binary", "ws", true, true, "binary"},
                                         Case{"ws_json", "ws", false, true, "json"},
                                         Case{"ws_rapidjson", "ws", false, false, "rapidjson"},
                                         Case{"wss_binary", "wss", true, true, "binary"},
                                         Case{"wss_json", "wss", false, true, "json"},
                                         Case{"wss_rapidjson", "wss", false, false, "rapidjson"}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_P(TwoProcess, EachCallsTheOthersObjectAndExceptionsKeepClassAndCode) {
  const Case& c = GetParam();
  const std::string transport = c.transport;
  const bool web = transport == "http" || transport == "https";
  const bool webSocket = transport == "ws" || transport == "wss";
  const bool ssl = transport == "ssl" || transport == "https" || transport == "wss";
  const auto& pki = twoproc::Certificates::get();
  // Both cores listen on the WebSocket transport, or on "ssl" or "tcp" (no server of the web kinds exists).
  const std::string listenURI = (webSocket ? transport : ssl ? "ssl" : "tcp") + "://127.0.0.1:0";
  LocalCore local(c.callerBinary, c.callerJson, listenURI, ssl ? pki.serverOptions() : "");
  const std::string localOptions = ssl ? pki.clientOptions() : "";

  std::vector<std::string> args{"--listen", listenURI};
  if (ssl) args.insert(args.end(), {"--listen-options", pki.serverOptions()});
  Peer peer(args);
  ASSERT_FALSE(peer.object.empty()) << peer.process.seen();

  // A web scheme's listen service would take port 0 for its default port: the services listen on "tcp" or
  // "ssl", the calls go to the same ports through "http" or "https" URIs. A WebSocket service's addresses
  // carry its own scheme.
  std::string objectURI = peer.object;
  std::string callBackURI = local.objectURI;
  if (webSocket) {
    EXPECT_EQ(objectURI.rfind(transport + "://", 0), 0u) << objectURI;
    EXPECT_EQ(callBackURI.rfind(transport + "://", 0), 0u) << callBackURI;
  }
  if (web) {
    objectURI = transport + objectURI.substr(objectURI.find("://"));
    callBackURI = transport + callBackURI.substr(callBackURI.find("://"));
  }
  const bool plain = transport == "tcp" || transport == "http";
  const std::string options = plain ? "" : pki.clientOptions();

  Common::SmartPtr<DORVI::IRemoteObject> remote(local.core->uri2object(objectURI.c_str(), options.c_str()));
  ASSERT_TRUE(remote) << objectURI;
  const std::string description = remote->getConnection()->getDescription();
  EXPECT_EQ(description.rfind(std::string("{Active, ") + c.encoding + ", ", 0), 0u) << description;
  // The same URI again finds the connection in the cache.
  Common::SmartPtr<DORVI::IRemoteObject> again(local.core->uri2object(objectURI.c_str(), options.c_str()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->getConnection(), remote->getConnection());

  PeerObjectStub stub(remote.get());
  EXPECT_EQ(stub.add(2, 40), 42);
  const std::wstring text = L"h\u00e4llo \u20ac \U0001F600 \"quoted\"\n";
  EXPECT_EQ(Common::wideToUtf8(stub.echo(text)), Common::wideToUtf8(text));

  // The other way: the peer's core calls this process's object.
  EXPECT_EQ(stub.callBack(callBackURI, localOptions, 30, 12), 42);

  struct Failure {
    int code;
    std::string expected;
  };
  for (const Failure& f : {Failure{42, "UserException 42 raised 42"}, Failure{7001, "UserException 7001 raised 7001"},
                           Failure{-2, "RemoteException broken -2"}}) {
    std::string outcome = "no exception";
    try {
      stub.raise(f.code);
    } catch (const DORVI::UserException& e) {
      outcome = "UserException " + std::to_string(e.getErrorCode()) + " " + e.what();
    } catch (const DORVI::RemoteException& e) {
      outcome = std::string("RemoteException ") + e.what();
    } catch (const std::exception& e) {
      outcome = std::string("other ") + e.what();
    }
    EXPECT_EQ(outcome, f.expected);
  }
  // The connection still serves calls after the failures.
  EXPECT_EQ(stub.add(-5, 5), 0);

  EXPECT_TRUE(peer.endsCleanly()) << peer.process.seen();
}

// A peer killed while a call of this process waits for its answer: the call ends at once with
// ConnectionLostException, not after its (here one minute) time-out.
TEST(TwoProcessFaults, PeerKilledWhileACallWaitsEndsTheCallAtOnce) {
  LocalCore local(true, true);
  Peer peer({"--listen", "tcp://127.0.0.1:0"});
  ASSERT_FALSE(peer.object.empty()) << peer.process.seen();
  Common::SmartPtr<DORVI::IRemoteObject> remote(local.core->uri2object(peer.object.c_str(), ""));
  ASSERT_TRUE(remote);
  PeerObjectStub stub(remote.get());

  std::atomic<bool> killed{false};
  Clock::time_point killedAt;
  std::thread killer([&] {
    if (!peer.process.sawLine("WAITING")) return;
    killedAt = Clock::now();
    peer.process.kill();
    killed = true;
  });
  std::string outcome = "no exception";
  try {
    stub.wait(30000, 60000);
  } catch (const DORVI::ConnectionLostException& e) {
    outcome = std::string("ConnectionLostException ") + e.what();
  } catch (const std::exception& e) {
    outcome = std::string("other ") + e.what();
  }
  const auto ended = Clock::now();
  killer.join();
  ASSERT_TRUE(killed) << peer.process.seen();
  EXPECT_EQ(outcome, "ConnectionLostException Connection to remote object has been terminated");
  EXPECT_LT(ended - killedAt, std::chrono::seconds(3));
}

// The peer calls an object of this process whose URI it was given on its command line.
TEST(TwoProcessFaults, PeerCallsTheObjectGivenOnItsCommandLine) {
  LocalCore local(true, true);
  Peer peer({"--listen", "tcp://127.0.0.1:0", "--no-binary", "--call", local.objectURI});
  ASSERT_FALSE(peer.object.empty()) << peer.process.seen();
  EXPECT_EQ(peer.process.line("CALLED "), "42") << peer.process.seen();
  EXPECT_TRUE(peer.endsCleanly()) << peer.process.seen();
}

// An independent check of the full core: a python3 client performs the handshake by hand, negotiates
// "json" and asks the peer's object store (id -1) for the id of "PeerObject" with a hand-written packet.
TEST(TwoProcessPython, HandWrittenHandshakeAndCallReachThePeersObjectStore) {
  Peer peer({"--listen", "tcp://127.0.0.1:0"});
  ASSERT_FALSE(peer.object.empty()) << peer.process.seen();
  const std::string port = peer.listenURI().substr(peer.listenURI().rfind(':') + 1);
  const std::string request = R"({"dorvi":"1.5","request":{"encoding":["json","rapidjson"],"resource":""}})";
  const std::string call =
      R"({"payload":{"Dispatch":{"invokeS":{"completionHandlerId":7,"methodName":"getObjectId","objectId":-1},)"
      R"("type":156},"objectName":"PeerObject"}})"
      "\n";
  conntest::PythonPeer client({"call", port, conntest::toHex(request), conntest::toHex(call)});
  EXPECT_EQ(client.got(), R"({"dorvi":"1.5","result":{"encoding":"json"}})");
  const std::string answer = client.got();
  Json::Value value;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(answer, value)) << answer;
  EXPECT_EQ(std::to_string(value.get("payload").get("returnValue").asInt()), peer.objectId()) << answer;
  EXPECT_EQ(value.get("payload").get("Dispatch").get("result").get("completionHandlerId").asInt(), 7) << answer;
  EXPECT_TRUE(peer.endsCleanly()) << peer.process.seen();
}

}  // namespace
