/*
 * Exercises the TLS transport over loopback against the openssl command line tools, TLS peers run
 * by the tests and plain sockets. The fixtures start a reactor, and the transport registers its
 * channels and servers there. Handlers record what the reactor thread delivers, while a Signal
 * supplies both the mutex over those records and the wake-up for the waiting test thread. Client
 * tests cover certificate checks, the handshake limit, full send buffers and idle sweeps; server
 * tests cover accepting, refusing and splitting records. Channels are closed before the reactor
 * stops.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ChannelFactory.h"
#include "HTTPSTransportProtocol.h"
#include "InternalException.h"
#include "SSLContext.h"
#include "SSLTransportProtocol.h"
#include "SelectReactor.h"
#include "testing/TlsTestSupport.h"
#include "WaitFor.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"
#include "testing/LogCapture.h"
#include "testing/TcpEcho.h"

namespace ssl {
namespace {

using namespace std::chrono_literals;
using tlstest::Peer;
using tlstest::Pki;

std::string pki(const std::string& name) { return Pki::get().file(name); }

// Waits on one condition for every handler and acceptor of a test.
class Signal {
public:
  // Callers change their fields under mutex() and release it before they call this, because the
  // mutex is not recursive and is locked again here. Taking it also means that a waiter cannot
  // miss a change between testing its condition and going to sleep.
  void notify() {
    std::lock_guard<std::mutex> g(m_);
    cv_.notify_all();
  }
  // The condition runs with the mutex held, so it may read handler fields directly but must not
  // call anything that locks the same mutex, such as queue(). It is tested again at each notify
  // and once more at the limit; false means it still did not hold then.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] { return done(); });
  }
  std::mutex& mutex() { return m_; }

private:
  std::mutex m_;
  std::condition_variable cv_;
};

// Records what the channel delivers; writes what the test queues; can echo what it reads.
class Handler : public net::IChannelHandler {
public:
  explicit Handler(Signal& s, bool echo = false, int readSize = 4096) : signal_(s), echo_(echo), readSize_(readSize) {}

  // Tells the reactor whether onWrite is worth calling. queue() only appends and wakes nobody, so
  // queued bytes leave once the reactor next asks here.
  bool wantsToWrite() override {
    std::lock_guard<std::mutex> g(signal_.mutex());
    return !toSend_.empty();
  }
  void onRead(net::IReadDataStream* stream) override {
    noteThread();
    std::string buf(static_cast<size_t>(readSize_), '\0');
    // recv runs without the signal's lock, which covers only the bookkeeping. That inner block
    // ends before notify(), which locks the same mutex. A negative result counts as a read but
    // adds no bytes; a zero is counted apart, so a test can tell whether a read looked like the
    // end of the stream.
    const int n = stream->recv(readSize_, &buf[0]);
    {
      std::lock_guard<std::mutex> g(signal_.mutex());
      ++reads_;
      if (n == 0) ++zeroReads_;
      if (n > 0) {
        received_.append(buf.data(), static_cast<size_t>(n));
        if (echo_) toSend_.append(buf.data(), static_cast<size_t>(n));
      }
    }
    signal_.notify();
  }
  void onWrite(net::IWriteDataStream* stream) override {
    noteThread();
    std::lock_guard<std::mutex> g(signal_.mutex());
    if (toSend_.empty()) return;
    const int n = stream->send(static_cast<int>(toSend_.size()), toSend_.data());
    // A send may take just part of the bytes. If 4 of 10 are taken, the other 6 stay queued in
    // order and wantsToWrite() keeps returning true.
    if (n > 0) toSend_.erase(0, static_cast<size_t>(n));
  }
  void onClose() override {
    noteThread();
    {
      std::lock_guard<std::mutex> g(signal_.mutex());
      ++closes_;
    }
    signal_.notify();
  }
  void onError() override {
    noteThread();
    {
      std::lock_guard<std::mutex> g(signal_.mutex());
      ++errors_;
    }
    signal_.notify();
  }

  void queue(const std::string& bytes) {
    std::lock_guard<std::mutex> g(signal_.mutex());
    toSend_ += bytes;
  }
  // Read under the signal's mutex (inside waitFor) or after the channel ended.
  std::string received_;
  int closes_ = 0;
  int errors_ = 0;
  int reads_ = 0;
  int zeroReads_ = 0;
  std::thread::id thread_;

private:
  // Keeps the thread of the latest callback. It locks the mutex itself, so callbacks must call it
  // before they take the lock.
  void noteThread() {
    std::lock_guard<std::mutex> g(signal_.mutex());
    thread_ = std::this_thread::get_id();
  }
  Signal& signal_;
  bool echo_;
  int readSize_;
  std::string toSend_;
};

class Acceptor : public net::IChannelAcceptor {
public:
  Acceptor(Signal& s, net::IChannelHandler* handler) : signal_(s), handler_(handler) {}
  // A null handler makes the channel server refuse the connection. The stored reference keeps the
  // accepted channel alive so that TearDown can close it, and it is set before the notify, so a
  // test that sees accepted_ change also sees the channel.
  net::IChannelHandler* accept(net::IChannel* channel) override {
    {
      std::lock_guard<std::mutex> g(signal_.mutex());
      channel_ = channel;
      ++accepted_;
    }
    signal_.notify();
    return handler_.get();
  }
  Common::SmartPtr<net::IChannel> channel_;
  int accepted_ = 0;

private:
  Signal& signal_;
  Common::SmartPtr<net::IChannelHandler> handler_;
};

class SSLTransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The second argument is the idle limit in milliseconds, here 300 s, so channels are not swept
    // during these tests. SSLTransportSweep uses 300 ms instead.
    reactor_ = new socketio::SelectReactor(1000, 300000, 50);
    reactor_->startProcessing();
    transport_ = new SSLTransportProtocol(socketio::socket_options(), 1500ms);
  }
  void TearDown() override { reactor_->stopProcessing(); }

  // openssl s_server answering each line reversed.
  static Peer* sServer(const std::string& cert, int& port) {
    // The caller owns the returned peer. With -naccept 1 the server serves a single connection, so
    // each channel a test opens needs a server of its own. The -trace output is what the server
    // name check searches later.
    auto* p = new Peer({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki(cert + ".pem"), "-key",
                        pki(cert + ".key"), "-rev", "-naccept", "1", "-trace"});
    port = p->acceptedPort();
    return p;
  }

  static int portOf(const char* uri) {
    std::string text = uri;
    return std::atoi(text.substr(text.rfind(':') + 1).c_str());
  }

  Common::SmartPtr<socketio::SelectReactor> reactor_;
  Common::SmartPtr<SSLTransportProtocol> transport_;
};

// Ends in an open "CAFile=", so the path must be appended directly and further options have to go
// before this text or after the path.
const std::string kTrustTestCa = "LoadCryptoCertStore=false;CAFile=";

TEST_F(SSLTransportTest, ClientChannelToRealServer) {
  // Each row names the server's certificate, the host dialled, the options and the outcome. The
  // last two rows show that two checks are separate: NoCertify=true lets the handshake accept a
  // self-signed certificate, but the check after it still refuses that certificate unless
  // ValidateServerName=false turns it off as well.
  struct Case {
    const char* cert;
    const char* host;
    std::string options;
    const char* error;  // null: the channel echoes
    bool sni;
  } cases[] = {
      {"server", "localhost", kTrustTestCa + pki("ca.pem"), nullptr, true},
      {"server", "127.0.0.1", kTrustTestCa + pki("ca.pem"), nullptr, false},
      {"other", "localhost", kTrustTestCa + pki("ca.pem"), "validateCertificates: Common name doesn't match host name",
       true},
      {"self", "localhost", kTrustTestCa + pki("ca.pem"), "SSL_connect:SSL_ERROR_SSL:", true},
      {"self", "localhost", "LoadCryptoCertStore=false;NoCertify=true;ValidateServerName=false", nullptr, true},
      {"self", "localhost", "LoadCryptoCertStore=false;NoCertify=true",
       "validateCertificates: Certificate doesn't verify", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.host + " " + c.options);
    int port = 0;
    std::unique_ptr<Peer> server(sServer(c.cert, port));
    ASSERT_GT(port, 0) << server->output();
    Signal signal;
    Common::SmartPtr<Handler> handler(new Handler(signal));
    const std::string uri = std::string("ssl://") + c.host + ":" + std::to_string(port);
    kyrtest::LogCapture log;
    if (c.error) {
      try {
        transport_->openChannel(reactor_.get(), uri.c_str(), handler.get(), c.options.c_str());
        ADD_FAILURE() << "no exception";
      } catch (const net::RuntimeException& e) {
        // A prefix test: rfind with position 0 can match only at the start, which leaves room for
        // the OpenSSL details that may follow.
        EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      }
      // connectClient throws before a channel is registered, so the reactor must not know of one.
      EXPECT_EQ(reactor_->subscriberCount(), 0u);
      // Only a row that fails inside the handshake is held to these log counts; the
      // validateCertificates rows fail after the handshake has completed.
      if (std::string(c.error).find("SSL_connect") == 0) {
        EXPECT_EQ(log.count("netrel.tools.SSLContext", "WARN"), 3u);  // the failing certificate, described
        EXPECT_EQ(log.count("netrel.ssl.InternalException", "WARN"), 1u);
      }
      continue;
    }
    Common::SmartPtr<net::IChannel> channel(
        transport_->openChannel(reactor_.get(), uri.c_str(), handler.get(), c.options.c_str()));
    // The remote URI carries the numeric address of the peer, even in the rows that dialled
    // localhost.
    EXPECT_EQ(std::string(channel->getRemoteURI()), "ssl://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(std::string(channel->getDescription()),
              std::string(channel->getLocalURI()) + " <-> " + channel->getRemoteURI());
    handler->queue("hello tls\n");
    EXPECT_TRUE(signal.waitFor([&] { return handler->received_ == "slt olleh\n"; })) << handler->received_;
    // The server's trace of the ClientHello ends before its first reply is traced.
    EXPECT_TRUE(server->waitFor("ServerHello", 5s)) << server->output();
    EXPECT_EQ(server->output().find("extension_type=server_name(0)") != std::string::npos, c.sni);
    channel->close();
    EXPECT_EQ(reactor_->subscriberCount(), 0u);
    // Closing from the user's side calls neither onClose nor onError; those report an end that the
    // channel met by itself.
    EXPECT_EQ(handler->closes_ + handler->errors_, 0);
  }
}

TEST_F(SSLTransportTest, SilentServerEndsTheHandshakeAtTheTimeLimit) {
  // Listens but never speaks: the kernel completes the connect, nobody answers the ClientHello.
  uint16_t port = 0;
  const int listener = kyrtest::loopbackListener(port, 4);
  ASSERT_GE(listener, 0);
  const std::string uri = "ssl://127.0.0.1:" + std::to_string(port);
  Signal signal;
  Common::SmartPtr<Handler> handler(new Handler(signal));
  const auto start = std::chrono::steady_clock::now();
  try {
    transport_->openChannel(reactor_.get(), uri.c_str(), handler.get(), "LoadCryptoCertStore=false");
    ADD_FAILURE() << "no exception";
  } catch (const InternalException& e) {
    // The socket's time limit makes the blocking read give up as if it would block.
    EXPECT_STREQ(e.what(), "SSL_connect:SSL_ERROR_WANT_READ");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under the 1500 ms limit to allow for timer rounding. The upper
  // one leaves room for a slow machine but stays well under the transport's default of 30 s.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(reactor_->subscriberCount(), 0u);
  close(listener);
}

TEST_F(SSLTransportTest, HttpsDefaultsAndMaskedPassword) {
  Common::SmartPtr<HTTPSTransportProtocol> https(new HTTPSTransportProtocol(socketio::socket_options(), 1500ms));
  EXPECT_STREQ(https->getScheme(), "https");
  EXPECT_STREQ(transport_->getScheme(), "ssl");
  Signal signal;
  Common::SmartPtr<Handler> handler(new Handler(signal));
  {
    // No port: 443, through proxy discovery (no proxy is configured in tests). Nothing listens on 443
    // here, so the connect fails.
    kyrtest::LogCapture log;
    EXPECT_THROW(https->openChannel(reactor_.get(), "https://127.0.0.1", handler.get(), "PrivatePassword=top secret"),
                 net::RuntimeException);
    // The opening message is logged before the connect, so it is there even though the open fails.
    // It shows the port and the EnableProxy option that the caller did not pass, which means the
    // https defaults were added before the logging.
    auto infos = log.events("netrel.ssl.SSLTransportProtocol", "INFO");
    ASSERT_FALSE(infos.empty());
    EXPECT_NE(infos[0].message.find("https://127.0.0.1:443"), std::string::npos) << infos[0].message;
    EXPECT_NE(infos[0].message.find("EnableProxy=true;"), std::string::npos) << infos[0].message;
    EXPECT_FALSE(log.contains("top secret"));
  }
  int port = 0;
  std::unique_ptr<Peer> server(sServer("server", port));
  ASSERT_GT(port, 0);
  // The explicit port and EnableProxy=false take the place of the https defaults, so this
  // connection goes straight to the test server.
  Common::SmartPtr<net::IChannel> channel(
      https->openChannel(reactor_.get(), ("https://localhost:" + std::to_string(port)).c_str(), handler.get(),
                         ("EnableProxy=false;" + kTrustTestCa + pki("ca.pem")).c_str()));
  handler->queue("abc\n");
  EXPECT_TRUE(signal.waitFor([&] { return handler->received_ == "cba\n"; })) << handler->received_;
  channel->close();
}

TEST_F(SSLTransportTest, TransportsDoNotUnloadOpenSslForEachOther) {
  {
    // Declared first in the block, so this transport is destroyed after its channel. The second
    // half then needs a full handshake and an echo, which would fail if a transport's end tore
    // down OpenSSL's process-wide state.
    Common::SmartPtr<SSLTransportProtocol> other(new SSLTransportProtocol(socketio::socket_options()));
    int port = 0;
    std::unique_ptr<Peer> server(sServer("server", port));
    Signal signal;
    Common::SmartPtr<Handler> handler(new Handler(signal));
    Common::SmartPtr<net::IChannel> channel(other->openChannel(
        reactor_.get(), ("ssl://localhost:" + std::to_string(port)).c_str(), handler.get(),
        (kTrustTestCa + pki("ca.pem")).c_str()));
    channel->close();
  }  // the first transport is gone
  int port = 0;
  std::unique_ptr<Peer> server(sServer("server", port));
  Signal signal;
  Common::SmartPtr<Handler> handler(new Handler(signal));
  Common::SmartPtr<net::IChannel> channel(
      transport_->openChannel(reactor_.get(), ("ssl://localhost:" + std::to_string(port)).c_str(), handler.get(),
                              (kTrustTestCa + pki("ca.pem")).c_str()));
  handler->queue("xyz\n");
  EXPECT_TRUE(signal.waitFor([&] { return handler->received_ == "zyx\n"; })) << handler->received_;
  channel->close();
}

TEST_F(SSLTransportTest, FactoryOpensSslAndHttpsChannels) {
  Common::SmartPtr<net::ChannelFactory> factory(new net::ChannelFactory(net::SocketOptions()));
  // Both schemes get the same options and the same kind of server. The https round leaves proxy
  // discovery on, which finds no proxy in the tests and connects directly.
  for (const char* scheme : {"ssl", "https"}) {
    SCOPED_TRACE(scheme);
    ASSERT_NE(factory->getTransportProtocol(scheme), nullptr);
    EXPECT_STREQ(factory->getTransportProtocol(scheme)->getScheme(), scheme);
    int port = 0;
    std::unique_ptr<Peer> server(sServer("server", port));
    ASSERT_GT(port, 0);
    Signal signal;
    Common::SmartPtr<Handler> handler(new Handler(signal));
    Common::SmartPtr<net::IChannel> channel(factory->openChannel(
        reactor_.get(), (std::string(scheme) + "://localhost:" + std::to_string(port)).c_str(), handler.get(),
        (kTrustTestCa + pki("ca.pem")).c_str()));
    handler->queue("factory\n");
    EXPECT_TRUE(signal.waitFor([&] { return handler->received_ == "yrotcaf\n"; })) << handler->received_;
    channel->close();
  }
}

// Writes a long run of numbered bytes and notes every send result; the bytes that a send did not take
// are offered again at the next onWrite.
// A TLS server on a loopback port with the test certificate, for a test's own thread to serve one client.
struct TlsServer {
  TlsServer() : context(net::OptionMap{{"CertificateFile", pki("server.pem")}, {"PrivateKeyFile", pki("server.key")},
                                       {"NoCertify", "true"}, {"LoadCryptoCertStore", "false"}}) {
    context.setup(false);
    // Opened last, because a constructor that throws runs no destructor: if setup() fails, there
    // is no listening socket to leave behind.
    listener = kyrtest::loopbackListener(port, 1);
  }
  ~TlsServer() {
    if (listener >= 0) close(listener);
  }
  // Accepts one client within 10 s and, once its handshake is through, hands its TLS object to `serve`
  // (reads time out after 10 s); then the connection ends.
  void serveOne(const std::function<void(SSL*)>& serve) {
    pollfd p{listener, POLLIN, 0};
    // The bounded wait lets a test join its server thread even when no client ever connects.
    if (poll(&p, 1, 10000) != 1) return;
    const int fd = accept(listener, nullptr, nullptr);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(context.context());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) serve(ssl);
    // SSL_free sends no close alert, so unless `serve` shuts the TLS session down itself, the
    // client sees the connection end without one.
    SSL_free(ssl);
    close(fd);
  }
  tools::SSLContext context;
  uint16_t port = 0;
  int listener = -1;
};

class Writer : public net::IChannelHandler {
public:
  explicit Writer(size_t total) : total_(total) {}
  // With a total of 0 this is false from the start, which gives a handler that never writes.
  bool wantsToWrite() override { return offset_ < total_; }
  void onRead(net::IReadDataStream*) override {}
  void onWrite(net::IWriteDataStream* stream) override {
    while (offset_ < total_) {
      char chunk[16384];
      const size_t n = std::min(sizeof chunk, total_ - offset_);
      // Each byte follows from its position alone, so bytes that were not taken are rebuilt
      // identically at the next onWrite. The period of 251 does not divide the chunk size: the
      // second chunk starts at 16384 % 251 = 69, so a lost or repeated chunk shows up as a break
      // in the pattern.
      for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((offset_ + i) % 251);
      const int r = stream->send(static_cast<int>(n), chunk);
      if (r == 0) ++zeroSends_;
      if (r < 0) ++failedSends_;
      // Zero means the socket is full for now. Returning gives the thread back to the reactor;
      // looping on would spin there until the peer reads.
      if (r <= 0) return;
      offset_ += static_cast<size_t>(r);
    }
  }
  void onClose() override {}
  void onError() override {}
  const size_t total_;
  // Atomic because the reactor thread updates the counters while the test thread polls them.
  std::atomic<size_t> offset_{0};
  std::atomic<int> zeroSends_{0};
  std::atomic<int> failedSends_{0};
};

TEST_F(SSLTransportTest, FullSendBufferTakesNothingAndLosesNothing) {
  // A TLS server that completes its handshake, then reads nothing until told to.
  TlsServer tls;
  ASSERT_GE(tls.listener, 0);
  // 8 MiB, meant to exceed what the socket buffers on both ends hold, so that a send has to report
  // a full socket while the server is not reading.
  const size_t total = 8u << 20;
  std::atomic<bool> drain{false};
  std::string received;
  std::thread server([&] {
    tls.serveOne([&](SSL* ssl) {
      // The wait ends after 10 s even if `drain` is never set, so the thread can still be joined.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!drain && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      char buf[65536];
      while (received.size() < total) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
      }
    });
  });
  Common::SmartPtr<Writer> writer(new Writer(total));
  Common::SmartPtr<net::IChannel> channel(transport_->openChannel(
      reactor_.get(), ("ssl://localhost:" + std::to_string(tls.port)).c_str(), writer.get(),
      (kTrustTestCa + pki("ca.pem")).c_str()));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (writer->zeroSends_ == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GT(writer->zeroSends_.load(), 0);  // the socket was full and send said so
  // Checked before `drain` is set, because the writer may finish at any time once the server
  // reads.
  EXPECT_LT(writer->offset_.load(), total);
  drain = true;
  // `received` is a plain string filled by the server thread, so it may be read only after this
  // join. The thread ends when all bytes have arrived or a read fails.
  server.join();
  EXPECT_EQ(writer->failedSends_.load(), 0);
  ASSERT_EQ(received.size(), total);
  bool intact = true;
  // Stops at the first wrong byte and reports once, rather than making an expectation for each of
  // the 8 million bytes.
  for (size_t i = 0; i < total && intact; ++i) intact = received[i] == static_cast<char>(i % 251);
  EXPECT_TRUE(intact);
  channel->close();
}

// A user thread sending while the peer goes away: the reactor ends the channel and frees its TLS object,
// and the sender meets a failed send, never the freed object.
TEST_F(SSLTransportTest, SendingWhileThePeerClosesFailsTheSend) {
  TlsServer tls;
  ASSERT_GE(tls.listener, 0);
  std::thread server([&] {
    tls.serveOne([&](SSL* ssl) {
      // Take some of the sender's bytes, then leave without a close alert and with bytes unread.
      char buf[16384];
      // After at most eight reads serveOne closes the socket. Closing with received bytes still
      // unread makes the kernel reset the connection rather than end it in order.
      for (int i = 0; i < 8; ++i) {
        if (SSL_read(ssl, buf, sizeof buf) <= 0) break;
      }
    });
  });
  // A handler with nothing to write leaves sending to the test thread alone, while the reactor
  // still watches the channel.
  Common::SmartPtr<Writer> idle(new Writer(0));
  Common::SmartPtr<net::IChannel> channel(transport_->openChannel(
      reactor_.get(), ("ssl://localhost:" + std::to_string(tls.port)).c_str(), idle.get(),
      (kTrustTestCa + pki("ca.pem")).c_str()));
  net::IWriteDataStream* stream = channel->getWriteDataStream();
  const std::string chunk(1024, 'x');
  int result = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A negative result is the failure the test waits for, and zero means a full socket, so it
    // pauses and tries again. If the deadline passes first, the result is not negative and the
    // expectation below fails.
    result = stream->send(static_cast<int>(chunk.size()), chunk.data());
    if (result < 0) break;
    if (result == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(result, 0);
  server.join();
  channel->close();
}

TEST(SSLTransportSweep, IdleChannelEndsWithOneError) {
  // Swept after 300 ms without activity: the reactor closes the socket and the channel's last call
  // reports the end without touching the closed socket's number.
  Common::SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(100, 300, 20));
  reactor->startProcessing();
  Common::SmartPtr<SSLTransportProtocol> transport(new SSLTransportProtocol(socketio::socket_options()));
  int port = 0;
  std::unique_ptr<Peer> server(new Peer({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                         pki("server.pem"), "-key", pki("server.key"), "-rev", "-naccept", "1"}));
  port = server->acceptedPort();
  ASSERT_GT(port, 0);
  Signal signal;
  Common::SmartPtr<Handler> handler(new Handler(signal));
  Common::SmartPtr<net::IChannel> channel(
      transport->openChannel(reactor.get(), ("ssl://localhost:" + std::to_string(port)).c_str(), handler.get(),
                             (kTrustTestCa + pki("ca.pem")).c_str()));
  EXPECT_TRUE(signal.waitFor([&] { return handler->errors_ + handler->closes_ > 0; }, 5s));
  // Waits past the first report, so that a second callback would still be counted by the checks
  // below.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handler->errors_, 1);
  EXPECT_EQ(handler->closes_, 0);
  EXPECT_EQ(reactor->subscriberCount(), 0u);
  channel->close();  // harmless after the sweep
  reactor->stopProcessing();
}

const std::string kServerOptions = "LoadCryptoCertStore=false;PKCS12File=";

class SSLServerTest : public SSLTransportTest {
protected:
  // With `refuse` the acceptor hands out null, and handler_ exists but is never attached to a
  // channel. Port 0 lets the system choose, so the real port is read back from the server's local
  // URI.
  void start(bool echo, int readSize = 4096, bool refuse = false) {
    handler_ = new Handler(signal_, echo, readSize);
    acceptor_ = new Acceptor(signal_, refuse ? nullptr : handler_.get());
    const std::string options = kServerOptions + pki("server.p12") + ";PrivatePassword=" + tlstest::kPassword;
    server_ = transport_->startChannelServer(reactor_.get(), "ssl://127.0.0.1:0", acceptor_.get(), options.c_str());
    port_ = portOf(server_->getLocalURI());
  }
  // The accepted channel and the server are closed while the reactor still runs, since the
  // server's close waits for the reactor to let go. The base class stops the reactor, so it comes
  // last. The null checks cover tests in which nothing was started or accepted.
  void TearDown() override {
    if (acceptor_ && acceptor_->channel_) acceptor_->channel_->close();
    if (server_) server_->close();
    SSLTransportTest::TearDown();
  }
  // Returns a blocking TCP socket that the caller must close. The 5 s receive limit keeps a silent
  // server from hanging the test. The check is an EXPECT because gtest's ASSERT macros need a
  // function that returns void.
  int plainConnect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  Signal signal_;
  Common::SmartPtr<Handler> handler_;
  Common::SmartPtr<Acceptor> acceptor_;
  Common::SmartPtr<net::IChannelServer> server_;
  int port_ = 0;
};

TEST_F(SSLServerTest, RealClientHandshakesOnTheReactorThread) {
  kyrtest::LogCapture log;
  start(true);
  EXPECT_EQ(std::string(server_->getLocalURI()).rfind("ssl://", 0), 0u);
  EXPECT_FALSE(log.contains(tlstest::kPassword));
  Peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-CAfile", pki("ca.pem"),
               "-verify_return_error", "-servername", "localhost"});
  ASSERT_TRUE(client.waitFor("Verify return code: 0 (ok)")) << client.output();
  // s_client does not repeat its input, so this text in its output must have come back from the
  // echoing handler.
  client.write("ping over tls\n");
  EXPECT_TRUE(client.waitFor("ping over tls\n", 10s)) << client.output();
  EXPECT_TRUE(log.contains("accepted with encryption: '"));
  EXPECT_TRUE(log.contains("initiating/continueing TLS/SSL handshake with 'ssl://127.0.0.1:"));
  {
    std::lock_guard<std::mutex> g(signal_.mutex());
    // The id must differ from the test's own thread and also from a default id, which would mean
    // that no callback had run.
    EXPECT_NE(handler_->thread_, std::this_thread::get_id());
    EXPECT_NE(handler_->thread_, std::thread::id());
  }
  // The client's end sends the close alert: one onClose, and the channel leaves the reactor.
  client.closeInput();
  EXPECT_TRUE(signal_.waitFor([&] { return handler_->closes_ + handler_->errors_ > 0; }));
  // Polled outside the signal's lock, which handlers take while the reactor holds its own.
  EXPECT_TRUE(nettest::waitFor([&] { return reactor_->subscriberCount() == 1; }, 10s));  // the server alone
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handler_->closes_, 1);
  EXPECT_EQ(handler_->errors_, 0);
}

TEST_F(SSLServerTest, ClientClosingBeforeTheHandshake) {
  kyrtest::LogCapture log;
  start(false);
  // The kernel completes the connect before the server accepts, so the server still gets this
  // connection and then finds its end where the ClientHello should be. That counts as a close, not
  // as an error.
  close(plainConnect());
  EXPECT_TRUE(signal_.waitFor([&] { return handler_->closes_ + handler_->errors_ > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handler_->closes_, 1);
  EXPECT_EQ(handler_->errors_, 0);
  EXPECT_EQ(log.count("netrel.ssl.SSLChannel", "DEBUG") > 0, true);
  // The client's port stands in the middle of the message and changes from run to run, so the
  // start and the ending are matched separately.
  bool found = false;
  for (const auto& e : log.events("netrel.ssl.SSLChannel", "DEBUG"))
    found |= e.message.rfind("TLS/SSL handshake with 'ssl://127.0.0.1:", 0) == 0 &&
             e.message.find("' failed because the socket was closed before the handshake could complete") !=
                 std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(SSLServerTest, RefusedConnectionIsClosedBeforeAnyHandshake) {
  kyrtest::LogCapture log;
  start(false, 4096, true);
  int fd = plainConnect();
  EXPECT_TRUE(signal_.waitFor([&] { return acceptor_->accepted_ == 1; }));
  char byte;
  // Closed at once with nothing sent: the end of the stream, or a reset where the socket settings ask
  // for an abortive close.
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
  close(fd);
  EXPECT_FALSE(log.contains("initiating/continueing TLS/SSL handshake"));
  // The recv above has already seen the connection end, so the one subscriber left is the
  // listening server.
  EXPECT_EQ(reactor_->subscriberCount(), 1u);
}

// A TLS client on memory BIOs, so the test decides which bytes reach the socket and when.
class SplitClient {
public:
  // Takes over the descriptor, which the destructor closes. SSL_set_bio passes both memory BIOs to
  // the TLS object, so SSL_free releases them and they must not be freed again. Bytes received
  // from the socket go into in_, and what OpenSSL wants to send collects in out_. Any server
  // certificate is accepted.
  SplitClient(int fd) : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~SplitClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    close(fd_);
  }
  bool handshake() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The output is flushed before the result is looked at, because even the step that completes
      // the handshake can leave a last message in out_, and the server would wait for it. Wanting
      // more input is the one result that continues the loop; a poll that runs out after 1 s tries
      // again until the 10 s deadline.
      const int r = SSL_do_handshake(ssl_);
      flush();
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) != 1) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      BIO_write(in_, buf, static_cast<int>(n));
    }
    return false;
  }
  // The TLS record(s) of `data`, not yet sent.
  std::string seal(const std::string& data) {
    SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    std::string bytes;
    char buf[16384];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    return bytes;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a SIGPIPE that
  // would end the test program.
  void sendRaw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }

private:
  void flush() {
    char buf[16384];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) ::send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  }
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

TEST_F(SSLServerTest, PartialRecordIsNotTheEndOfTheStream) {
  start(false);
  SplitClient client(plainConnect());
  ASSERT_TRUE(client.handshake());
  // A TLS record starts with a 5-byte header, so the first 7 bytes bring the header and 2 bytes of
  // body. The socket becomes readable, but there is nothing to decrypt yet.
  const std::string record = client.seal("whole message");
  client.sendRaw(record.substr(0, 7));  // the header and a little of the body
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard<std::mutex> g(signal_.mutex());
    EXPECT_EQ(handler_->received_, "");
    EXPECT_EQ(handler_->zeroReads_, 0);  // no read looked like the end of the stream
    EXPECT_EQ(handler_->closes_ + handler_->errors_, 0);
  }
  client.sendRaw(record.substr(7));
  EXPECT_TRUE(signal_.waitFor([&] { return handler_->received_ == "whole message"; })) << handler_->received_;
  EXPECT_EQ(handler_->zeroReads_, 0);
  EXPECT_EQ(handler_->closes_ + handler_->errors_, 0);
}

TEST_F(SSLServerTest, DecryptedBytesLeftInsideTlsStillReachTheHandler) {
  // The message has 32 bytes, so at 3 bytes a call it takes at least 11 onRead calls. The first
  // read can empty the socket of the whole record, after which select no longer reports it as
  // readable.
  start(false, 3);  // the handler takes at most 3 bytes per onRead
  SplitClient client(plainConnect());
  ASSERT_TRUE(client.handshake());
  client.sendRaw(client.seal("one record, read in small pieces"));
  // No further socket input follows: the rest must come from what OpenSSL already decrypted.
  EXPECT_TRUE(signal_.waitFor([&] { return handler_->received_ == "one record, read in small pieces"; }, 5s))
      << handler_->received_;
}

}  // namespace
}  // namespace ssl
