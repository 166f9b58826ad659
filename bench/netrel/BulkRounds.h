#pragma once

// The bulk measurement of a channel beside its raw anchor, one definition for every benchmark that gives
// such a ratio (tcp in netrel_bench, TLS in netrel_tls_bench):
// - 64 MiB per round, written in 64 KiB pieces;
// - one peer for both: a listener of this program whose accepted connections are each read by a blocking
//   thread, 64 KiB per read (SSL_read over TLS), which counts what arrives;
// - 1 MiB socket buffers at both ends, set before connect and before listen (accepted sockets inherit
//   them), as the client library sets them on every channel;
// - the writer, the channel's reactor thread or the anchor's blocking socket on the benchmark's thread,
//   pinned to the first CPU the program may use and the reader to the second, for both sides alike;
// - rounds of the channel and of the anchor alternate within one run, the order swapped every other
//   iteration, and the counters give both rates and their ratio.
// Run apart, minutes or programs apart, the two sides were each measured on a machine whose loopback rate
// drifts by a third from one second to the next, and with threads wherever the scheduler put them.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchCertificates.h"
#include "ByteCounter.h"
#include "LoopbackSockets.h"
#include "net/IChannel.h"

namespace netbench {

constexpr size_t kBulkRoundBytes = 64u << 20;
constexpr int kBulkPiece = 65536;

// Pins the calling thread to the `index`-th CPU of those the process may use (the last when there are
// fewer).
inline void pinToAllowedCpu(int index) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  int last = -1;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    last = cpu;
    if (seen++ == index) break;
  }
  if (last < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
}

// The calling thread pinned as pinToAllowedCpu does while this lives; its former CPUs again after.
class PinnedThread {
public:
  explicit PinnedThread(int index) {
    CPU_ZERO(&before_);
    saved_ = pthread_getaffinity_np(pthread_self(), sizeof(before_), &before_) == 0;
    pinToAllowedCpu(index);
  }
  ~PinnedThread() {
    if (saved_) pthread_setaffinity_np(pthread_self(), sizeof(before_), &before_);
  }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

private:
  cpu_set_t before_;
  bool saved_ = false;
};

// One accepted connection of the peer, read to its end by a thread of its own.
class BulkReader {
public:
  BulkReader(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~BulkReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  ByteCounter& received() { return received_; }

private:
  void run() {
    pinToAllowedCpu(1);
    if (ssl_ != nullptr && SSL_accept(ssl_) != 1) return;
    std::vector<char> buffer(kBulkPiece);
    for (;;) {
      const long n = ssl_ != nullptr ? SSL_read(ssl_, buffer.data(), kBulkPiece) : ::recv(fd_, buffer.data(), kBulkPiece, 0);
      if (n <= 0) return;
      received_.add(static_cast<size_t>(n));
    }
  }

  int fd_;
  SSL* ssl_ = nullptr;
  ByteCounter received_;
  std::thread thread_;
};

// The peer: a loopback listener (TLS with the benchmark certificate when asked).
class BulkPeer {
public:
  explicit BulkPeer(bool tls) {
    if (tls) {
      const Certificates& c = certificates();
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, (c.dir + "/server.pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, (c.dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setSocketBuffers(fd_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~BulkPeer() {
    ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // The reader of the next connection (waits for it to be made).
  std::unique_ptr<BulkReader> accept() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    setSocketBuffers(c);
    return std::unique_ptr<BulkReader>(new BulkReader(c, ctx_));
  }

  // The reader of the connection that `connect` makes, which runs beside the accept (a TLS handshake needs
  // the reader's side).
  template <class Connect>
  std::unique_ptr<BulkReader> acceptFrom(Connect connect) {
    std::thread connecting(connect);
    std::unique_ptr<BulkReader> reader = accept();
    connecting.join();
    return reader;
  }

private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
};

// The anchor's writer: a blocking socket, or OpenSSL directly over it, of the calling thread; or an
// accepted plain socket writing to a channel that reads.
class RawBulkWriter {
public:
  explicit RawBulkWriter(int acceptedFd) : fd_(acceptedFd) { setSocketBuffers(fd_); }
  RawBulkWriter(int port, bool tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setSocketBuffers(fd_);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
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
  ~RawBulkWriter() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  const char* failure() const { return failure_; }
  // One round: false when a write failed.
  bool writeRound() {
    static const std::vector<char> piece(kBulkPiece, 'x');
    for (size_t at = 0; at < kBulkRoundBytes; at += kBulkPiece) {
      for (int done = 0; done < kBulkPiece;) {
        const long n = ssl_ != nullptr ? SSL_write(ssl_, piece.data() + done, kBulkPiece - done)
                                       : ::send(fd_, piece.data() + done, static_cast<size_t>(kBulkPiece - done), MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<int>(n);
      }
    }
    return true;
  }

private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  const char* failure_ = nullptr;
};

// A channel's handler that writes what each reset asks for, in 64 KiB pieces from onWrite on the reactor
// thread until the socket takes nothing more, and counts what arrives (reading all the socket holds at
// each event). Only the reactor thread moves the written count; the benchmark's thread only raises the
// target, so a round's last send, which the peer (and so the benchmark's thread) may see before the count
// moves, cannot undo the next round's request. With `pinCpu` 0 or 1, the reactor thread pins itself as a
// bulk writer (0) or reader (1) at its first read or write.
class BulkHandler : public net::IChannelHandler {
public:
  explicit BulkHandler(int pinCpu = -1) : pinCpu_(pinCpu) {}
  bool wantsToWrite() override { return written_ < target_; }
  void onRead(net::IReadDataStream* stream) override {
    pinOnce();
    static char buf[kBulkPiece];
    int n;
    size_t got = 0;
    while ((n = stream->recv(kBulkPiece, buf)) > 0) got += static_cast<size_t>(n);
    received_.add(got);
  }
  void onWrite(net::IWriteDataStream* stream) override {
    static const std::vector<char> data(kBulkPiece, 'x');
    pinOnce();
    const size_t target = target_;
    size_t written = written_;
    while (written < target) {
      const int n = stream->send(static_cast<int>(std::min<size_t>(kBulkPiece, target - written)), data.data());
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    written_ = written;
  }
  void onClose() override {}
  void onError() override {}

  bool waitReceived(size_t bytes) { return received_.waitFor(bytes); }
  // A new round of `toWrite` bytes; with a channel, its reactor is woken to ask for write interest at once
  // (else the round would first wait out the reactor's poll time-out).
  void reset(net::IChannel* channel, size_t toWrite) {
    received_.reset();
    target_ += toWrite;
    if (channel != nullptr && toWrite != 0) channel->setChannelHandler(this);
  }

  ByteCounter& received() { return received_; }

private:
  void pinOnce() {
    if (pinCpu_ < 0) return;
    pinToAllowedCpu(pinCpu_);
    pinCpu_ = -1;
  }

  int pinCpu_;
  std::atomic<size_t> target_{0};
  std::atomic<size_t> written_{0};
  ByteCounter received_;
};

// Seconds since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One round of the anchor and one of the channel, from the first write until the reader has counted the
// last byte: seconds, or -1 when a write failed or the bytes did not arrive.
inline double rawRound(RawBulkWriter& writer, BulkReader& reader) {
  reader.received().reset();
  const auto start = std::chrono::steady_clock::now();
  if (!writer.writeRound() || !reader.received().waitFor(kBulkRoundBytes)) return -1;
  return secondsSince(start);
}

// The receiving direction: the channel reads what the accepted socket's blocking writer sends.
inline double channelReceiveRound(RawBulkWriter& writer, BulkHandler& reader) {
  reader.received().reset();
  const auto start = std::chrono::steady_clock::now();
  if (!writer.writeRound() || !reader.received().waitFor(kBulkRoundBytes)) return -1;
  return secondsSince(start);
}

inline double channelRound(BulkHandler& writer, net::IChannel* channel, BulkReader& reader) {
  reader.received().reset();
  const auto start = std::chrono::steady_clock::now();
  writer.reset(channel, kBulkRoundBytes);
  if (!reader.received().waitFor(kBulkRoundBytes)) return -1;
  return secondsSince(start);
}

// Alternating rounds of the anchor and the channel, each returning its seconds (negative: failed); the
// counters give both rates and channel_vs_raw (above 1: the channel is faster).
template <class RawRound, class ChannelRound>
void pairedBulkRounds(benchmark::State& state, RawRound raw, ChannelRound channel) {
  double rawSeconds = 0;
  double channelSeconds = 0;
  bool channelFirst = false;
  for (auto _ : state) {
    const double a = channelFirst ? channel() : raw();
    const double b = channelFirst ? raw() : channel();
    if (a < 0 || b < 0) {
      state.SkipWithError("bulk round failed or stalled");
      return;
    }
    rawSeconds += channelFirst ? b : a;
    channelSeconds += channelFirst ? a : b;
    channelFirst = !channelFirst;
  }
  const double mb = static_cast<double>(kBulkRoundBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["raw_MBps"] = mb / rawSeconds;
  state.counters["channel_MBps"] = mb / channelSeconds;
  state.counters["channel_vs_raw"] = rawSeconds / channelSeconds;
}

}  // namespace netbench
