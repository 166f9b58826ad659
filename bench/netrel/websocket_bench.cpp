// WebSocket channels over loopback beside their anchors in the same run: bulk throughput with 64 KiB
// messages ("ws", "wss"; anchors: a raw blocking socket and OpenSSL directly over one; the "tcp" and "ssl"
// channels beside the same anchors are netrel_tls_bench's BM_Bulk, rounds alternating) and the round trip
// of a 1 KiB request and its 1 KiB answer (p50, p99: "tcp" channel, "ws", "wss", and raw blocking TCP and
// TLS connections). Every client talks to the same small peer of this program, which counts or echoes
// bytes (tcp, ssl) or WebSocket message payloads (ws, wss), so the figures differ by the client side alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchCertificates.h"
#include "BulkRounds.h"
#include "ByteCounter.h"
#include "ClientEngine.h"
#include "LoopbackSockets.h"
#include "SSLTransportProtocol.h"
#include "SelectReactor.h"
#include "TCPTransportProtocol.h"
#include "WebSocketSecureTransportProtocol.h"
#include "WebSocketTransportProtocol.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"

namespace {

// Logging as a deployment runs it: warnings only.
const bool quietLogs = [] {
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());
  return true;
}();

constexpr size_t kBulkBytes = 64u << 20;
constexpr int kChunk = 65536;
constexpr int kRequest = 1024;

enum Kind { Tcp = 0, Ssl = 1, Ws = 2, Wss = 3 };
const char* const kNames[] = {"tcp", "ssl", "ws", "wss"};
bool isTls(Kind k) { return k == Ssl || k == Wss; }
bool isWebSocket(Kind k) { return k == Ws || k == Wss; }

using netbench::Certificates;
using netbench::certificates;

// One connection of the peer: blocking reads and writes over the socket or its TLS object. Reads of a
// few bytes (a frame's header, its masking key) are served from a small buffer that one read fills, so
// that a WebSocket frame of a round trip costs the peer one read, as the raw anchors' 1 KiB does, and not
// one for each part of the frame. Reads of at least the buffer's size go straight to their destination:
// a bulk message is not copied once more.
class PeerConnection {
public:
  PeerConnection(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx != nullptr) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
      if (SSL_accept(ssl_) != 1) throw std::runtime_error("SSL_accept");
    }
  }
  ~PeerConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }
  size_t readSome(char* buf, size_t n) {
    if (begin_ < end_) {
      const size_t k = std::min(n, end_ - begin_);
      std::memcpy(buf, buffered_ + begin_, k);
      begin_ += k;
      return k;
    }
    if (n < sizeof buffered_) {
      begin_ = 0;
      end_ = readFromConnection(buffered_, sizeof buffered_);
      return readSome(buf, n);
    }
    return readFromConnection(buf, n);
  }
  void readExactly(char* buf, size_t n) {
    for (size_t at = 0; at < n;) at += readSome(buf + at, n - at);
  }
  void writeAll(const char* buf, size_t n) {
    for (size_t at = 0; at < n;) {
      const long r = ssl_ ? SSL_write(ssl_, buf + at, static_cast<int>(n - at)) : ::send(fd_, buf + at, n - at, MSG_NOSIGNAL);
      if (r <= 0) throw std::runtime_error("end");
      at += static_cast<size_t>(r);
    }
  }

private:
  size_t readFromConnection(char* buf, size_t n) {
    const long r = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::recv(fd_, buf, n, 0);
    if (r <= 0) throw std::runtime_error("end");
    return static_cast<size_t>(r);
  }

  int fd_;
  SSL* ssl_ = nullptr;
  // A round trip's frame (1 KiB and its header) fits whole.
  char buffered_[2048];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Counts received bytes (payload bytes for WebSocket) and, in echo mode, sends them back (as unmasked
// binary messages for WebSocket). One connection at a time.
class Peer {
public:
  Peer(Kind kind, bool echo) : kind_(kind), echo_(echo) {
    if (isTls(kind)) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      const Certificates& c = certificates();
      SSL_CTX_use_certificate_chain_file(ctx_, (c.dir + "/server.pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, (c.dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    }
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    thread_.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  void reset() { received_.reset(); }
  bool waitReceived(size_t bytes) { return received_.waitFor(bytes); }

private:
  void run() {
    for (;;) {
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      setSocketBuffers(fd);
      try {
        PeerConnection c(fd, ctx_);
        if (isWebSocket(kind_)) {
          handshake(c);
          frames(c);
        } else {
          bytes(c);
        }
      } catch (const std::exception&) {
      }
    }
  }
  void count(size_t n) { received_.add(n); }
  void handshake(PeerConnection& c) {
    std::string request;
    char ch;
    while (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) {
      c.readExactly(&ch, 1);
      request += ch;
    }
    const size_t at = request.find("Sec-WebSocket-Key: ") + 19;
    const std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: " + reinterpret_cast<char*>(accept) +
                               "\r\n\r\n";
    c.writeAll(answer.data(), answer.size());
  }
  // The answer is built where the payload is read: the payload lands after room for the longest header,
  // is unmasked where it lies, a word at a time as any server would, and goes out with its header in one
  // write; the buffer is kept from frame to frame.
  void frames(PeerConnection& c) {
    constexpr size_t kHeaderRoom = 10;
    std::vector<char> frame;
    for (;;) {
      unsigned char h[14];
      c.readExactly(reinterpret_cast<char*>(h), 2);
      uint64_t n = h[1] & 0x7F;
      if (n == 126) {
        c.readExactly(reinterpret_cast<char*>(h + 2), 2);
        n = (uint64_t{h[2]} << 8) | h[3];
      } else if (n == 127) {
        c.readExactly(reinterpret_cast<char*>(h + 2), 8);
        n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | h[2 + i];
      }
      unsigned char mask[4] = {};
      if (h[1] & 0x80) c.readExactly(reinterpret_cast<char*>(mask), 4);
      if (frame.size() < kHeaderRoom + n) frame.resize(kHeaderRoom + n);
      char* const payload = frame.data() + kHeaderRoom;
      c.readExactly(payload, n);
      if ((h[0] & 0x0F) == 8) {
        const char answer[] = {static_cast<char>(0x88), 0};
        c.writeAll(answer, sizeof answer);
        return;
      }
      if (echo_) {
        websocket::maskPayload(payload, payload, n, mask);
        unsigned char header[kHeaderRoom];
        size_t length = 0;
        header[length++] = 0x82;
        if (n < 126) {
          header[length++] = static_cast<unsigned char>(n);
        } else if (n <= 0xFFFF) {
          header[length++] = 126;
          header[length++] = static_cast<unsigned char>(n >> 8);
          header[length++] = static_cast<unsigned char>(n);
        } else {
          header[length++] = 127;
          for (int shift = 56; shift >= 0; shift -= 8) header[length++] = static_cast<unsigned char>(n >> shift);
        }
        std::memcpy(payload - length, header, length);
        c.writeAll(payload - length, length + n);
      }
      count(n);
    }
  }
  void bytes(PeerConnection& c) {
    std::vector<char> buf(kChunk);
    for (;;) {
      const size_t n = c.readSome(buf.data(), buf.size());
      if (echo_) c.writeAll(buf.data(), n);
      count(n);
    }
  }

  Kind kind_;
  bool echo_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  netbench::ByteCounter received_;
};

struct Rig {
  Common::SmartPtr<socketio::SelectReactor> reactor{new socketio::SelectReactor(1000, 300000, 20)};
  Peer peer;
  // Writes the bytes asked for in 64 KiB messages; counts and signals what arrives.
  Common::SmartPtr<netbench::BulkHandler> handler{new netbench::BulkHandler};
  Common::SmartPtr<net::ITransportProtocol> transport;
  Common::SmartPtr<net::IChannel> channel;

  Rig(Kind kind, bool echo) : peer(kind, echo) {
    reactor->startProcessing();
    socketio::socket_options options;
    options.receiveBufferSize = kClientSocketBuffer;
    options.sendBufferSize = kClientSocketBuffer;
    switch (kind) {
      case Tcp: transport = new tcp::TCPTransportProtocol(options); break;
      case Ssl: transport = new ssl::SSLTransportProtocol(options); break;
      case Ws: transport = new websocket::WebSocketTransportProtocol(options); break;
      case Wss: transport = new websocket::WebSocketSecureTransportProtocol(options); break;
    }
    const std::string uri = std::string(kNames[kind]) + "://localhost:" + std::to_string(peer.port()) + "/bench";
    const std::string clientOptions =
        "EnableProxy=false;LoadCryptoCertStore=false;CAFile=" + certificates().dir + "/ca.pem";
    channel = transport->openChannel(reactor.get(), uri.c_str(), handler.get(), clientOptions.c_str());
  }
  ~Rig() {
    channel->close();
    reactor->stopProcessing();
  }
};

// kBulkBytes per iteration from the client to the peer, in 64 KiB messages.
void BM_Bulk(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  Rig rig(kind, false);
  for (auto _ : state) {
    rig.peer.reset();
    rig.handler->reset(rig.channel.get(), kBulkBytes);
    if (!rig.peer.waitReceived(kBulkBytes)) state.SkipWithError("bulk transfer stalled");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
  state.SetLabel(kNames[kind]);
}
BENCHMARK(BM_Bulk)->Arg(Ws)->Arg(Wss)->Unit(benchmark::kMillisecond)->UseRealTime();

void setPercentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// A 1 KiB request sent from the user's thread through a channel and its 1 KiB answer; p50 and p99 of the
// round trip. (The "ssl" channel is left out: its send is not meant for a thread other than the reactor's.)
void BM_RoundTrip(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  Rig rig(kind, true);
  const std::vector<char> request(kRequest, 'r');
  std::vector<double> micros;
  micros.reserve(200000);
  for (auto _ : state) {
    rig.handler->reset(nullptr, 0);
    const auto started = std::chrono::steady_clock::now();
    int at = 0;
    while (at < kRequest) {
      const int n = rig.channel->getWriteDataStream()->send(kRequest - at, request.data() + at);
      if (n < 0) {
        state.SkipWithError("send failed");
        break;
      }
      at += n;
    }
    if (!rig.handler->waitReceived(kRequest)) state.SkipWithError("no answer");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  setPercentiles(state, micros);
  state.SetLabel(kNames[kind]);
}
BENCHMARK(BM_RoundTrip)->Arg(Tcp)->Arg(Ws)->Arg(Wss)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A blocking client of this thread with no channel at all: a socket, or OpenSSL directly over it. The raw
// anchors.
class RawClient {
public:
  RawClient(int port, bool tls) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setSocketBuffers(fd_);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      failure_ = "connect";
      return;
    }
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_load_verify_locations(ctx_, (certificates().dir + "/ca.pem").c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
      ssl_ = SSL_new(ctx_);
      SSL_set_tlsext_host_name(ssl_, "localhost");
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) failure_ = "SSL_connect";
    }
  }
  ~RawClient() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    close(fd_);
  }
  const char* failure() const { return failure_; }
  bool writeAll(const char* data, size_t size) {
    for (size_t at = 0; at < size;) {
      const long n = ssl_ ? SSL_write(ssl_, data + at, static_cast<int>(size - at))
                          : ::send(fd_, data + at, size - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  bool readExactly(char* data, size_t size) {
    for (size_t at = 0; at < size;) {
      const long n = ssl_ ? SSL_read(ssl_, data + at, static_cast<int>(size - at)) : ::recv(fd_, data + at, size - at, 0);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Plain socket only: what one read brings (0 at the end), and the end of both directions, which ends a
  // read blocked in another thread.
  long readSome(char* data, size_t size) { return ::recv(fd_, data, size, 0); }
  void shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  const char* failure_ = nullptr;
};

// The bulk transfer with no channel: kBulkBytes per iteration in 64 KiB writes of a blocking socket (0)
// or of OpenSSL over it (1), to the same peer.
void BM_RawBulk(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Peer peer(tls ? Ssl : Tcp, false);
  RawClient client(peer.port(), tls);
  if (client.failure() != nullptr) {
    state.SkipWithError(client.failure());
    return;
  }
  const std::vector<char> data(kChunk, 'x');
  for (auto _ : state) {
    peer.reset();
    for (size_t at = 0; at < kBulkBytes; at += kChunk) {
      if (!client.writeAll(data.data(), kChunk)) {
        state.SkipWithError("send failed");
        break;
      }
    }
    if (!peer.waitReceived(kBulkBytes)) state.SkipWithError("bulk transfer stalled");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
  state.SetLabel(tls ? "raw tls" : "raw tcp");
}
BENCHMARK(BM_RawBulk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same round trip with no channel at all: a blocking socket (0) or a blocking TLS connection (1) of
// this thread.
void BM_RawRoundTrip(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Peer peer(tls ? Ssl : Tcp, true);
  RawClient client(peer.port(), tls);
  if (client.failure() != nullptr) {
    state.SkipWithError(client.failure());
    return;
  }
  const std::vector<char> request(kRequest, 'r');
  std::vector<char> answer(kRequest);
  std::vector<double> micros;
  micros.reserve(200000);
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (!client.writeAll(request.data(), kRequest)) {
      state.SkipWithError("send failed");
      break;
    }
    if (!client.readExactly(answer.data(), kRequest)) {
      state.SkipWithError("no answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  setPercentiles(state, micros);
  state.SetLabel(tls ? "raw tls" : "raw tcp");
}
BENCHMARK(BM_RawRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The raw tcp round trip with the answer read by a second thread, blocked in its read, which hands it to
// the sending thread as the channels' handler does (the byte counter). Not a goal's anchor: the share of
// the channels' round trip that any design reading on a thread of its own pays (a second thread woken
// and a hand-off), so that the rest shows as the channels' own. Plain TCP only: one TLS object may not be
// read and written by two threads at once.
void BM_RawHandOffRoundTrip(benchmark::State& state) {
  Peer peer(Tcp, true);
  RawClient client(peer.port(), false);
  if (client.failure() != nullptr) {
    state.SkipWithError(client.failure());
    return;
  }
  netbench::ByteCounter received;
  std::thread reader([&] {
    std::vector<char> buf(kChunk);
    for (long n; (n = client.readSome(buf.data(), buf.size())) > 0;) received.add(static_cast<size_t>(n));
  });
  const std::vector<char> request(kRequest, 'r');
  std::vector<double> micros;
  micros.reserve(200000);
  for (auto _ : state) {
    received.reset();
    const auto started = std::chrono::steady_clock::now();
    if (!client.writeAll(request.data(), kRequest)) {
      state.SkipWithError("send failed");
      break;
    }
    if (!received.waitFor(kRequest)) {
      state.SkipWithError("no answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  client.shutdownBoth();
  reader.join();
  setPercentiles(state, micros);
  state.SetLabel("raw tcp, read by a second thread");
}
BENCHMARK(BM_RawHandOffRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
