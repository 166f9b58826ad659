/*
 * Carries packets between a network channel and a packet sink. Bytes arriving in onRead go through
 * the receiver and come out as packets for the sink; sendPacket writes outgoing packets at once or
 * queues them for onWrite. One lock guards the queue, the half-received packet and the references
 * to the collaborators. Either close or end shuts the connection down: whichever sets closed_
 * first takes the references out under the lock and uses or drops them after unlocking.
 */
#include "Connection.h"

#include <log4cxx/logger.h>

#include <exception>
#include <utility>

#include "common/Time.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DORVI.Core.Connection");

const char* flagText(bool flag) { return flag ? "True" : "False"; }

}  // namespace

Connection::Connection(ICore* core, IConnectionRegistry* store, bool passive, net::IChannel* channel,
                       IPacketProtocol* encoding, IPacketSinkFactory* sinks, const char* resource)
    : core_(core), store_(store), channel_(channel), passive_(passive) {
  LOG4CXX_TRACE(logger, "ctor(" << flagText(passive) << ")");
  const std::string suffix = resource != nullptr ? resource : "";
  localURI_ = std::string(channel->getLocalURI()) + suffix;
  remoteURI_ = std::string(channel->getRemoteURI()) + suffix;
  description_ = std::string("{") + (passive ? "Passive" : "Active") + ", " + encoding->getName() + ", " + localURI_ +
                 " <-> " + remoteURI_ + "}";
  // Without a sink factory sink_ stays empty, and onRead discards the packets it completes.
  if (sinks != nullptr) sink_ = sinks->createSink(this, encoding);
  receiver_ = encoding->createPacketReceiver(this);
  writeStream_ = channel->getWriteDataStream();
}

Connection::~Connection() {
  // Declared outside the locked block so that the references are dropped after the lock is
  // released; close and end do the same.
  Held held;
  {
    Common::AutoLock guard(lock_);
    clearPacketQueue();
    held = takeReferences();
  }
}

ICore* Connection::getCore() {
  Common::AutoLock guard(lock_);
  return core_.get();
}

bool Connection::isConnected() {
  Common::AutoLock guard(lock_);
  return static_cast<bool>(channel_);
}

Common::SmartPtr<PacketFactory> Connection::getPacketFactory() {
  Common::SmartPtr<IPacketSink> sink = getSink();
  return sink ? sink->getPacketFactory() : nullptr;
}

Common::SmartPtr<IPacketSink> Connection::getSink() {
  Common::AutoLock guard(lock_);
  return sink_;
}

void Connection::sendPacket(IPacket* packet) {
  // The caller's reference passes to this method: it is released here on refusal, success or
  // failure, or kept by the queue.
  if (closed_) {
    packet->release();
    return;
  }
  Common::SmartPtr<Connection> self(this);
  std::exception_ptr failure;
  {
    Common::AutoLock guard(lock_);
    // Checked again because the connection may have closed while this thread waited for the lock.
    if (closed_) {
      packet->release();
      return;
    }
    // A direct write is allowed only while nothing is queued; otherwise this packet would overtake
    // earlier ones or land in the middle of a half-written one.
    if (queue_.empty()) {
      try {
        if (packet->commit(writeStream_)) {
          packet->release();
          return;
        }
      } catch (...) {
        packet->release();
        failure = std::current_exception();
      }
    }
    if (!failure) {
      // Either others are ahead or commit could not finish. The packet waits for onWrite, and the
      // counter makes wantsToWrite answer true.
      queue_.push_back(packet);
      ++queued_;
    }
  }
  if (failure) {
    // Part of the packet may be on the wire: the stream is out of step, so the connection cannot go on.
    end(true);
    std::rethrow_exception(failure);
  }
}

void Connection::close(bool wait) {
  LOG4CXX_TRACE(logger, "close[" << description_ << "](" << flagText(wait) << " )");
  // Removal from the registry may drop the last outside reference; this one keeps the object alive
  // until the method returns.
  Common::SmartPtr<Connection> self(this);
  Held held;
  {
    Common::AutoLock guard(lock_);
    if (!closed_) {
      // Set before the wait so that sendPacket refuses new packets and the queue can only shrink.
      closed_ = true;
      if (wait && !queue_.empty()) {
        // At most one second. The wait gives up the lock, which lets onWrite go on emptying the
        // queue, and the loop tests the queue again after a wake-up.
        const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMicroseconds(1000000);
        while (!queue_.empty()) {
          if (drained_.WaitForTimeout(deadline)) break;
        }
      }
      clearPacketQueue();
      held = takeReferences();
    }
  }
  if (held.sink) held.sink->abandonPendingCalls(false);
  // Closing the channel waits for the reactor thread, which may be waiting for our lock in onRead.
  if (held.channel) held.channel->close();
  if (held.store) held.store->removeConnection(this);
}

// Reads the counter instead of the queue, so the question is answered without taking the lock.
bool Connection::wantsToWrite() { return queued_ > 0; }

void Connection::onRead(net::IReadDataStream* stream) {
  LOG4CXX_TRACE(logger, "onRead[" << description_ << "](" << static_cast<const void*>(stream) << ")");
  bool failed = false;
  {
    Common::AutoLock guard(lock_);
    if (closed_ || !receiver_) return;
    try {
      // An incomplete packet stays in receiving_ between calls, and the next read continues it.
      bool complete = receiver_->receiveData(stream, receiving_);
      while (complete) {
        IPacket* packet = receiving_;
        // Cleared before the packet is handed on, so that takeReferences cannot release it a
        // second time.
        receiving_ = nullptr;
        if (sink_) {
          sink_->dispatch(packet);
        } else {
          LOG4CXX_DEBUG(logger, "onRead[" << description_ << "]: no dispatcher, discarding packet");
          packet->release();
        }
        // One read may bring several packets; the loop runs until the receiver has no further
        // complete one.
        complete = receiver_->receiveNextPacket(receiving_);
      }
    } catch (const std::exception& e) {
      LOG4CXX_WARN(logger, "onRead[" << description_ << "]: " << e.what());
      failed = true;
    } catch (...) {
      LOG4CXX_WARN(logger, "onRead[" << description_ << "]: unknown exception caught");
      failed = true;
    }
  }
  if (failed) end(true);
}

void Connection::onWrite(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(logger, "onWrite[" << description_ << "](" << static_cast<const void*>(stream) << ")");
  bool failed = false;
  {
    Common::AutoLock guard(lock_);
    if (queue_.empty()) return;
    IPacket* packet = queue_.front();
    try {
      // A false result leaves the packet at the front, and the next onWrite carries on with it.
      if (packet->commit(stream)) {
        queue_.pop_front();
        --queued_;
        // Only a closing connection can have a thread waiting in close for the queue to empty.
        if (closed_ && queue_.empty()) drained_.Broadcast();
        packet->release();
      }
    } catch (const std::exception& e) {
      LOG4CXX_WARN(logger, "onWrite[" << description_ << "]: " << e.what());
      failed = true;
    } catch (...) {
      LOG4CXX_WARN(logger, "onWrite[" << description_ << "]: unknown exception caught");
      failed = true;
    }
  }
  if (failed) end(true);
}

void Connection::onClose() {
  LOG4CXX_INFO(logger, "onClose[" << description_ << "]");
  // The channel reported the end itself, so it is not closed again from here.
  end(false);
}

void Connection::onError() {
  LOG4CXX_TRACE(logger, "onError[" << description_ << "]");
  onClose();
}

void Connection::end(bool closeChannel) {
  if (closed_) return;
  Common::SmartPtr<Connection> self(this);
  Held held;
  {
    Common::AutoLock guard(lock_);
    // The first check avoids the lock; this one decides when two threads arrive together.
    if (closed_) return;
    closed_ = true;
    if (store_) store_->removeConnection(this);
    clearPacketQueue();
    held = takeReferences();
  }
  // Nobody waits out an invocation time-out for an answer that can no longer come.
  if (held.sink) held.sink->abandonPendingCalls(true);
  if (closeChannel && held.channel) held.channel->close();
}

void Connection::clearPacketQueue() {
  if (queue_.empty()) return;
  LOG4CXX_WARN(logger, "clearPacketQueue[" << description_ << "]: discarding " << queue_.size()
                                           << " packets that are still left in queue");
  while (!queue_.empty()) {
    IPacket* packet = queue_.front();
    queue_.pop_front();
    --queued_;
    packet->release();
  }
}

Connection::Held Connection::takeReferences() {
  // A packet still being received will never be completed, so its reference is given back here.
  if (receiving_ != nullptr) {
    receiving_->release();
    receiving_ = nullptr;
  }
  Held held;
  // Moving empties the members, so isConnected turns false and onRead finds no receiver.
  held.channel = std::move(channel_);
  held.store = std::move(store_);
  held.receiver = std::move(receiver_);
  held.sink = std::move(sink_);
  held.core = std::move(core_);
  return held;
}

}  // namespace DORVI
