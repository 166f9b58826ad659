#pragma once

#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "ConnectionHandshakeBase.h"
#include "DORVI/IConfig.h"
#include "IConnectionFactory.h"

namespace DORVI {

// The side that opened a channel: sends a request (or a started process's provide) and blocks its caller
// until the answer arrives or `ConnectTimeout` milliseconds pass. On acceptance it makes the connection
// through the factory and hands the channel to it, on the reactor thread, before the caller wakes.
//
// Ownership: one object per exchange; the caller holds it and opened the channel with it as the handler.
// After acceptance the channel belongs to the connection; after any other outcome the caller closes it.
// Thread: negotiateConnection/provideConnection on the caller's thread; answers on the reactor thread.
// Failure: every outcome is the returned ResourceResult ({-2, "timeout expired"} on time-out); nothing is
// thrown for a refusal. An answer after the time-out is ignored.
class DORVI_API ActiveConnectionHandshake : public ConnectionHandshakeBase {
public:
  explicit ActiveConnectionHandshake(IConfig* config);

  // The last argument is not used.
  ResourceResult negotiateConnection(net::IChannel* channel, IConnectionFactory* factory, const char* resource,
                                     const std::vector<std::string>& encodings, int unused);
  ResourceResult provideConnection(net::IChannel* channel, IConnectionFactory* factory, const char* service,
                                   const std::vector<std::string>& encodings,
                                   const std::vector<std::string>& redirects, int unused);

protected:
  void onHandleResult(const ResourceResult& result) override;
  void onHandleRequest(const char* resource, const std::vector<std::string>& encodings) override;
  void onHandleProvide(const char* service, const std::vector<std::string>& encodings,
                       const std::vector<std::string>& redirects) override;
  net::IChannel* outputChannel() override { return channel_.get(); }

private:
  ~ActiveConnectionHandshake() override;
  // Waits, lock held, until an answer or the time-out.
  ResourceResult awaitAnswer(int timeoutMilliseconds);

  Common::SmartPtr<IConfig> config_;
  Common::SmartPtr<net::IChannel> channel_;
  Common::SmartPtr<IConnectionFactory> factory_;
  bool done_ = false;
  bool timedOut_ = false;
  ResourceResult result_;
  std::string resource_;
};

}  // namespace DORVI
