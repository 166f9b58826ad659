#include "WebSocketConnect.h"

#include "ProxySocketConnect.h"
#include "SocketUtils.h"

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

}  // namespace websocket
