#pragma once

#include <string>

#include "DORVI/Export.h"
#include "DORVI/IConfig.h"
#include "DORVI/IDispatcherThreadScope.h"
#include "common/RefCnt.h"
#include "net/SocketOptions.h"

namespace DORVI {

// The one implementation of IConfig; made through ICore::standardConfig with the defaults.
//
// Setters store what they are given, negative values included; values that cannot work (a packet buffer
// size below 1, a negative thread count, ...) are refused by validate(), which the core calls when it is
// made, so a bad value fails there with its option's name instead of deep inside the core.
class DORVI_API Config : public virtual IConfig {
public:
  Config();

  void store(std::ostream& out) const override;
  void load(std::istream& in) override;

  int getInvocationTimeout() const override { return o_.invocationTimeout; }
  void setInvocationTimeout(const int& value) override { o_.invocationTimeout = value; }
  int getConnectTimeout() const override { return o_.connectTimeout; }
  void setConnectTimeout(const int& value) override { o_.connectTimeout = value; }
  int getDispatcherThreads() const override { return o_.dispatcherThreads; }
  void setDispatcherThreads(const int& value) override { o_.dispatcherThreads = value; }
  int getForwardBufferSize() const override { return o_.forwardBufferSize; }
  void setForwardBufferSize(const int& value) override { o_.forwardBufferSize = value; }
  int getSocketBufferSize() const override { return o_.socketBufferSize; }
  void setSocketBufferSize(const int& value) override { o_.socketBufferSize = value; }
  int getSlaveRegisterTimeout() const override { return o_.slaveRegisterTimeout; }
  void setSlaveRegisterTimeout(const int& value) override { o_.slaveRegisterTimeout = value; }
  int getSlaveUnregisterTimeout() const override { return o_.slaveUnregisterTimeout; }
  void setSlaveUnregisterTimeout(const int& value) override { o_.slaveUnregisterTimeout = value; }
  int getHeartbeatPollDelay() const override { return o_.heartbeatPollDelay; }
  void setHeartbeatPollDelay(const int& value) override { o_.heartbeatPollDelay = value; }
  int getHeartbeatInvokeTimeout() const override { return o_.heartbeatInvokeTimeout; }
  void setHeartbeatInvokeTimeout(const int& value) override { o_.heartbeatInvokeTimeout = value; }
  bool getJSONAllowed() const override { return o_.jsonAllowed; }
  void setJSONAllowed(bool value) override { o_.jsonAllowed = value; }
  bool getBinaryAllowed() const override { return o_.binaryAllowed; }
  void setBinaryAllowed(bool value) override { o_.binaryAllowed = value; }
  bool getTCPAllowed() const override { return o_.tcpAllowed; }
  void setTCPAllowed(bool value) override { o_.tcpAllowed = value; }
  bool getSSLAllowed() const override { return o_.sslAllowed; }
  void setSSLAllowed(bool value) override { o_.sslAllowed = value; }
  int getBinaryPacketBufferSize() const override { return o_.binaryPacketBufferSize; }
  void setBinaryPacketBufferSize(const int& value) override { o_.binaryPacketBufferSize = value; }
  const char* getActiveCharSet() const override { return o_.activeCharSet.c_str(); }
  void setActiveCharSet(const char* value) override { o_.activeCharSet = value ? value : ""; }
  int getCoInitModel() const override { return o_.coInitModel; }
  void setCoInitModel(const int& value) override { o_.coInitModel = value; }
  int getReactorDeadSocketCheckInterval() const override { return o_.reactorDeadSocketCheckInterval; }
  void setReactorDeadSocketCheckInterval(int value) override { o_.reactorDeadSocketCheckInterval = value; }
  int getReactorDeadSocketTimeout() const override { return o_.reactorDeadSocketTimeout; }
  void setReactorDeadSocketTimeout(int value) override { o_.reactorDeadSocketTimeout = value; }
  int getReactorSelectTimeout() const override { return o_.reactorSelectTimeout; }
  void setReactorSelectTimeout(int value) override { o_.reactorSelectTimeout = value; }
  bool getSocketLinger() const override { return o_.socket.linger; }
  void setSocketLinger(bool value) override { o_.socket.linger = value; }
  bool getSocketKeepAlive() const override { return o_.socket.keepAlive; }
  void setSocketKeepAlive(bool value) override { o_.socket.keepAlive = value; }
  bool getSocketTcpNoDelay() const override { return o_.socket.tcpNoDelay; }
  void setSocketTcpNoDelay(bool value) override { o_.socket.tcpNoDelay = value; }
  bool getSocketReuseAddress() const override { return o_.socket.reuseAddress; }
  void setSocketReuseAddress(bool value) override { o_.socket.reuseAddress = value; }
  bool getSocketIpv6Only() const override { return o_.socket.ipv6Only; }
  void setSocketIpv6Only(bool value) override { o_.socket.ipv6Only = value; }
  int getSocketBackingLog() const override { return o_.socket.backlog; }
  void setSocketBackingLog(const int& value) override { o_.socket.backlog = value; }
  bool getWebSocketAllowed() const override { return o_.webSocketAllowed; }
  void setWebSocketAllowed(bool value) override { o_.webSocketAllowed = value; }

  IDispatcherThreadScope* getDispatcherThreadScope() const override { return scope_.get(); }
  void setDispatcherThreadScope(IDispatcherThreadScope* scope) override { scope_ = scope; }

  // Raises InvalidUseException naming the first option whose value cannot work: BinaryPacketBufferSize,
  // DispatcherThreads or ForwardBufferSize below 1 (a zero buffer size would divide by zero in the binary
  // receiver, a negative thread count would become a huge pool, a pool without threads never runs a call,
  // a zero forward buffer never moves a byte). The core calls it when it is made; load calls it before it
  // takes a document.
  void validate() const { validate(o_); }

private:
  // The options as one value, so a document can be applied to a copy and checked before it is taken.
  struct Options {
    int invocationTimeout = 5000;
    int connectTimeout = 15000;
    int dispatcherThreads = 3;
    int forwardBufferSize = 1048576;
    int socketBufferSize = 262144;
    int slaveRegisterTimeout = 30000;
    int slaveUnregisterTimeout = 5000;
    int heartbeatPollDelay = 30000;
    int heartbeatInvokeTimeout = 1000;
    bool jsonAllowed = true;
    bool binaryAllowed = true;
    bool tcpAllowed = true;
    bool sslAllowed = true;
    int binaryPacketBufferSize = 16384;
    std::string activeCharSet;
    int coInitModel = -1;
    int reactorDeadSocketCheckInterval = 5000;
    int reactorDeadSocketTimeout = 300000;
    int reactorSelectTimeout = 20;
    net::SocketOptions socket;
    bool webSocketAllowed = true;
  };
  struct Option;
  static const Option options[];
  static void validate(const Options& o);

  Options o_;
  Common::SmartPtr<IDispatcherThreadScope> scope_;
};

}  // namespace DORVI
