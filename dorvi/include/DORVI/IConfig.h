#pragma once

#include <istream>
#include <ostream>

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IDispatcherThreadScope;

// The option set a core is built from. The core keeps the very object; options read per operation follow
// later changes, the others take effect at start-up. store/load use the option names as JSON member names.
//
// Thread: no lock; filled by one thread before the core is made, read by the core's threads afterwards.
class DORVI_API IConfig : public virtual Common::IRefCnt {
public:
  // Writes the options as an indented JSON document.
  virtual void store(std::ostream& out) const = 0;
  // Reads a JSON document; members of a kind that does not fit the option are ignored. Raises
  // InternalException "json parse error" for text that is no JSON, and the value library's range error for
  // an integer outside 32 bits; the document is checked whole first, so a failed load changes nothing.
  virtual void load(std::istream& in) = 0;

  virtual int getInvocationTimeout() const = 0;
  virtual void setInvocationTimeout(const int& value) = 0;
  virtual int getConnectTimeout() const = 0;
  virtual void setConnectTimeout(const int& value) = 0;
  virtual int getDispatcherThreads() const = 0;
  virtual void setDispatcherThreads(const int& value) = 0;
  virtual int getForwardBufferSize() const = 0;
  virtual void setForwardBufferSize(const int& value) = 0;
  virtual int getSocketBufferSize() const = 0;
  virtual void setSocketBufferSize(const int& value) = 0;
  virtual int getSlaveRegisterTimeout() const = 0;
  virtual void setSlaveRegisterTimeout(const int& value) = 0;
  virtual int getSlaveUnregisterTimeout() const = 0;
  virtual void setSlaveUnregisterTimeout(const int& value) = 0;
  virtual int getHeartbeatPollDelay() const = 0;
  virtual void setHeartbeatPollDelay(const int& value) = 0;
  virtual int getHeartbeatInvokeTimeout() const = 0;
  virtual void setHeartbeatInvokeTimeout(const int& value) = 0;
  virtual bool getJSONAllowed() const = 0;
  virtual void setJSONAllowed(bool value) = 0;
  virtual bool getBinaryAllowed() const = 0;
  virtual void setBinaryAllowed(bool value) = 0;
  virtual bool getTCPAllowed() const = 0;
  virtual void setTCPAllowed(bool value) = 0;
  virtual bool getSSLAllowed() const = 0;
  virtual void setSSLAllowed(bool value) = 0;
  virtual int getBinaryPacketBufferSize() const = 0;
  virtual void setBinaryPacketBufferSize(const int& value) = 0;
  // Valid until the next change of the option.
  virtual const char* getActiveCharSet() const = 0;
  virtual void setActiveCharSet(const char* value) = 0;
  virtual int getCoInitModel() const = 0;
  virtual void setCoInitModel(const int& value) = 0;
  virtual int getReactorDeadSocketCheckInterval() const = 0;
  virtual void setReactorDeadSocketCheckInterval(int value) = 0;
  virtual int getReactorDeadSocketTimeout() const = 0;
  virtual void setReactorDeadSocketTimeout(int value) = 0;
  virtual int getReactorSelectTimeout() const = 0;
  virtual void setReactorSelectTimeout(int value) = 0;
  virtual bool getSocketLinger() const = 0;
  virtual void setSocketLinger(bool value) = 0;
  virtual bool getSocketKeepAlive() const = 0;
  virtual void setSocketKeepAlive(bool value) = 0;
  virtual bool getSocketTcpNoDelay() const = 0;
  virtual void setSocketTcpNoDelay(bool value) = 0;
  virtual bool getSocketReuseAddress() const = 0;
  virtual void setSocketReuseAddress(bool value) = 0;
  virtual bool getSocketIpv6Only() const = 0;
  virtual void setSocketIpv6Only(bool value) = 0;
  virtual int getSocketBackingLog() const = 0;
  virtual void setSocketBackingLog(const int& value) = 0;
  virtual bool getWebSocketAllowed() const = 0;
  virtual void setWebSocketAllowed(bool value) = 0;

  // The hook run around dispatcher threads; null when none. No reference is taken for the caller.
  virtual IDispatcherThreadScope* getDispatcherThreadScope() const = 0;
  // Takes a reference on the new scope before releasing the old one.
  virtual void setDispatcherThreadScope(IDispatcherThreadScope* scope) = 0;
};

}  // namespace DORVI
