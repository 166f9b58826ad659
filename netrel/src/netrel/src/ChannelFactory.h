#pragma once

#include <map>
#include <string>

#include "common/RefCnt.h"
#include "net/IChannelFactory.h"
#include "net/SocketOptions.h"

namespace net {

// The module's channel factory: an ordered map from scheme to transport. Made with every built-in
// transport registered, each holding its own copy of the socket settings.
// Thread: no lock of its own; see net::IChannelFactory.
class ChannelFactory : public IChannelFactory {
public:
  // Throws what a transport's construction throws; nothing is kept then.
  explicit ChannelFactory(const SocketOptions& options);
  ~ChannelFactory() override;

  void registerTransportProtocol(ITransportProtocol* protocol) override;
  void unregisterTransportProtocol(const char* scheme) override;
  ITransportProtocol* getTransportProtocol(const char* scheme) const override;
  Common::SmartPtr<IChannel> openChannel(IReactor* reactor, const char* uri, IChannelHandler* handler,
                                         const char* options) override;
  IChannelServer* startChannelServer(IReactor* reactor, const char* uri, IChannelAcceptor* acceptor,
                                     const char* options) override;

private:
  void registerTransportProtocolImpl(ITransportProtocol* protocol);
  // The transport for the scheme of `uri`; throws "unable to find scheme" / "... not recognized".
  ITransportProtocol* transportFor(const char* uri) const;

  std::map<std::string, Common::SmartPtr<ITransportProtocol>> protocols_;
  SocketOptions socketOptions_;
};

}  // namespace net
