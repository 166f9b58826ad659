// Tunnels: relay throughput tcp->tcp through a tunnel against direct loopback tcp in the same run, the
// same through a ws remote (python3-websockets echo), and connections per second through the creator
// threads. BM_RelayThread sets the tunnel beside the least any relay with a thread between the sockets
// can do: one blocking thread that moves the bytes with recv/send through a buffer of the tunnel's ring
// size, and one that moves them with splice through a pipe of that size (no copy into user space).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <string>
#include <ctime>
#include <thread>
#include <vector>

#include "LoopbackSockets.h"
#include "ModuleImpl.h"
#include "TunnelStore.h"
#include "testing/PythonPeer.h"
#include "common/RefCnt.h"
#include "net/URI.h"

namespace {

// A python3-websockets server that echoes binary messages; prints its port first.
const char* kWsEchoScript = R"(
import asyncio, websockets
async def echo(ws, path=None):
    async for m in ws:
        await ws.send(m)
async def main():
    server = await websockets.serve(echo, "127.0.0.1", 0, max_size=None, compression=None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()
asyncio.run(main())
)";

constexpr size_t kBulkBytes = 256u << 20;
constexpr size_t kWsBytes = 32u << 20;
constexpr size_t kChunk = 1u << 20;

// A sink that reads `bytes` from every connection it accepts and then answers one byte. `socketBuffer` > 0
// fixes its sockets' buffers (accepted sockets take the listener's); 0 leaves them to the kernel's tuning.
class Sink {
public:
  explicit Sink(size_t bytes, int socketBuffer = 0) : bytes_(bytes) {
    fd_ = listenLoopback(port_, 128);
    if (socketBuffer > 0) setSocketBuffers(fd_, socketBuffer);
    thread_ = std::thread([this] {
      std::vector<char> buffer(kChunk);
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        size_t got = 0;
        while (got < bytes_) {
          const ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        ::send(c, "!", 1, MSG_NOSIGNAL);
        char end;
        (void)::recv(c, &end, 1, 0);
        ::close(c);
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

private:
  size_t bytes_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sends `bytes` to the port and waits for the sink's answer: seconds taken. `socketBuffer` as for Sink.
double pushThrough(int port, size_t bytes, int socketBuffer = 0) {
  static const std::string chunk(kChunk, 'x');
  const auto start = std::chrono::steady_clock::now();
  const int fd = connectLoopback(port, 30);
  if (socketBuffer > 0) setSocketBuffers(fd, socketBuffer);
  size_t sent = 0;
  while (sent < bytes) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char answer;
  (void)::recv(fd, &answer, 1, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return seconds;
}

struct Tunnels {
  explicit Tunnels(size_t relayBufferSize = 1048576) {
    reactor = net::ModuleImpl::instance().createReactor(0, 300000, 20);
    reactor->startProcessing();
    // As the client library makes its factory: socket buffers of 1 MiB.
    net::SocketOptions options;
    options.receiveBufferSize = 1048576;
    options.sendBufferSize = 1048576;
    factory = net::ModuleImpl::instance().createChannelFactory(options);
    store = static_cast<net::TunnelStore*>(
        net::ModuleImpl::instance().createTunnelStore(reactor.get(), factory.get(), relayBufferSize));
  }
  ~Tunnels() {
    store->shutdown();
    reactor->stopProcessing();
  }
  int tunnel(const std::string& remote, const char* options = nullptr) {
    return net::URI::FromString(store->startTunnel("tcp://localhost", nullptr, remote.c_str(), options)->getLocalURI()).getPort();
  }
  Common::SmartPtr<net::IReactor> reactor;
  Common::SmartPtr<net::IChannelFactory> factory;
  Common::SmartPtr<net::TunnelStore> store;
};

// A relay of one connection at a time from its listener to `target`, on one thread, the bytes moved by
// recv/send through a buffer of `window` bytes or by splice through a pipe of that size; the sink's
// answer goes back the same way.
class PlainRelay {
public:
  PlainRelay(int target, bool splice, size_t window) : target_(target), splice_(splice), window_(window) {
    fd_ = listenLoopback(port_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~PlainRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

private:
  void run() {
    std::vector<char> buffer(window_);
    for (;;) {
      const int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      setSocketBuffers(in);
      const int out = connectLoopback(target_, 30);
      setSocketBuffers(out);
      int pipe[2] = {-1, -1};
      if (splice_) {
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        ::fcntl(pipe[1], F_SETPIPE_SZ, static_cast<int>(window_));
      }
      // Until the sink answers, which it does after the last byte; every wait is bounded.
      for (;;) {
        pollfd ready[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
        if (::poll(ready, 2, 30000) <= 0) break;
        if (ready[1].revents != 0) {
          char c;
          if (::recv(out, &c, 1, 0) == 1) ::send(in, &c, 1, MSG_NOSIGNAL);
          break;
        }
        ssize_t n = 0;
        if (splice_) {
          n = ::splice(in, nullptr, pipe[1], nullptr, window_, SPLICE_F_MOVE);
          for (ssize_t left = n; left > 0;) {
            const ssize_t m = ::splice(pipe[0], nullptr, out, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
            if (m <= 0) break;
            left -= m;
          }
        } else {
          n = ::recv(in, buffer.data(), buffer.size(), 0);
          for (ssize_t at = 0; at < n;) {
            const ssize_t m = ::send(out, buffer.data() + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
            if (m <= 0) break;
            at += m;
          }
        }
        if (n <= 0) break;
      }
      if (pipe[0] >= 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
      }
      ::close(out);
      ::close(in);
    }
  }

  const int target_;
  const bool splice_;
  const size_t window_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// CPU seconds of the whole process (client, sink and relay threads alike) so far.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void quietLogs() { log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn()); }

// Direct loopback and the tunnel in turn, the same bytes each, between the same two peers; the counters
// give both rates, their ratio and the CPU each path costs per MB (all threads of the process; softirq
// work the kernel defers to its own threads is not in it). range(0) is the peers' socket buffer size: 0
// leaves it to the kernel's tuning, which grows the direct connection's buffers to megabytes (25 MB
// seen) while every socket of the relay keeps the client library's fixed size; kClientSocketBuffer
// gives the peers that size too, so that every socket of both paths has the same buffers.
void BM_TunnelTcpVsDirect(benchmark::State& state) {
  quietLogs();
  const int peerBuffer = static_cast<int>(state.range(0));
  Sink sink(kBulkBytes, peerBuffer);
  Tunnels t;
  const int tunnelPort = t.tunnel("tcp://127.0.0.1:" + std::to_string(sink.port()));
  double direct = 0;
  double tunnel = 0;
  double directCpu = 0;
  double tunnelCpu = 0;
  for (auto _ : state) {
    const double cpu0 = processCpuSeconds();
    direct += pushThrough(sink.port(), kBulkBytes, peerBuffer);
    const double cpu1 = processCpuSeconds();
    tunnel += pushThrough(tunnelPort, kBulkBytes, peerBuffer);
    directCpu += cpu1 - cpu0;
    tunnelCpu += processCpuSeconds() - cpu1;
  }
  const double mb = static_cast<double>(kBulkBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["direct_MBps"] = mb / direct;
  state.counters["tunnel_MBps"] = mb / tunnel;
  state.counters["tunnel_vs_direct"] = direct / tunnel;
  state.counters["direct_cpu_us_per_MB"] = directCpu * 1e6 / mb;
  state.counters["tunnel_cpu_us_per_MB"] = tunnelCpu * 1e6 / mb;
}
BENCHMARK(BM_TunnelTcpVsDirect)
    ->ArgName("peer_buffer")
    ->Arg(0)
    ->Arg(kClientSocketBuffer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Direct, the tunnel, a plain copying relay thread and a splicing one, in turn within each iteration.
void BM_RelayThread(benchmark::State& state) {
  quietLogs();
  Sink sink(kBulkBytes);
  Tunnels t;
  const int tunnelPort = t.tunnel("tcp://127.0.0.1:" + std::to_string(sink.port()));
  PlainRelay copy(sink.port(), false, 1048576);
  PlainRelay splice(sink.port(), true, 1048576);
  double direct = 0, tunnel = 0, copied = 0, spliced = 0;
  for (auto _ : state) {
    direct += pushThrough(sink.port(), kBulkBytes);
    tunnel += pushThrough(tunnelPort, kBulkBytes);
    copied += pushThrough(copy.port(), kBulkBytes);
    spliced += pushThrough(splice.port(), kBulkBytes);
  }
  const double mb = static_cast<double>(kBulkBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["direct_MBps"] = mb / direct;
  state.counters["tunnel_vs_direct"] = direct / tunnel;
  state.counters["copy_vs_direct"] = direct / copied;
  state.counters["splice_vs_direct"] = direct / spliced;
}
BENCHMARK(BM_RelayThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Through a ws remote: the python3-websockets echo sends everything back; bytes counted one way.
void BM_TunnelWsEcho(benchmark::State& state) {
  quietLogs();
  kyrtest::PythonPeer peer(kWsEchoScript);
  Tunnels t;
  const int port = t.tunnel("ws://127.0.0.1:" + std::to_string(peer.port()) + "/echo", "EnableProxy=false");
  const std::string chunk(65536, 'w');
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectLoopback(port, 30);
    std::thread writer([&] {
      for (size_t sent = 0; sent < kWsBytes;) {
        const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kWsBytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    });
    std::vector<char> buffer(kChunk);
    for (size_t got = 0; got < kWsBytes;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
    ::close(fd);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ws_echo_MBps"] = static_cast<double>(kWsBytes) * static_cast<double>(state.iterations()) / 1e6 / seconds;
}
BENCHMARK(BM_TunnelWsEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Connections through the tunnel, each one byte there and back, `range(0)` clients at once.
void BM_TunnelConnections(benchmark::State& state) {
  quietLogs();
  int serverPort = 0;
  const int listening = listenLoopback(serverPort, 128);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::vector<std::thread> workers;
    for (;;) {
      const int c = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      workers.emplace_back([c] {
        char b;
        while (::recv(c, &b, 1, 0) == 1) ::send(c, &b, 1, MSG_NOSIGNAL);
        ::close(c);
      });
      if (workers.size() > 256) {
        for (auto& w : workers) w.join();
        workers.clear();
      }
    }
    for (auto& w : workers) w.join();
  });
  Tunnels t(65536);
  const int port = t.tunnel("tcp://127.0.0.1:" + std::to_string(serverPort));
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPerClient = 200;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
      threads.emplace_back([&] {
        for (int k = 0; k < kPerClient; ++k) {
          const int fd = connectLoopback(port, 30);
          char b = 'c';
          ::send(fd, &b, 1, MSG_NOSIGNAL);
          (void)::recv(fd, &b, 1, 0);
          ::close(fd);
        }
      });
    for (auto& th : threads) th.join();
  }
  state.counters["connections_per_s"] =
      benchmark::Counter(static_cast<double>(clients * kPerClient) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  t.store->shutdown();
  stop = true;
  ::shutdown(listening, SHUT_RDWR);
  server.join();
  ::close(listening);
}
BENCHMARK(BM_TunnelConnections)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
