/*
 * Connects a listening channel server to the passive handshakes of a connection store. A service
 * starts with a store and a handshake thread but accepts nothing until setServer supplies the
 * server and the URI. From then on accept wraps each channel in a handshake and has the thread
 * watch it, until close takes the three references out under the lock that accept also holds.
 */
#include "ConnectionService.h"

#include <log4cxx/logger.h>

#include "ConnectionHandshakeThread.h"
#include "ConnectionStore.h"
#include "DORVI/Exception.h"
#include "DORVI/ISkeletonObject.h"
#include "PassiveConnectionHandshake.h"
#include "common/Mask.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr connectionServiceLogger = log4cxx::Logger::getLogger("DORVI.Core.ConnectionService");

}  // namespace

ConnectionService::ConnectionService(ConnectionStore* store, ConnectionHandshakeThread* thread,
                                     net::IByteBudget* receiveBudget)
    : store_(store), thread_(thread), receiveBudget_(receiveBudget) {}

ConnectionService::~ConnectionService() = default;

void ConnectionService::setServer(net::IChannelServer* server, const std::string& localURI) {
  Common::AutoLock guard(lock_);
  server_ = server;
  localURI_ = localURI;
}

const char* ConnectionService::getLocalURI() {
  LOG4CXX_TRACE(connectionServiceLogger, "getLocalURI()");
  Common::AutoLock guard(lock_);
  return localURI_.c_str();
}

void ConnectionService::close() {
  LOG4CXX_TRACE(connectionServiceLogger, "close()");
  // The store's reference may be the last one, so this one keeps the object alive through removal.
  // Declared first, it is dropped after the three taken below.
  Common::SmartPtr<ConnectionService> self(this);
  Common::SmartPtr<ConnectionStore> store;
  Common::SmartPtr<ConnectionHandshakeThread> thread;
  Common::SmartPtr<net::IChannelServer> server;
  {
    Common::AutoLock guard(lock_);
    // `store_` doubles as the open flag: whichever caller takes it does the teardown. `localURI_`
    // stays, so getLocalURI and object2uri still work after close.
    if (!store_) return;
    store = std::move(store_);
    thread = std::move(thread_);
    server = std::move(server_);
  }
  // Closing the server waits for the reactor thread, which may be waiting for our lock in accept.
  store->removeConnectionService(this);
  if (server) server->close();
}

std::string ConnectionService::object2uri(ISkeletonObject* skeleton) {
  if (skeleton == nullptr) {
    throw InvalidUseException("ConnectionService::object2uri: argument 'skeleton' should not be null", true);
  }
  LOG4CXX_TRACE(connectionServiceLogger, "object2uri()");
  const int id = skeleton->objectId();
  Common::AutoLock guard(lock_);
  return localURI_ + "?" + std::to_string(id);
}

net::IChannelHandler* ConnectionService::accept(net::IChannel* channel) {
  LOG4CXX_TRACE(connectionServiceLogger, "accept('" << Common::maskSecrets(channel->getRemoteURI()) << "')");
  Common::AutoLock guard(lock_);
  // `server_` is null before setServer, and close clears all three together.
  if (server_ && store_ && thread_) {
    Common::SmartPtr<PassiveConnectionHandshake> handshake(new PassiveConnectionHandshake(channel, thread_.get()));
    // Handler first: the channel's reference keeps the handshake alive should its deadline pass before
    // the network module has taken the handler we return.
    channel->setChannelHandler(handshake.get());
    thread_->watch(handshake.get());
    return handshake.get();
  }
  LOG4CXX_WARN(connectionServiceLogger, "Connection service in deinitialized state, returning 0");
  return nullptr;
}

}  // namespace DORVI
