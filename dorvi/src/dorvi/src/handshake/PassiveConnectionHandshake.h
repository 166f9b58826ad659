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
// chosen factory takes the channel over. A channel whose message was malformed, or whose refusal or
// redirect has been written, is closed by the handshake thread, as is one that has not been handed over
// by its deadline (ConnectionHandshakeThread::watch).
//
// Ownership: the channel holds it as its handler; queued or parked items of the thread hold it too.
// Thread: channel events on the reactor thread; completeConnect/completeDisconnect on the handshake thread.
class DORVI_API PassiveConnectionHandshake : public ConnectionHandshakeBase {
public:
  PassiveConnectionHandshake(net::IChannel* channel, ConnectionHandshakeThread* thread);

  // The channel, or null once it has ended or was closed.
  Common::SmartPtr<net::IChannel> getChannel();
  // Closes the channel unless it has been handed over to a connection. Not with the reactor thread's
  // help: it waits for the reactor thread, so neither this handshake's lock nor the thread's is held.
  void end();
  void completeConnect(IConnectionFactory* factory, const char* encoding, const char* resource);
  void completeDisconnect(const ResourceResult& result);

protected:
  void onHandleResult(const ResourceResult& result) override;
  void onHandleRequest(const char* resource, const std::vector<std::string>& encodings) override;
  void onHandleProvide(const char* service, const std::vector<std::string>& encodings,
                       const std::vector<std::string>& redirects) override;
  void onSendResultComplete() override;
  net::IChannel* outputChannel() override { return handedOver_ ? nullptr : channel_.get(); }

private:
  ~PassiveConnectionHandshake() override;

  Common::SmartPtr<ConnectionHandshakeThread> thread_;
  Common::SmartPtr<net::IChannel> channel_;
  Common::SmartPtr<IConnectionFactory> factory_;
  std::string encoding_;
  std::string resource_;
  bool handedOver_ = false;
};

}  // namespace DORVI
