#pragma once

#include <string>
#include <vector>

#include "BaseConnection.h"
#include "DORVI/Export.h"
#include "DORVI/IConfig.h"
#include "IPacketSink.h"
#include "common/Lock.h"

namespace DORVI {

// One side of a relay between two channels: each side reads its own channel into its own ring buffer of
// `ForwardBufferSize` bytes and writes its partner's buffer into its own channel, byte for byte. The master
// sits on the requester's channel and is the one the registry lists; closing either side closes both.
//
// Ownership: the two sides hold each other until the pair closes; the channels hold their side as handler.
// Thread: channel events on the reactor thread; close on any thread but the reactor's. One lock, shared by
// both sides, guards both buffers and the links; channels are closed and the partner called without it.
// Limits: a full buffer is the only flow control: while it is full its side does not want to read, so the
// reactor stops watching its channel (no busy loop) and the bytes wait with the sender; the partner's
// write that makes room again resumes reading, waking that channel's reactor.
class DORVI_API ForwardConnection : public BaseConnection {
public:
  // The master; makes the slave on `second`. `name` is not used.
  ForwardConnection(IConnectionRegistry* store, net::IChannel* first, net::IChannel* second, const char* name,
                    IConfig* config);

  // The other side; null once the pair is closed.
  Common::SmartPtr<ForwardConnection> getPartner();
  // Bytes read from this side's channel that the partner has not written yet.
  int bufferedBytes();

  const char* getLocalURI() override { return localURI_.c_str(); }
  const char* getRemoteURI() override { return remoteURI_.c_str(); }
  const char* getDescription() override { return description_.c_str(); }
  // Throws InternalException: a relay serves no core.
  ICore* getCore() override;
  bool isConnected() override;
  // `wait` has no effect.
  void close(bool wait) override;

  bool wantsToWrite() override;
  // False while this side's buffer is full.
  bool wantsToRead() override;
  void onRead(net::IReadDataStream* stream) override;
  void onWrite(net::IWriteDataStream* stream) override;
  void onClose() override;
  void onError() override;

private:
  class SmartLock : public Common::IRefCnt {
  public:
    Common::Lock lock;
  };

  ForwardConnection(SmartLock* lock, ForwardConnection* master, net::IChannel* channel, IConfig* config);
  ~ForwardConnection() override;
  void shut(bool closeOwnChannel);

  Common::SmartPtr<SmartLock> lock_;
  Common::SmartPtr<IConnectionRegistry> store_;
  Common::SmartPtr<ForwardConnection> partner_;
  Common::SmartPtr<net::IChannel> channel_;
  bool closed_ = false;
  std::vector<char> buffer_;
  size_t writePosition_ = 0;
  size_t readPosition_ = 0;
  int used_ = 0;
  int free_ = 0;
  std::string localURI_;
  std::string remoteURI_;
  std::string description_;
};

}  // namespace DORVI
