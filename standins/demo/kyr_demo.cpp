// The end-to-end demonstration run by scripts/demo: loads the network module the way the system's
// programs do, serves and opens channels over the transports that exist, and shows the bytes travel.
// Then two processes, each with its own remote-invocation core, find and call each other's objects over
// tcp and ssl. It plays both ends (the KYR server's end is a stand-in of ours).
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
#include <vector>

#include "ChildProcess.h"
#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IRemoteObject.h"
#include "DORVI/IRemoteStatistics.h"
#include "DORVI/Version.h"
#include "common/DynamicLib.h"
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
  // True once a read has queued an answer; the queue starts empty, so this end never speaks first.
  bool wantsToWrite() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return !pending_.empty();
  }
  // Reads until recv has nothing more to give. Each chunk is reversed as it arrives and queued
  // behind bytes still unsent: "abc" is queued as "cba".
  void onRead(net::IReadDataStream* stream) override {
    char buf[4096];
    int n;
    while ((n = stream->recv(sizeof buf, buf)) > 0) {
      const std::string got(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> hold(mutex_);
      pending_.append(got.rbegin(), got.rend());
    }
  }
  // send may take only part of the queue, so just the accepted bytes are removed: of 30 queued and
  // 12 taken, 18 stay and wantsToWrite() remains true. A result of zero or less leaves the queue
  // as it was.
  void onWrite(net::IWriteDataStream* stream) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const int n = stream->send(static_cast<int>(pending_.size()), pending_.data());
    if (n > 0) pending_.erase(0, static_cast<size_t>(n));
  }
  void onClose() override {}

private:
  std::mutex mutex_;
  // Answer bytes not yet sent, oldest first; guarded by mutex_.
  std::string pending_;
};

class Acceptor : public net::IChannelAcceptor {
public:
  // Creates a handler per channel, so the queued answers of two clients cannot mix.
  net::IChannelHandler* accept(net::IChannel* channel) override {
    std::cout << "  server accepted " << channel->getDescription() << std::endl;
    return new ReversingHandler();
  }
};

// The client's end: sends one text, waits for the answer.
class ClientHandler : public net::IChannelHandler {
public:
  // The text is queued before the channel opens, so wantsToWrite() is true from the first time it
  // is asked.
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
      // Wakes the waiter for every chunk; its predicate decides whether enough has arrived.
      changed_.notify_all();
    }
  }
  void onWrite(net::IWriteDataStream* stream) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const int n = stream->send(static_cast<int>(toSend_.size()), toSend_.data());
    if (n > 0) toSend_.erase(0, static_cast<size_t>(n));
  }
  // Wakes the waiter as well, so a lost connection ends the wait at once instead of after the full
  // ten seconds.
  void onClose() override {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Returns when enough bytes are in, the channel closes or ten seconds pass. In each case got
  // receives what has arrived, so the caller can show a partial answer. The length is checked
  // again at the end because closing also satisfies the wait: 12 of 30 bytes and then a close must
  // return false.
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

// Needs a reactor that is already processing, because it blocks in waitFor() while the handlers do
// the work. A timeout, an early close or a wrong answer returns false; exceptions are left to
// main.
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
  // This reference keeps the handler alive for waitFor() and the answer check, whatever the
  // channel does with its own.
  Common::SmartPtr<ClientHandler> handler(new ClientHandler(text));
  std::cout << "  opening " << target << std::endl;
  Common::SmartPtr<net::IChannel> channel(factory->openChannel(reactor, target.c_str(), handler.get(), clientOptions.c_str()));
  std::cout << "  connected " << channel->getDescription() << std::endl;
  std::string answer;
  const bool ok = handler->waitFor(text.size(), answer);
  std::cout << "  sent     '" << text << "'\n  received '" << answer << "'" << std::endl;
  channel->close();
  server->close();
  // The comparison is exact, so surplus bytes fail as well as missing or reordered ones.
  return ok && answer == std::string(text.rbegin(), text.rend());
}

// The second process: a core listening on `bindUri` until its standard input closes.
int serveCore(const std::string& bindUri, const std::string& options) {
  Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, DORVI::ICore::standardConfig()));
  Common::SmartPtr<DORVI::IConnectionService> service(core->startListenService(bindUri.c_str(), options.c_str()));
  // coreToCore() waits for this prefix and takes the rest of the line as the address. The flush
  // matters, since output to a pipe would otherwise sit in the buffer.
  std::cout << "listening " << service->getLocalURI() << std::endl;
  char c;
  // What arrives is ignored; only the end of input ends the wait.
  while (std::cin.get(c)) {
  }
  service = nullptr;
  core->shutdown(true);
  return 0;
}

// Starts a second process with its own core and calls it from this process's core: its object store
// (object id -1) names its statistics service, whose idle time is then read remotely.
bool coreToCore(DORVI::ICore* core, const std::string& bindUri, const std::string& serverOptions,
                const std::string& clientOptions) {
  const std::string scheme = bindUri.substr(0, bindUri.find(':'));
  std::cout << "\n[dorvi over " << scheme << "] starting a second process with its own core" << std::endl;
  // Runs this same program again in its serving mode. Empty options are left out, and main then
  // passes an empty string itself.
  std::vector<std::string> args{Common::programFolder() + "/kyr-demo", "--serve-core", bindUri};
  if (!serverOptions.empty()) args.push_back(serverOptions);
  dorvipeer::ChildProcess peer(args);
  const std::string uri = peer.line("listening ");
  if (uri.empty()) {
    std::cout << "  the second process did not start listening" << std::endl;
    return false;
  }
  std::cout << "  its core listens at " << uri << std::endl;
  Common::SmartPtr<DORVI::IObjectRegister> store(core->getRemoteObjectRegister(uri.c_str(), clientOptions.c_str()));
  Common::SmartPtr<DORVI::IRemoteObject> statistics(store->lookupRemoteObject("@DORVI.Statistics"));
  if (statistics.get() == nullptr) {
    std::cout << "  its object store does not know \"@DORVI.Statistics\"" << std::endl;
    return false;
  }
  std::cout << "  its object store (" << uri << "?-1) names \"@DORVI.Statistics\" as object "
            << statistics->objectId() << std::endl;
  // Reaches the statistics through the core's address, not through the object looked up above,
  // which shows only that the name resolves.
  Common::SmartPtr<DORVI::IRemoteStatistics> remote(
      DORVI::IRemoteStatistics::getRemoteCoreStatistics(core, uri.c_str(), clientOptions.c_str()));
  remote->update("idleTime");
  const DORVI::AnyW idle = remote->get("idleTime");
  std::cout << "  its core has been idle for " << DORVI::any_cast<int64_t>(idle) << " ms" << std::endl;
  // Drops the references to the peer's objects while the peer is still running, before it is told
  // to finish.
  remote = nullptr;
  statistics = nullptr;
  store = nullptr;
  // Zero is what serveCore() returns after an orderly shutdown, so another result counts as a
  // failed run.
  return peer.finish() == 0;
}

// Without a certificate only the tcp run takes place; when cert is set, key must be too. Standard
// exceptions become a false result, so main can still print its verdict.
bool remoteInvocation(const char* cert, const char* key) {
  bool ok = true;
  try {
    Common::SmartPtr<DORVI::IVersion> version(DORVI::ICore::version());
    Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, DORVI::ICore::standardConfig()));
    std::cout << "\nStarted the remote-invocation core " << version->getVersionText() << std::endl;
    // The call stands left of && so that it runs whatever the earlier result was, and a failed tcp
    // run does not skip the ssl one.
    ok = coreToCore(core.get(), "tcp://127.0.0.1:0", "", "") && ok;
    if (cert != nullptr) {
      ok = coreToCore(core.get(), "ssl://127.0.0.1:0", std::string("CertificateFile=") + cert + ";PrivateKeyFile=" + key,
                      std::string("LoadCryptoCertStore=false;CAFile=") + cert) &&
           ok;
    }
    core->shutdown(true);
  } catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << std::endl;
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  log4cxx::BasicConfigurator::configure();
  // Setting the variable to anything, even an empty value, turns on info messages; otherwise only
  // errors are logged.
  log4cxx::Logger::getRootLogger()->setLevel(std::getenv("KYR_DEMO_LOG") ? log4cxx::Level::getInfo() : log4cxx::Level::getError());
  // The second process branches off here, before the network module is loaded for the channel
  // demonstration.
  if (argc > 2 && std::strcmp(argv[1], "--serve-core") == 0) {
    const int rc = serveCore(argv[2], argc > 3 ? argv[3] : "");
    std::cout.flush();
    std::_Exit(rc);
  }
  // Certificate and key count only as a pair: with a single argument both stay null and the ssl
  // parts are skipped.
  const char* cert = argc > 2 ? argv[1] : nullptr;
  const char* key = argc > 2 ? argv[2] : nullptr;

  char folder[4096];
  net_getModulePath(folder, sizeof folder);
  Platform::Module<net::IModule> netModule(Platform::networkModuleFileName(), folder);
  std::cout << "Loading the network module " << folder << "/" << Platform::networkModuleFileName() << std::endl;
  bool ok = true;
  try {
    net::IModule* m = netModule.get();
    Common::SmartPtr<net::IReactor> reactor(m->createReactor(5000, 300000, 20));
    // Has to come before the round trips, which block this thread until the handlers have been
    // called.
    reactor->startProcessing();
    Common::SmartPtr<net::IChannelFactory> factory(m->createChannelFactory(net::SocketOptions()));
    ok = roundTrip(factory.get(), reactor.get(), "tcp://127.0.0.1:0", "", "tcp", "") && ok;
    if (cert != nullptr) {
      const std::string serverOptions = std::string("CertificateFile=") + cert + ";PrivateKeyFile=" + key;
      // The client names the server's own certificate file as its CA file, so no separate
      // authority file is passed in.
      const std::string clientOptions = std::string("LoadCryptoCertStore=false;CAFile=") + cert;
      ok = roundTrip(factory.get(), reactor.get(), "ssl://127.0.0.1:0", serverOptions, "ssl", clientOptions) && ok;
    }
    reactor->stopProcessing();
  } catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << std::endl;
    ok = false;
  }
  // Runs even after the channel part failed, and keeps that failure in the result.
  ok = remoteInvocation(cert, key) && ok;
  std::cout << (ok ? "\nDemo finished: every round trip and every remote call arrived intact." : "\nDemo FAILED.") << std::endl;
  // _Exit does not flush the streams, so the verdict could be lost without this.
  std::cout.flush();
  // Orderly end done; leave without static destructors racing library threads.
  std::_Exit(ok ? 0 : 1);
}
