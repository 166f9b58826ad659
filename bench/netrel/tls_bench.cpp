// TLS over loopback: channel opens per second (full handshake with a fresh context each, with and without
// importing the user's certificate stores) and bulk throughput, each beside the plain tcp channel in the
// same run. Certificates are made at start with the openssl command in a temporary folder.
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

// Counts what arrives and what ends; writes `toWrite` bytes when asked.
class Handler : public net::IChannelHandler {
public:
  explicit Handler(size_t toWrite = 0) : toWrite_(toWrite) {}
  bool wantsToWrite() override { return written_ < toWrite_; }
  void onRead(net::IReadDataStream* stream) override {
    static char buf[kChunk];
    int n;
    size_t got = 0;
    while ((n = stream->recv(kChunk, buf)) > 0) got += static_cast<size_t>(n);
    received_.add(got);
  }
  void onWrite(net::IWriteDataStream* stream) override {
    static const std::vector<char> data(kChunk, 'x');
    while (written_ < toWrite_) {
      const int n = stream->send(static_cast<int>(std::min<size_t>(kChunk, toWrite_ - written_)), data.data());
      if (n <= 0) break;
      written_ += static_cast<size_t>(n);
    }
  }
  void onClose() override {}
  void onError() override {}

  bool waitReceived(size_t bytes) { return received_.waitFor(bytes); }
  void reset(size_t toWrite) {
    received_.reset();
    written_ = 0;
    toWrite_ = toWrite;
  }

  std::atomic<size_t> toWrite_;
  std::atomic<size_t> written_{0};

private:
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

struct Rig {
  Common::SmartPtr<socketio::SelectReactor> reactor{new socketio::SelectReactor(1000, 300000, 20)};
  Common::SmartPtr<net::ITransportProtocol> transport;
  Common::SmartPtr<Acceptor> acceptor{new Acceptor};
  Common::SmartPtr<net::IChannelServer> server;
  std::string uri;
  std::string clientOptions;

  explicit Rig(bool tls, bool importStores = false) {
    reactor->startProcessing();
    const Certificates& c = certificates();
    if (tls) {
      transport = new ssl::SSLTransportProtocol(socketio::socket_options());
      server = transport->startChannelServer(
          reactor.get(), "ssl://127.0.0.1:0", acceptor.get(),
          ("LoadCryptoCertStore=false;NoCertify=true;CertificateFile=" + c.dir + "/server.pem;PrivateKeyFile=" + c.dir +
           "/server.key")
              .c_str());
      clientOptions = "CAFile=" + c.dir + "/ca.pem;LoadCryptoCertStore=" + (importStores ? "true" : "false");
    } else {
      transport = new tcp::TCPTransportProtocol(socketio::socket_options());
      server = transport->startChannelServer(reactor.get(), "tcp://127.0.0.1:0", acceptor.get(), "");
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

// Arg 0: tcp; 1: TLS. One channel, kBulkBytes per iteration from the client to the server.
void BM_Bulk(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  Common::SmartPtr<Handler> handler(new Handler);
  Common::SmartPtr<net::IChannel> channel(
      rig.transport->openChannel(rig.reactor.get(), rig.uri.c_str(), handler.get(), rig.clientOptions.c_str()));
  Handler& sink = *rig.acceptor->handler_;
  for (auto _ : state) {
    sink.reset(0);
    handler->reset(kBulkBytes);
    if (!sink.waitReceived(kBulkBytes)) state.SkipWithError("bulk transfer stalled");
  }
  channel->close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
  state.SetLabel(state.range(0) == 0 ? "tcp" : "tls");
}
BENCHMARK(BM_Bulk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
