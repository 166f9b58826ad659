// A handler that stops reading (wantsToRead false) over every byte channel against real peers on
// 127.0.0.1: it hears no onRead while paused, even for bytes its transport already holds (the rest of a
// TLS record, queued WebSocket messages), the reactor thread stays idle meanwhile, and every byte arrives
// in order once it resumes from another thread.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ModuleImpl.h"
#include "testing/PythonPeer.h"
#include "SelectReactor.h"
#include "testing/TlsTestSupport.h"
#include "WaitFor.h"
#include "WebSocketTestSupport.h"
#include "net/IChannel.h"
#include "net/IChannelFactory.h"

namespace {

using namespace std::chrono_literals;

// Reads at most `readSize` bytes per onRead and pauses itself once `pauseAt` bytes have arrived; writes
// what the test queues. Notes the CPU clock of the reactor thread it is called on.
class PausingHandler : public net::IChannelHandler {
public:
  PausingHandler(int readSize, size_t pauseAt) : readSize_(readSize), pauseAt_(pauseAt) {}

  bool wantsToRead() override { return !paused_; }
  bool wantsToWrite() override {
    std::lock_guard<std::mutex> guard(lock_);
    return !toSend_.empty();
  }
  void onRead(net::IReadDataStream* stream) override {
    noteClock();
    if (paused_) {
      ++readsWhilePaused_;
      return;
    }
    if (declining_) {
      ++declinedOffers_;
      return;
    }
    std::string buffer(static_cast<size_t>(readSize_), '\0');
    const int n = stream->recv(readSize_, &buffer[0]);
    std::lock_guard<std::mutex> guard(lock_);
    if (n > 0) received_.append(buffer.data(), static_cast<size_t>(n));
    if (pauseAt_ > 0 && received_.size() >= pauseAt_) {
      paused_ = true;
      pauseAt_ = 0;
    }
    changed_.notify_all();
  }
  void onWrite(net::IWriteDataStream* stream) override {
    noteClock();
    std::lock_guard<std::mutex> guard(lock_);
    if (toSend_.empty()) return;
    const int n = stream->send(static_cast<int>(toSend_.size()), toSend_.data());
    if (n > 0) toSend_.erase(0, static_cast<size_t>(n));
  }
  void onClose() override { ++ends_; }
  void onError() override { ++ends_; }

  // Queues bytes from the test thread; setting the handler again makes the reactor ask at once.
  void send(net::IChannel* channel, const std::string& bytes) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      toSend_ += bytes;
    }
    channel->setChannelHandler(this);
  }
  void resume(net::IChannel* channel) {
    paused_ = false;
    channel->setChannelHandler(this);
  }
  bool waitForReceived(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return done(received_); });
  }
  std::string received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }
  // CPU time the reactor thread has used so far, in milliseconds; -1 before the first call.
  double reactorCpuMs() {
    if (!haveClock_) return -1;
    timespec t{};
    if (clock_gettime(clock_, &t) != 0) return -1;
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
  }

  std::atomic<bool> paused_{false};
  std::atomic<int> readsWhilePaused_{0};
  // Wants to read but takes nothing of what it is offered.
  std::atomic<bool> declining_{false};
  std::atomic<int> declinedOffers_{0};
  std::atomic<int> ends_{0};

private:
  void noteClock() {
    if (haveClock_) return;
    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
      clock_ = clock;
      haveClock_ = true;
    }
  }

  const int readSize_;
  size_t pauseAt_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string received_;
  std::string toSend_;
  std::atomic<bool> haveClock_{false};
  std::atomic<clockid_t> clock_{0};
};

std::string same(const std::string& line) { return line; }

// openssl s_server -rev answers each line reversed, the line end kept.
std::string reversedLine(const std::string& line) {
  std::string body = line.substr(0, line.size() - 1);
  std::reverse(body.begin(), body.end());
  return body + "\n";
}

// An echo peer for one transport and the URI and options of a channel to it.
class EchoPeer {
public:
  virtual ~EchoPeer() = default;
  virtual std::string uri() = 0;
  virtual std::string options() { return "EnableProxy=false;LoadCryptoCertStore=false;CAFile=" + tlstest::Pki::get().file("ca.pem"); }
  std::function<std::string(const std::string&)> echoOf = same;
};

class TcpEchoPeer : public EchoPeer {
public:
  std::string uri() override { return "tcp://127.0.0.1:" + std::to_string(peer_.port()); }
  std::string options() override { return ""; }

private:
  kyrtest::PythonPeer peer_{kyrtest::kEchoScript};
};

class TlsEchoPeer : public EchoPeer {
public:
  TlsEchoPeer()
      : peer_({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", tlstest::Pki::get().file("server.pem"),
               "-key", tlstest::Pki::get().file("server.key"), "-rev", "-naccept", "1"}) {
    echoOf = reversedLine;
    port_ = peer_.acceptedPort();
  }
  std::string uri() override { return "ssl://localhost:" + std::to_string(port_); }

private:
  tlstest::Peer peer_;
  int port_ = -1;
};

class WebSocketEchoPeer : public EchoPeer {
public:
  explicit WebSocketEchoPeer(bool secure) : secure_(secure), peer_(secure ? "server" : "") {}
  std::string uri() override {
    return std::string(secure_ ? "wss" : "ws") + "://localhost:" + std::to_string(peer_.libPort()) + "/echo";
  }

private:
  bool secure_;
  wstest::PythonPeer peer_;
};

struct Transport {
  const char* name;
  std::function<std::unique_ptr<EchoPeer>()> makePeer;
};

void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

class ReadInterest : public testing::TestWithParam<Transport> {
protected:
  void SetUp() override {
    // A wait of ten seconds: whatever arrives sooner was woken, not found by a time-out.
    reactor_ = new socketio::SelectReactor(0, 0, 10000);
    reactor_->startProcessing();
    factory_ = net::ModuleImpl::instance().createChannelFactory(net::SocketOptions());
    peer_ = GetParam().makePeer();
  }
  void TearDown() override {
    if (channel_) channel_->close();
    reactor_->stopProcessing();
  }

  Common::SmartPtr<socketio::SelectReactor> reactor_;
  Common::SmartPtr<net::IChannelFactory> factory_;
  std::unique_ptr<EchoPeer> peer_;
  Common::SmartPtr<net::IChannel> channel_;
};

INSTANTIATE_TEST_SUITE_P(
    Transports, ReadInterest,
    testing::Values(Transport{"tcp", [] { return std::unique_ptr<EchoPeer>(new TcpEchoPeer); }},
                    Transport{"ssl", [] { return std::unique_ptr<EchoPeer>(new TlsEchoPeer); }},
                    Transport{"ws", [] { return std::unique_ptr<EchoPeer>(new WebSocketEchoPeer(false)); }},
                    Transport{"wss", [] { return std::unique_ptr<EchoPeer>(new WebSocketEchoPeer(true)); }}),
    [](const testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

TEST_P(ReadInterest, APausedChannelIsNotReadAndTheReactorIdlesUntilItResumes) {
  // Five bytes per read, paused by the handler itself after the first read: the rest of the first line
  // stays with the transport (socket, TLS record, WebSocket message).
  Common::SmartPtr<PausingHandler> handler(new PausingHandler(5, 5));
  const std::string options = peer_->options();
  channel_ = factory_->openChannel(reactor_.get(), peer_->uri().c_str(), handler.get(),
                                   options.empty() ? nullptr : options.c_str());
  const std::string first = "the first line, read five bytes at a time until the handler pauses\n";
  const std::string second = "the second line, echoed while the handler is paused\n";
  const std::string expected = peer_->echoOf(first) + peer_->echoOf(second);

  handler->send(channel_.get(), first);
  ASSERT_TRUE(handler->waitForReceived([](const std::string& r) { return r.size() >= 5; }, 10s));
  ASSERT_TRUE(handler->paused_);
  handler->send(channel_.get(), second);

  const double cpuBefore = handler->reactorCpuMs();
  ASSERT_GE(cpuBefore, 0);
  std::this_thread::sleep_for(1s);
  const double cpuUsed = handler->reactorCpuMs() - cpuBefore;
  EXPECT_EQ(handler->received(), expected.substr(0, 5));
  EXPECT_EQ(handler->readsWhilePaused_, 0);
  // A reactor that kept offering the held bytes would have used about the whole second.
  EXPECT_LT(cpuUsed, 250.0) << "reactor thread CPU while paused, ms";

  handler->resume(channel_.get());
  EXPECT_TRUE(handler->waitForReceived([&](const std::string& r) { return r.size() >= expected.size(); }, 5s))
      << handler->received();
  EXPECT_EQ(handler->received(), expected);
  EXPECT_EQ(handler->readsWhilePaused_, 0);
  EXPECT_EQ(handler->ends_, 0);
}

// A handler that wants to read but takes nothing of what it is offered: the bytes stay with the transport
// (socket, TLS object, message queue), yet the reactor thread waits instead of offering them again and
// again; once the handler takes bytes again (woken from another thread) every byte arrives without delay,
// five bytes per offer.
TEST_P(ReadInterest, AHandlerThatTakesNothingDoesNotKeepTheReactorBusy) {
  Common::SmartPtr<PausingHandler> handler(new PausingHandler(5, 0));
  handler->declining_ = true;
  const std::string options = peer_->options();
  channel_ = factory_->openChannel(reactor_.get(), peer_->uri().c_str(), handler.get(),
                                   options.empty() ? nullptr : options.c_str());
  const std::string line = "a line that the handler leaves with the transport for a second\n";
  handler->send(channel_.get(), line);
  ASSERT_TRUE(nettest::waitFor([&] { return handler->declinedOffers_ > 0; }, 10s));

  const int offersBefore = handler->declinedOffers_;
  const double cpuBefore = handler->reactorCpuMs();
  ASSERT_GE(cpuBefore, 0);
  std::this_thread::sleep_for(1s);
  const double cpuUsed = handler->reactorCpuMs() - cpuBefore;
  const int offers = handler->declinedOffers_ - offersBefore;
  // Offering the held bytes again at once would make hundreds of thousands of calls in the second.
  EXPECT_LE(offers, 3) << "offers in one second";
  EXPECT_LT(cpuUsed, 250.0) << "reactor thread CPU while the handler took nothing, ms";
  EXPECT_EQ(handler->received(), "");

  handler->declining_ = false;
  const auto resumed = std::chrono::steady_clock::now();
  channel_->setChannelHandler(handler.get());
  const std::string expected = peer_->echoOf(line);
  EXPECT_TRUE(handler->waitForReceived([&](const std::string& r) { return r.size() >= expected.size(); }, 5s))
      << handler->received();
  // Thirteen offers of five bytes; a wait between them would cost the reactor's ten seconds each.
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, 2s);
  EXPECT_EQ(handler->received(), expected);
  EXPECT_EQ(handler->ends_, 0);
}

// A paused channel is not read, so only its writes can find that the peer is gone: a failed write ends
// it with one onError instead of leaving the reactor reporting the dead socket writable forever.
TEST(ReadInterestTcp, APausedChannelWhoseWriteFailsEndsWithAnError) {
  Common::SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(0, 0, 10000));
  reactor->startProcessing();
  Common::SmartPtr<net::IChannelFactory> factory(net::ModuleImpl::instance().createChannelFactory(net::SocketOptions()));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  Common::SmartPtr<PausingHandler> handler(new PausingHandler(5, 0));
  handler->paused_ = true;
  Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor.get(), uri.c_str(), handler.get(), nullptr));
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "unread", 6, 0), 6);
  // An abortive close: the channel's socket is reset, with unread bytes still in it.
  const linger abortive{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
  ::close(peer);
  ::close(listener);
  std::this_thread::sleep_for(100ms);

  handler->send(channel.get(), std::string(65536, 'w'));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (handler->ends_ == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(handler->ends_, 1);
  EXPECT_EQ(handler->received(), "");
  EXPECT_EQ(handler->readsWhilePaused_, 0);
  EXPECT_TRUE(nettest::waitFor([&] { return reactor->subscriberCount() == 0; }));
  channel->close();
  reactor->stopProcessing();
}

}  // namespace
