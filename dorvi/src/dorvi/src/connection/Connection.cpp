#include "Connection.h"

#include <log4cxx/logger.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "common/SpinWait.h"
#include "common/Time.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr connectionLogger = log4cxx::Logger::getLogger("DORVI.Core.Connection");

const char* flagText(bool flag) { return flag ? "True" : "False"; }

// What a queued packet costs beyond its content: the queue entry, its dispatch context and envelope. Keeps
// a flood of tiny packets bounded too.
const size_t kPacketOverhead = 256;
// How far answers to calls already read may take the send queue past its bound before the connection ends.
const size_t kSendOverflowFactor = 4;
// Packets that may wait, handed over, for the thread that is sending; and the rounds of them it writes
// before it lets the sending go.
const size_t kHandOverPackets = 64;
const size_t kHandOverRounds = 16;
// The reads of a waiting caller: one at a time in the process (only a lone caller reads its answer).
Common::SpinWait ownReadSpin;
// How long the reading stays parked after a waiting caller's answer (the channel may bound it lower):
// longer than a caller in a loop takes to send its next call, short enough for input that nobody asked
// for (a call from the peer) to wait little.
const std::chrono::microseconds kParkedLease(1000);

}  // namespace

// Kept with a received packet while it is in dispatch; gives its bytes back when dropped.
class Connection::DispatchHold : public Common::IRefCnt {
public:
  DispatchHold(Connection* connection, size_t bytes) : connection_(connection), bytes_(bytes) {}

private:
  ~DispatchHold() override { connection_->dispatchDone(bytes_); }
  Common::SmartPtr<Connection> connection_;
  const size_t bytes_;
};

// The packets one read completed, kept in order until the lock is released. Almost every read completes
// one packet, so the first needs no allocation.
class Connection::Received {
public:
  struct Entry {
    IPacket* packet = nullptr;
    Common::SmartPtr<DispatchHold> hold;
  };
  Received() = default;
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  ~Received() { clear(); }

  void add(IPacket* packet, DispatchHold* hold) {
    Entry entry;
    entry.packet = packet;
    entry.hold = hold;
    if (size_ == 0) {
      first_ = std::move(entry);
    } else {
      rest_.push_back(std::move(entry));
    }
    ++size_;
  }
  size_t size() const { return size_; }
  Entry take(size_t i) {
    Entry& slot = i == 0 ? first_ : rest_[i - 1];
    Entry entry;
    entry.packet = std::exchange(slot.packet, nullptr);
    entry.hold = std::move(slot.hold);
    return entry;
  }
  // Releases what was not taken; their holds give the bytes back.
  void clear() {
    for (size_t i = 0; i < size_; ++i) {
      Entry entry = take(i);
      if (entry.packet != nullptr) entry.packet->release();
    }
    size_ = 0;
    rest_.clear();
  }

private:
  Entry first_;
  std::vector<Entry> rest_;
  size_t size_ = 0;
};

int Connection::WatchedStream::send(int size, const void* data) {
  int sent = -1;
  try {
    sent = inner->send(size, data);
  } catch (const std::exception&) {
    // A channel that throws on a broken socket (a WebSocket's failed flush) has failed its write like one that
    // answers -1: the connection ends and its callers see it lost, instead of the channel's own text. The
    // channel has logged why.
  }
  if (sent < 0) failed = true;
  return sent;
}

Connection::Connection(ICore* core, IConnectionRegistry* store, bool passive, net::IChannel* channel,
                       IPacketProtocol* encoding, IPacketSinkFactory* sinks, const char* resource,
                       const CoreLimits& limits)
    : core_(core),
      store_(store),
      channel_(channel),
      passive_(passive),
      maxSendBytes_(limits.maxSendQueueBytes),
      maxDispatchBytes_(limits.maxDispatchBytes) {
  LOG4CXX_TRACE(connectionLogger, "ctor(" << flagText(passive) << ")");
  const std::string suffix = resource != nullptr ? resource : "";
  localURI_ = std::string(channel->getLocalURI()) + suffix;
  remoteURI_ = std::string(channel->getRemoteURI()) + suffix;
  description_ = std::string("{") + (passive ? "Passive" : "Active") + ", " + encoding->getName() + ", " + localURI_ +
                 " <-> " + remoteURI_ + "}";
  if (sinks != nullptr) sink_ = sinks->createSink(this, encoding);
  receiver_ = encoding->createPacketReceiver(this);
  writeStream_ = channel->getWriteDataStream();
}

Connection::~Connection() {
  if (unsentAfterFailure_ != 0) {
    LOG4CXX_INFO(connectionLogger, "~Connection[" << description_ << "]: " << unsentAfterFailure_
                                        << " packets handed over after the failed write were not sent");
  }
  Held held;
  {
    Common::AutoLock guard(lock_);
    clearPacketQueue();
    held = takeReferences();
  }
}

ICore* Connection::getCore() {
  Common::AutoLock guard(refsLock_);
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
  Common::AutoLock guard(refsLock_);
  return sink_;
}

void Connection::sendPacket(IPacket* packet) {
  if (closed_) {
    if (writeFailed_) ++unsentAfterFailure_;
    packet->release();
    return;
  }
  Common::SmartPtr<Connection> self(this);
  // Behind another thread's send the packet is handed to that thread, which writes it before it lets the
  // lock go: eight callers answered in one read send at once, and waiting in turn for the lock cost each
  // a sleep and the holder a wake-up per call. Only a sending thread takes packets so, and it looks for
  // more before it stops sending; each thread's packets keep their order, as it hands over one packet
  // only after the one before was handed over or placed.
  if (!lock_.Try()) {
    {
      std::lock_guard<std::mutex> guard(handOverLock_);
      // Packets handed over count against no queue yet: past kHandOverPackets a thread waits its turn.
      if (sending_ && handedOver_.size() < kHandOverPackets) {
        handedOver_.push_back(packet);
        return;
      }
    }
    lock_.Acquire();
  }
  Placing placing;
  std::exception_ptr failure;
  {
    std::lock_guard<Common::Lock> guard(lock_, std::adopt_lock);
    if (closed_) {
      packet->release();
      return;
    }
    {
      std::lock_guard<std::mutex> handOver(handOverLock_);
      sending_ = true;
    }
    try {
      place(packet, placing);
    } catch (...) {
      failure = std::current_exception();
    }
    // Handed-over packets after our own, also after a failure: the threads that handed them over have left.
    std::vector<IPacket*> more;
    for (size_t round = 1;; ++round) {
      bool last;
      {
        std::lock_guard<std::mutex> handOver(handOverLock_);
        more.swap(handedOver_);
        // This thread's own caller waits meanwhile: past kHandOverRounds it writes what it has taken and
        // takes no more, so that a sender that keeps handing packets over cannot keep it here. Those that
        // come later wait for the lock and send themselves.
        last = more.empty() || round >= kHandOverRounds;
        if (last) sending_ = false;
      }
      for (IPacket* next : more) {
        // After a failure or past the send queue's bound the connection ends: what is left goes unsent.
        if (failure || placing.failed || placing.overflowed) {
          next->release();
          continue;
        }
        try {
          place(next, placing);
        } catch (...) {
          // The stream is out of step: the connection ends, and the thread that handed the packet over,
          // which waits for an answer that can no longer come, is abandoned with the rest.
          placing.failed = true;
        }
      }
      more.clear();
      if (last) break;
    }
  }
  afterPlacing(placing, failure);
}

void Connection::place(IPacket* packet, Placing& placing) {
  // Packets that reach place() are ours to release, unless queued.
  bool queued = false;
  try {
    const bool wasEmpty = queue_.empty();
    if (wasEmpty && commitWatched(packet, writeStream_)) {
      packet->release();
      return;
    }
    // The reactor asks for write interest only before it waits: the first packet left behind must wake
    // it, or the rest waits out the reactor's poll time-out. Behind a queued packet it is awake already.
    if (wasEmpty && std::this_thread::get_id() != reactorThread_.load()) placing.wakeChannel = channel_;
    const size_t bytes = packet->heldBytes() + kPacketOverhead;
    queue_.push_back(Queued{packet, bytes});
    queued = true;
    ++queued_;
    const size_t total = sendBytes_ += bytes;
    placing.writeFailed = writeFailed_;
    if (total / kSendOverflowFactor > maxSendBytes_ && !sendOverflowed_) {
      sendOverflowed_ = true;
      placing.overflowed = true;
    }
  } catch (...) {
    if (!queued) packet->release();
    throw;
  }
}

void Connection::afterPlacing(const Placing& placing, const std::exception_ptr& failure) {
  // Setting the handler again wakes the reactor; it takes no lock of ours.
  if (placing.wakeChannel) placing.wakeChannel->setChannelHandler(this);
  if (failure || placing.failed) {
    // Part of the packet may be on the wire: the stream is out of step, so the connection cannot go on.
    end(true);
    if (failure) std::rethrow_exception(failure);
    return;
  }
  if (placing.writeFailed) {
    endAfterWriteFailure();
  } else if (placing.overflowed) {
    LOG4CXX_WARN(connectionLogger, "sendPacket[" << description_ << "]: " << sendBytes_
                                       << " bytes queued for a peer that does not take them; ending the connection");
    end(true);
  }
}

bool Connection::commitWatched(IPacket* packet, net::IWriteDataStream* stream) {
  watched_.inner = stream;
  watched_.failed = false;
  const bool done = packet->commit(&watched_);
  if (!done && watched_.failed) writeFailed_ = true;
  return done;
}

void Connection::endAfterWriteFailure() {
  size_t unsent = 0;
  {
    Common::AutoLock guard(lock_);
    if (closed_ || failureReported_) return;
    failureReported_ = true;
    unsent = queue_.size();
  }
  // One line for the connection: every further write would fail the same way.
  LOG4CXX_WARN(connectionLogger, "write failed on [" << description_ << "]; ending the connection with " << unsent
                                           << " packets not sent");
  end(true);
}

void Connection::close(bool wait) {
  LOG4CXX_TRACE(connectionLogger, "close[" << description_ << "](" << flagText(wait) << " )");
  Common::SmartPtr<Connection> self(this);
  Held held;
  {
    Common::AutoLock guard(lock_);
    if (!closed_) {
      closed_ = true;
      if (wait && !queue_.empty()) {
        const Common::Time deadline = Common::Time::Now() + Common::TimeDelta::FromMicroseconds(1000000);
        while (!queue_.empty() && !writeFailed_) {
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

// After a failed write nothing more is tried: every attempt would fail (and be logged by the channel) again.
bool Connection::wantsToWrite() { return queued_ > 0 && !writeFailed_; }

bool Connection::underBounds() const { return sendBytes_ < maxSendBytes_ && dispatchBytes_ < maxDispatchBytes_; }

bool Connection::wantsToRead() {
  reactorThread_ = std::this_thread::get_id();
  if (underBounds()) return true;
  // The flag goes up before the second look: a dispatch thread that brings the bytes down after that look
  // sees it and wakes the reactor.
  readPaused_ = true;
  if (!underBounds()) return false;
  readPaused_ = false;
  return true;
}

void Connection::dispatchDone(size_t bytes) {
  const size_t left = dispatchBytes_.fetch_sub(bytes) - bytes;
  if (left >= maxDispatchBytes_ || !readPaused_) return;
  // On the reactor thread the reactor asks again before it next waits.
  if (std::this_thread::get_id() == reactorThread_.load()) return;
  if (!readPaused_.exchange(false)) return;
  Common::SmartPtr<net::IChannel> channel;
  {
    Common::AutoLock guard(lock_);
    channel = channel_;
  }
  if (channel) channel->setChannelHandler(this);
}

void Connection::onRead(net::IReadDataStream* stream) {
  LOG4CXX_TRACE(connectionLogger, "onRead[" << description_ << "](" << static_cast<const void*>(stream) << ")");
  reactorThread_ = std::this_thread::get_id();
  if (!receiveAndDispatch(stream, true)) end(true);
}

bool Connection::readWhileWaiting(const std::function<bool()>& done, std::chrono::microseconds spin,
                                  std::chrono::microseconds sleep) {
  Common::SmartPtr<net::IChannel> channel;
  {
    Common::AutoLock guard(lock_);
    if (closed_) return false;
    channel = channel_;
  }
  // Past a bound the reactor pauses the reading; reading here must not pass it either.
  if (!channel || !underBounds()) return false;
  net::IOwnedReadStream* stream = channel->beginOwnRead();
  if (stream == nullptr) return false;
  parked_.store(false);
  bool failed = false;
  bool answered = false;
  // True when the reading goes back: the wait is over, or the reactor is to take over.
  const auto readOnce = [&] {
    if ((answered = done())) return true;
    if (closed_ || !underBounds()) return true;
    failed = !receiveAndDispatch(stream, false);
    return failed || stream->stopped() || (answered = done());
  };
  bool over = ownReadSpin.spinDoingTheWork(readOnce, spin);
  if (!over && sleep.count() > 0) {
    {
      std::lock_guard<std::mutex> guard(sleeperLock_);
      sleeper_ = stream;
      sleeperThread_ = std::this_thread::get_id();
    }
    // A wake-up that comes before the first wait stays in the stream; `done` brought before the thread
    // was registered is seen by the look that comes first.
    const auto deadline = std::chrono::steady_clock::now() + sleep;
    while (!(over = readOnce())) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const net::IOwnedReadStream::InputWait wait = stream->waitForInput(left);
      if (wait == net::IOwnedReadStream::InputWait::TimedOut || wait == net::IOwnedReadStream::InputWait::NotOffered)
        break;
    }
    std::lock_guard<std::mutex> guard(sleeperLock_);
    sleeper_ = nullptr;
  }
  // The end of the stream or a failure that a read met is the reactor's to report, once it reads again.
  if (answered && !failed && !stream->stopped()) {
    channel->parkOwnRead(kParkedLease);
    parked_.store(true);
  } else {
    channel->endOwnRead();
  }
  // Only now: ending closes the channel, which waits for the reading to be given back.
  if (failed) end(true);
  return true;
}

void Connection::releaseReading() {
  if (!parked_.load() || !parked_.exchange(false)) return;
  Common::SmartPtr<net::IChannel> channel;
  {
    Common::AutoLock guard(lock_);
    channel = channel_;
  }
  if (channel) channel->releaseParkedRead();
}

void Connection::wakeReader() {
  std::lock_guard<std::mutex> guard(sleeperLock_);
  // The reading thread looks at what it waits for after each read; it never sleeps on its own news.
  if (sleeper_ != nullptr && sleeperThread_ != std::this_thread::get_id()) sleeper_->wake();
}

bool Connection::receiveAndDispatch(net::IReadDataStream* stream, bool mayWait) {
  // The packets cut here go to the sink after the lock is released: the sink may complete a caller (or
  // hand a call to a pool thread) that sends at once, and would otherwise find the lock still held here.
  // Only one thread at a time reads the channel (the reactor, or a caller holding its reading) and hands
  // on what it read before it lets go, so handing them on in this order keeps the connection's order.
  Received received;
  Common::SmartPtr<IPacketSink> sink;
  bool failed = false;
  {
    if (!mayWait && !receiveLock_.Try()) return true;
    if (mayWait) receiveLock_.Acquire();
    std::lock_guard<Common::Lock> guard(receiveLock_, std::adopt_lock);
    // Set before the receiver goes, which waits for this lock.
    if (closed_ || !receiver_) return true;
    sink = getSink();
    try {
      bool complete = receiver_->receiveData(stream, receiving_);
      while (complete) {
        IPacket* packet = receiving_;
        receiving_ = nullptr;
        if (sink) {
          const size_t bytes = packet->heldBytes() + kPacketOverhead;
          dispatchBytes_ += bytes;
          received.add(packet, new DispatchHold(this, bytes));
        } else {
          LOG4CXX_DEBUG(connectionLogger, "onRead[" << description_ << "]: no dispatcher, discarding packet");
          packet->release();
        }
        complete = receiver_->receiveNextPacket(receiving_);
      }
    } catch (const std::exception& e) {
      LOG4CXX_WARN(connectionLogger, "onRead[" << description_ << "]: " << e.what());
      failed = true;
    } catch (...) {
      LOG4CXX_WARN(connectionLogger, "onRead[" << description_ << "]: unknown exception caught");
      failed = true;
    }
  }
  // Packets complete before a malformed one still reach the sink, as they did while it was being read.
  bool dispatchFailed = false;
  for (size_t i = 0; i < received.size() && !dispatchFailed; ++i) {
    // An end on another thread meanwhile drops what was not yet handed on, as if it had come first.
    if (closed_) break;
    Received::Entry entry = received.take(i);
    try {
      sink->dispatch(entry.packet, entry.hold.get());
    } catch (const std::exception& e) {
      LOG4CXX_WARN(connectionLogger, "onRead[" << description_ << "]: " << e.what());
      dispatchFailed = true;
    } catch (...) {
      LOG4CXX_WARN(connectionLogger, "onRead[" << description_ << "]: unknown exception caught");
      dispatchFailed = true;
    }
  }
  received.clear();
  return !(failed || dispatchFailed);
}

void Connection::onWrite(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(connectionLogger, "onWrite[" << description_ << "](" << static_cast<const void*>(stream) << ")");
  reactorThread_ = std::this_thread::get_id();
  bool failed = false;
  bool writeFailed = false;
  {
    Common::AutoLock guard(lock_);
    if (queue_.empty() || writeFailed_) return;
    try {
      // As many queued packets as the socket takes now: one per reactor cycle would cost a poll each.
      while (!queue_.empty()) {
        const Queued front = queue_.front();
        if (!commitWatched(front.packet, stream)) break;
        queue_.pop_front();
        --queued_;
        sendBytes_ -= front.bytes;
        if (closed_ && queue_.empty()) drained_.Broadcast();
        front.packet->release();
      }
      writeFailed = writeFailed_;
      if (writeFailed && closed_) drained_.Broadcast();
    } catch (const std::exception& e) {
      LOG4CXX_WARN(connectionLogger, "onWrite[" << description_ << "]: " << e.what());
      failed = true;
    } catch (...) {
      LOG4CXX_WARN(connectionLogger, "onWrite[" << description_ << "]: unknown exception caught");
      failed = true;
    }
  }
  if (failed) {
    end(true);
  } else if (writeFailed) {
    endAfterWriteFailure();
  }
}

void Connection::onClose() {
  LOG4CXX_INFO(connectionLogger, "onClose[" << description_ << "]");
  end(false);
}

void Connection::onError() {
  LOG4CXX_TRACE(connectionLogger, "onError[" << description_ << "]");
  onClose();
}

void Connection::end(bool closeChannel) {
  if (closed_) return;
  Common::SmartPtr<Connection> self(this);
  Held held;
  {
    Common::AutoLock guard(lock_);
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
  LOG4CXX_WARN(connectionLogger, "clearPacketQueue[" << description_ << "]: discarding " << queue_.size()
                                           << " packets that are still left in queue");
  while (!queue_.empty()) {
    const Queued front = queue_.front();
    queue_.pop_front();
    --queued_;
    sendBytes_ -= front.bytes;
    front.packet->release();
  }
}

Connection::Held Connection::takeReferences() {
  Held held;
  {
    // Waits for a read that is cutting packets now.
    Common::AutoLock guard(receiveLock_);
    if (receiving_ != nullptr) {
      receiving_->release();
      receiving_ = nullptr;
    }
    held.receiver = std::move(receiver_);
  }
  held.channel = std::move(channel_);
  held.store = std::move(store_);
  Common::AutoLock guard(refsLock_);
  held.sink = std::move(sink_);
  held.core = std::move(core_);
  return held;
}

}  // namespace DORVI
