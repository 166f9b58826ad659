// The "ws" and "wss" transports and their channels against real WebSocket peers on 127.0.0.1: the python
// peer directly, and through squid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ChannelFactory.h"
#include "InternalException.h"
#include "WebSocketSecureTransportProtocol.h"
#include "WebSocketTestSupport.h"
#include "WebSocketTransportProtocol.h"
#include "net/SocketOptions.h"
#include "testing/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
using wstest::RecordingHandler;

// Parameter of the fixture below: the same tests run once per scheme, and `secure` selects the
// transport, the peer's certificate and the few expected texts that differ.
struct Scheme {
  const char* name;
  bool secure;
};

// googletest finds this by argument-dependent lookup and prints the scheme's name in failures
// instead of the struct's raw bytes.
void PrintTo(const Scheme& scheme, std::ostream* out) { *out << scheme.name; }

// The returned name ends the test's own name, so a run can be filtered by "ws" or "wss".
std::string schemeName(const testing::TestParamInfo<Scheme>& info) { return info.param.name; }

// Sends to a peer that reads nothing until the channel has refused every send for 300 ms (at most 10 s);
// `sent` counts the bytes taken.
testing::AssertionResult sendUntilTheRingRefuses(net::IChannel* channel, size_t& sent) {
  const std::string chunk(4096, 'd');
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto lastTaken = Clock::now();
  // The 300 ms count from the last accepted send, not from the start. A ring that still drains
  // slowly into the socket restarts the window, so a short refusal is not taken for a full ring.
  while (Clock::now() - lastTaken < std::chrono::milliseconds(300)) {
    if (Clock::now() >= deadline) return testing::AssertionFailure() << "the ring never filled up";
    // Three results matter: negative is a failure, 0 means no room at the moment, and a positive
    // count may be less than the 4096 offered, which is why `sent` adds n and not the chunk's
    // size.
    const int n = channel->getWriteDataStream()->send(static_cast<int>(chunk.size()), chunk.data());
    if (n < 0) return testing::AssertionFailure() << "a send failed after " << sent << " bytes";
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastTaken = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return testing::AssertionSuccess();
}

// Fixture with one reactor, one peer and one transport per test. Members are destroyed in reverse
// order, so the transport goes before the peer and the reactor, and the channels, being locals of
// the tests, are released before any of them.
class WebSocketTransport : public testing::TestWithParam<Scheme> {
protected:
  void SetUp() override {
    peer = std::make_unique<wstest::PythonPeer>(GetParam().secure ? "server" : "");
    makeTransport();
  }
  // The ws transport keeps its own copy of the socket options, so a test that changes `options`
  // has to call this again before opening a channel. The casts give both branches of the
  // conditional one common type.
  void makeTransport() {
    transport = GetParam().secure
                    ? static_cast<net::ITransportProtocol*>(new websocket::WebSocketSecureTransportProtocol(options))
                    : static_cast<net::ITransportProtocol*>(new websocket::WebSocketTransportProtocol(options));
  }
  std::string uri(int port, const std::string& path) const {
    return std::string(GetParam().name) + "://localhost:" + std::to_string(port) + path;
  }
  // `extra` replaces the default rather than adding to it: a caller that passes its own text must
  // repeat EnableProxy=false if it still wants a direct connection. The trust settings are sent
  // for both schemes.
  std::string channelOptions(const std::string& extra = "EnableProxy=false") const {
    return extra + ";LoadCryptoCertStore=false;CAFile=" + tlstest::Pki::get().file("ca.pem");
  }
  Common::SmartPtr<net::IChannel> open(int port, const std::string& path, RecordingHandler* handler) {
    return transport->openChannel(reactor.get(), uri(port, path).c_str(), handler, channelOptions().c_str());
  }
  // Opens a channel that is expected to fail and returns the exception as text. The prefix records
  // which type arrived, so a test can check the type and the message in one comparison.
  std::string openFailure(int port, const std::string& path, const std::string& extra = "EnableProxy=false") {
    Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
    try {
      // The result is discarded, so a channel that does open is released at once and the function
      // falls through to its last line.
      transport->openChannel(reactor.get(), uri(port, path).c_str(), handler.get(), channelOptions(extra).c_str());
    } catch (const websocket::InternalException& e) {
      return std::string("websocket:") + e.what();
    } catch (const std::exception& e) {
      return std::string("other:") + e.what();
    }
    return "(no exception)";
  }

  socketio::socket_options options;
  wstest::RunningReactor reactor;
  std::unique_ptr<wstest::PythonPeer> peer;
  Common::SmartPtr<net::ITransportProtocol> transport;
};

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketTransport, testing::Values(Scheme{"ws", false}, Scheme{"wss", true}),
                         schemeName);

TEST_P(WebSocketTransport, BinaryMessagesArriveAsOneByteStream) {
  // The capture has to exist before the channel opens, because the proxy line is logged while
  // connecting.
  kyrtest::LogCapture log;
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel = open(peer->libPort(), "/echo", handler.get());
  EXPECT_TRUE(log.contains("Connecting through proxy was disabled, only trying a direct connection attempt"));
  EXPECT_EQ(std::string(channel->getRemoteURI()), uri(peer->libPort(), "/echo"));
  // rfind with position 0 is a prefix test. The local port is picked by the system, so the text is
  // compared just up to the colon before it.
  EXPECT_EQ(std::string(channel->getLocalURI()).rfind(std::string(GetParam().name) + "://127.0.0.1:", 0), 0u);

  std::string big(300000, '\0');
  // The i / 251 term shifts the pattern as it goes on, so a lost or swapped block of 256 bytes
  // shows: byte 0 is 0, while byte 256 is 7 * 256 + 1 = 1793, whose low byte is 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const std::string expected = "ab" + std::string("cde") + big;
  ASSERT_TRUE(wstest::sendAll(channel.get(), "ab"));
  ASSERT_TRUE(wstest::sendAll(channel.get(), "cde"));
  ASSERT_TRUE(wstest::sendAll(channel.get(), big, 65536));
  // Three messages of 2, 3 and 300000 bytes must come back as one run of 300005 bytes. The handler
  // sees no message borders, so the test compares the joined text.
  ASSERT_TRUE(handler->waitForBytes(expected.size(), std::chrono::seconds(20))) << handler->data().size();
  // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing 300 KB twice.
  EXPECT_TRUE(handler->data() == expected);
  const auto closing = Clock::now();
  channel->close();
  EXPECT_LT(Clock::now() - closing, std::chrono::seconds(2));  // the server answered the closing handshake
  EXPECT_EQ(handler->closes() + handler->errors(), 0);  // a user's close tells the handler nothing
  EXPECT_TRUE(peer->waitFor("LIBCLOSED code=1000 reason=close"));
}

TEST_P(WebSocketTransport, TextMessagesAreDroppedAndBinaryOnesAfterThemArrive) {
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel = open(peer->libPort(), "/text-then-binary", handler.get());
  // "after-text" is 10 bytes. The echoed "!" makes 11 and shows that the dropped text message
  // neither broke the channel in either direction nor turned up late between the two.
  ASSERT_TRUE(handler->waitForBytes(10));
  ASSERT_TRUE(wstest::sendAll(channel.get(), "!"));
  ASSERT_TRUE(handler->waitForBytes(11));
  EXPECT_EQ(handler->data(), "after-text!");
  channel->close();
}

TEST_P(WebSocketTransport, PingIsAnsweredWithTheSamePayload) {
  kyrtest::LogCapture log;
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel = open(peer->libPort(), "/ping", handler.get());
  // Waits for the 7 bytes of "pong-ok", which arrive as ordinary data; the ping's own payload is
  // looked for in the log instead, as it must not reach the handler.
  ASSERT_TRUE(handler->waitForBytes(7));
  EXPECT_EQ(handler->data(), "pong-ok");
  EXPECT_TRUE(log.contains("]( hdl = ..., payload = ping-payload-42 )"));
  channel->close();
}

TEST_P(WebSocketTransport, ServerCloseGivesOneOnCloseAndLaterMessagesAreRefused) {
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel = open(peer->libPort(), "/server-close", handler.get());
  // Both conditions are needed: the data must have been delivered as well as the close, whichever
  // the waiting thread notices first.
  ASSERT_TRUE(handler->waitFor([&] { return handler->data() == "bye" && handler->closes() > 0; }));
  // Leaves time for a wrong second callback, which the exact counts below would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handler->closes(), 1);
  EXPECT_EQ(handler->errors(), 0);
  // The channel interface does not offer the subscriber side, hence the cross-cast. After the
  // server's close the reactor must have let go of the channel without any close() from the user.
  EXPECT_FALSE(reactor.get()->hasSubscriber(dynamic_cast<socketio::ISelectEventSubscriber*>(channel.get())));
  // The engine refuses a message on a closed connection: reported as not sent, never as taken.
  EXPECT_EQ(channel->getWriteDataStream()->send(3, "abc"), -1);
  channel->close();
}

TEST_P(WebSocketTransport, CloseSendsTheCloseFrameAndGivesUpOnAMuteServer) {
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel = open(peer->rawPort(), "/mute", handler.get());
  // Started after the open, so the warning found below can come just from close().
  kyrtest::LogCapture log;
  const auto started = Clock::now();
  channel->close();
  const auto took = Clock::now() - started;
  // close() blocks here for the whole closing time-out of about 5 s. The lower bound shows that it
  // did wait for the server's answer, and the upper one leaves 2 s for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LE(took, std::chrono::milliseconds(7000));
  const std::string warning = std::string("]: websocket close time out expired, closing ") +
                              (GetParam().secure ? "SSL/TCP" : "TCP") + " socket anyway";
  EXPECT_TRUE(log.contains(warning));
  // Close code 1000 and the reason "close": 7 bytes.
  EXPECT_TRUE(peer->waitFor("FRAME opcode=8 len=7")) << peer->output();
}

// The exception joins two parts with " : ", the engine's own message and the reason phrase of the
// HTTP answer, so the user learns why the server refused.
TEST_P(WebSocketTransport, ForbiddenAnswerGivesTheEnginesTextAndTheStatusText) {
  EXPECT_EQ(openFailure(peer->libPort(), "/forbidden"), "websocket:Invalid HTTP status. : Forbidden");
}

// Bytes that were read together with the HTTP answer are no longer in the socket, so nothing would
// wake the reactor for them. They must be delivered without waiting for more input, or
// "early-bird" would hang.
TEST_P(WebSocketTransport, MessageThatCameWithTheSwitchingAnswerIsDelivered) {
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel = open(peer->rawPort(), "/with-message", handler.get());
  ASSERT_TRUE(handler->waitForBytes(10));
  EXPECT_EQ(handler->data(), "early-bird");
  channel->close();
}

TEST_P(WebSocketTransport, EveryFrameHasItsOwnRandomMaskingKeyAndEmptySendsSendNothing) {
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel = open(peer->rawPort(), "/masks", handler.get());
  // An empty send returns 0, the same value as a refusal for want of room, so the return value
  // alone does not show whether a frame went out; the size check below does.
  EXPECT_EQ(channel->getWriteDataStream()->send(0, "x"), 0);
  // More frames than one draw of keys holds.
  constexpr int kFrames = 80;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(wstest::sendAll(channel.get(), "m"));
  // The peer answers a frame with the 4 bytes of its masking key, so 80 frames give 320 bytes.
  ASSERT_TRUE(handler->waitForBytes(4 * kFrames));
  // A stray key from the empty send would bring 324 bytes; the pause gives it time to arrive
  // before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string keys = handler->data();
  ASSERT_EQ(keys.size(), 4u * kFrames);  // the empty send made no frame
  std::set<std::string> distinct;
  for (int i = 0; i < kFrames; ++i) distinct.insert(keys.substr(4 * static_cast<size_t>(i), 4));
  // With random 32-bit keys, two equal ones among 80 are very unlikely: 3160 pairs against about
  // 4.3 billion values. A repeat therefore points to reused keys.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(distinct.count(std::string(4, '\0')), 0u);
  EXPECT_EQ(peer->output().find("key=AAAAAAAAAAAAAAAAAAAAAA=="), std::string::npos);
  channel->close();
}

// Several user threads send into a small ring while the reactor thread reads the echo and another thread
// keeps replacing the handler: no frame is torn or refused for want of room, no byte lost, no data race.
TEST_P(WebSocketTransport, ConcurrentSendersAndHandlerReplacement) {
  // Much less than the senders produce together, so they run into a full ring and have to retry
  // while the others are sending.
  options.sendBufferSize = 16384;
  makeTransport();
  Common::SmartPtr<RecordingHandler> first(new RecordingHandler);
  Common::SmartPtr<RecordingHandler> second(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel = open(peer->libPort(), "/echo", first.get());
  constexpr int kThreads = 4;
  constexpr int kMessages = 150;
  std::atomic<bool> failed{false};
  std::atomic<size_t> sentBytes{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int m = 0; m < kMessages; ++m) {
        // Lengths run from 1 (m = 0, t = 0) to 5547 (m = 149, t = 3: 5513 + 33 + 1), so frames of
        // many sizes mix. The letter marks the thread, which lets the bytes be counted per sender
        // afterwards.
        const std::string message(static_cast<size_t>(1 + (m * 37 + t * 11) % 6000), static_cast<char>('a' + t));
        // An exception that left the thread's function would end the whole process, so it is
        // turned into a test failure here.
        try {
          if (!wstest::sendAll(channel.get(), message, 8192)) failed = true;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          failed = true;
          return;
        }
        sentBytes += message.size();
      }
    });
  }
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      // Even rounds install `second`, odd ones `first`. Both handlers outlive the channel's use of
      // them, as the swapper is joined before the test ends.
      channel->setChannelHandler(i % 2 ? first.get() : second.get());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // After the join `sentBytes` is final, which the waiting loop below relies on. The swapper goes
  // on meanwhile, so the echo is still being read under handler changes.
  for (auto& s : senders) s.join();
  EXPECT_FALSE(failed);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (first->data().size() + second->data().size() < sentBytes && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  swapper.join();
  // Data is split between the handlers at arbitrary points, so the joined text is not in the order
  // of sending. That is why the checks count bytes and letters and do not compare sequences.
  const std::string all = first->data() + second->data();
  ASSERT_EQ(all.size(), sentBytes.load());
  for (int t = 0; t < kThreads; ++t) {
    size_t expected = 0;
    // Repeats the senders' length formula. For t = 0 the sum is 150 + 37 * 11175 = 413625 bytes of
    // 'a', and each further thread adds 1650.
    for (int m = 0; m < kMessages; ++m) expected += static_cast<size_t>(1 + (m * 37 + t * 11) % 6000);
    EXPECT_EQ(static_cast<size_t>(std::count(all.begin(), all.end(), static_cast<char>('a' + t))), expected);
  }
  channel->close();
  // 1002 is WebSocket's close code for a protocol error, which the server would give after
  // receiving a torn frame.
  EXPECT_EQ(peer->output().find("LIBCLOSED code=1002"), std::string::npos) << peer->output();
}

TEST_P(WebSocketTransport, RingTooSmallForTheOpeningRequestFails) {
  // With no room at all the opening request cannot be queued. The open must then fail with a clear
  // message instead of waiting for the handshake limit.
  options.sendBufferSize = 0;
  makeTransport();
  const std::string cls = GetParam().secure ? "WebSocketSSLChannel" : "WebSocketChannel";
  EXPECT_EQ(openFailure(peer->libPort(), "/echo"), "websocket:" + cls + "::onWebSocketWrite: Buffer overflow");
}

TEST_P(WebSocketTransport, FailedConnectReachesTheCallerPerScheme) {
  // Port 1 is expected to have no listener; 2 is the fallback should the peer itself have been
  // given port 1.
  const int closedPort = peer->libPort() == 1 ? 2 : 1;
  const std::string text = openFailure(closedPort, "/");
  // The ws transport rethrows socket failures as InternalException, while wss lets the original
  // exception through, so the prefix differs. What follows "connecting to" varies and is not
  // compared.
  const std::string expected = std::string(GetParam().secure ? "other:" : "websocket:") + "while connecting to ";
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
}

TEST_P(WebSocketTransport, IdleChannelSweptByTheReactorEndsWithOneError) {
  kyrtest::LogCapture log;
  // The second argument is the idle limit, 300 ms here, so a channel on which nothing is sent is
  // swept soon after it opens. The fixture's reactor is not used.
  Common::SmartPtr<socketio::SelectReactor> sweeping(new socketio::SelectReactor(100, 300, 20));
  sweeping->startProcessing();
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel(transport->openChannel(
      sweeping.get(), uri(peer->libPort(), "/echo").c_str(), handler.get(), channelOptions().c_str()));
  ASSERT_TRUE(handler->waitFor([&] { return handler->errors() > 0; }));
  // As long as another idle limit, so a second report for the same channel would show up in the
  // counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handler->errors(), 1);
  EXPECT_EQ(handler->closes(), 0);
  if (GetParam().secure) {
    EXPECT_TRUE(log.contains("read event failed:"));
  }
  // close() on a channel that the reactor has already ended must return normally.
  channel->close();
  sweeping->stopProcessing();
}

// The engine prints the request's resource, query and all, in its access and error lines.
TEST_P(WebSocketTransport, EngineLogLinesNeverShowTheTicket) {
  const std::string secret = "T1cket-Secret-77";
  kyrtest::LogCapture log;
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  // The first of two routes by which the resource gets into the log: a successful open. The
  // refused one below is the second.
  Common::SmartPtr<net::IChannel> channel = open(peer->libPort(), "/echo?ticket=" + secret, handler.get());
  channel->close();
  EXPECT_EQ(openFailure(peer->libPort(), "/forbidden?ticket=" + secret), "websocket:Invalid HTTP status. : Forbidden");
  // The lines that carried the resource were written: "[connect]" at INFO, "[fail]" at TRACE.
  const auto engine = log.events("netrel.websocket.EngineAccess");
  // These two checks come before the search for the secret: if the lines had not been logged, or
  // had lost the resource altogether, finding no secret would prove nothing.
  EXPECT_TRUE(std::any_of(engine.begin(), engine.end(), [](const kyrtest::LogEvent& e) {
    return e.level == "INFO" && e.message.rfind("[connect] ", 0) == 0 && e.message.find("/echo?") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(engine.begin(), engine.end(), [](const kyrtest::LogEvent& e) {
    return e.level == "TRACE" && e.message.rfind("[fail] ", 0) == 0 && e.message.find("/forbidden?") != std::string::npos;
  }));
  // Looks through the events of every logger, not just the engine's, as the transport logs the URI
  // as well.
  for (const kyrtest::LogEvent& e : log.events())
    EXPECT_EQ(e.message.find(secret), std::string::npos) << e.logger << " " << e.level << ": " << e.message;
}

// A frame the engine must refuse ends the channel: the engine's Close frame reaches the server, and the
// handler hears of the end exactly once.
TEST_P(WebSocketTransport, FrameTheEngineRefusesEndsTheChannelWithOneError) {
  // One refused frame: the bytes the server is asked to send, and the close code the engine must
  // answer with. 1002 is a protocol error, 1009 a message too big and 1011 an internal error.
  struct BadFrame {
    const char* what;
    std::string hex;
    int code;
  };
  const BadFrame cases[] = {
      {"reserved opcode", "8300", 1002},
      {"reserved bit without an extension", "c200", 1002},
      {"control frame over 125 bytes", "897e007e" + std::string(2 * 126, '0'), 1002},
      {"length not minimally encoded", "827e00050102030405", 1011},
      {"length with its top bit set", "827f8000000000000000", 1009},
      {"message over the size limit", "827f0000000002625a00", 1009},  // 40000000 bytes announced
  };
  // Counts across the cases, because the peer's output keeps growing: the third case must wait for
  // the third Close frame, not find the first one again.
  size_t closeFrames = 0;
  for (const BadFrame& c : cases) {
    SCOPED_TRACE(c.what);
    Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
    // The frame travels in the request's path, so one server routine serves all the cases.
    Common::SmartPtr<net::IChannel> channel = open(peer->rawPort(), "/raw/" + c.hex, handler.get());
    EXPECT_TRUE(handler->waitFor([&] { return handler->errors() + handler->closes() > 0; }));
    ASSERT_TRUE(peer->waitForCount("FRAME opcode=8 ", ++closeFrames)) << peer->output();
    const std::string& out = peer->output();
    const size_t last = out.rfind("FRAME opcode=8 ");
    // The search is cut at the end of the last Close line, so a code printed on some other line
    // cannot satisfy it.
    EXPECT_NE(out.substr(last, out.find('\n', last) - last).find(" code=" + std::to_string(c.code)), std::string::npos)
        << out.substr(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(handler->errors(), 1);
    EXPECT_EQ(handler->closes(), 0);
    EXPECT_FALSE(reactor.get()->hasSubscriber(dynamic_cast<socketio::ISelectEventSubscriber*>(channel.get())));
    const auto closing = Clock::now();
    channel->close();
    // The channel has already ended, so close() must not sit through the closing time-out that a
    // mute server causes.
    EXPECT_LT(Clock::now() - closing, std::chrono::seconds(1));
  }
}

// Here the bad frame comes along with the answer to the handshake, so the failure belongs to
// openChannel: the caller gets an exception with the engine's reason instead of a channel that
// dies at once.
TEST_P(WebSocketTransport, FrameRefusedWithTheSwitchingAnswerFailsTheOpenWithTheEnginesReason) {
  EXPECT_EQ(openFailure(peer->rawPort(), "/raw-now/8300"), "websocket:invalid opcode");
}

// The largest ping (125 bytes of payload) while the output ring is as full as sends can make it: the pong
// still fits, and every queued byte reaches the server before the Close frame.
TEST_P(WebSocketTransport, FullLengthPingIsAnsweredWhileTheOutputIsFull) {
  options.sendBufferSize = 16384;  // the ring, and the socket's own send buffer
  makeTransport();
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel = open(peer->rawPort(), "/ping-when-told", handler.get());
  // The server reads nothing yet: sends are taken until the ring keeps refusing.
  size_t sent = 0;
  ASSERT_TRUE(sendUntilTheRingRefuses(channel.get(), sent));
  // Sent after the ring is full, and not before, since the ping has to meet a full output for the
  // test to mean anything.
  peer->tell("GO");
  ASSERT_TRUE(peer->waitFor("PONG same=True")) << peer->output();
  EXPECT_EQ(handler->errors() + handler->closes(), 0);
  channel->close();
  // The server's total must equal the bytes the channel accepted. close() therefore has to let the
  // ring drain before its Close frame, and a pong must not push out queued data.
  EXPECT_TRUE(peer->waitFor("TOTAL data=" + std::to_string(sent) + " code=1000")) << sent << "\n" << peer->output();
}

// A user thread's send that the socket takes only in part leaves the rest in the ring: the reactor, which
// waited without watching this socket for room, must be told, or the bytes wait for its time-out.
TEST_P(WebSocketTransport, BytesASendLeavesInTheRingGoOutWhenThePeerReadsAgain) {
  // Its waits last up to 30 s, so bytes that depended on the time-out would miss the limits below
  // by far. The fixture's reactor could hide such a delay.
  Common::SmartPtr<socketio::SelectReactor> slow(new socketio::SelectReactor(60000, 600000, 30000));
  slow->startProcessing();
  // A failed ASSERT returns from the test at once; this guard still stops the reactor. It is
  // declared before the handler and the channel, so both are released before the reactor stops.
  struct Stop {
    socketio::SelectReactor* reactor;
    ~Stop() { reactor->stopProcessing(); }
  } stop{slow.get()};
  options.sendBufferSize = 16384;  // the ring, and the socket's own send buffer
  makeTransport();
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  Common::SmartPtr<net::IChannel> channel = transport->openChannel(
      slow.get(), uri(peer->rawPort(), "/read-when-told").c_str(), handler.get(), channelOptions().c_str());
  // The server reads nothing yet: the sends fill the socket, one of them is flushed only in part, and the
  // ring then keeps refusing.
  size_t sent = 0;
  ASSERT_TRUE(sendUntilTheRingRefuses(channel.get(), sent));
  const auto resumed = Clock::now();
  peer->tell("GO");
  // Well within the reactor's 30 s wait.
  EXPECT_TRUE(peer->waitFor("READ data=" + std::to_string(sent) + "\n", std::chrono::seconds(5)))
      << sent << "\n" << peer->output().substr(peer->output().size() > 400 ? peer->output().size() - 400 : 0);
  // Stricter than the 5 s wait above, which is longer so that a late arrival is reported with its
  // real duration.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed).count(), 2000);
  EXPECT_EQ(handler->errors() + handler->closes(), 0);
  channel->close();
}

// Both handshakes have a time limit: a server that never speaks TLS, and one that completes TLS but never
// answers the WebSocket request.
TEST(WebSocketSecureTransport, HandshakesEndAtTheirTimeLimit) {
  wstest::PythonPeer plain;
  wstest::PythonPeer secure("server");
  wstest::RunningReactor reactor;
  // One limit of 1500 ms covers both cases, in place of the default that would make the test slow.
  Common::SmartPtr<net::ITransportProtocol> transport(
      new websocket::WebSocketSecureTransportProtocol(socketio::socket_options(), std::chrono::milliseconds(1500)));
  const std::string trust = "EnableProxy=false;LoadCryptoCertStore=false;CAFile=" + tlstest::Pki::get().file("ca.pem");
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  struct Case {
    int port;
    std::string expected;
  };
  // The raw port of the plain peer does not answer the TLS handshake; that of the secure peer
  // completes TLS and then stays silent. The start of the message tells which of the two
  // handshakes ran out of time.
  for (const Case& c : {Case{plain.rawPort(), "SSL_connect:"}, Case{secure.rawPort(), "connection did not open"}}) {
    const std::string uri = "wss://localhost:" + std::to_string(c.port) + "/silent";
    const auto started = Clock::now();
    try {
      transport->openChannel(reactor.get(), uri.c_str(), handler.get(), trust.c_str());
      ADD_FAILURE() << "opened " << uri;
    } catch (const websocket::InternalException& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
    }
    const auto took = Clock::now() - started;
    // At least 1400 ms shows that the time limit ended the attempt, not some earlier error such as
    // a refused connection.
    EXPECT_GE(took, std::chrono::milliseconds(1400)) << c.expected;
    EXPECT_LE(took, std::chrono::milliseconds(4000)) << c.expected;
  }
}

// Once the reactor has closed a channel's socket (peer close, idle sweep), its number may carry the next
// connection: the channel's close must send nothing through it, not even the TLS close alert.
TEST(WebSocketSecureTransport, ClosedChannelWritesNothingIntoTheSocketThatReusedItsNumber) {
  wstest::PythonPeer peer("server");
  Common::SmartPtr<net::ITransportProtocol> transport(
      new websocket::WebSocketSecureTransportProtocol(socketio::socket_options()));
  const std::string trust = "EnableProxy=false;LoadCryptoCertStore=false;CAFile=" + tlstest::Pki::get().file("ca.pem");
  struct Case {
    const char* what;
    const char* path;
    int idleLimitMs;  // of the reactor's sweep
  };
  // The long limit keeps the sweep out of the first case, and 300 ms brings it about in the
  // second, where the server itself does not close.
  for (const Case& c : {Case{"peer close", "/server-close", 300000}, Case{"idle sweep", "/echo", 300}}) {
    SCOPED_TRACE(c.what);
    Common::SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(100, c.idleLimitMs, 20));
    reactor->startProcessing();
    Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
    const std::string uri = "wss://localhost:" + std::to_string(peer.libPort()) + c.path;
    Common::SmartPtr<net::IChannel> channel(
        transport->openChannel(reactor.get(), uri.c_str(), handler.get(), trust.c_str()));
    auto* subscriber = dynamic_cast<socketio::ISelectEventSubscriber*>(channel.get());
    // The number has to be taken while the channel is open, because the reactor later replaces it
    // with kInvalidSocket.
    const int number = socketio::toFd(subscriber->getSocket().load());
    ASSERT_TRUE(handler->waitFor([&] { return handler->closes() + handler->errors() > 0; }));
    // The handler can hear of the end before the reactor has dropped the channel, so this polls
    // for up to 200 * 10 ms = 2 s.
    for (int i = 0; i < 200 && reactor->hasSubscriber(subscriber); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(reactor->hasSubscriber(subscriber));
    ASSERT_EQ(subscriber->getSocket().load(), socketio::kInvalidSocket);
    // F_GETFD fails on a closed descriptor. Without this proof that the number is free, the reuse
    // staged below would not stand for a new connection.
    ASSERT_EQ(fcntl(number, F_GETFD), -1) << "the reactor left the socket open";

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // dup2 puts one end of the pair under the old number, so whatever the channel writes there can
    // be read from the other end, pair[1].
    ASSERT_EQ(dup2(pair[0], number), number);  // the next connection, under the old number
    channel->close();
    char buf[512];
    // With MSG_DONTWAIT, recv gives -1 when nothing is waiting; a TLS close alert would give a
    // positive count.
    EXPECT_EQ(recv(pair[1], buf, sizeof buf, MSG_DONTWAIT), -1) << "bytes reached the unrelated socket";
    // Counted after close() as well: the one report of the end must not be followed by another.
    EXPECT_EQ(handler->closes() + handler->errors(), 1);
    ::close(number);
    ::close(pair[0]);
    ::close(pair[1]);
    reactor->stopProcessing();
  }
}

TEST(WebSocketSecureTransport, ServerNameIsCheckedUnlessSwitchedOff) {
  wstest::PythonPeer peer("other");  // certificate for other.example only
  wstest::RunningReactor reactor;
  Common::SmartPtr<net::ITransportProtocol> transport(
      new websocket::WebSocketSecureTransportProtocol(socketio::socket_options()));
  const std::string uri = "wss://localhost:" + std::to_string(peer.libPort()) + "/echo";
  const std::string trust = "EnableProxy=false;LoadCryptoCertStore=false;CAFile=" + tlstest::Pki::get().file("ca.pem");
  Common::SmartPtr<RecordingHandler> handler(new RecordingHandler);
  // The certificate's issuer is trusted through CAFile, but its name is not localhost, so the name
  // is what makes the open fail.
  EXPECT_THROW(transport->openChannel(reactor.get(), uri.c_str(), handler.get(), trust.c_str()), net::RuntimeException);

  kyrtest::LogCapture log;
  // The same URI and trust with the name check off must connect, which confirms the cause of the
  // failure above. The log must then say that the name went unchecked.
  Common::SmartPtr<net::IChannel> channel(
      transport->openChannel(reactor.get(), uri.c_str(), handler.get(), (trust + ";ValidateServerName=false").c_str()));
  ASSERT_TRUE(wstest::sendAll(channel.get(), "unchecked"));
  ASSERT_TRUE(handler->waitForBytes(9));
  EXPECT_TRUE(log.contains("is not checked (ValidateServerName)"));
  channel->close();
}

TEST(WebSocketTransports, FactoryRegistersBothSchemes) {
  Common::SmartPtr<net::IChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  for (const char* scheme : {"ws", "wss"}) {
    net::ITransportProtocol* transport = factory->getTransportProtocol(scheme);
    // Stops before the dereference if a scheme is not registered. The raw pointer is used while
    // `factory` is still alive.
    ASSERT_NE(transport, nullptr) << scheme;
    // getScheme returns a C string, so the texts are compared and not the pointers.
    EXPECT_STREQ(transport->getScheme(), scheme);
  }
}

}  // namespace
