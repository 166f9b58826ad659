#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ISelectEventSubscriber.h"
#include "SelectReactor.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"
#include "net/URI.h"
#include "socket_options.h"

namespace tcp {

// A listening TCP socket registered with a reactor. Each Read event accepts one connection, makes a
// TCPChannel and asks the acceptor for its handler on the reactor thread; a null handler closes the
// connection. Never swept for idleness. The accept path never throws.
// Thread: close from any thread (waits until the reactor has let go); accepted channels stay open.
class TCPChannelServer : public virtual net::IChannelServer, public virtual socketio::ISelectEventSubscriber {
public:
  // Takes the listening socket and a reference on the acceptor.
  TCPChannelServer(socketio::socket_t socket, net::IChannelAcceptor* acceptor, const socketio::socket_options& options);
  ~TCPChannelServer() override;

  // The listening address with the host in name form and the bound port.
  const char* getLocalURI() override { return localURI_.c_str(); }
  void close() override;

  short getEventMask() override { return socketio::Read; }
  bool onEvents(const short& events, const uint64_t& now) override;
  socketio::SocketHandle& getSocket() override { return socket_; }
  socketio::SelectReactor* getReactor() override;
  void setReactor(socketio::SelectReactor* reactor, const uint64_t& now) override;
  uint64_t getLastActivity() override { return 0; }

  void onAccept(socketio::socket_t& socket, const net::URI& remote) noexcept;

private:
  socketio::SocketHandle socket_;
  mutable std::mutex fieldsLock_;  // guards reactor_
  Common::SmartPtr<socketio::SelectReactor> reactor_;
  Common::SmartPtr<net::IChannelAcceptor> acceptor_;
  socketio::socket_options socketOptions_;
  std::string localURI_;
};

}  // namespace tcp
