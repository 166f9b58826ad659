/*
 * Relays bytes between two channels through a pair of objects that share one lock. onRead fills a
 * side's own ring and the other side's onWrite drains it, so onWrite works on its partner's
 * counters and not its own. In each ring used_ plus free_ stays equal to the buffer size.
 * Whichever side ends first, shut() unlinks both under the lock and makes its outside calls after
 * releasing it.
 */
#include "ForwardConnection.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <utility>

#include "DORVI/Exception.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr forwardConnectionLogger = log4cxx::Logger::getLogger("DORVI.Core.ForwardConnection");

size_t bufferSize(IConfig* config) {
  const int size = config->getForwardBufferSize();
  // A size of zero or less becomes 1: an empty ring would never have room, so its side would never
  // read.
  return size > 0 ? static_cast<size_t>(size) : 1;
}

}  // namespace

ForwardConnection::ForwardConnection(IConnectionRegistry* store, net::IChannel* first, net::IChannel* second,
                                     const char*, IConfig* config)
    : lock_(new SmartLock()),
      store_(store),
      channel_(first),
      buffer_(bufferSize(config)),
      free_(static_cast<int>(buffer_.size())),
      localURI_(first->getLocalURI()),
      remoteURI_(first->getRemoteURI()) {
  description_ = "{ForwardConnection[Master], " + localURI_ + " <-> " + remoteURI_ + "}";
  partner_ = new ForwardConnection(lock_.get(), this, second, config);
}

ForwardConnection::ForwardConnection(SmartLock* lock, ForwardConnection* master, net::IChannel* channel, IConfig* config)
    : lock_(lock),
      partner_(master),
      channel_(channel),
      buffer_(bufferSize(config)),
      free_(static_cast<int>(buffer_.size())),
      localURI_(channel->getLocalURI()),
      remoteURI_(channel->getRemoteURI()) {
  description_ = "{ForwardConnection[Slave], " + localURI_ + " <-> " + remoteURI_ + "}";
}

ForwardConnection::~ForwardConnection() = default;

Common::SmartPtr<ForwardConnection> ForwardConnection::getPartner() {
  Common::AutoLock guard(lock_->lock);
  return partner_;
}

int ForwardConnection::bufferedBytes() {
  Common::AutoLock guard(lock_->lock);
  return used_;
}

ICore* ForwardConnection::getCore() { throw InternalException("unexpected getCore call on ForwardConnection", true); }

bool ForwardConnection::isConnected() {
  Common::AutoLock guard(lock_->lock);
  return static_cast<bool>(channel_);
}

bool ForwardConnection::wantsToWrite() {
  Common::AutoLock guard(lock_->lock);
  return partner_ && partner_->used_ > 0;
}

bool ForwardConnection::wantsToRead() {
  Common::AutoLock guard(lock_->lock);
  return free_ > 0;
}

void ForwardConnection::onRead(net::IReadDataStream* stream) {
  Common::AutoLock guard(lock_->lock);
  if (closed_ || free_ == 0) return;
  // One call fills at most the stretch up to the end of the ring. With 1000 bytes, writePosition_
  // 900 and free_ 300 it asks for 100; once they arrive the position wraps to 0 and the other 200
  // are left for the next call.
  const size_t run = std::min(static_cast<size_t>(free_), buffer_.size() - writePosition_);
  const int count = stream->recv(static_cast<int>(run), buffer_.data() + writePosition_);
  if (count <= 0) return;
  used_ += count;
  free_ -= count;
  writePosition_ = (writePosition_ + static_cast<size_t>(count)) % buffer_.size();
}

void ForwardConnection::onWrite(net::IWriteDataStream* stream) {
  Common::SmartPtr<ForwardConnection> resumed;
  Common::SmartPtr<net::IChannel> resumedChannel;
  {
    Common::AutoLock guard(lock_->lock);
    if (!partner_ || partner_->used_ == 0) return;
    ForwardConnection& from = *partner_;
    const size_t run = std::min(static_cast<size_t>(from.used_), from.buffer_.size() - from.readPosition_);
    const int count = stream->send(static_cast<int>(run), from.buffer_.data() + from.readPosition_);
    if (count <= 0) return;
    // Taken before the counters change: only the step from full to not full needs a wake-up,
    // because a ring with room left still wants to read.
    const bool wasFull = from.free_ == 0;
    from.used_ -= count;
    from.free_ += count;
    from.readPosition_ = (from.readPosition_ + static_cast<size_t>(count)) % from.buffer_.size();
    // The references taken here under the lock keep the partner and its channel alive for the call
    // below, even if the pair closes in between.
    if (wasFull && !from.closed_ && from.channel_) {
      resumed = partner_;
      resumedChannel = from.channel_;
    }
  }
  // The partner's channel was not watched for input while its buffer was full. Setting its handler again
  // makes that channel's reactor ask again at once, even where it is not the reactor running this call;
  // on the same reactor it costs nothing more. Done without the lock, like every call into a channel.
  if (resumedChannel) resumedChannel->setChannelHandler(resumed.get());
}

void ForwardConnection::close(bool) { shut(true); }

void ForwardConnection::onClose() {
  LOG4CXX_INFO(forwardConnectionLogger, "onClose[" << description_ << "]");
  shut(false);
}

void ForwardConnection::onError() {
  LOG4CXX_TRACE(forwardConnectionLogger, "onError[" << description_ << "]");
  onClose();
}

void ForwardConnection::shut(bool closeOwnChannel) {
  // Holds this object through the whole call, since the partner's link to it is dropped below and
  // may be the last reference.
  Common::SmartPtr<ForwardConnection> self(this);
  Common::SmartPtr<net::IChannel> channel;
  Common::SmartPtr<ForwardConnection> partner;
  Common::SmartPtr<IConnectionRegistry> store;
  {
    Common::AutoLock guard(lock_->lock);
    if (closed_) return;
    closed_ = true;
    channel = std::move(channel_);
    partner = std::move(partner_);
    // Clearing the back link ends the recursion: the partner's own shut() finds no partner and
    // goes no further.
    if (partner) partner->partner_.reset();
    store = std::move(store_);
  }
  // Only the master is given a store, so the registry hears of the pair once, whichever side
  // closes first.
  if (store) store->removeConnection(this);
  if (channel && closeOwnChannel) channel->close();
  if (partner) partner->shut(true);
}

}  // namespace DORVI
