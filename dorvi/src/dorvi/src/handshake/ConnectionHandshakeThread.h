#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "IConnectionFactory.h"
#include "common/Lock.h"
#include "common/PlatformThread.h"
#include "common/RefCnt.h"

namespace DORVI {

class PassiveConnectionHandshake;

// The one thread per core ("DORVI.ConnectionHandshakeThread") that answers the passive handshakes in
// arrival order: it asks the resolver what to do with each request, parks requests that a process still
// to be started will serve under that process's cookie, and pairs them with the provide that brings the
// same cookie.
//
// Ownership: holds the resolver; queued and parked items hold their handshakes; the owner stops the thread
// before releasing it. Thread: queue* from the reactor thread (with the handshake's lock held; lock order
// handshake, then thread); handle* on the thread itself, never with the thread's lock held.
// Failure: resolution and pairing failures are answered to the peer as errors with code -1.
class DORVI_API ConnectionHandshakeThread : public virtual Common::IRefCnt, public Common::PlatformThread::IDelegate {
public:
  explicit ConnectionHandshakeThread(IConnectionFactoryResolver* resolver);
  ConnectionHandshakeThread(const ConnectionHandshakeThread&) = delete;
  ConnectionHandshakeThread& operator=(const ConnectionHandshakeThread&) = delete;

  // Throws InternalException "Thread already running" / "Thread already stopped". Items still queued or
  // parked when the thread stops are dropped unanswered; while it is stopped queue* drops what it gets.
  void startProcessing();
  void stopProcessing();

  void queueRequest(PassiveConnectionHandshake* handshake, const char* resource,
                    const std::vector<std::string>& encodings);
  void queueProvide(PassiveConnectionHandshake* handshake, const char* service,
                    const std::vector<std::string>& encodings, const std::vector<std::string>& redirects);
  // The handshake's channel has ended: a request of it that is parked is dropped.
  void queueClosed(PassiveConnectionHandshake* handshake);
  // How long a parked request waits for its provide (milliseconds; the connect time-out, 15000 by default).
  // Nobody waits for it longer: the requester gives up after its own connect time-out. The same limit
  // bounds every watched handshake.
  void setParkedRequestLimit(int milliseconds);
  // Gives an accepted channel's handshake its deadline, the limit above: unless the peer's message has
  // arrived by then, the thread closes the channel, so a peer that never completes its handshake (or
  // trickles it) does not hold the channel, and its place in the reactor, for ever. The thread holds the
  // handshake meanwhile. A parked request that outlives the limit has its channel closed likewise.
  void watch(PassiveConnectionHandshake* handshake);
  // The handshake needs no deadline any more: its message arrived, or its channel ended.
  void unwatch(PassiveConnectionHandshake* handshake);
  // The handshake's channel has no further use (its message was malformed, or its refusal or redirect
  // has been written): the thread closes it now. Also for handshakes that were not watched.
  void endSoon(PassiveConnectionHandshake* handshake);

  void handleRequest(PassiveConnectionHandshake* handshake, const char* resource,
                     const std::vector<std::string>& encodings);
  void handleProvide(PassiveConnectionHandshake* handshake, const char* service,
                     const std::vector<std::string>& encodings, const std::vector<std::string>& redirects);

  void ThreadMain() override;

private:
  struct QueuedHandshake {
    int kind = 0;  // 0 request, 1 provide, 2 channel ended
    Common::SmartPtr<PassiveConnectionHandshake> handshake;
    std::string name;
    std::vector<std::string> encodings;
    std::vector<std::string> redirects;
    int64_t parkedAt = 0;  // Common::Time microseconds
  };

  ~ConnectionHandshakeThread() override;
  void queue(QueuedHandshake item);
  // Thread only: drops parked requests older than the limit, or of `closed`; the next expiry or 0.
  int64_t expireParked(PassiveConnectionHandshake* closed);
  // Thread only, without the lock: ends the watched handshakes whose deadline has passed; the next
  // deadline or 0.
  int64_t expireWatched();

  Common::Lock lock_;
  Common::ConditionVariable condition_{&lock_};
  Common::SmartPtr<IConnectionFactoryResolver> resolver_;
  Common::PlatformThread::Handle handle_{};
  bool running_ = false;
  bool stop_ = true;
  int64_t parkedLimit_ = 15000 * 1000LL;
  std::deque<QueuedHandshake> queue_;
  std::map<std::string, QueuedHandshake> parked_;
  struct Watched {
    Common::SmartPtr<PassiveConnectionHandshake> handshake;
    int64_t deadline = 0;  // Common::Time microseconds; 0: now
  };
  std::map<PassiveConnectionHandshake*, Watched> watched_;
  bool expireNow_ = false;  // a deadline was brought forward since the last pass over watched_
};

}  // namespace DORVI
