// TLS over loopback: channel opens per second (full handshake with a fresh context each, with and without
// importing the user's certificate stores) beside the plain tcp channel, and bulk throughput of a tcp and
// a TLS channel beside a raw blocking socket and raw blocking TLS in the same run (BulkRounds.h).
// Certificates are made at start with the openssl command in a temporary folder.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchCertificates.h"
#include "BulkRounds.h"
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


using netbench::Certificates;
using netbench::certificates;

// Counts what arrives; writes what each reset asks for.
using Handler = netbench::BulkHandler;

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
  Common::SmartPtr<net::ITransportProtocol> transport;
  Common::SmartPtr<Acceptor> acceptor{new Acceptor};
  Common::SmartPtr<net::IChannelServer> server;
  std::string uri;
  std::string clientOptions;

  explicit Rig(bool tls, bool importStores = false) {
    reactor->startProcessing();
    const Certificates& c = certificates();
    const socketio::socket_options options;
    if (tls) {
      transport = new ssl::SSLTransportProtocol(options);
      server = transport->startChannelServer(
          reactor.get(), "ssl://127.0.0.1:0", acceptor.get(),
          ("LoadCryptoCertStore=false;NoCertify=true;CertificateFile=" + c.dir + "/server.pem;PrivateKeyFile=" + c.dir +
           "/server.key")
              .c_str());
      clientOptions = "CAFile=" + c.dir + "/ca.pem;LoadCryptoCertStore=" + (importStores ? "true" : "false");
    } else {
      transport = new tcp::TCPTransportProtocol(options);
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

// Arg 0: tcp; 1: TLS. One channel from the client to the bulk peer, rounds alternating with a raw blocking
// socket (or raw blocking TLS) writing to the same peer.
void BM_Bulk(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  state.SetLabel(tls ? "tls" : "tcp");
  netbench::PinnedThread pinned(0);
  netbench::BulkPeer peer(tls);
  std::unique_ptr<netbench::RawBulkWriter> rawWriter;
  std::unique_ptr<netbench::BulkReader> rawReader =
      peer.acceptFrom([&] { rawWriter.reset(new netbench::RawBulkWriter(peer.port(), tls)); });
  if (rawWriter->failure() != nullptr) {
    state.SkipWithError(rawWriter->failure());
    return;
  }
  Common::SmartPtr<socketio::SelectReactor> reactor(new socketio::SelectReactor(1000, 300000, 20));
  reactor->startProcessing();
  Common::SmartPtr<net::ITransportProtocol> transport;
  if (tls)
    transport = new ssl::SSLTransportProtocol(bulkOptions());
  else
    transport = new tcp::TCPTransportProtocol(bulkOptions());
  const std::string uri = std::string(tls ? "ssl" : "tcp") + "://localhost:" + std::to_string(peer.port());
  const std::string options = "LoadCryptoCertStore=false;CAFile=" + certificates().dir + "/ca.pem";
  Common::SmartPtr<Handler> writer(new Handler(0));
  Common::SmartPtr<net::IChannel> channel;
  std::unique_ptr<netbench::BulkReader> channelReader = peer.acceptFrom(
      [&] { channel = transport->openChannel(reactor.get(), uri.c_str(), writer.get(), options.c_str()); });
  netbench::pairedBulkRounds(
      state, [&] { return netbench::rawRound(*rawWriter, *rawReader); },
      [&] { return netbench::channelRound(*writer, channel.get(), *channelReader); });
  channel->close();
  reactor->stopProcessing();
}
BENCHMARK(BM_Bulk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
