/*
 * Accepts connections on a listening socket and turns each into a TCPChannel registered with a
 * reactor. A Read event enters through onEvents, which accepts one descriptor and passes it to
 * onAccept; there the acceptor supplies the handler and may pick another reactor. The server's own
 * reactor pointer is shared between threads, so it is copied under fieldsLock_ and used after the
 * lock is released.
 */
#include "TCPChannelServer.h"

#include <log4cxx/logger.h>

#include <exception>
#include <sstream>

#include "SocketUtils.h"
#include "TCPChannel.h"

namespace tcp {
namespace {

log4cxx::LoggerPtr tcpChannelServerLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.tcp.TCPChannelServer");
  return l;
}

}  // namespace

TCPChannelServer::TCPChannelServer(socketio::socket_t socket, net::IChannelAcceptor* acceptor,
                                   const socketio::socket_options& options)
    : socket_(socket), acceptor_(acceptor), socketOptions_(options) {
  // Set only here, so the pointer getLocalURI returns stays valid for the server's lifetime.
  localURI_ = socketio::SocketLocalURI(socket, false, "tcp").ToString();
}

TCPChannelServer::~TCPChannelServer() { socketio::closeSocket(socket_); }

void TCPChannelServer::close() {
  // Holds a reference so that unregistering cannot destroy this object before the socket is closed
  // below.
  Common::SmartPtr<TCPChannelServer> keep(this);
  LOG4CXX_INFO(tcpChannelServerLogger(), "close[" << localURI_ << "]()");
  Common::SmartPtr<socketio::SelectReactor> reactor;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    reactor = reactor_;
  }
  // Unregister comes before closing: a closed descriptor's number can be reused while the reactor
  // still watches it.
  if (reactor) reactor->unregisterSubscriber(this);
  socketio::closeSocket(socket_);
}

socketio::SelectReactor* TCPChannelServer::getReactor() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return reactor_.get();
}

void TCPChannelServer::setReactor(socketio::SelectReactor* reactor, const uint64_t& /*now*/) {
  // Declared before the guard, so it is destroyed after the unlock and the previous reactor is
  // never released under the mutex.
  Common::SmartPtr<socketio::SelectReactor> old;
  std::lock_guard<std::mutex> guard(fieldsLock_);
  old = std::move(reactor_);
  reactor_ = reactor;
}

bool TCPChannelServer::onEvents(const short& events, const uint64_t& /*now*/) {
  LOG4CXX_TRACE(tcpChannelServerLogger(), "OnEvents(" << events << ")");
  if (!(events & socketio::Read)) {
    LOG4CXX_WARN(tcpChannelServerLogger(), "unexpected event " << events << " on a listening socket");
    return false;
  }
  if (socket_.load() == socketio::kInvalidSocket) return false;
  net::URI remote;
  remote.setScheme("tcp");
  socketio::socket_t accepted = socketio::SocketAccept(socket_.load(), remote, socketOptions_);
  if (accepted != socketio::kInvalidSocket)
    onAccept(accepted, remote);
  else
    LOG4CXX_WARN(tcpChannelServerLogger(), "onAccept on new socket failed on " << localURI_);
  return true;
}

void TCPChannelServer::onAccept(socketio::socket_t& socket, const net::URI& remote) noexcept {
  Common::SmartPtr<TCPChannel> channel;
  try {
    std::ostringstream text;
    remote.Print(text);
    LOG4CXX_INFO(tcpChannelServerLogger(), "onAccept '" << text.str() << "'");
    channel = new TCPChannel(socket);
    // From here cleanup goes through the channel; if its constructor throws, socket is still valid
    // and the last branch closes it.
    socket = socketio::kInvalidSocket;  // the channel owns it now
    net::IChannelHandler* handler = acceptor_->accept(channel.get());
    if (handler != nullptr) {
      channel->setChannelHandler(handler);
      Common::SmartPtr<socketio::SelectReactor> reactor;
      {
        std::lock_guard<std::mutex> guard(fieldsLock_);
        reactor = reactor_;
      }
      // Thrown to reach the shared cleanup below. It applies even if the acceptor would have
      // chosen another reactor.
      if (!reactor) throw std::runtime_error("the channel server is closed");
      // A null choice keeps the server's own reactor.
      if (net::IReactor* chosen = acceptor_->reactorFor(channel.get()))
        reactor = socketio::SelectReactor::fromReactor(chosen);
      reactor->registerSubscriber(channel.get());
    } else {
      channel->closeSocketNow();
    }
    return;
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(tcpChannelServerLogger(), "accept failed due to exception: '" << e.what() << "'");
  } catch (...) {
    LOG4CXX_ERROR(tcpChannelServerLogger(), "accept failed due to an unknown exception caught");
  }
  if (channel)
    channel->closeSocketNow();
  else
    socketio::closeFd(socketio::toFd(std::exchange(socket, socketio::kInvalidSocket)));
}

}  // namespace tcp
