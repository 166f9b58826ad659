#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ISelectEventSubscriber.h"
#include "SSLContext.h"
#include "SelectReactor.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"
#include "net/URI.h"
#include "socket_options.h"

namespace ssl {

class SSLTransportProtocol;

// A listening socket registered with a reactor. Each Read event accepts one connection, makes an
// SSLChannel whose server handshake then runs on the reactor thread, and asks the acceptor for its
// handler; a null handler closes the connection before any handshake. Never swept for idleness. The
// accept path never throws.
// Thread: close from any thread (waits until the reactor has let go); accepted channels stay open.
// Ownership: keeps its transport, its TLS context and its acceptor until destroyed.
class SSLChannelServer : public virtual net::IChannelServer, public virtual socketio::ISelectEventSubscriber {
public:
  SSLChannelServer(socketio::socket_t socket, SSLTransportProtocol* transport, tools::SSLContext&& context,
                   net::IChannelAcceptor* acceptor, const socketio::socket_options& options);
  ~SSLChannelServer() override;

  const char* getLocalURI() override { return localURI_.c_str(); }
  void close() override;

  short getEventMask() override { return socketio::Read; }
  bool onEvents(const short& events, const uint64_t& now) override;
  socketio::SocketHandle& getSocket() override { return socket_; }
  socketio::SelectReactor* getReactor() override;
  void setReactor(socketio::SelectReactor* reactor, const uint64_t& now) override;
  uint64_t getLastActivity() override { return 0; }

  // Takes the accepted socket (left invalid) and hands it on as a channel, or closes it.
  void onAccept(const net::URI& remote, socketio::socket_t& socket) noexcept;

private:
  socketio::SocketHandle socket_;
  Common::SmartPtr<SSLTransportProtocol> transport_;
  mutable std::mutex fieldsLock_;  // guards reactor_
  Common::SmartPtr<socketio::SelectReactor> reactor_;
  tools::SSLContext context_;
  Common::SmartPtr<net::IChannelAcceptor> acceptor_;
  socketio::socket_options socketOptions_;
  std::string localURI_;
};

}  // namespace ssl
