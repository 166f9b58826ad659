#include "PassiveConnectionHandshake.h"

#include <log4cxx/logger.h>

#include <exception>
#include <utility>

#include "ConnectionHandshakeThread.h"
#include "common/Mask.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr passiveConnectionHandshakeLogger = log4cxx::Logger::getLogger("DORVI.Core.PassiveConnectionHandshake");

}  // namespace

PassiveConnectionHandshake::PassiveConnectionHandshake(net::IChannel* channel, ConnectionHandshakeThread* thread)
    : thread_(thread), channel_(channel) {}

PassiveConnectionHandshake::~PassiveConnectionHandshake() = default;

Common::SmartPtr<net::IChannel> PassiveConnectionHandshake::getChannel() {
  Common::AutoLock guard(lock_);
  return channel_;
}

void PassiveConnectionHandshake::end() {
  Common::SmartPtr<net::IChannel> channel;
  {
    Common::AutoLock guard(lock_);
    if (handedOver_) return;
    channel = std::move(channel_);
    factory_.reset();
  }
  if (!channel) return;
  LOG4CXX_INFO(passiveConnectionHandshakeLogger, "closing handshake channel '" << Common::maskSecrets(channel->getRemoteURI()) << "'");
  channel->close();
}

void PassiveConnectionHandshake::completeConnect(IConnectionFactory* factory, const char* encoding,
                                                 const char* resource) {
  Common::AutoLock guard(lock_);
  factory_ = factory;
  encoding_ = encoding != nullptr ? encoding : "";
  resource_ = resource != nullptr ? resource : "";
  sendResult(ResourceResult{0, encoding_, 0});
}

void PassiveConnectionHandshake::completeDisconnect(const ResourceResult& result) {
  Common::AutoLock guard(lock_);
  sendResult(result);
}

void PassiveConnectionHandshake::onHandleResult(const ResourceResult& result) {
  LOG4CXX_WARN(passiveConnectionHandshakeLogger, "not handling result: " << result.status << " : '" << result.text << "'");
  // The channel has ended and holds this handshake as its handler: let go of it so neither keeps the other.
  if (result.status == -4) {
    channel_.reset();
    thread_->unwatch(this);
    // A request parked for a process still to be started has nobody left to answer.
    thread_->queueClosed(this);
    return;
  }
  // A malformed or unexpected message: nothing the peer sends afterwards makes this channel of use.
  thread_->endSoon(this);
}

// The deadline bounds what the peer controls, the arrival of its message; from here on the time taken is
// the thread's own (a relay's connect, a parked request's wait), each bounded by the thread itself.
void PassiveConnectionHandshake::onHandleRequest(const char* resource, const std::vector<std::string>& encodings) {
  thread_->unwatch(this);
  thread_->queueRequest(this, resource, encodings);
}

void PassiveConnectionHandshake::onHandleProvide(const char* service, const std::vector<std::string>& encodings,
                                                 const std::vector<std::string>& redirects) {
  thread_->unwatch(this);
  thread_->queueProvide(this, service, encodings, redirects);
}

void PassiveConnectionHandshake::onSendResultComplete() {
  if (handedOver_ || !channel_) return;
  if (!factory_) {
    // A refusal or redirect has been written: the channel has served its purpose.
    thread_->endSoon(this);
    return;
  }
  // One connection per channel, even if the reactor reports the end of the output twice.
  Common::SmartPtr<IConnectionFactory> factory = std::move(factory_);
  try {
    Common::SmartPtr<BaseConnection> connection(
        factory->createConnection(channel_.get(), true, encoding_.c_str(), resource_.c_str()));
    if (connection) {
      handOver(channel_.get(), connection.get());
      handedOver_ = true;
    }
  } catch (const std::exception& e) {
    LOG4CXX_WARN(passiveConnectionHandshakeLogger, "connection could not be made: " << e.what());
  } catch (...) {
    LOG4CXX_WARN(passiveConnectionHandshakeLogger, "connection could not be made: unknown exception caught");
  }
  if (handedOver_) {
    thread_->unwatch(this);
  } else {
    thread_->endSoon(this);
  }
}

}  // namespace DORVI
