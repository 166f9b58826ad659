#pragma once

#include <string>

#include "DORVI/Export.h"
#include "DORVI/IConnectionService.h"
#include "common/Lock.h"
#include "net/IChannel.h"

namespace DORVI {

class ConnectionHandshakeThread;
class ConnectionStore;

// One listen service of a connection store: every channel its server accepts gets a passive handshake
// answered by the store's handshake thread.
//
// Ownership: the store holds the service under its local URI until close; the service holds the store, the
// handshake thread and the channel server until close (which breaks those cycles).
// Thread: accept on the reactor thread; the rest on any thread. `lock_` guards the references; it is never
// held while calling the store or the network module.
class DORVI_API ConnectionService : public IConnectionService, public net::IChannelAcceptor {
public:
  // `receiveBudget` (may be null): what the network module's hold on received bytes of accepted channels
  // counts against.
  ConnectionService(ConnectionStore* store, ConnectionHandshakeThread* thread,
                    net::IByteBudget* receiveBudget = nullptr);
  ConnectionService(const ConnectionService&) = delete;
  ConnectionService& operator=(const ConnectionService&) = delete;

  // Called once by the store after the server has started: from now on channels are accepted under
  // `localURI`.
  void setServer(net::IChannelServer* server, const std::string& localURI);

  const char* getLocalURI() override;
  // Leaves the store, then stops the server (waiting for the reactor thread); a second close does nothing.
  void close() override;
  std::string object2uri(ISkeletonObject* skeleton) override;

  // A passive handshake for `channel`, or null (the channel is dropped) once closed or before setServer.
  net::IChannelHandler* accept(net::IChannel* channel) override;
  net::IByteBudget* receiveBudget() override { return receiveBudget_.get(); }

private:
  ~ConnectionService() override;

  Common::Lock lock_;
  Common::SmartPtr<ConnectionStore> store_;
  Common::SmartPtr<ConnectionHandshakeThread> thread_;
  Common::SmartPtr<net::IChannelServer> server_;
  std::string localURI_;
  const Common::SmartPtr<net::IByteBudget> receiveBudget_;
};

}  // namespace DORVI
