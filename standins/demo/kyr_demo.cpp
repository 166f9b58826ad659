// The end-to-end demonstration run by scripts/demo: loads the network module the way the system's
// programs do, serves and opens channels over the transports that exist, and shows the bytes travel.
// It plays both ends (the KYR server's end is a stand-in of ours).
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/RefCnt.h"
#include "net/IChannel.h"
#include "net/IChannelFactory.h"
#include "net/IModule.h"
#include "net/ModulePath.h"
#include "platform/NetModule.h"

namespace {

using namespace std::chrono_literals;

// The server's end: answers every message with its bytes reversed.
class ReversingHandler : public net::IChannelHandler {
public:
  bool wantsToWrite() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return !pending_.empty();
  }
  void onRead(net::IReadDataStream* stream) override {
    char buf[4096];
    int n;
    while ((n = stream->recv(sizeof buf, buf)) > 0) {
      const std::string got(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> hold(mutex_);
      pending_.append(got.rbegin(), got.rend());
    }
  }
  void onWrite(net::IWriteDataStream* stream) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const int n = stream->send(static_cast<int>(pending_.size()), pending_.data());
    if (n > 0) pending_.erase(0, static_cast<size_t>(n));
  }
  void onClose() override {}

private:
  std::mutex mutex_;
  std::string pending_;
};

class Acceptor : public net::IChannelAcceptor {
public:
  net::IChannelHandler* accept(net::IChannel* channel) override {
    std::cout << "  server accepted " << channel->getDescription() << std::endl;
    return new ReversingHandler();
  }
};

// The client's end: sends one text, waits for the answer.
class ClientHandler : public net::IChannelHandler {
public:
  explicit ClientHandler(std::string text) : toSend_(std::move(text)) {}
  bool wantsToWrite() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return !toSend_.empty();
  }
  void onRead(net::IReadDataStream* stream) override {
    char buf[4096];
    int n;
    while ((n = stream->recv(sizeof buf, buf)) > 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      received_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  void onWrite(net::IWriteDataStream* stream) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const int n = stream->send(static_cast<int>(toSend_.size()), toSend_.data());
    if (n > 0) toSend_.erase(0, static_cast<size_t>(n));
  }
  void onClose() override {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  bool waitFor(size_t bytes, std::string& got) {
    std::unique_lock<std::mutex> hold(mutex_);
    const bool ok = changed_.wait_for(hold, 10s, [&] { return received_.size() >= bytes || closed_; });
    got = received_;
    return ok && received_.size() >= bytes;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string toSend_;
  std::string received_;
  bool closed_ = false;
};

bool roundTrip(net::IChannelFactory* factory, net::IReactor* reactor, const std::string& serverUri,
               const std::string& serverOptions, const std::string& clientScheme, const std::string& clientOptions) {
  std::cout << "\n[" << clientScheme << "] channel server on " << serverUri << std::endl;
  Common::SmartPtr<net::IChannelServer> server(
      factory->startChannelServer(reactor, serverUri.c_str(), new Acceptor(), serverOptions.c_str()));
  std::string bound = server->getLocalURI();
  std::cout << "  listening at " << bound << std::endl;
  const std::string port = bound.substr(bound.rfind(':') + 1);
  const std::string target = clientScheme + "://localhost:" + port;
  const std::string text = "Hello from the KYR client side";
  Common::SmartPtr<ClientHandler> handler(new ClientHandler(text));
  std::cout << "  opening " << target << std::endl;
  Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor, target.c_str(), handler.get(), clientOptions.c_str()));
  std::cout << "  connected " << channel->getDescription() << std::endl;
  std::string answer;
  const bool ok = handler->waitFor(text.size(), answer);
  std::cout << "  sent     '" << text << "'\n  received '" << answer << "'" << std::endl;
  channel->close();
  server->close();
  return ok && answer == std::string(text.rbegin(), text.rend());
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  log4cxx::BasicConfigurator::configure();
  log4cxx::Logger::getRootLogger()->setLevel(std::getenv("KYR_DEMO_LOG") ? log4cxx::Level::getInfo() : log4cxx::Level::getError());
  const char* cert = argc > 2 ? argv[1] : nullptr;
  const char* key = argc > 2 ? argv[2] : nullptr;

  char folder[4096];
  net_getModulePath(folder, sizeof folder);
  module::Module<net::IModule> netModule(module::networkModuleFileName(), folder);
  std::cout << "Loading the network module " << folder << "/" << module::networkModuleFileName() << std::endl;
  bool ok = true;
  try {
    net::IModule* m = netModule.get();
    Common::SmartPtr<net::IReactor> reactor(m->createReactor(5000, 300000, 20));
    reactor->startProcessing();
    Common::SmartPtr<net::IChannelFactory> factory(m->createChannelFactory(net::SocketOptions()));
    ok = roundTrip(factory.get(), reactor.get(), "tcp://127.0.0.1:0", "", "tcp", "") && ok;
    if (cert != nullptr) {
      const std::string serverOptions = std::string("CertificateFile=") + cert + ";PrivateKeyFile=" + key;
      const std::string clientOptions = std::string("LoadCryptoCertStore=false;CAFile=") + cert;
      ok = roundTrip(factory.get(), reactor.get(), "ssl://127.0.0.1:0", serverOptions, "ssl", clientOptions) && ok;
    }
    reactor->stopProcessing();
  } catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << std::endl;
    ok = false;
  }
  std::cout << (ok ? "\nDemo finished: every round trip arrived intact." : "\nDemo FAILED.") << std::endl;
  std::cout.flush();
  // Orderly end done; leave without static destructors racing library threads.
  std::_Exit(ok ? 0 : 1);
}
