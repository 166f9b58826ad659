#include "ActiveConnectionHandshake.h"

#include <log4cxx/logger.h>

#include <exception>

namespace DORVI {
namespace {

log4cxx::LoggerPtr activeConnectionHandshakeLogger = log4cxx::Logger::getLogger("DORVI.Core.ActiveConnectionHandshake");

}  // namespace

ActiveConnectionHandshake::ActiveConnectionHandshake(IConfig* config) : config_(config) {}
ActiveConnectionHandshake::~ActiveConnectionHandshake() = default;

ResourceResult ActiveConnectionHandshake::negotiateConnection(net::IChannel* channel, IConnectionFactory* factory,
                                                              const char* resource,
                                                              const std::vector<std::string>& encodings, int) {
  Common::AutoLock guard(lock_);
  const int timeout = config_->getConnectTimeout();
  channel_ = channel;
  factory_ = factory;
  resource_ = resource != nullptr ? resource : "";
  sendRequest(resource_.c_str(), encodings);
  return awaitAnswer(timeout);
}

ResourceResult ActiveConnectionHandshake::provideConnection(net::IChannel* channel, IConnectionFactory* factory,
                                                            const char* service,
                                                            const std::vector<std::string>& encodings,
                                                            const std::vector<std::string>& redirects, int) {
  Common::AutoLock guard(lock_);
  const int timeout = config_->getConnectTimeout();
  channel_ = channel;
  factory_ = factory;
  resource_ = service != nullptr ? service : "";
  sendProvide(resource_.c_str(), encodings, redirects);
  return awaitAnswer(timeout);
}

ResourceResult ActiveConnectionHandshake::awaitAnswer(int timeoutMilliseconds) {
  const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(timeoutMilliseconds);
  while (!done_) {
    if (condition_.WaitForTimeout(deadline) && !done_) {
      timedOut_ = true;
      result_ = ResourceResult{-2, "timeout expired", 0};
      break;
    }
  }
  // The exchange is over, and the channel goes back to the caller, who closes it. Nothing of it stays
  // here: the channel keeps this handshake as its handler even after it is closed, so a channel held here
  // would keep both alive, and with them the factory and the store behind it. A failure that came before
  // the request was sent has already ended the exchange, so the channel and factory taken for it are
  // dropped here and not by onHandleResult.
  channel_.reset();
  factory_.reset();
  return result_;
}

void ActiveConnectionHandshake::onHandleResult(const ResourceResult& result) {
  if (timedOut_ || done_) return;
  result_ = result;
  if (result.status == 0 && channel_ && factory_) {
    try {
      Common::SmartPtr<BaseConnection> connection(
          factory_->createConnection(channel_.get(), false, result.text.c_str(), resource_.c_str()));
      if (connection) handOver(channel_.get(), connection.get());
    } catch (const std::exception& e) {
      LOG4CXX_WARN(activeConnectionHandshakeLogger, "connection could not be made: " << e.what());
      result_ = ResourceResult{-1, e.what(), 0};
    } catch (...) {
      result_ = ResourceResult{-1, "unknown exception caught", 0};
    }
  }
  channel_.reset();
  done_ = true;
  condition_.Broadcast();
}

void ActiveConnectionHandshake::onHandleRequest(const char*, const std::vector<std::string>&) {
  onHandleResult(ResourceResult{-6, "unexpected request", 0});
}

void ActiveConnectionHandshake::onHandleProvide(const char*, const std::vector<std::string>&,
                                                const std::vector<std::string>&) {
  onHandleResult(ResourceResult{-6, "unexpected provide", 0});
}

}  // namespace DORVI
