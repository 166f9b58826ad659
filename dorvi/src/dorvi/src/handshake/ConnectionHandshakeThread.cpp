/*
 * Answers incoming handshakes on one worker thread. The queue methods append an item under lock_
 * and wake ThreadMain, which takes one at a time and works on it with lock_ released. A request is
 * completed, refused, or parked under a cookie until a provide naming that cookie joins the two.
 * The worker also ends watched handshakes and drops parked requests whose time is up, and sleeps
 * until the nearest deadline. queue_, watched_ and the flags need lock_; parked_ is touched by the
 * worker alone while it runs, and by stopProcessing only after the join. Items queued after a stop
 * are dropped.
 */
#include "ConnectionHandshakeThread.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "DORVI/Exception.h"
#include "common/Time.h"
#include "PassiveConnectionHandshake.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr connectionHandshakeThreadLogger = log4cxx::Logger::getLogger("DORVI.Core.ConnectionHandshakeThread");

// A null argument stands for something thrown that is not a std::exception, which has no text to
// pass on.
ResourceResult failure(const std::exception* e) {
  return ResourceResult{-1, e != nullptr ? e->what() : "unknown exception caught", 0};
}

}  // namespace

ConnectionHandshakeThread::ConnectionHandshakeThread(IConnectionFactoryResolver* resolver) : resolver_(resolver) {}

ConnectionHandshakeThread::~ConnectionHandshakeThread() = default;

void ConnectionHandshakeThread::startProcessing() {
  Common::AutoLock guard(lock_);
  if (running_) throw InternalException("Thread already running", true);
  stop_ = false;
  // The new thread needs lock_ before it looks at any state, so it cannot get past that point
  // until running_ is set and this guard is gone.
  if (!Common::PlatformThread::Create(0, this, &handle_)) {
    // Puts the stopped state back, so that queue, watch and endSoon go on refusing handshakes
    // nobody would serve.
    stop_ = true;
    throw InternalException("unable to start the connection handshake thread", true);
  }
  running_ = true;
}

void ConnectionHandshakeThread::stopProcessing() {
  Common::PlatformThread::Handle handle;
  {
    Common::AutoLock guard(lock_);
    if (!running_) throw InternalException("Thread already stopped", true);
    stop_ = true;
    condition_.Broadcast();
    // The handle is copied so that the join runs without lock_. The worker needs that lock to see
    // stop_, and joining while holding it would never return.
    handle = handle_;
  }
  Common::PlatformThread::Join(handle);
  // The items hold handshakes that hold this thread: they go now, unanswered, so neither keeps the other.
  std::deque<QueuedHandshake> queued;
  std::map<std::string, QueuedHandshake> parked;
  std::map<PassiveConnectionHandshake*, Watched> watched;
  // Declared after the three containers, so it is destroyed before them: the lock is free again
  // when the last references to the handshakes go.
  Common::AutoLock guard(lock_);
  running_ = false;
  queued.swap(queue_);
  parked.swap(parked_);
  watched.swap(watched_);
}

void ConnectionHandshakeThread::queueRequest(PassiveConnectionHandshake* handshake, const char* resource,
                                             const std::vector<std::string>& encodings) {
  // Kind 0 is a request, 1 a provide and 2 a closed channel. The name is copied into the item, and
  // null becomes an empty name.
  queue(QueuedHandshake{0, handshake, resource != nullptr ? resource : "", encodings, {}});
}

void ConnectionHandshakeThread::queueProvide(PassiveConnectionHandshake* handshake, const char* service,
                                             const std::vector<std::string>& encodings,
                                             const std::vector<std::string>& redirects) {
  queue(QueuedHandshake{1, handshake, service != nullptr ? service : "", encodings, redirects});
}

// The close travels through the queue because parked_ belongs to the worker and may not be
// searched from another thread.
void ConnectionHandshakeThread::queueClosed(PassiveConnectionHandshake* handshake) {
  queue(QueuedHandshake{2, handshake, "", {}, {}});
}

void ConnectionHandshakeThread::setParkedRequestLimit(int milliseconds) {
  Common::AutoLock guard(lock_);
  // Milliseconds become microseconds: 5000 gives 5000000. Widening before the multiplication
  // matters, as anything above 2147483 would overflow a 32-bit int. Parked requests are measured
  // against the new limit, while deadlines already set by watch stay as they are.
  parkedLimit_ = static_cast<int64_t>(milliseconds) * 1000;
}

void ConnectionHandshakeThread::watch(PassiveConnectionHandshake* handshake) {
  const int64_t now = Common::Time::Now().ToMicroseconds();
  Common::AutoLock guard(lock_);
  // A stopped thread would keep the handshake, which holds the thread, for good.
  if (stop_) return;
  // There is one entry per handshake, so watching it again moves its deadline.
  Watched& watched = watched_[handshake];
  watched.handshake = handshake;
  watched.deadline = now + parkedLimit_;
  condition_.Signal();
}

void ConnectionHandshakeThread::unwatch(PassiveConnectionHandshake* handshake) {
  // Declared before the guard so that the reference is dropped after lock_ is released; it may be
  // the last one.
  Common::SmartPtr<PassiveConnectionHandshake> released;
  Common::AutoLock guard(lock_);
  auto found = watched_.find(handshake);
  if (found == watched_.end()) return;
  released = std::move(found->second.handshake);
  watched_.erase(found);
}

void ConnectionHandshakeThread::endSoon(PassiveConnectionHandshake* handshake) {
  Common::AutoLock guard(lock_);
  if (stop_) return;
  Watched& watched = watched_[handshake];
  watched.handshake = handshake;
  // Zero lies before any current time, so the next scan ends this handshake, whether or not it was
  // watched before.
  watched.deadline = 0;
  // A signal is lost if the worker is not waiting at that moment. The flag stays set and makes
  // ThreadMain scan again before it sleeps.
  expireNow_ = true;
  condition_.Signal();
}

// Returns the nearest deadline still ahead, or 0 if none is left. With deadlines 100, 250 and 400
// and a time of 200, the first is ended and 250 is returned.
int64_t ConnectionHandshakeThread::expireWatched() {
  const int64_t now = Common::Time::Now().ToMicroseconds();
  std::vector<Common::SmartPtr<PassiveConnectionHandshake>> expired;
  int64_t next = 0;
  {
    Common::AutoLock guard(lock_);
    expireNow_ = false;
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (it->second.deadline <= now) {
        // The reference moves to the local list before the entry is erased, which keeps the
        // handshake alive for the calls made after unlocking.
        expired.push_back(std::move(it->second.handshake));
        it = watched_.erase(it);
        continue;
      }
      if (next == 0 || it->second.deadline < next) next = it->second.deadline;
      ++it;
    }
  }
  // Closing a channel waits for the reactor thread, which may be waiting for the handshake's lock or for
  // ours: neither is held here.
  for (auto& handshake : expired) {
    handshake->end();
    // The same handshake may also have a request parked; that goes now, so a later provide cannot
    // be joined to an ended channel.
    expireParked(handshake.get());
  }
  return next;
}

void ConnectionHandshakeThread::queue(QueuedHandshake item) {
  Common::AutoLock guard(lock_);
  if (stop_) {
    LOG4CXX_DEBUG(connectionHandshakeThreadLogger, "handshake thread not running, dropping a handshake");
    return;
  }
  queue_.push_back(std::move(item));
  condition_.Signal();
}

// Each Release in the loop is followed by an Acquire before the loop continues or breaks, since
// guard unlocks on the way out and the conditions must be waited on with the lock held.
void ConnectionHandshakeThread::ThreadMain() {
  Common::PlatformThread::SetName("DORVI.ConnectionHandshakeThread");
  Common::AutoLock guard(lock_);
  for (;;) {
    if (stop_) break;
    // Deadlines are looked at before every item, so a steady flow of handshakes does not hold them off.
    lock_.Release();
    const int64_t parked = expireParked(nullptr);
    const int64_t watched = expireWatched();
    lock_.Acquire();
    // A stop may have come while the lock was free. Its broadcast is over by now, so waiting
    // without this check could sleep through it.
    if (stop_) break;
    if (queue_.empty()) {
      if (expireNow_) continue;
      // Zero means no deadline: 0 and 900 give 900, 500 and 900 give 500, and two zeros lead to a
      // wait without a time limit.
      const int64_t next = parked == 0 ? watched : (watched == 0 ? parked : std::min(parked, watched));
      if (next == 0)
        condition_.Wait();
      else
        condition_.WaitForTimeout(Common::Time::FromMicroseconds(next));
      continue;
    }
    QueuedHandshake item = std::move(queue_.front());
    queue_.pop_front();
    lock_.Release();
    if (item.kind == 0)
      handleRequest(item.handshake.get(), item.name.c_str(), item.encodings);
    else if (item.kind == 1)
      handleProvide(item.handshake.get(), item.name.c_str(), item.encodings, item.redirects);
    else
      expireParked(item.handshake.get());
    // Drops the item's handshake while lock_ is free. Left to the end of the iteration, its last
    // reference could go with the lock held.
    item = QueuedHandshake();
    lock_.Acquire();
  }
}

// Null drops only requests that waited too long; a handshake given here also loses its own parked
// request, whatever its age. Returns the next expiry, or 0 if nothing stays parked.
int64_t ConnectionHandshakeThread::expireParked(PassiveConnectionHandshake* closed) {
  int64_t limit = 0;
  {
    Common::AutoLock guard(lock_);
    limit = parkedLimit_;
  }
  const int64_t now = Common::Time::Now().ToMicroseconds();
  int64_t next = 0;
  std::vector<Common::SmartPtr<PassiveConnectionHandshake>> late;
  for (auto it = parked_.begin(); it != parked_.end();) {
    // Parked at 1000000 with a limit of 5000000, a request expires at 6000000 and is dropped at
    // that very microsecond.
    const int64_t expiry = it->second.parkedAt + limit;
    if (it->second.handshake.get() == closed || expiry <= now) {
      // The cookie is the started process's only credential: it is not logged.
      LOG4CXX_INFO(connectionHandshakeThreadLogger, (closed != nullptr ? "dropping a parked request whose channel ended"
                                              : "dropping a parked request that waited too long"));
      // A request dropped for its closed channel needs no end call here, so only the others are
      // collected.
      if (it->second.handshake.get() != closed) late.push_back(it->second.handshake);
      it = parked_.erase(it);
      continue;
    }
    if (next == 0 || expiry < next) next = expiry;
    ++it;
  }
  // Its requester has given up by now; a peer that has not must not keep the channel.
  for (auto& handshake : late) handshake->end();
  return next;
}

void ConnectionHandshakeThread::handleRequest(PassiveConnectionHandshake* handshake, const char* resource,
                                              const std::vector<std::string>& encodings) {
  // A channel that ended while its request was queued has nobody left to answer.
  const Common::SmartPtr<net::IChannel> channel = handshake->getChannel();
  if (!channel) return;
  try {
    Common::SmartPtr<IConnectionFactory> factory;
    // The status decides: 0 connects with the returned factory, 2 parks the request under the
    // cookie in text, and the rest is sent back as a refusal.
    const ResourceResult result = resolver_->resolveConnectionFactory(channel.get(), resource, encodings, factory);
    if (result.status == 0) {
      handshake->completeConnect(factory.get(), result.text.c_str(), resource);
    } else if (result.status == 2) {
      // Overwriting would lose the request already parked. The throw is caught below, so the
      // newcomer is refused with -1 and the earlier one stays.
      if (parked_.count(result.text) != 0) throw InternalException("cookie already present in map", true);
      // Name and encodings are copied because handleProvide needs them after this item is gone.
      // The waiting time starts now, not when the request was queued.
      parked_[result.text] = QueuedHandshake{0, handshake, resource, encodings, {}, Common::Time::Now().ToMicroseconds()};
    } else {
      handshake->completeDisconnect(result);
    }
  } catch (const std::exception& e) {
    handshake->completeDisconnect(failure(&e));
  } catch (...) {
    handshake->completeDisconnect(failure(nullptr));
  }
}

void ConnectionHandshakeThread::handleProvide(PassiveConnectionHandshake* handshake, const char* service,
                                              const std::vector<std::string>& encodings,
                                              const std::vector<std::string>&) {
  // Expired requests go first, so a provide that comes too late finds no cookie instead of joining
  // a requester past its limit.
  expireParked(nullptr);
  const Common::SmartPtr<net::IChannel> channel = handshake->getChannel();
  if (!channel) return;
  try {
    auto found = parked_.find(service);
    if (found == parked_.end()) throw InternalException("cookie not found in map", true);
    // Taken out of the map before anything else is tried, so a cookie works once even if a later
    // step fails.
    QueuedHandshake request = std::move(found->second);
    parked_.erase(found);
    const std::string* chosen = nullptr;
    // The requester's order decides: offered a, b and provided b, a, the choice is a. The pointer
    // stays valid because request lives to the end of this block.
    for (const std::string& offered : request.encodings) {
      for (const std::string& provided : encodings) {
        if (offered == provided) {
          chosen = &offered;
          break;
        }
      }
      if (chosen != nullptr) break;
    }
    if (chosen == nullptr) {
      // Both ends are waiting for an answer, so both get the same -9.
      const ResourceResult none{-9, "none of the encodings are allowed/available", 0};
      request.handshake->completeDisconnect(none);
      handshake->completeDisconnect(none);
      return;
    }
    Common::SmartPtr<IConnectionFactory> requestFactory;
    Common::SmartPtr<IConnectionFactory> provideFactory;
    const Common::SmartPtr<net::IChannel> requestChannel = request.handshake->getChannel();
    // The requester's channel ended while it was parked. The provider is then refused with the
    // same text as for an unknown cookie.
    if (!requestChannel) throw InternalException("cookie not found in map", true);
    resolver_->resolveForwardFactories(requestChannel.get(), request.name.c_str(), channel.get(), requestFactory,
                                       provideFactory);
    // Both sides get the one chosen encoding, but each gets its own factory and the name it sent
    // itself.
    request.handshake->completeConnect(requestFactory.get(), chosen->c_str(), request.name.c_str());
    handshake->completeConnect(provideFactory.get(), chosen->c_str(), service);
  } catch (const std::exception& e) {
    handshake->completeDisconnect(failure(&e));
  } catch (...) {
    handshake->completeDisconnect(failure(nullptr));
  }
}

}  // namespace DORVI
