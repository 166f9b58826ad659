/*
 * Runs both halves of the connection handshake over loopback TCP sockets and compares the JSON on
 * the wire, the returned outcomes and the connections that result. The active tests open a channel
 * to a scripted Python peer that plays back prepared answers. The passive tests use a fixture with
 * a listener, a running handshake thread and a table-driven resolver, and send it messages from
 * Python clients. Connections on the passive side appear asynchronously, so the tests poll for
 * them with a time limit before looking at them. The last test covers the loader of the network
 * module.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ActiveConnectionHandshake.h"
#include "ConnectionHandshakeThread.h"
#include "ConnectionTestSupport.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "PassiveConnectionHandshake.h"
#include "testing/TcpEcho.h"

namespace {

using conntest::PythonPeer;
using conntest::RecordingFactory;
using conntest::toHex;
using DORVI::ResourceResult;

// Has to agree with kRequest below in content and order, because the request carries the offered
// encodings in the order given here.
const std::vector<std::string> kOffered{"binary", "json", "rapidjson"};
// Compared byte for byte with what the peer received, so the order of the keys and the absence of
// blanks matter. The empty resource is the "" that negotiate passes.
const char kRequest[] = R"({"dorvi":"1.5","request":{"encoding":["binary","json","rapidjson"],"resource":""}})";

// Runs one active exchange against the peer at `port`; the channel is closed unless a connection took it.
ResourceResult negotiate(conntest::NetRig& rig, int port, RecordingFactory* factory, int connectTimeout = 5000,
                         Common::SmartPtr<DORVI::ActiveConnectionHandshake>* keep = nullptr,
                         Common::SmartPtr<net::IChannel>* keepChannel = nullptr) {
  Common::SmartPtr<DORVI::Config> config(new DORVI::Config());
  config->setConnectTimeout(connectTimeout);
  Common::SmartPtr<DORVI::ActiveConnectionHandshake> handshake(new DORVI::ActiveConnectionHandshake(config.get()));
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  Common::SmartPtr<net::IChannel> channel(rig.factory->openChannel(rig.reactor.get(), uri.c_str(), handshake.get(), nullptr));
  const ResourceResult result = handshake->negotiateConnection(channel.get(), factory, "", kOffered, 0);
  // Lets a test look at the handshake after the exchange, for example to see whether it is still
  // the channel's handler.
  if (keep != nullptr) *keep = handshake;
  // A caller that passes keepChannel gets the channel still open and has to end it itself,
  // directly or through the connection. Otherwise it is closed here, before the caller looks at
  // the result.
  if (keepChannel != nullptr)
    *keepChannel = channel;
  else
    channel->close();
  return result;
}

// One scripted answer and the outcome it must lead to. The meaning of text follows the status: the
// chosen encoding for 0, the new address for 1, an error message for the negative ones.
struct AnswerCase {
  const char* name;
  // A chunk that reads CLOSE is passed to the peer as it stands instead of being sent as hex
  // bytes.
  std::vector<std::string> chunks;  // sent 50 ms apart
  int status;
  std::string text;
  // The code from the peer's error object. It differs from 0 just in the cases with status -10;
  // failures found on this side leave it 0.
  int code;
};

// One peer serves the whole table, one prepared reply per connection, so the replies and the loop
// that connects must run through the cases in the same order.
TEST(ActiveConnectionHandshake, SendsTheRequestAndTurnsEveryAnswerIntoAnOutcome) {
  const std::string accept = R"({"dorvi":"1.5","result":{"encoding":"binary"}})";
  // The negative statuses tell apart who failed: -10 passes on an error the peer reported, -6 is
  // valid JSON with wrong content, -7 another version, -3 text that is no JSON and -4 a closed
  // socket. The near misses matter too: "1.50" is not "1.5", true counts as the integer 1, 2.5 is
  // no integer, and 4294967296 (2 to the power of 32) does not fit an int. An error wins over a
  // result in the same message.
  const std::vector<AnswerCase> cases = {
      {"accept", {accept}, 0, "binary", 0},
      {"split over reads", {R"({"dorvi":"1.5","res)", R"(ult":{"encoding":"json"}})"}, 0, "json", 0},
      {"blanks around", {"\r\n  " + accept + "\n"}, 0, "binary", 0},
      {"redirect", {R"({"dorvi":"1.5","redirect":"tcp://127.0.0.1:1"})"}, 1, "tcp://127.0.0.1:1", 0},
      {"error", {R"({"dorvi":"1.5","error":{"code":-9,"message":"none of the encodings are allowed/available"}})"},
       -10, "none of the encodings are allowed/available", -9},
      {"error code true", {R"({"dorvi":"1.5","error":{"code":true,"message":"m"}})"}, -10, "m", 1},
      {"error before result", {R"({"dorvi":"1.5","result":{"encoding":"json"},"error":{"code":3,"message":"e"}})"},
       -10, "e", 3},
      {"error code fraction", {R"({"dorvi":"1.5","error":{"code":2.5,"message":"m"}})"}, -6,
       "member 'code' does not exist or is not an integer", 0},
      {"error code too large", {R"({"dorvi":"1.5","error":{"code":4294967296,"message":"m"}})"}, -6,
       "long out of integer range", 0},
      {"error without message", {R"({"dorvi":"1.5","error":{"code":1}})"}, -6,
       "member 'message' does not exist or is not a string", 0},
      {"error not an object", {R"({"dorvi":"1.5","error":"x"})"}, -6, "member 'error' is not an object", 0},
      {"other version", {R"({"dorvi":"1.50","result":{"encoding":"json"}})"}, -7, "Versions do not match", 0},
      {"version as number", {R"({"dorvi":1.5,"result":{"encoding":"json"}})"}, -6,
       "member 'dorvi' does not exist or is not a string", 0},
      {"no verb", {R"({"dorvi":"1.5","answer":{}})"}, -6, "received message does not contain a valid verb", 0},
      {"result not an object", {R"({"dorvi":"1.5","result":7})"}, -6, "member 'result' is not an object", 0},
      {"result without encoding", {R"({"dorvi":"1.5","result":{}})"}, -6,
       "member 'encoding' does not exist or is not a string", 0},
      {"redirect not a string", {R"({"dorvi":"1.5","redirect":5})"}, -6, "member 'redirect' is not a string", 0},
      {"request", {R"({"dorvi":"1.5","request":{"encoding":[],"resource":""}})"}, -6, "unexpected request", 0},
      {"provide", {R"({"dorvi":"1.5","provide":{"encoding":[],"redirect":[],"service":"c"}})"}, -6,
       "unexpected provide", 0},
      {"not json", {R"({"dorvi" "1.5"})"}, -3, "json parse error", 0},
      {"closed", {"CLOSE"}, -4, "socket closed", 0},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) {
    std::string hex;
    // Joins the chunks of one reply with commas, none before the first: the case "split over
    // reads" becomes two hex strings with one comma between them, which the peer sends as two
    // writes.
    for (const auto& chunk : c.chunks) hex += (hex.empty() ? "" : ",") + (chunk == "CLOSE" ? chunk : toHex(chunk));
    replies.push_back(hex);
  }
  std::vector<std::string> args{"server"};
  args.insert(args.end(), replies.begin(), replies.end());
  PythonPeer peer(args);
  const int port = peer.port();
  ASSERT_NE(port, 0);
  conntest::NetRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new factory for each case, so that the count checked below cannot include a connection
    // from an earlier case.
    Common::SmartPtr<RecordingFactory> factory(new RecordingFactory());
    const ResourceResult result = negotiate(rig, port, factory.get());
    // The request must be the same whatever the peer is going to answer.
    EXPECT_EQ(peer.got(), kRequest);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.code, c.code);
    // An assertion that ends the test, because first() below needs a connection to return. Any
    // outcome but 0 must leave the factory unused.
    ASSERT_EQ(factory->count(), c.status == 0 ? 1u : 0u);
    if (c.status == 0) {
      auto connection = factory->first();
      EXPECT_FALSE(connection->passive);
      EXPECT_EQ(connection->encoding, c.text);
      EXPECT_EQ(connection->resource, "");
      connection->closeChannel();
    }
  }
}

// The peer may send its first packet directly behind the answer. Bytes read together with the
// answer belong to the connection and must reach it ahead of what arrives later.
TEST(ActiveConnectionHandshake, BytesBehindTheAnswerReachTheConnection) {
  const std::string answer = R"({"dorvi":"1.5","result":{"encoding":"binary"}})";
  // The length is given because the packet contains zero bytes, at which a plain C string would
  // end: 8 escaped bytes and 5 letters make 13. The literal is split before ABCDE because those
  // letters are hex digits and would otherwise be read as part of the last escape.
  const std::string packet("\x0d\x00\x00\x00\x00\x01\xc0\xdd" "ABCDE", 13);
  // Answer and packet go out as one chunk, "more" as a second one, so the test covers both bytes
  // left over from the handshake and bytes read after the handover.
  PythonPeer peer({"server", toHex(answer + packet) + "," + toHex("more")});
  const int port = peer.port();
  ASSERT_NE(port, 0);
  conntest::NetRig rig;
  Common::SmartPtr<RecordingFactory> factory(new RecordingFactory());
  Common::SmartPtr<net::IChannel> channel;
  // Asks for the channel so that it stays open; closing it at once could cut off the second chunk.
  const ResourceResult result = negotiate(rig, port, factory.get(), 5000, nullptr, &channel);
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(factory->count(), 1u);
  // Waits for 13 + 4 = 17 bytes and checks their order as well as their number.
  EXPECT_EQ(factory->first()->await(packet.size() + 4), packet + "more");
  // The connection has replaced the handshake as the channel's handler, so later input goes
  // straight to it.
  EXPECT_EQ(channel->getChannelHandler(), static_cast<net::IChannelHandler*>(factory->first().get()));
  factory->closeAll();
}

// The provide exchange sends the cookie in the member "service", with the encodings and redirects
// in the order given. The answer is handled as for a request, and the cookie becomes the resource
// of the new connection.
TEST(ActiveConnectionHandshake, AStartedProcessProvidesItselfWithItsCookie) {
  PythonPeer peer({"server", toHex(R"({"dorvi":"1.5","result":{"encoding":"json"}})")});
  const int port = peer.port();
  ASSERT_NE(port, 0);
  conntest::NetRig rig;
  Common::SmartPtr<DORVI::Config> config(new DORVI::Config());
  Common::SmartPtr<DORVI::ActiveConnectionHandshake> handshake(new DORVI::ActiveConnectionHandshake(config.get()));
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  Common::SmartPtr<net::IChannel> channel(rig.factory->openChannel(rig.reactor.get(), uri.c_str(), handshake.get(), nullptr));
  Common::SmartPtr<RecordingFactory> factory(new RecordingFactory());
  const ResourceResult result = handshake->provideConnection(channel.get(), factory.get(), "cookie-7", {"json", "binary"},
                                                             {"tcp://localhost:4711", "ssl://localhost:4712"}, 0);
  EXPECT_EQ(peer.got(), R"({"dorvi":"1.5","provide":{"encoding":["json","binary"],)"
                        R"("redirect":["tcp://localhost:4711","ssl://localhost:4712"],"service":"cookie-7"}})");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.text, "json");
  ASSERT_EQ(factory->count(), 1u);
  EXPECT_EQ(factory->first()->resource, "cookie-7");
  factory->closeAll();
}

TEST(ActiveConnectionHandshake, GivesUpAfterTheConnectTimeOutAndIgnoresALateAnswer) {
  // The answer follows four blanks sent 50 ms apart, long after the 100 ms time-out.
  const std::string answer = R"({"dorvi":"1.5","result":{"encoding":"binary"}})";
  // Hex 20 is a blank, which may precede an answer. With 50 ms between chunks the answer is the
  // fifth one and leaves about 4 x 50 = 200 ms after the first, twice the time-out of 100 ms.
  PythonPeer peer({"server", "20,20,20,20," + toHex(answer)});
  const int port = peer.port();
  ASSERT_NE(port, 0);
  conntest::NetRig rig;
  Common::SmartPtr<RecordingFactory> factory(new RecordingFactory());
  Common::SmartPtr<DORVI::ActiveConnectionHandshake> handshake;
  Common::SmartPtr<net::IChannel> channel;
  const auto start = std::chrono::steady_clock::now();
  const ResourceResult result = negotiate(rig, port, factory.get(), 100, &handshake, &channel);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.status, -2);
  EXPECT_EQ(result.text, "timeout expired");
  // The lower bound shows that the call really waited for its time-out. The upper one is wide, so
  // a slow machine does not fail the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  // Gives the late answer time to arrive while the channel is still open; without the pause the
  // count of 0 below would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(factory->count(), 0u);
  // No connection took the channel over, so the handshake is still its handler.
  EXPECT_EQ(channel->getChannelHandler(), static_cast<net::IChannelHandler*>(handshake.get()));
  channel->close();
}

// The peer resets the connection before the request goes out, so the exchange starts already ended. The
// handshake must not keep the channel then: the channel holds the handshake as its handler, the handshake
// the factory, and in a core the factory holds the connection store with its threads.
TEST(ActiveConnectionHandshake, AChannelThatFailedBeforeTheRequestIsNotKept) {
  uint16_t port = 0;
  const int listener = kyrtest::loopbackListener(port);
  ASSERT_GE(listener, 0);
  conntest::NetRig rig;
  Common::SmartPtr<DORVI::Config> config(new DORVI::Config());
  config->setConnectTimeout(5000);
  Common::SmartPtr<DORVI::ActiveConnectionHandshake> handshake(new DORVI::ActiveConnectionHandshake(config.get()));
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  Common::SmartPtr<net::IChannel> channel(rig.factory->openChannel(rig.reactor.get(), uri.c_str(), handshake.get(), nullptr));
  const int peer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ASSERT_GE(peer, 0);
  // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end,
  // which is what gives the channel an error rather than a plain end of input.
  const linger reset{1, 0};
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(peer);
  // The reactor lets go of the channel once it has told the handshake about the reset.
  ASSERT_TRUE(conntest::eventually([&] { return channel->getRefCount() == 1; }));
  Common::SmartPtr<RecordingFactory> factory(new RecordingFactory());
  const auto start = std::chrono::steady_clock::now();
  const ResourceResult result = handshake->negotiateConnection(channel.get(), factory.get(), "", kOffered, 0);
  // Well below the connect time-out of 5000 ms: the call has to notice that the channel has
  // already ended instead of waiting for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  // The same status as for an orderly close by the peer; the text tells the two apart.
  EXPECT_EQ(result.status, -4);
  EXPECT_EQ(result.text, "socket closed due to error");
  EXPECT_EQ(factory->count(), 0u);
  channel->close();
  // The local pointer is the last reference, so neither the handshake nor the reactor still holds
  // the channel.
  EXPECT_EQ(channel->getRefCount(), 1);
  channel.reset();
  // Dropping the channel must also drop its reference to its handler, and the handshake in turn
  // must not hold the factory. A count above 1 here or on the next line would mean that part of
  // the chain stays alive.
  EXPECT_EQ(handshake->getRefCount(), 1);
  EXPECT_EQ(factory->getRefCount(), 1);
}

// Answers requests from a table: resource -> outcome; "throw" throws; an accepted request picks the first
// offered encoding the table's encodings contain.
class TableResolver : public DORVI::IConnectionFactoryResolver {
public:
  // The status tells the handshake thread what to do: 0 accept, 1 redirect to the address in text,
  // 2 park the request under the cookie in text, negative refuse. The factory is set for an
  // accepted request and left alone otherwise.
  DORVI::ResourceResult resolveConnectionFactory(net::IChannel*, const char* resource,
                                                 const std::vector<std::string>& encodings,
                                                 Common::SmartPtr<DORVI::IConnectionFactory>& factory) override {
    const std::string name = resource;
    // Counted before any outcome is chosen, so requests that throw or are refused count too. Tests
    // use the number to know that a request has reached the thread.
    ++resolved;
    if (name == "throw") throw std::runtime_error("resolution failed");
    if (name == "moved") return {1, "tcp://127.0.0.1:4711", 0};
    if (name == "missing") return {-10, "resource 'missing' not found or accessible", 404};
    // The prefix has 6 characters and the rest is the cookie: "spawn:c1" is parked under "c1".
    if (name.compare(0, 6, "spawn:") == 0) return {2, name.substr(6), 0};
    // The order of the offer decides, not that of the table: rapidjson, json, binary gives json,
    // while binary, json, rapidjson gives binary.
    for (const auto& e : encodings) {
      if (e == "json" || e == "binary") {
        factory = connections.get();
        return {0, e, 0};
      }
    }
    return {-9, "none of the encodings are allowed/available", 0};
  }
  // Separate factories for the two ends of a joined pair let a test check which end got which
  // resource.
  void resolveForwardFactories(net::IChannel*, const char*, net::IChannel*,
                               Common::SmartPtr<DORVI::IConnectionFactory>& requestFactory,
                               Common::SmartPtr<DORVI::IConnectionFactory>& provideFactory) override {
    requestFactory = requestSide.get();
    provideFactory = provideSide.get();
  }

  // Atomic because the handshake thread raises it while the test's thread reads it.
  std::atomic<int> resolved{0};
  Common::SmartPtr<RecordingFactory> connections{new RecordingFactory()};
  Common::SmartPtr<RecordingFactory> requestSide{new RecordingFactory()};
  Common::SmartPtr<RecordingFactory> provideSide{new RecordingFactory()};
};

class PassiveAcceptor : public net::IChannelAcceptor {
public:
  explicit PassiveAcceptor(DORVI::ConnectionHandshakeThread* thread) : thread_(thread) {}
  net::IChannelHandler* accept(net::IChannel* channel) override {
    // A new handshake per accepted channel, all of them sharing the one thread that answers them
    // in arrival order.
    return new DORVI::PassiveConnectionHandshake(channel, thread_.get());
  }

private:
  Common::SmartPtr<DORVI::ConnectionHandshakeThread> thread_;
};

// A listening handshake side on 127.0.0.1 with its thread and a TableResolver.
class PassiveSide : public ::testing::Test {
protected:
  // The thread starts before the listener opens, because a thread that is not running drops what
  // is queued to it and an early client would get no answer.
  void SetUp() override {
    thread = new DORVI::ConnectionHandshakeThread(resolver.get());
    thread->startProcessing();
    // Port 0 lets the system choose a free port, so the real one has to be read back from the
    // server.
    server = rig.factory->startChannelServer(rig.reactor.get(), "tcp://127.0.0.1:0",
                                             new PassiveAcceptor(thread.get()), nullptr);
    const std::string uri = server->getLocalURI();
    // Takes the digits behind the last colon; the first colon belongs to the scheme.
    port = std::stoi(uri.substr(uri.rfind(':') + 1));
  }
  // Closes the listener first, so that no new channels come in, then stops the thread, which must
  // happen before it is released. The connections the tests caused are closed last.
  void TearDown() override {
    server->close();
    thread->stopProcessing();
    resolver->connections->closeAll();
    resolver->requestSide->closeAll();
    resolver->provideSide->closeAll();
  }

  // The encodings are JSON text and not a list, so a test can also pass a faulty array such as
  // ["binary",7]. The resource is inserted without escaping and must not contain quotes or
  // backslashes.
  static std::string request(const std::string& resource, const std::string& encodings) {
    return R"({"dorvi":"1.5","request":{"encoding":)" + encodings + R"(,"resource":")" + resource + R"("}})";
  }
  static std::string provide(const std::string& service, const std::string& encodings) {
    return R"({"dorvi":"1.5","provide":{"encoding":)" + encodings + R"(,"redirect":[],"service":")" + service + R"("}})";
  }
  // Sends `message` from a python3 client and returns the answer it read.
  std::string exchange(const std::string& message) {
    PythonPeer client({"client", std::to_string(port), toHex(message)});
    return client.got();
  }

  // Declared first and therefore destroyed last, after the server, the thread and the resolver
  // that the tests run on top of it.
  conntest::NetRig rig;
  Common::SmartPtr<TableResolver> resolver{new TableResolver()};
  Common::SmartPtr<DORVI::ConnectionHandshakeThread> thread;
  Common::SmartPtr<net::IChannelServer> server;
  int port = 0;
};

// Covers an accept, a redirect, refusals with the resolver's own code, a resolver that throws,
// which the peer sees as code -1 with the exception's text, and a provide whose cookie nobody
// waits for.
TEST_F(PassiveSide, AnswersEachRequestAsTheResolutionDecides) {
  const struct {
    std::string message;
    std::string answer;
  } cases[] = {
      {request("", R"(["rapidjson","json","binary"])"), R"({"dorvi":"1.5","result":{"encoding":"json"}})"},
      {request("moved", "[]"), R"({"dorvi":"1.5","redirect":"tcp://127.0.0.1:4711"})"},
      {request("missing", "[]"),
       R"({"dorvi":"1.5","error":{"code":404,"message":"resource 'missing' not found or accessible"}})"},
      {request("", R"(["rapidjson"])"),
       R"({"dorvi":"1.5","error":{"code":-9,"message":"none of the encodings are allowed/available"}})"},
      {request("throw", "[]"), R"({"dorvi":"1.5","error":{"code":-1,"message":"resolution failed"}})"},
      {provide("unknown", R"(["json"])"), R"({"dorvi":"1.5","error":{"code":-1,"message":"cookie not found in map"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(exchange(c.message), c.answer);
  }
  // The connection is made after the answer has been written, so the client can have its answer
  // before the factory is asked. One message in the table is accepted, hence one connection.
  ASSERT_TRUE(conntest::eventually([&] { return resolver->connections->count() == 1; }));
  auto connection = resolver->connections->first();
  EXPECT_TRUE(connection->passive);
  EXPECT_EQ(connection->encoding, "json");
  EXPECT_EQ(connection->resource, "");
}

// A malformed message is logged and its channel ended without a reply, so the client reads
// nothing. The resolver's factory must not be used.
TEST_F(PassiveSide, MalformedRequestsAreLoggedAndGetNoAnswer) {
  kyrtest::LogCapture log;
  EXPECT_EQ(exchange(request("", R"(["binary",7])")), "");
  // Two things are wrong here, a null encoding and no resource; the log names the missing
  // resource.
  EXPECT_EQ(exchange(R"({"dorvi":"1.5","request":{"encoding":null}})"), "");
  ASSERT_TRUE(conntest::eventually([&] {
    return log.contains("not handling result: -6 : 'array item 1 is not a string'") &&
           log.contains("not handling result: -6 : 'member 'resource' does not exist or is not a string'");
  }));
  EXPECT_EQ(resolver->connections->count(), 0u);
}

TEST_F(PassiveSide, ParkedRequestIsJoinedWithTheProvideOfItsCookieInTheRequestsOrder) {
  PythonPeer requester({"client", std::to_string(port), toHex(request("spawn:c1", R"(["rapidjson","json","binary"])")), "5"});
  // Makes sure that the first request has reached the thread before the second is sent. The thread
  // works in arrival order, so the duplicate is then certain to be the one refused.
  ASSERT_TRUE(conntest::eventually([&] { return resolver->resolved == 1; }));
  PythonPeer duplicate({"client", std::to_string(port), toHex(request("spawn:c1", R"(["json"])")), "5"});
  // The refusal goes to the newcomer; the request parked first keeps its place and is still served
  // below.
  EXPECT_EQ(duplicate.got(), R"({"dorvi":"1.5","error":{"code":-1,"message":"cookie already present in map"}})");
  // Of the requester's rapidjson, json, binary the provider lacks the first, so json is chosen.
  // Both ends must be told the same encoding, as their connections will talk to each other.
  EXPECT_EQ(exchange(provide("c1", R"(["json","binary"])")), R"({"dorvi":"1.5","result":{"encoding":"json"}})");
  EXPECT_EQ(requester.got(), R"({"dorvi":"1.5","result":{"encoding":"json"}})");
  ASSERT_TRUE(conntest::eventually(
      [&] { return resolver->requestSide->count() == 1 && resolver->provideSide->count() == 1; }));
  // The requesting end keeps the full resource name, the providing end is known by the bare
  // cookie.
  EXPECT_EQ(resolver->requestSide->first()->resource, "spawn:c1");
  EXPECT_EQ(resolver->provideSide->first()->resource, "c1");

  PythonPeer refused({"client", std::to_string(port), toHex(request("spawn:c2", R"(["json"])")), "5"});
  // The third resolution, after c1 and its refused duplicate. Without this wait the provide could
  // overtake the request and be told that its cookie is unknown.
  ASSERT_TRUE(conntest::eventually([&] { return resolver->resolved == 3; }));
  const std::string none = R"({"dorvi":"1.5","error":{"code":-9,"message":"none of the encodings are allowed/available"}})";
  // With no encoding in common both ends get the same refusal, so the parked requester is not left
  // waiting.
  EXPECT_EQ(exchange(provide("c2", R"(["binary"])")), none);
  EXPECT_EQ(refused.got(), none);
}

TEST_F(PassiveSide, ParkedRequestsEndWithTheirChannelOrAfterTheLimit) {
  // Each row lets just one of the two causes act: the first client leaves after 0.2 s under a
  // limit of 60 s, the second would wait 5 s but meets a limit of 200 ms.
  const struct {
    const char* name;
    const char* cookie;
    const char* quietSeconds;  // how long the requester waits for an answer before it closes
    int limitMs;
  } cases[] = {
      {"requester closes", "gone", "0.2", 60000},
      {"limit passes", "late", "5", 200},
  };
  const std::string notFound = R"({"dorvi":"1.5","error":{"code":-1,"message":"cookie not found in map"}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per row, so that the message logged for the first row cannot satisfy the wait
    // in the second.
    kyrtest::LogCapture log;
    thread->setParkedRequestLimit(c.limitMs);
    PythonPeer requester({"client", std::to_string(port), toHex(request(std::string("spawn:") + c.cookie, R"(["json"])")),
                          c.quietSeconds});
    ASSERT_TRUE(conntest::eventually([&] { return log.contains("dropping a parked request"); }));
    // The cookie has left the map, so a late provide is answered like one with an unknown cookie.
    EXPECT_EQ(exchange(provide(c.cookie, R"(["json"])")), notFound);
    // Checked after the provide as well as the drop: neither may write the cookie to the log,
    // since whoever brings it is paired with the waiting request.
    EXPECT_FALSE(log.contains(c.cookie));
  }
}

// A new thread object counts as stopped, so stopping it before any start is refused just like a
// second stop.
TEST(ConnectionHandshakeThread, StartAndStopAreRefusedTwice) {
  Common::SmartPtr<TableResolver> resolver(new TableResolver());
  Common::SmartPtr<DORVI::ConnectionHandshakeThread> thread(new DORVI::ConnectionHandshakeThread(resolver.get()));
  EXPECT_THROW(
      {
        try {
          thread->stopProcessing();
        } catch (const DORVI::InternalException& e) {
          EXPECT_STREQ(e.what(), "Thread already stopped");
          // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its text
          // has been checked.
          throw;
        }
      },
      DORVI::InternalException);
  thread->startProcessing();
  try {
    thread->startProcessing();
    ADD_FAILURE() << "second start accepted";
  } catch (const DORVI::InternalException& e) {
    EXPECT_STREQ(e.what(), "Thread already running");
  }
  // The refused second start leaves the first run intact; it has to be stopped before the object
  // is released.
  thread->stopProcessing();
}

// Joins the real active and passive sides without a scripted peer. The active side offers binary
// first and the resolver accepts it, so both agree on binary.
TEST_F(PassiveSide, TwoCoresHandshakeOverTcpAndTheChannelGoesToTheConnections) {
  Common::SmartPtr<RecordingFactory> factory(new RecordingFactory());
  Common::SmartPtr<net::IChannel> channel;
  const ResourceResult result = negotiate(rig, port, factory.get(), 5000, nullptr, &channel);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.text, "binary");
  // The active side can return as soon as it has the answer, before the passive side has made its
  // connection.
  ASSERT_TRUE(conntest::eventually([&] { return resolver->connections->count() == 1; }));
  const std::string bytes = "first packet bytes";
  ASSERT_EQ(channel->getWriteDataStream()->send(static_cast<int>(bytes.size()), bytes.data()),
            static_cast<int>(bytes.size()));
  // Bytes sent after the handshake must arrive at the passive connection, which shows that its
  // channel was handed over.
  EXPECT_EQ(resolver->connections->first()->await(bytes.size()), bytes);
  factory->closeAll();
}

TEST(NetModuleLoader, LoadsTheNetworkModuleFromTheFolderOfTheNetworkLibrary) {
  DORVI::NetModuleLoader loader;
  EXPECT_EQ(loader.fileName(), "netrel2-vc141_x64_Release.dll");
  EXPECT_EQ(loader.folder(), kyrtest::binaryDir());
  EXPECT_NE(loader.get(), nullptr);
  // Naming a module that does not exist is accepted here; the failure comes from get(), which is
  // why the constructor stands outside the try block.
  DORVI::NetModuleLoader missing("no-such-module.dll");
  try {
    missing.get();
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to load 'no-such-module.dll'");
  }
}

}  // namespace
