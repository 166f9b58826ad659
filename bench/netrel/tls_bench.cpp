// TLS over loopback: channel opens per second (full handshake with a fresh context each, with and without
// importing the user's certificate stores) and bulk throughput, each beside the plain tcp channel in the
// same run. Certificates are made at start with the openssl command in a temporary folder.
//
// The bulk runs here have a channel at both ends (the server's on a reactor of its own, so that each end has
// a thread as in the WebSocket benchmark's bulk runs, and 1 MiB socket buffers as there); their ratio to a
// raw socket or raw blocking TLS is the WebSocket benchmark's "tcp" and "ssl" runs beside its raw anchors,
// which measure the same bytes with a blocking peer at the other end.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchCertificates.h"
#include "ByteCounter.h"
#include "LoopbackSockets.h"
#include "SSLTransportProtocol.h"
#include "SelectReactor.h"
#include "TCPTransportProtocol.h"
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

using netbench::Certificates;
using netbench::certificates;

// Counts what arrives and what ends; writes what each reset asks for. Only the reactor thread moves the
// written count; the main thread only raises the target, so a round's last send, which the peer (and so the
// main thread) may see before the count moves, cannot undo the next round's request.
class Handler : public net::IChannelHandler {
public:
  bool wantsToWrite() override { return written_ < target_; }
  void onRead(net::IReadDataStream* stream) override {
    static char buf[kChunk];
    int n;
    size_t got = 0;
    while ((n = stream->recv(kChunk, buf)) > 0) got += static_cast<size_t>(n);
    received_.add(got);
  }
  void onWrite(net::IWriteDataStream* stream) override {
    static const std::vector<char> data(kChunk, 'x');
    const size_t target = target_;
    size_t written = written_;
    while (written < target) {
      const int n = stream->send(static_cast<int>(std::min<size_t>(kChunk, target - written)), data.data());
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    written_ = written;
  }
  void onClose() override {}
  void onError() override {}

  bool waitReceived(size_t bytes) { return received_.waitFor(bytes); }
  // A new round of `toWrite` bytes; with a channel, its reactor is woken to ask for write interest at once
  // (else the round would first wait out the reactor's 20 ms poll time-out).
  void reset(net::IChannel* channel, size_t toWrite) {
    received_.reset();
    target_ += toWrite;
    if (channel != nullptr && toWrite != 0) channel->setChannelHandler(this);
  }

private:
  std::atomic<size_t> target_{0};
  std::atomic<size_t> written_{0};
  netbench::ByteCounter received_;
};

class Acceptor : public net::IChannelAcceptor {
public:
  net::IChannelHandler* accept(net::IChannel* channel) override {
    std::lock_guard<std::mutex> g(m_);
    last_ = channel;
    return handler_.get();
  }
  Common::SmartPtr<Handler> handler_{new Handler};
  std::mutex m_;
  Common::SmartPtr<net::IChannel> last_;
};

socketio::socket_options bulkOptions() {
  socketio::socket_options options;
  options.receiveBufferSize = kClientSocketBuffer;
  options.sendBufferSize = kClientSocketBuffer;
  return options;
}

struct Rig {
  Common::SmartPtr<socketio::SelectReactor> reactor{new socketio::SelectReactor(1000, 300000, 20)};
  // The server's channels: on the client's reactor for the opens, on one of their own for bulk.
  Common::SmartPtr<socketio::SelectReactor> serverReactor;
  Common::SmartPtr<net::ITransportProtocol> transport;
  Common::SmartPtr<Acceptor> acceptor{new Acceptor};
  Common::SmartPtr<net::IChannelServer> server;
  std::string uri;
  std::string clientOptions;

  explicit Rig(bool tls, bool importStores = false, bool bulk = false)
      : serverReactor(bulk ? new socketio::SelectReactor(1000, 300000, 20) : reactor.get()) {
    reactor->startProcessing();
    if (bulk) serverReactor->startProcessing();
    const Certificates& c = certificates();
    const socketio::socket_options options = bulk ? bulkOptions() : socketio::socket_options();
    if (tls) {
      transport = new ssl::SSLTransportProtocol(options);
      server = transport->startChannelServer(
          serverReactor.get(), "ssl://127.0.0.1:0", acceptor.get(),
          ("LoadCryptoCertStore=false;NoCertify=true;CertificateFile=" + c.dir + "/server.pem;PrivateKeyFile=" + c.dir +
           "/server.key")
              .c_str());
      clientOptions = "CAFile=" + c.dir + "/ca.pem;LoadCryptoCertStore=" + (importStores ? "true" : "false");
    } else {
      transport = new tcp::TCPTransportProtocol(options);
      server = transport->startChannelServer(serverReactor.get(), "tcp://127.0.0.1:0", acceptor.get(), "");
    }
    std::string local = server->getLocalURI();
    uri = std::string(tls ? "ssl" : "tcp") + "://localhost:" + local.substr(local.rfind(':') + 1);
  }
  ~Rig() {
    server->close();
    {
      std::lock_guard<std::mutex> g(acceptor->m_);
      if (acceptor->last_) acceptor->last_->close();
    }
    if (serverReactor.get() != reactor.get()) serverReactor->stopProcessing();
    reactor->stopProcessing();
  }
};

// Arg 0: tcp; 1: TLS without the stores; 2: TLS importing the "ROOT" and "CA" stores at every open.
void BM_ChannelOpen(benchmark::State& state) {
  Rig rig(state.range(0) != 0, state.range(0) == 2);
  Common::SmartPtr<Handler> handler(new Handler);
  for (auto _ : state) {
    Common::SmartPtr<net::IChannel> channel(
        rig.transport->openChannel(rig.reactor.get(), rig.uri.c_str(), handler.get(), rig.clientOptions.c_str()));
    channel->close();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "tcp" : state.range(0) == 1 ? "tls" : "tls+stores");
}
BENCHMARK(BM_ChannelOpen)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Arg 0: tcp; 1: TLS. One channel, kBulkBytes per iteration in 64 KiB writes from the client to the server.
void BM_Bulk(benchmark::State& state) {
  Rig rig(state.range(0) != 0, false, true);
  Common::SmartPtr<Handler> handler(new Handler);
  Common::SmartPtr<net::IChannel> channel(
      rig.transport->openChannel(rig.reactor.get(), rig.uri.c_str(), handler.get(), rig.clientOptions.c_str()));
  Handler& sink = *rig.acceptor->handler_;
  for (auto _ : state) {
    sink.reset(nullptr, 0);
    handler->reset(channel.get(), kBulkBytes);
    if (!sink.waitReceived(kBulkBytes)) state.SkipWithError("bulk transfer stalled");
  }
  channel->close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
  state.SetLabel(state.range(0) == 0 ? "tcp" : "tls");
}
BENCHMARK(BM_Bulk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
