// Channel servers of this module under load from plain blocking clients of this program, in the same
// run: 500 concurrent clients on one reactor, "ws" beside "tcp" (connect rate: connect, opening handshake
// and a first 16-byte echo; then aggregate echo throughput in 16 KiB messages), and the round trip of a
// 1 KiB message through a "tcp", "ssl", "ws" and "wss" server (p50, p99). The servers echo what they
// read; the clients frame WebSocket messages themselves (mask key 0), so the figures differ by the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchCertificates.h"
#include "SSLTransportProtocol.h"
#include "SelectReactor.h"
#include "TCPTransportProtocol.h"
#include "WebSocketSecureTransportProtocol.h"
#include "WebSocketTransportProtocol.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"
#include "net/URI.h"

namespace {

const bool quietLogs = [] {
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
  return true;
}();

enum Kind { Tcp = 0, Ssl = 1, Ws = 2, Wss = 3 };
const char* const kNames[] = {"tcp", "ssl", "ws", "wss"};
bool isTls(Kind k) { return k == Ssl || k == Wss; }
bool isWebSocket(Kind k) { return k == Ws || k == Wss; }

constexpr int kClients = 500;
constexpr int kClientThreads = 4;
constexpr size_t kMessage = 16384;
constexpr int kRounds = 16;
constexpr size_t kRequest = 1024;

// Echoes what one onRead brings with one send; the rest from onWrite.
class EchoHandler : public net::IChannelHandler {
public:
  explicit EchoHandler(net::IChannel* channel) : channel_(channel) {}
  bool wantsToWrite() override { return !outbox_.empty(); }
  void onRead(net::IReadDataStream* stream) override {
    char buf[65536];
    int n;
    while ((n = stream->recv(sizeof buf, buf)) > 0) outbox_.append(buf, static_cast<size_t>(n));
    flush();
  }
  void onWrite(net::IWriteDataStream*) override { flush(); }
  void onClose() override {}

private:
  void flush() {
    while (!outbox_.empty()) {
      const int n = channel_->getWriteDataStream()->send(static_cast<int>(outbox_.size()), outbox_.data());
      if (n <= 0) return;
      outbox_.erase(0, static_cast<size_t>(n));
    }
  }
  net::IChannel* channel_;
  std::string outbox_;
};

class EchoAcceptor : public net::IChannelAcceptor {
public:
  net::IChannelHandler* accept(net::IChannel* channel) override {
    Common::SmartPtr<EchoHandler> handler(new EchoHandler(channel));
    handlers_.push_back(handler);
    return handler.get();
  }

private:
  std::vector<Common::SmartPtr<EchoHandler>> handlers_;  // reactor thread only
};

std::string serverOptions() {
  const std::string dir = netbench::certificates().dir;
  return "LoadCryptoCertStore=false;CertificateFile=" + dir + "/server.pem;PrivateKeyFile=" + dir + "/server.key";
}

struct ServerRig {
  Common::SmartPtr<socketio::SelectReactor> reactor{new socketio::SelectReactor(1000, 300000, 20)};
  Common::SmartPtr<net::ITransportProtocol> transport;
  Common::SmartPtr<EchoAcceptor> acceptor{new EchoAcceptor};
  Common::SmartPtr<net::IChannelServer> server;
  int port = 0;

  explicit ServerRig(Kind kind) {
    reactor->startProcessing();
    const socketio::socket_options options;
    switch (kind) {
      case Tcp: transport = new tcp::TCPTransportProtocol(options); break;
      case Ssl: transport = new ssl::SSLTransportProtocol(options); break;
      case Ws: transport = new websocket::WebSocketTransportProtocol(options); break;
      case Wss: transport = new websocket::WebSocketSecureTransportProtocol(options); break;
    }
    const std::string uri = std::string(kNames[kind]) + "://127.0.0.1:0";
    const std::string opts = isTls(kind) ? serverOptions() : "";
    server = transport->startChannelServer(reactor.get(), uri.c_str(), acceptor.get(), opts.c_str());
    port = net::URI::FromString(server->getLocalURI()).getPort();
  }
  ~ServerRig() {
    server->close();
    // Ends the accepted channels (their clients are gone by now) and drops the reactor's references.
    reactor->stopProcessing();
  }
};

// One blocking client connection: plain or TLS, raw bytes or WebSocket messages.
class Client {
public:
  Client(Kind kind, int port, SSL_CTX* ctx) : kind_(kind) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    if (isTls(kind)) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("SSL_connect");
    }
    if (isWebSocket(kind)) {
      const std::string request =
          "GET /bench HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
      writeAll(request.data(), request.size());
      std::string answer;
      char c;
      while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
        readExactly(&c, 1);
        answer.push_back(c);
      }
      if (answer.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("handshake refused");
    }
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    close(fd_);
  }

  // One message (or the bytes as they are) to the server.
  void send(const char* data, size_t n) {
    if (!isWebSocket(kind_)) return writeAll(data, n);
    // A masked binary frame with the key 0: the payload goes as it is.
    char header[8];
    size_t h = 0;
    header[h++] = static_cast<char>(0x82);
    if (n < 126) {
      header[h++] = static_cast<char>(0x80 | n);
    } else {
      header[h++] = static_cast<char>(0x80 | 126);
      header[h++] = static_cast<char>(n >> 8);
      header[h++] = static_cast<char>(n & 0xFF);
    }
    std::memset(header + h, 0, 4);
    h += 4;
    std::string frame(header, h);
    frame.append(data, n);
    writeAll(frame.data(), frame.size());
  }
  // n payload bytes back, across as many messages as they came in.
  void receive(char* out, size_t n) {
    if (!isWebSocket(kind_)) return readExactly(out, n);
    size_t got = 0;
    while (got < n) {
      unsigned char h[2];
      readExactly(reinterpret_cast<char*>(h), 2);
      uint64_t len = h[1] & 0x7F;
      if (len >= 126) {
        unsigned char ext[8];
        const size_t e = len == 126 ? 2 : 8;
        readExactly(reinterpret_cast<char*>(ext), e);
        len = 0;
        for (size_t i = 0; i < e; ++i) len = (len << 8) | ext[i];
      }
      if ((h[0] & 0x0F) != 2 || got + len > n) throw std::runtime_error("unexpected frame");
      readExactly(out + got, static_cast<size_t>(len));
      got += static_cast<size_t>(len);
    }
  }

private:
  void writeAll(const char* data, size_t n) {
    for (size_t at = 0; at < n;) {
      const long r = ssl_ ? SSL_write(ssl_, data + at, static_cast<int>(n - at))
                          : ::send(fd_, data + at, n - at, MSG_NOSIGNAL);
      if (r <= 0) throw std::runtime_error("write");
      at += static_cast<size_t>(r);
    }
  }
  void readExactly(char* out, size_t n) {
    for (size_t at = 0; at < n;) {
      const long r = ssl_ ? SSL_read(ssl_, out + at, static_cast<int>(n - at)) : ::recv(fd_, out + at, n - at, 0);
      if (r <= 0) throw std::runtime_error("read");
      at += static_cast<size_t>(r);
    }
  }

  const Kind kind_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

struct ClientContext {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ClientContext() {
    SSL_CTX_load_verify_locations(ctx, (netbench::certificates().dir + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  ~ClientContext() { SSL_CTX_free(ctx); }
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// kClients connections from kClientThreads threads: connect rate, then kRounds rounds in which every
// client sends one 16 KiB message and reads its echo (all clients of a thread in flight at once).
void BM_ManyClients(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  ClientContext context;
  double connectSeconds = 0;
  double echoSeconds = 0;
  for (auto _ : state) {
    ServerRig rig(kind);
    std::vector<std::vector<std::unique_ptr<Client>>> clients(kClientThreads);
    std::atomic<bool> failed{false};
    auto parallel = [&](auto work) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kClientThreads; ++t)
        threads.emplace_back([&, t] {
          try {
            work(t);
          } catch (const std::exception&) {
            failed = true;
          }
        });
      for (auto& th : threads) th.join();
    };
    const std::string hello(16, 'h');
    const auto connectStart = std::chrono::steady_clock::now();
    parallel([&](int t) {
      char back[16];
      for (int i = 0; i < kClients / kClientThreads; ++i) {
        clients[t].push_back(std::make_unique<Client>(kind, rig.port, context.ctx));
        clients[t].back()->send(hello.data(), hello.size());
        clients[t].back()->receive(back, sizeof back);
      }
    });
    connectSeconds += seconds(std::chrono::steady_clock::now() - connectStart);
    const std::string message(kMessage, 'm');
    const auto echoStart = std::chrono::steady_clock::now();
    parallel([&](int t) {
      std::vector<char> back(kMessage);
      for (int r = 0; r < kRounds; ++r) {
        for (auto& c : clients[t]) c->send(message.data(), message.size());
        for (auto& c : clients[t]) c->receive(back.data(), back.size());
      }
    });
    echoSeconds += seconds(std::chrono::steady_clock::now() - echoStart);
    if (failed) state.SkipWithError("a client failed");
    clients.clear();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["connects_per_s"] = kClients * n / connectSeconds;
  state.counters["echo_MB_per_s"] = static_cast<double>(kClients) * kRounds * kMessage * n / echoSeconds / 1e6;
  state.SetLabel(kNames[kind]);
}
BENCHMARK(BM_ManyClients)->Arg(Tcp)->Arg(Ws)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One client, one 1 KiB message and its echo; p50 and p99 of the round trip.
void BM_ServerRoundTrip(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  ClientContext context;
  ServerRig rig(kind);
  std::vector<double> micros;
  micros.reserve(200000);
  {
    Client client(kind, rig.port, context.ctx);
    const std::vector<char> request(kRequest, 'r');
    std::vector<char> answer(kRequest);
    for (auto _ : state) {
      const auto started = std::chrono::steady_clock::now();
      client.send(request.data(), request.size());
      client.receive(answer.data(), answer.size());
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetLabel(kNames[kind]);
}
BENCHMARK(BM_ServerRoundTrip)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
