#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Descriptor.h"
#include "common/Lock.h"
#include "common/PlatformThread.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"
#include "net/IReactor.h"
#include "net/ITunnelStore.h"

namespace net {

class TunnelStore;

// One side of a relayed connection: its channel, its partner (the other side) and the ring into which it
// reads the bytes that the partner's channel is to carry. The two sides share one lock.
//
// Ending: when a side's channel ends while its ring still holds bytes for the partner, the side keeps its
// link until the partner's channel has taken them, so the tail of a stream (the end of an HTTP answer)
// reaches the other end; then both sides close. A client that ends only its sending side (a half-close)
// still gets the remote's answer: once its last bytes are out, the end is passed on to a remote channel
// that can half-close (TCP), and the pair ends when the remote does; a remote that cannot (WebSocket, TLS)
// never hears it, so the pair also ends once nothing has moved towards the client for the store's
// half-close idle limit. A channel the relay closes, or that ends on its own, is
// closed without the zero linger, so what it already sent is delivered rather than reset.
// Flow: a side whose ring is full, or whose size is 0, does not want to read: its channel stops waiting
// for input, and the bytes wait in the socket (TCP flow control slows the sender). What a side reads goes
// on to the partner's channel in the same pass; only what that channel does not take waits in the ring
// for the partner's next write event.
// Pipe: between two plain sockets (tcp at both ends) a side whose ring has filled once moves its bytes
// through a pipe of its own from then on (splice), so that a bulk stream never passes through this
// process's memory; the ring goes once it is empty. The pipe holds at most the ring's size in bytes and
// has as many page slots as the ring's size in pages (rounded up to a power of two); ends, failures and
// flow behave as with the ring. Where no pipe can be had (the user's pipe pages used up, or descriptors:
// none is taken from the upper half of the process's limit) the ring goes on as before.
// Thread: handler calls on the reactor thread; close and the creator thread's calls from any thread.
class TunnelEndPoint : public virtual Common::IRefCnt, public IChannelHandler {
public:
  class SmartLock : public virtual Common::IRefCnt {
  public:
    std::mutex mutex;
  };

  // The accepted side; binds `channel`.
  TunnelEndPoint(SmartLock* lock, TunnelStore* store, IChannel* channel, int32_t bufferSize);
  // The remote side, made before its channel exists.
  TunnelEndPoint(SmartLock* lock, TunnelStore* store, int32_t bufferSize);
  ~TunnelEndPoint() override;

  void setChannel(IChannel* channel);
  // Puts this side in the store unless it has ended already (false). Throws the store's InternalException
  // when its description is stored already.
  bool storeSelf();
  // The remote side: stores itself and links with `accepted`, in one step under the pair's lock; false,
  // with nothing stored or linked, when either side has ended meanwhile.
  bool storeAndLink(TunnelEndPoint* accepted);
  bool hasChannel();
  // The pair has been closed (close, or an end that closed it).
  bool isClosed();
  Common::SmartPtr<SmartLock> getLock() const { return lock_; }
  // The reactor that drives the pair's channels; null for the store's own. Set before the end point is
  // handed to the creator thread, constant afterwards.
  void setReactor(IReactor* reactor) { reactor_ = reactor; }
  const Common::SmartPtr<IReactor>& getReactor() const { return reactor_; }
  std::string getDescription();
  // The description, for the store's map; the caller holds the pair's lock.
  const std::string& getDescriptionLocked() const { return description_; }
  // Ends the pair: both channels are closed, both sides leave the store. Idempotent.
  void close();

  // Passes a client's half-close on to the remote once the client's bytes are all out (reactor thread,
  // or the creator thread right after the link).
  void forwardEndIfDrained();
  bool wantsToWrite() override;
  bool wantsToRead() override;
  void onRead(IReadDataStream* stream) override;
  void onWrite(IWriteDataStream* stream) override;
  bool onEndOfInput() override;
  void onClose() override;
  void onError() override;

private:
  // What a close takes out of the end point under the lock, to be let go of outside it.
  struct Taken {
    Common::SmartPtr<IChannel> channel;
    Common::SmartPtr<TunnelEndPoint> partner;
    Common::SmartPtr<TunnelStore> store;
    Common::Descriptor pipeRead;
    Common::Descriptor pipeWrite;
  };
  Taken takeForClose();
  void ended(const char* what);
  // Under the lock: a half-open pair whose remote could not hear the end has been idle for too long.
  bool idleTooLongLocked() const;
  // Under the lock: reads from this side's channel into the ring until the socket has nothing more or the
  // ring is full; true when it filled (the socket may hold more).
  bool fillLocked(IReadDataStream* stream);
  // Under the lock: the full ring moves into storage four times the size (at most bufferSize_).
  void growLocked();
  // Under the lock: whether the bytes of this side could move through a pipe: from `stream` (this side's
  // channel) to the partner's channel, both plain sockets.
  bool canPipeLocked(IReadDataStream* stream) const;
  // Under the lock, with the ring empty: makes the pipe and lets the ring go; on failure the ring stays.
  void openPipeLocked();
  // Under the lock: as fillLocked, into the pipe.
  bool fillPipeLocked(IReadDataStream* stream);
  // Under the lock: moves what the partner's ring holds into `stream`, this side's channel, as far as the
  // channel takes it.
  void carryLocked(IWriteDataStream* stream);

  Common::SmartPtr<SmartLock> lock_;
  Common::SmartPtr<TunnelStore> store_;
  Common::SmartPtr<TunnelEndPoint> partner_;
  Common::SmartPtr<IChannel> channel_;
  Common::SmartPtr<IReactor> reactor_;
  bool closed_ = false;
  // The channel has ended while the ring still held bytes for the partner.
  bool ended_ = false;
  // In the store's map.
  bool stored_ = false;
  // The side that the tunnel accepted (the client's).
  const bool accepted_;
  // The client ended its sending side; this side reads no more, but its channel still writes.
  bool inputEnded_ = false;
  // That end has been passed on to the remote (or could not be).
  bool endForwarded_ = false;
  // The remote could not be told: the idle limit applies, counted from the last relayed byte.
  bool idleBound_ = false;
  std::chrono::milliseconds idleLimit_{0};
  std::chrono::steady_clock::time_point lastActivity_{};
  // The ring's first storage; it grows (to bufferSize_ at most) when it fills.
  static constexpr int32_t kFirstStorage = 64 * 1024;
  const int32_t bufferSize_;
  int32_t storage_ = 0;
  std::unique_ptr<char[]> buffer_;
  char* readPos_ = nullptr;
  char* writePos_ = nullptr;
  // Bytes held for the partner, in the ring or in the pipe.
  int32_t used_ = 0;
  int32_t free_ = 0;
  // The ring has filled between two plain sockets: once the partner has taken what it holds, the pipe
  // replaces it.
  bool pipeWanted_ = false;
  // A pipe was asked for (made or not): the side never asks again.
  bool pipeTried_ = false;
  // The pipe had no slot left for what the socket holds: no reading until the partner takes some.
  bool pipeFull_ = false;
  // What the pipe may hold: the smaller of bufferSize_ and its capacity.
  int32_t pipeBound_ = 0;
  Common::Descriptor pipeRead_;
  Common::Descriptor pipeWrite_;
  std::string localURI_;
  std::string remoteURI_;
  std::string description_;
};

class TunnelCreatorThread;

// The accepting side of one started tunnel: owns the listener and makes an end point of every accepted
// channel, handed to the creator thread to open its remote side.
class TunnelService : public virtual Common::IRefCnt, public ITunnelService, public IChannelAcceptor {
public:
  TunnelService(TunnelCreatorThread* creator, TunnelStore* store, IChannelEndpoint* remote, uint64_t bufferSize);
  ~TunnelService() override;

  void setChannelServer(IChannelServer* server);
  const char* getLocalURI() override;
  void close() override;
  // Closes the listener of a service that never made it into the store.
  void discard();
  IChannelHandler* accept(IChannel* channel) override;
  // The relay reactor accept chose for the channel.
  IReactor* reactorFor(IChannel* channel) override;

private:
  Common::Lock lock_;
  Common::SmartPtr<TunnelCreatorThread> creator_;
  Common::SmartPtr<TunnelStore> store_;
  const uint64_t bufferSize_;
  Common::SmartPtr<IChannelEndpoint> remote_;
  Common::SmartPtr<IChannelServer> server_;
  std::string localURI_;
  // The end point accept handed out last. The channel server attaches it to its channel only after accept
  // has returned, while the creator thread may already have failed the remote side and closed it: this
  // reference keeps it alive until the next accept, which the server makes after it is done with this one.
  Common::SmartPtr<TunnelEndPoint> accepted_;
};

// Opens the remote channels of accepted connections, oldest first, on threads "netrel.TunnelCreatorThread".
// Each tunnel (each remote end point) has at most kMaxOpeners opens running at once, so a slow or dead
// remote holds up the openers of its own tunnel only: a thread is added while connections that may start
// wait and no thread is free. Threads beyond kMaxOpeners that find nothing to do end, so the store keeps
// at most kMaxOpeners idle ones; the number running is bounded by kMaxOpeners per tunnel with work.
class TunnelCreatorThread : public virtual Common::IRefCnt, public Common::PlatformThread::IDelegate {
public:
  static constexpr size_t kMaxOpeners = 8;
  // How long stopProcessing waits for an open in progress before it leaves that thread to end by itself.
  static constexpr std::chrono::milliseconds kStopWait{10000};

  TunnelCreatorThread();
  ~TunnelCreatorThread() override;

  // Throws InternalException "Thread already running".
  void startProcessing(TunnelStore* store);
  // Throws InternalException "Thread already stopped".
  void stopProcessing();
  void submit(const Common::SmartPtr<TunnelEndPoint>& local, const Common::SmartPtr<IChannelEndpoint>& remote);
  void ThreadMain() override;

  size_t threadCount();

private:
  struct PendingConnection {
    Common::SmartPtr<TunnelEndPoint> local;
    Common::SmartPtr<IChannelEndpoint> remote;
  };
  // Under lock_: starts one more opener thread; false when none could be made.
  bool addThreadLocked();
  // Under lock_: the oldest queued connection whose tunnel has an opener to spare, or queue_.end().
  std::deque<PendingConnection>::iterator nextStartableLocked();
  // Under lock_: how many queued connections could start now.
  size_t startableCountLocked() const;

  Common::Lock lock_;
  Common::ConditionVariable condition_{&lock_};
  std::vector<Common::PlatformThread::Handle> threads_;
  Common::SmartPtr<TunnelStore> store_;
  std::deque<PendingConnection> queue_;
  // Opens running, per remote end point (present only while above 0).
  std::map<const IChannelEndpoint*, size_t> busy_;
  bool stopRequested_ = true;
  // Threads waiting for work (or starting), and threads inside ThreadMain.
  size_t idle_ = 0;
  size_t running_ = 0;
};

}  // namespace net
