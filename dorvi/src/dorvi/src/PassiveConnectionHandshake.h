#pragma once

#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "ConnectionHandshakeBase.h"
#include "IConnectionFactory.h"

namespace DORVI {

class ConnectionHandshakeThread;

// The side that accepted a channel: passes a valid request or provide to the core's handshake thread and
// writes the answer the thread decides. Once an acceptance is fully written the connection made by the
// chosen factory takes the channel over; after a redirect or refusal the channel stays with this handler
// until the peer closes it.
//
// Ownership: the channel holds it as its handler; queued or parked items of the thread hold it too.
// Thread: channel events on the reactor thread; completeConnect/completeDisconnect on the handshake thread.
class DORVI_API PassiveConnectionHandshake : public ConnectionHandshakeBase {
public:
  PassiveConnectionHandshake(net::IChannel* channel, ConnectionHandshakeThread* thread);

  net::IChannel* getChannel() const { return channel_.get(); }
  void completeConnect(IConnectionFactory* factory, const char* encoding, const char* resource);
  void completeDisconnect(const ResourceResult& result);

protected:
  void onHandleResult(const ResourceResult& result) override;
  void onHandleRequest(const char* resource, const std::vector<std::string>& encodings) override;
  void onHandleProvide(const char* service, const std::vector<std::string>& encodings,
                       const std::vector<std::string>& redirects) override;
  void onSendResultComplete() override;

private:
  ~PassiveConnectionHandshake() override;

  Common::SmartPtr<ConnectionHandshakeThread> thread_;
  Common::SmartPtr<net::IChannel> channel_;
  Common::SmartPtr<IConnectionFactory> factory_;
  std::string encoding_;
  std::string resource_;
};

}  // namespace DORVI
