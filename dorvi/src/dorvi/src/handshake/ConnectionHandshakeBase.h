#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "DORVI/PartialParser.h"
#include "ResourceResult.h"
#include "common/Lock.h"
#include "json/Value.h"
#include "net/IChannel.h"

namespace DORVI {

// The channel handler of both handshake sides: writes one JSON message, collects one incoming message,
// checks it and hands it to the side's operations. The wire form is {"dorvi":"1.5", <verb>: <body>} written
// compactly; the receiver finds a message's end by counting braces, so nothing else frames it.
//
// Thread: the channel events run on the reactor thread and take `lock_`; the send operations expect the
// caller to hold `lock_`. The side operations (onHandle*, onSendResultComplete) run with `lock_` held.
// Failure: nothing is thrown out of a channel event; every failure ends in onHandleResult with a negative
// status.
class DORVI_API ConnectionHandshakeBase : public virtual net::IChannelHandler {
public:
  static constexpr const char* kProtocolVersion = "1.5";
  // The most one read of the channel takes.
  static constexpr int kReadSize = 512;
  // The longest message accepted; a peer cannot make a handshake buffer more.
  static constexpr size_t kMaxMessageSize = 65536;

  ConnectionHandshakeBase();
  ConnectionHandshakeBase(const ConnectionHandshakeBase&) = delete;
  ConnectionHandshakeBase& operator=(const ConnectionHandshakeBase&) = delete;

  void sendRequest(const char* resource, const std::vector<std::string>& encodings);
  void sendProvide(const char* service, const std::vector<std::string>& encodings,
                   const std::vector<std::string>& redirects);
  // Status 0 becomes "result", 1 "redirect", any other "error" with `code` (or the status when 0).
  void sendResult(const ResourceResult& result);
  // Replaces any output not yet written.
  void send(const Json::Value& message);
  void reportError(int32_t status, const char* text);

  bool wantsToWrite() override;
  void onRead(net::IReadDataStream* stream) override;
  void onWrite(net::IWriteDataStream* stream) override;
  void onClose() override;
  void onError() override;

protected:
  ~ConnectionHandshakeBase() override;

  virtual void onHandleResult(const ResourceResult& result);
  virtual void onHandleRequest(const char* resource, const std::vector<std::string>& encodings);
  virtual void onHandleProvide(const char* service, const std::vector<std::string>& encodings,
                               const std::vector<std::string>& redirects);
  virtual void onSendResultComplete();
  // The channel whose handler this handshake still is, or null; lock held. New output wakes its reactor.
  virtual net::IChannel* outputChannel() { return nullptr; }

  void onCompleteRecv(const Json::Value& message);
  void handleRequest(const Json::Value& body);
  void handleProvide(const Json::Value& body);
  void handleRedirect(const Json::Value& body);
  void handleResult(const Json::Value& body);
  void handleError(const Json::Value& body);

  // Makes `connection` the channel's handler and gives it the bytes that followed the handshake message in
  // the same read, so the peer's first packets are not lost. Lock held.
  void handOver(net::IChannel* channel, net::IChannelHandler* connection);

  Common::Lock lock_;
  Common::ConditionVariable condition_{&lock_};

private:
  std::string output_;
  std::string document_;
  PartialParser parser_;
  std::string leftover_;
};

}  // namespace DORVI
