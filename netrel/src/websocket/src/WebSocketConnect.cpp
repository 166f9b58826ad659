#include "WebSocketConnect.h"

#include "InternalException.h"
#include "ProxySocketConnect.h"
#include "SelectReactor.h"
#include "SocketUtils.h"
#include "WebSocketClientChannel.h"
#include "common/Mask.h"

namespace websocket {

ProxyResolver::IResolver* ResolverSlot::get() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!resolver_) resolver_.reset(ProxyResolver::createResolver());
  return resolver_.get();
}

socketio::socket_t connectWebSocketSocket(const net::URI& target, const net::OptionMap& options, ResolverSlot& resolver,
                                          const socketio::socket_options& socketOptions,
                                          const log4cxx::LoggerPtr& logger) {
  if (net::isOptionOn(options, "EnableProxy", "true"))
    return socketio::SocketConnectAttemptProxy(target, resolver.get(), socketOptions);
  LOG4CXX_INFO(logger, "Connecting through proxy was disabled, only trying a direct connection attempt");
  return socketio::SocketConnect(target, socketOptions);
}

Common::SmartPtr<net::IChannel> startClientChannel(WebSocketClientChannel* channel, net::IReactor* reactor,
                                                   const std::string& uri, net::IChannelHandler* handler) {
  Common::SmartPtr<WebSocketClientChannel> held(channel);
  try {
    channel->openLogicalConnection(uri.c_str());
    channel->setChannelHandler(handler);
    socketio::SelectReactor::fromReactor(reactor)->registerSubscriber(channel);
  } catch (...) {
    channel->close();
    throw;
  }
  return held;
}

void refuseChannelServer(const log4cxx::LoggerPtr& logger, const char* uri, net::IChannelAcceptor* acceptor,
                         const char* options) {
  LOG4CXX_INFO(logger, "startChannelServer('" << Common::maskSecrets(uri == nullptr ? "" : uri) << "', "
                                              << static_cast<void*>(acceptor) << ", '" << net::optionsForLog(options)
                                              << "')");
  throw InternalException("startChannelServer: WebSocket channel servers are not supported", true);
}

}  // namespace websocket
