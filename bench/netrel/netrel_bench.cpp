// Loopback throughput and latency of tcp channels against plain sockets, and the reactor's cost per cycle
// with many idle subscribers.
//
// The bulk send and receive beside their anchor are the measurement of BulkRounds.h (the TLS benchmark's
// too): the two sides differ by the channel alone.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BulkRounds.h"
#include "LoopbackSockets.h"
#include "ModuleImpl.h"
#include "SelectReactor.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"

namespace {

constexpr int kChunk = 65536;

class Handler : public net::IChannelHandler {
public:
  bool wantsToWrite() override { return wantWrite.load(); }
  // Takes what the socket holds, as the other bulk benchmarks' handlers do: one read per event would pay a
  // poll for every 64 KiB, which the blocking anchor never does.
  void onRead(net::IReadDataStream* s) override {
    static char buffer[kChunk];
    size_t got = 0;
    int n;
    while ((n = s->recv(sizeof(buffer), buffer)) > 0) got += static_cast<size_t>(n);
    if (got > 0) {
      std::lock_guard<std::mutex> g(m);
      received += got;
      // The waiter is woken once, when its count is reached, not at every read.
      if (received >= wanted) cv.notify_all();
    }
  }
  void onWrite(net::IWriteDataStream*) override {
    std::lock_guard<std::mutex> g(m);
    wantWrite = false;
    cv.notify_all();
  }
  void onClose() override {}

  std::atomic<bool> wantWrite{false};
  std::mutex m;
  std::condition_variable cv;
  size_t received = 0;
  size_t wanted = SIZE_MAX;
};

struct ChannelSetup {
  explicit ChannelSetup(int bufferSize) {
    int port = 0;
    listener = listenLoopback(port, 4);
    reactor = net::ModuleImpl::instance().createReactor(5000, 300000, 20);
    reactor->startProcessing();
    net::SocketOptions options;
    options.receiveBufferSize = bufferSize;
    options.sendBufferSize = bufferSize;
    factory = net::ModuleImpl::instance().createChannelFactory(options);
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    channel = factory->openChannel(reactor.get(), uri.c_str(), handler.get(), nullptr);
    peer = ::accept(listener, nullptr, nullptr);
    setSocketBuffers(peer, bufferSize);
  }
  ~ChannelSetup() {
    channel->close();
    reactor->stopProcessing();
    ::close(peer);
    ::close(listener);
  }
  int listener = -1;
  int peer = -1;
  Common::SmartPtr<net::IReactor> reactor;
  Common::SmartPtr<net::IChannelFactory> factory;
  Common::SmartPtr<Handler> handler{new Handler};
  Common::SmartPtr<net::IChannel> channel;
};

// Bulk send through a tcp channel to the plain reading peer, written as the system writes (from onWrite on
// the reactor thread until the socket takes nothing more), beside a blocking socket writing to the same
// peer (BulkRounds.h).
void BM_ChannelBulkSendBesidePlain(benchmark::State& state) {
  netbench::PinnedThread pinned(0);
  netbench::BulkPeer peer(false);
  std::unique_ptr<netbench::RawBulkWriter> rawWriter;
  std::unique_ptr<netbench::BulkReader> rawReader =
      peer.acceptFrom([&] { rawWriter.reset(new netbench::RawBulkWriter(peer.port(), false)); });
  Common::SmartPtr<net::IReactor> reactor = net::ModuleImpl::instance().createReactor(5000, 300000, 20);
  reactor->startProcessing();
  net::SocketOptions options;
  options.receiveBufferSize = kClientSocketBuffer;
  options.sendBufferSize = kClientSocketBuffer;
  Common::SmartPtr<net::IChannelFactory> factory = net::ModuleImpl::instance().createChannelFactory(options);
  Common::SmartPtr<netbench::BulkHandler> writer(new netbench::BulkHandler(0));
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(peer.port());
  Common::SmartPtr<net::IChannel> channel;
  std::unique_ptr<netbench::BulkReader> channelReader =
      peer.acceptFrom([&] { channel = factory->openChannel(reactor.get(), uri.c_str(), writer.get(), nullptr); });
  netbench::pairedBulkRounds(
      state, [&] { return netbench::rawRound(*rawWriter, *rawReader); },
      [&] { return netbench::channelRound(*writer, channel.get(), *channelReader); });
  channel->close();
  reactor->stopProcessing();
}
BENCHMARK(BM_ChannelBulkSendBesidePlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(16);

// Bulk receive through a tcp channel: a blocking socket writes, the reactor thread reads in onRead all the
// socket holds; beside the same writer feeding the plain reading peer (BulkRounds.h).
void BM_ChannelBulkReceiveBesidePlain(benchmark::State& state) {
  netbench::PinnedThread pinned(0);
  netbench::BulkPeer peer(false);
  std::unique_ptr<netbench::RawBulkWriter> rawWriter;
  std::unique_ptr<netbench::BulkReader> rawReader =
      peer.acceptFrom([&] { rawWriter.reset(new netbench::RawBulkWriter(peer.port(), false)); });
  int port = 0;
  const int listener = listenLoopback(port, 4);
  setSocketBuffers(listener);
  Common::SmartPtr<net::IReactor> reactor = net::ModuleImpl::instance().createReactor(5000, 300000, 20);
  reactor->startProcessing();
  net::SocketOptions options;
  options.receiveBufferSize = kClientSocketBuffer;
  options.sendBufferSize = kClientSocketBuffer;
  Common::SmartPtr<net::IChannelFactory> factory = net::ModuleImpl::instance().createChannelFactory(options);
  Common::SmartPtr<netbench::BulkHandler> reader(new netbench::BulkHandler(1));
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
  Common::SmartPtr<net::IChannel> channel = factory->openChannel(reactor.get(), uri.c_str(), reader.get(), nullptr);
  netbench::RawBulkWriter channelWriter(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  netbench::pairedBulkRounds(
      state, [&] { return netbench::rawRound(*rawWriter, *rawReader); },
      [&] { return netbench::channelReceiveRound(channelWriter, *reader); });
  channel->close();
  reactor->stopProcessing();
  ::close(listener);
}
BENCHMARK(BM_ChannelBulkReceiveBesidePlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(16);

// 1 KiB round trip: the channel sends, a plain echo peer answers, onRead on the reactor thread gets it.
void BM_ChannelRoundTrip1KiB(benchmark::State& state) {
  ChannelSetup setup(262144);
  std::thread echo([&] {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = ::recv(setup.peer, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      ::send(setup.peer, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  });
  std::vector<char> message(1024, 'r');
  size_t expected = 0;
  for (auto _ : state) {
    expected += message.size();
    setup.channel->getWriteDataStream()->send(static_cast<int>(message.size()), message.data());
    std::unique_lock<std::mutex> lock(setup.handler->m);
    setup.handler->wanted = expected;
    setup.handler->cv.wait_for(lock, std::chrono::seconds(5), [&] { return setup.handler->received >= expected; });
  }
  ::shutdown(setup.peer, SHUT_RDWR);
  echo.join();
}
BENCHMARK(BM_ChannelRoundTrip1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The anchor: the same round trip over a plain blocking socket pair.
void BM_PlainRoundTrip1KiB(benchmark::State& state) {
  int port = 0;
  const int listener = listenLoopback(port, 4);
  const int client = connectLoopback(port);
  const int server = ::accept(listener, nullptr, nullptr);
  std::thread echo([&] {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      ::send(server, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  });
  std::vector<char> message(1024, 'r');
  std::vector<char> answer(1024);
  for (auto _ : state) {
    ::send(client, message.data(), message.size(), MSG_NOSIGNAL);
    ::recv(client, answer.data(), answer.size(), MSG_WAITALL);
  }
  ::shutdown(client, SHUT_RDWR);
  echo.join();
  ::close(client);
  ::close(server);
  ::close(listener);
}
BENCHMARK(BM_PlainRoundTrip1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reactor dispatch with 1000 idle subscribers and one busy one: time per delivered event of the busy one.
class IdleSubscriber : public socketio::ISelectEventSubscriber {
public:
  IdleSubscriber() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    socket_ = socketio::fromFd(fds[0]);
    peer = fds[1];
  }
  ~IdleSubscriber() override {
    socketio::closeSocket(socket_);
    ::close(peer);
  }
  short getEventMask() override { return socketio::Read; }
  bool onEvents(const short&, const uint64_t&) override {
    char buffer[256];
    const ssize_t n = ::recv(socketio::toFd(socket_.load()), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      std::lock_guard<std::mutex> g(m);
      events += static_cast<uint64_t>(n);
      cv.notify_all();
    }
    return true;
  }
  socketio::SocketHandle& getSocket() override { return socket_; }
  socketio::SelectReactor* getReactor() override { return reactor_.get(); }
  void setReactor(socketio::SelectReactor* r, const uint64_t&) override { reactor_ = r; }
  uint64_t getLastActivity() override { return 0; }

  int peer = -1;
  std::mutex m;
  std::condition_variable cv;
  uint64_t events = 0;

private:
  socketio::SocketHandle socket_{socketio::kInvalidSocket};
  Common::SmartPtr<socketio::SelectReactor> reactor_;
};

void BM_ReactorDispatch(benchmark::State& state) {
  const int idleCount = static_cast<int>(state.range(0));
  Common::SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(0, 300000, 20));
  reactor->startProcessing();
  std::vector<Common::SmartPtr<IdleSubscriber>> idle;
  for (int i = 0; i < idleCount; ++i) {
    idle.emplace_back(new IdleSubscriber);
    reactor->registerSubscriber(idle.back().get());
  }
  Common::SmartPtr<IdleSubscriber> busy(new IdleSubscriber);
  reactor->registerSubscriber(busy.get());
  uint64_t expected = 0;
  for (auto _ : state) {
    ++expected;
    ::send(busy->peer, "x", 1, MSG_NOSIGNAL);
    std::unique_lock<std::mutex> lock(busy->m);
    busy->cv.wait_for(lock, std::chrono::seconds(5), [&] { return busy->events >= expected; });
  }
  reactor->stopProcessing();
}
BENCHMARK(BM_ReactorDispatch)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
