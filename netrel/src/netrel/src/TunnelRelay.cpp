#include "TunnelRelay.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "ISelectEventSubscriber.h"
#include "InternalException.h"
#include "PipeStreams.h"
#include "SocketUtils.h"
#include "TunnelStore.h"
#include "common/Mask.h"
#include "common/SystemError.h"

namespace net {
namespace {

log4cxx::LoggerPtr endPointLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.net.TunnelEndPoint");
  return l;
}

log4cxx::LoggerPtr serviceLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.net.TunnelService");
  return l;
}

log4cxx::LoggerPtr creatorLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.net.TunnelCreatorThread");
  return l;
}

// The sockets come with the zero linger of the socket settings, which resets the connection on close and
// throws away what the kernel still has to send: the last bytes relayed to a peer would never reach it.
// Called on the reactor thread for a channel that ends there, and just before a close otherwise.
void lingerGracefully(IChannel* channel) {
  auto* subscriber = dynamic_cast<socketio::ISelectEventSubscriber*>(channel);
  if (subscriber == nullptr) return;
  const socketio::socket_t socket = subscriber->getSocket().load();
  if (socket == socketio::kInvalidSocket) return;
  const ::linger off{0, 0};
  setsockopt(socketio::toFd(socket), SOL_SOCKET, SO_LINGER, &off, sizeof(off));
}

// The relay's close of a channel: graceful, and without offering the channel's last input to a handler
// that takes nothing any more.
void closeChannel(IChannel* channel) {
  lingerGracefully(channel);
  channel->setChannelHandler(nullptr);
  channel->close();
}

}  // namespace

TunnelEndPoint::TunnelEndPoint(SmartLock* lock, TunnelStore* store, IChannel* channel, int32_t bufferSize)
    : lock_(lock),
      store_(store),
      accepted_(true),
      bufferSize_(bufferSize),
      description_("{Not fully initialized TunnelEndpoint}") {
  setChannel(channel);
}

TunnelEndPoint::TunnelEndPoint(SmartLock* lock, TunnelStore* store, int32_t bufferSize)
    : lock_(lock),
      store_(store),
      accepted_(false),
      bufferSize_(bufferSize),
      description_("{Not fully initialized TunnelEndpoint}") {}

TunnelEndPoint::~TunnelEndPoint() { LOG4CXX_TRACE(endPointLogger(), "dtor[" << description_ << "]"); }

void TunnelEndPoint::setChannel(IChannel* channel) {
  std::lock_guard<std::mutex> guard(lock_->mutex);
  if (channel != nullptr) {
    localURI_ = channel->getLocalURI();
    remoteURI_ = channel->getRemoteURI();
    // The description is a map key and the subject of log lines: a ticket in a URI's query stays out.
    description_ = "{TunnelEndPoint, " + Common::maskSecrets(localURI_) + " <-> " + Common::maskSecrets(remoteURI_) + "}";
  }
  channel_ = channel;
  LOG4CXX_TRACE(endPointLogger(), "setChannel[" << description_ << "]");
}

bool TunnelEndPoint::storeSelf() {
  std::lock_guard<std::mutex> guard(lock_->mutex);
  if (closed_ || !store_) return false;
  store_->storeTunnel(this);
  stored_ = true;
  return true;
}

bool TunnelEndPoint::storeAndLink(TunnelEndPoint* accepted) {
  std::lock_guard<std::mutex> guard(lock_->mutex);
  if (accepted->lock_ != lock_) throw InternalException("end points of one connection must share their lock", true);
  // A remote channel that ended before this point, or a client that left, ends the pair here: nothing of
  // it may stay in the store.
  if (closed_ || !store_ || accepted->closed_ || accepted->ended_) return false;
  store_->storeTunnel(this);
  stored_ = true;
  partner_ = accepted;
  accepted->partner_ = this;
  return true;
}

bool TunnelEndPoint::hasChannel() {
  std::lock_guard<std::mutex> guard(lock_->mutex);
  return static_cast<bool>(channel_);
}

bool TunnelEndPoint::isClosed() {
  std::lock_guard<std::mutex> guard(lock_->mutex);
  return closed_;
}

std::string TunnelEndPoint::getDescription() {
  std::lock_guard<std::mutex> guard(lock_->mutex);
  return description_;
}

TunnelEndPoint::Taken TunnelEndPoint::takeForClose() {
  Taken taken;
  closed_ = true;
  taken.channel = std::move(channel_);
  taken.partner = std::move(partner_);
  if (taken.partner) taken.partner->partner_.reset();
  if (stored_) {
    stored_ = false;
    store_->removeTunnel(this);
  }
  taken.store = std::move(store_);
  // What the pipe still holds goes with it (outside the lock).
  taken.pipeRead = std::move(pipeRead_);
  taken.pipeWrite = std::move(pipeWrite_);
  return taken;
}

void TunnelEndPoint::close() {
  Common::SmartPtr<TunnelEndPoint> keep(this);
  Taken taken;
  {
    std::lock_guard<std::mutex> guard(lock_->mutex);
    LOG4CXX_TRACE(endPointLogger(), "close[" << description_ << "]()");
    // What a side that ended on its own still holds (its map entry, its partner) goes here too.
    if (closed_ && !channel_ && !partner_ && !stored_) return;
    taken = takeForClose();
  }
  if (taken.channel) closeChannel(taken.channel.get());
  if (taken.partner) taken.partner->close();
}

void TunnelEndPoint::onClose() { ended("onClose"); }

void TunnelEndPoint::onError() { ended("onError"); }

void TunnelEndPoint::ended(const char* what) {
  Common::SmartPtr<TunnelEndPoint> keep(this);
  Taken taken;
  Common::SmartPtr<IChannel> ending;
  {
    std::lock_guard<std::mutex> guard(lock_->mutex);
    LOG4CXX_INFO(endPointLogger(), what << "[" << description_ << "]");
    if (closed_ || ended_) return;
    // The channel is ending already: the reactor closes it after this call.
    ending = std::move(channel_);
    if (partner_ && used_ > 0 && partner_->channel_ && !partner_->ended_) {
      // The partner still has bytes of this side to carry; its onWrite ends the pair once they are out.
      // A partner whose own channel has ended carries nothing more: then the pair ends now.
      ended_ = true;
    } else {
      taken = takeForClose();
    }
  }
  if (ending) lingerGracefully(ending.get());
  if (taken.partner) taken.partner->close();
}

bool TunnelEndPoint::onEndOfInput() {
  {
    std::lock_guard<std::mutex> guard(lock_->mutex);
    LOG4CXX_DEBUG(endPointLogger(), "onEndOfInput[" << description_ << "]");
    // The remote's end still ends the pair: what it answers has all been read. A client that leaves before
    // the remote is open, having sent nothing, is waiting for no answer.
    if (!accepted_ || closed_ || ended_ || (!partner_ && used_ == 0)) return false;
    inputEnded_ = true;
  }
  forwardEndIfDrained();
  return true;
}

void TunnelEndPoint::forwardEndIfDrained() {
  Common::SmartPtr<IChannel> remote;
  {
    std::lock_guard<std::mutex> guard(lock_->mutex);
    if (!inputEnded_ || endForwarded_ || closed_ || used_ > 0 || !partner_ || !partner_->channel_) return;
    endForwarded_ = true;
    remote = partner_->channel_;
  }
  if (remote->shutdownOutput()) return;
  std::lock_guard<std::mutex> guard(lock_->mutex);
  if (closed_ || !store_) return;
  LOG4CXX_DEBUG(endPointLogger(), "onEndOfInput[" << description_ << "]: the remote cannot be told; the pair ends after "
                                                  << store_->halfCloseIdleLimit().count() << " ms without traffic");
  idleBound_ = true;
  idleLimit_ = store_->halfCloseIdleLimit();
  lastActivity_ = std::chrono::steady_clock::now();
}

bool TunnelEndPoint::idleTooLongLocked() const {
  return idleBound_ && std::chrono::steady_clock::now() - lastActivity_ >= idleLimit_;
}

bool TunnelEndPoint::wantsToRead() {
  std::lock_guard<std::mutex> guard(lock_->mutex);
  if (closed_ || ended_ || inputEnded_ || bufferSize_ <= 0) return false;
  if (pipeRead_.get() >= 0) return !pipeFull_ && used_ < pipeBound_;
  // A ring that is to give way to the pipe takes nothing more: it only empties.
  if (pipeWanted_) return used_ == 0;
  return !buffer_ || free_ > 0 || storage_ < bufferSize_;
}

bool TunnelEndPoint::wantsToWrite() {
  std::lock_guard<std::mutex> guard(lock_->mutex);
  // Asked on every reactor cycle: a half-open pair past its idle limit asks to write, and onWrite ends it.
  return (partner_ && partner_->used_ > 0) || idleTooLongLocked();
}

void TunnelEndPoint::onRead(IReadDataStream* stream) {
  std::lock_guard<std::mutex> guard(lock_->mutex);
  LOG4CXX_TRACE(endPointLogger(), "onRead[" << description_ << "]");
  if (closed_ || ended_ || bufferSize_ <= 0) return;
  if (!buffer_ && pipeRead_.get() < 0) {
    // The ring starts small and grows to its bound only when it fills: a short exchange never maps the
    // whole of it.
    storage_ = std::min(bufferSize_, kFirstStorage);
    buffer_.reset(new char[static_cast<size_t>(storage_)]);
    readPos_ = writePos_ = buffer_.get();
    used_ = 0;
    free_ = storage_;
  }
  // The partner's channel takes what arrived at once: left to the partner's write event, every ring-full
  // would wait a whole reactor cycle to go out and the ring would refill only on the cycle after. A few
  // rounds at most, so that one busy connection does not keep the reactor from the others.
  constexpr int kRoundsPerPass = 4;
  for (int round = 0; round < kRoundsPerPass; ++round) {
    if (pipeWanted_ && used_ == 0) openPipeLocked();
    const bool filled = pipeRead_.get() >= 0 ? fillPipeLocked(stream) : fillLocked(stream);
    TunnelEndPoint* const p = partner_.get();
    if (p == nullptr || p->closed_ || !p->channel_ || used_ == 0) return;
    const int32_t before = used_;
    p->carryLocked(p->channel_->getWriteDataStream());
    if (!filled || used_ == before) return;
  }
}

void TunnelEndPoint::growLocked() {
  const int32_t size = static_cast<int32_t>(std::min<int64_t>(bufferSize_, int64_t(storage_) * 4));
  std::unique_ptr<char[]> fresh(new char[static_cast<size_t>(size)]);
  char* const end = buffer_.get() + storage_;
  const int32_t first = std::min<int32_t>(used_, static_cast<int32_t>(end - readPos_));
  std::memcpy(fresh.get(), readPos_, static_cast<size_t>(first));
  std::memcpy(fresh.get() + first, buffer_.get(), static_cast<size_t>(used_ - first));
  buffer_ = std::move(fresh);
  storage_ = size;
  readPos_ = buffer_.get();
  writePos_ = used_ == size ? buffer_.get() : buffer_.get() + used_;
  free_ = size - used_;
}

bool TunnelEndPoint::fillLocked(IReadDataStream* stream) {
  // Where the ring wraps, the room at its start is filled at once too: fewer reactor cycles per byte.
  for (;;) {
    if (free_ == 0) {
      // A stream that fills the ring is a bulk one: between plain sockets it goes on through the pipe
      // once the partner has emptied the ring, rather than through a bigger ring.
      if (!pipeTried_ && partner_) {
        pipeWanted_ = canPipeLocked(stream);
        pipeTried_ = !pipeWanted_;
      }
      if (pipeWanted_ || storage_ >= bufferSize_) return true;
      growLocked();
    }
    char* const end = buffer_.get() + storage_;
    const int32_t count = writePos_ + free_ <= end ? free_ : static_cast<int32_t>(end - writePos_);
    const int n = stream->recv(count, writePos_);
    if (n <= 0) return false;
    free_ -= n;
    used_ += n;
    writePos_ += n;
    if (writePos_ == end) writePos_ = buffer_.get();
    if (n < count) return false;
  }
}

bool TunnelEndPoint::canPipeLocked(IReadDataStream* stream) const {
  const TunnelEndPoint* const p = partner_.get();
  return p != nullptr && p->channel_ && dynamic_cast<socketio::IPipeReadStream*>(stream) != nullptr &&
         dynamic_cast<socketio::IPipeWriteStream*>(p->channel_->getWriteDataStream()) != nullptr;
}

void TunnelEndPoint::openPipeLocked() {
  pipeWanted_ = false;
  pipeTried_ = true;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    LOG4CXX_DEBUG(endPointLogger(), "onRead[" << description_ << "]: no pipe (" << Common::errnoText(errno) << "), the ring stays");
    return;
  }
  Common::Descriptor readEnd(ends[0]);
  Common::Descriptor writeEnd(ends[1]);
  // Descriptors are numbered from the lowest free one: a pipe numbered in the upper half of the process's
  // limit would take descriptors that connections (this tunnel's and any other) need more.
  ::rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(ends[1]) >= files.rlim_cur / 2) {
    LOG4CXX_DEBUG(endPointLogger(), "onRead[" << description_ << "]: descriptors scarce (" << ends[1] << " of "
                                              << files.rlim_cur << "), the ring stays");
    return;
  }
  // The kernel rounds the size up to a power of two pages; the bytes held stay within bufferSize_.
  const int capacity = ::fcntl(writeEnd.get(), F_SETPIPE_SZ, bufferSize_);
  if (capacity < 0) {
    LOG4CXX_DEBUG(endPointLogger(), "onRead[" << description_ << "]: no pipe of " << bufferSize_ << " bytes ("
                                              << Common::errnoText(errno) << "), the ring stays");
    return;
  }
  // splice into a socket cannot say MSG_NOSIGNAL.
  socketio::IgnoreDefaultSigpipe();
  LOG4CXX_DEBUG(endPointLogger(), "onRead[" << description_ << "]: relaying through a pipe of " << capacity << " bytes");
  pipeRead_ = std::move(readEnd);
  pipeWrite_ = std::move(writeEnd);
  pipeBound_ = std::min(bufferSize_, capacity);
  buffer_.reset();
  storage_ = 0;
  readPos_ = writePos_ = nullptr;
  free_ = 0;
}

bool TunnelEndPoint::fillPipeLocked(IReadDataStream* stream) {
  auto* const in = dynamic_cast<socketio::IPipeReadStream*>(stream);
  if (in == nullptr) return false;
  for (;;) {
    const int32_t room = pipeBound_ - used_;
    if (room <= 0) return true;
    const int n = in->recvIntoPipe(pipeWrite_.get(), room);
    if (n == socketio::IPipeReadStream::kPipeFull) {
      // An empty pipe is not full: the socket was empty when splice looked and had bytes by the time it was
      // asked. Taken as full, nothing would ever clear it (only the partner's draining does) and the
      // stream would stall; the reactor reports those bytes again instead.
      if (used_ == 0) return false;
      pipeFull_ = true;
      return true;
    }
    if (n <= 0) return false;
    used_ += n;
    if (n < room) return false;
  }
}

void TunnelEndPoint::carryLocked(IWriteDataStream* stream) {
  TunnelEndPoint* const p = partner_.get();
  if (p == nullptr || stream == nullptr) return;
  if (p->pipeRead_.get() >= 0) {
    auto* const out = dynamic_cast<socketio::IPipeWriteStream*>(stream);
    while (out != nullptr && p->used_ > 0) {
      const int32_t count = p->used_;
      const int n = out->sendFromPipe(p->pipeRead_.get(), count);
      if (n <= 0) break;
      if (idleBound_) lastActivity_ = std::chrono::steady_clock::now();
      p->used_ -= n;
      p->pipeFull_ = false;
      if (n < count) break;
    }
    return;
  }
  while (p->used_ > 0) {
    char* const end = p->buffer_.get() + p->storage_;
    const int32_t count = p->readPos_ + p->used_ <= end ? p->used_ : static_cast<int32_t>(end - p->readPos_);
    int n = -1;
    try {
      n = stream->send(count, p->readPos_);
    } catch (const std::exception& e) {
      LOG4CXX_WARN(endPointLogger(), "onWrite[" << description_ << "]: " << Common::maskSecrets(e.what()));
    }
    if (n <= 0) break;
    if (idleBound_) lastActivity_ = std::chrono::steady_clock::now();
    p->used_ -= n;
    p->free_ += n;
    p->readPos_ += n;
    if (p->readPos_ == end) p->readPos_ = p->buffer_.get();
    if (n < count) break;
  }
}

void TunnelEndPoint::onWrite(IWriteDataStream* stream) {
  Common::SmartPtr<TunnelEndPoint> finished;
  Common::SmartPtr<TunnelEndPoint> drained;
  {
    std::lock_guard<std::mutex> guard(lock_->mutex);
    LOG4CXX_TRACE(endPointLogger(), "onWrite[" << description_ << "]");
    TunnelEndPoint* const p = partner_.get();
    if (idleTooLongLocked()) {
      LOG4CXX_INFO(endPointLogger(), "onWrite[" << description_ << "]: half-closed and idle for " << idleLimit_.count()
                                                << " ms, ending");
      finished = this;
    } else if (p != nullptr) {
      carryLocked(stream);
      if (p->ended_ && p->used_ == 0) finished = p;
      // The client's last bytes are out: its half-close may go on now.
      if (p->inputEnded_ && !p->endForwarded_ && p->used_ == 0) drained = p;
    }
  }
  // The partner's channel ended and its last bytes are out, or a half-open pair has idled out: the pair
  // ends now.
  if (finished) finished->close();
  if (drained) drained->forwardEndIfDrained();
}

// ---------------------------------------------------------------------------------------------------------

TunnelService::TunnelService(TunnelCreatorThread* creator, TunnelStore* store, IChannelEndpoint* remote,
                             uint64_t bufferSize)
    : creator_(creator), store_(store), bufferSize_(bufferSize), remote_(remote) {}

TunnelService::~TunnelService() = default;

void TunnelService::setChannelServer(IChannelServer* server) {
  Common::AutoLock guard(lock_);
  server_ = server;
  if (server != nullptr) localURI_ = server->getLocalURI();
}

const char* TunnelService::getLocalURI() {
  LOG4CXX_TRACE(serviceLogger(), "getLocalURI()");
  return localURI_.c_str();
}

void TunnelService::close() {
  LOG4CXX_TRACE(serviceLogger(), "close()");
  Common::SmartPtr<TunnelService> keep(this);
  Common::SmartPtr<IChannelServer> server;
  Common::SmartPtr<TunnelStore> store;
  Common::SmartPtr<TunnelEndPoint> accepted;
  {
    Common::AutoLock guard(lock_);
    if (!server_) return;
    accepted = std::move(accepted_);
    if (store_) store_->removeTunnelService(this);
    server = std::move(server_);
    store = std::move(store_);
    creator_.reset();
    remote_.reset();
  }
  // Closing waits for the reactor thread, which may wait for this service's lock in accept.
  server->close();
}

void TunnelService::discard() {
  Common::SmartPtr<TunnelService> keep(this);
  Common::SmartPtr<IChannelServer> server;
  Common::SmartPtr<TunnelEndPoint> accepted;
  {
    Common::AutoLock guard(lock_);
    accepted = std::move(accepted_);
    server = std::move(server_);
    store_.reset();
    creator_.reset();
    remote_.reset();
  }
  if (server) server->close();
}

IChannelHandler* TunnelService::accept(IChannel* channel) {
  LOG4CXX_TRACE(serviceLogger(), "accept('" << Common::maskSecrets(channel->getRemoteURI()) << "')");
  Common::SmartPtr<TunnelEndPoint> previous;  // released after the lock
  Common::AutoLock guard(lock_);
  previous = std::move(accepted_);
  if (!server_ || !store_) {
    LOG4CXX_WARN(serviceLogger(), "Tunnel service in deinitialized state, returning 0");
    return nullptr;
  }
  if (!store_->mayAccept()) {
    LOG4CXX_WARN(serviceLogger(), "accept('" << Common::maskSecrets(channel->getRemoteURI())
                                             << "'): the tunnels relay as many connections as they may, refused");
    return nullptr;
  }
  const int32_t size = static_cast<int32_t>(bufferSize_);
  Common::SmartPtr<TunnelEndPoint> local(new TunnelEndPoint(new TunnelEndPoint::SmartLock, store_.get(), channel, size));
  local->setReactor(store_->nextRelayReactor().get());
  local->storeSelf();
  // The channel holds the end point from here on, whatever the creator thread does with it meanwhile.
  channel->setChannelHandler(local.get());
  accepted_ = local;
  creator_->submit(local, remote_);
  return local.get();
}

IReactor* TunnelService::reactorFor(IChannel* channel) {
  // The server asks right after accept, on the same thread, before any other accept.
  Common::AutoLock guard(lock_);
  return accepted_ ? accepted_->getReactor().get() : nullptr;
}

// ---------------------------------------------------------------------------------------------------------

TunnelCreatorThread::TunnelCreatorThread() = default;

TunnelCreatorThread::~TunnelCreatorThread() = default;

void TunnelCreatorThread::startProcessing(TunnelStore* store) {
  LOG4CXX_TRACE(creatorLogger(), "startProcessing");
  Common::AutoLock guard(lock_);
  if (!threads_.empty()) throw InternalException("Thread already running", true);
  stopRequested_ = false;
  store_ = store;
  if (!addThreadLocked()) {
    stopRequested_ = true;
    store_.reset();
    throw InternalException("unable to start the tunnel creator thread", true);
  }
}

bool TunnelCreatorThread::addThreadLocked() {
  Common::PlatformThread::Handle handle{};
  if (!Common::PlatformThread::Create(0, this, &handle)) {
    LOG4CXX_ERROR(creatorLogger(), "unable to create a tunnel creator thread");
    return false;
  }
  threads_.push_back(handle);
  ++idle_;
  ++running_;
  return true;
}

void TunnelCreatorThread::stopProcessing() {
  LOG4CXX_TRACE(creatorLogger(), "stopProcessing");
  std::vector<Common::PlatformThread::Handle> threads;
  Common::SmartPtr<TunnelStore> store;
  bool allEnded;
  {
    Common::AutoLock guard(lock_);
    if (threads_.empty()) throw InternalException("Thread already stopped", true);
    stopRequested_ = true;
    condition_.Broadcast();
    // An open in progress ends within the transports' own limits; past this wait its thread is left to
    // end by itself (it holds its own references).
    const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMilliseconds(kStopWait.count());
    while (running_ > 0)
      if (condition_.WaitForTimeout(deadline)) break;
    allEnded = running_ == 0;
    threads.swap(threads_);
    store = std::move(store_);
  }
  if (allEnded) {
    for (const auto& handle : threads) Common::PlatformThread::Join(handle);
  } else {
    LOG4CXX_WARN(creatorLogger(), "stopProcessing: a connection still being opened after " << kStopWait.count()
                                                                                         << " ms, not waiting for it");
    for (const auto& handle : threads) pthread_detach(handle);
  }
}

void TunnelCreatorThread::submit(const Common::SmartPtr<TunnelEndPoint>& local,
                                 const Common::SmartPtr<IChannelEndpoint>& remote) {
  LOG4CXX_TRACE(creatorLogger(), "submit");
  Common::AutoLock guard(lock_);
  queue_.push_back(PendingConnection{local, remote});
  if (!stopRequested_ && startableCountLocked() > idle_) addThreadLocked();
  condition_.Signal();
}

std::deque<TunnelCreatorThread::PendingConnection>::iterator TunnelCreatorThread::nextStartableLocked() {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    const auto busy = busy_.find(it->remote.get());
    if (busy == busy_.end() || busy->second < kMaxOpeners) return it;
  }
  return queue_.end();
}

size_t TunnelCreatorThread::startableCountLocked() const {
  std::map<const IChannelEndpoint*, size_t> taken(busy_);
  size_t count = 0;
  for (const PendingConnection& item : queue_) {
    size_t& n = taken[item.remote.get()];
    if (n < kMaxOpeners) {
      ++n;
      ++count;
    }
  }
  return count;
}

size_t TunnelCreatorThread::threadCount() {
  Common::AutoLock guard(lock_);
  return threads_.size();
}

void TunnelCreatorThread::ThreadMain() {
  Common::PlatformThread::SetName("netrel.TunnelCreatorThread");
  // Held for the whole thread, so a thread left running past stopProcessing still has both objects.
  Common::SmartPtr<TunnelCreatorThread> self(this);
  Common::AutoLock guard(lock_);
  Common::SmartPtr<TunnelStore> store = store_;
  bool retired = false;
  for (;;) {
    auto next = queue_.end();
    while (!stopRequested_ && (next = nextStartableLocked()) == queue_.end()) {
      if (idle_ > kMaxOpeners) {
        // Enough others wait for work: this one ends, on its own, as stopProcessing no longer joins it.
        retired = true;
        break;
      }
      condition_.Wait();
    }
    if (stopRequested_ || retired) break;
    PendingConnection item = std::move(*next);
    queue_.erase(next);
    const IChannelEndpoint* const tunnel = item.remote.get();
    ++busy_[tunnel];
    --idle_;
    lock_.Release();
    try {
      store->connectEndpoints(item.local, item.remote);
    } catch (const std::exception& e) {
      LOG4CXX_WARN(creatorLogger(), "while creating a connection on behalf of '" << item.local->getDescription()
                                                                                 << "' exception caught:"
                                                                                 << Common::maskSecrets(e.what()));
      item.local->close();
    } catch (...) {
      LOG4CXX_WARN(creatorLogger(), "while creating a connection on behalf of '" << item.local->getDescription()
                                                                                 << "' an unknown exception was caught");
      item.local->close();
    }
    item = PendingConnection{};
    lock_.Acquire();
    ++idle_;
    if (--busy_[tunnel] == 0) busy_.erase(tunnel);
    // A connection of this tunnel held back by the bound may start now, on whichever thread waits.
    condition_.Broadcast();
  }
  if (retired) {
    const pthread_t me = pthread_self();
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (pthread_equal(*it, me)) {
        threads_.erase(it);
        pthread_detach(me);
        break;
      }
    }
  }
  // The store goes with the lock released: its last reference may end here.
  lock_.Release();
  store.reset();
  lock_.Acquire();
  --idle_;
  --running_;
  condition_.Broadcast();
}

}  // namespace net
