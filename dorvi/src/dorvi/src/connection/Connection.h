#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BaseConnection.h"
#include "DORVI/CoreLimits.h"
#include "DORVI/Export.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "DORVI/IPacketConnection.h"
#include "DORVI/IPacketProtocol.h"
#include "DORVI/IPacketReceiver.h"
#include "IPacketSink.h"
#include "common/Lock.h"

namespace DORVI {

// Carries the packets of one encoding over one channel: packets handed to sendPacket are written in order
// (at once on the caller's thread when nothing is queued, otherwise by the reactor as the socket takes
// them); received bytes are cut into packets by the encoding's receiver and handed to the sink, on the reactor
// thread or on a lone waiting caller's, which may read its answer itself (readWhileWaiting).
//
// Ownership: the channel holds the connection as its handler and the registry caches it; the connection
// holds the channel, the registry, the receiver and the sink until it ends, and owns every packet handed to
// it (each ends with release()).
// Thread: channel events on the reactor thread; sendPacket, close and the getters on any thread. `lock_`
// guards the queue and the references; `receiveLock_` the receive path (the receiver and the packet it
// cuts), so that a caller's send never waits for a read of the answers, nor a read for a send. Lock order:
// connection, then receive, then registry, then the sink's own locks. `refsLock_`, a leaf, also guards the
// core and the sink, for the getters. Received packets reach the sink after the receive lock is released,
// in the order received.
// Failure: an end of the channel, a peer's malformed data or a failed write ends the connection: it leaves
// the registry and every waiting caller is abandoned at once. Nothing is thrown into the reactor. A failed
// write is logged once, with the count of packets it leaves unsent.
//
// Memory held for the peer: bytes queued for sending and bytes of received packets still in dispatch are
// counted against the limits' bounds; past either bound the connection stops reading (the peer's bytes wait
// in the channel) until it is back below. Answers to calls already read may take the send queue past four
// times its bound only when the peer does not read them; the connection then ends.
class DORVI_API Connection : public BaseConnection, public IPacketConnection {
public:
  // `resource` (may be null) is appended to both URIs. `sinks` may be null (received packets are dropped).
  Connection(ICore* core, IConnectionRegistry* store, bool passive, net::IChannel* channel, IPacketProtocol* encoding,
             IPacketSinkFactory* sinks, const char* resource, const CoreLimits& limits = CoreLimits());

  const char* getLocalURI() override { return localURI_.c_str(); }
  const char* getRemoteURI() override { return remoteURI_.c_str(); }
  const char* getDescription() override { return description_.c_str(); }
  // Null once the connection has ended.
  ICore* getCore() override;
  bool isConnected() override;

  // Takes ownership of `packet`. On an ended connection the packet is released unwritten and nothing is
  // raised (dispatcher threads answer on connections that may have ended). A failure of the encoding's
  // write reaches the caller after the packet was released and the connection ended. Behind another
  // thread's send the packet is handed to that thread and this returns at once; a failure of its write then
  // ends the connection, and this caller's call is abandoned as lost with the others.
  void sendPacket(IPacket* packet) override;
  // Reads where the channel lets this thread hold its reading; packets go to the sink as the reactor's
  // reads send them, within the same bound on bytes in dispatch. The sleep on the channel's input ends at
  // the bound, at a close, at wakeReader and past the bound on bytes in dispatch; the reading then goes
  // back to the reactor.
  bool readWhileWaiting(const std::function<bool()>& done, std::chrono::microseconds spin,
                        std::chrono::microseconds sleep) override;
  void wakeReader() override;
  void releaseReading() override;
  // The sink's packet factory; null once the connection has ended.
  Common::SmartPtr<PacketFactory> getPacketFactory() override;
  // Ends the connection; with `wait`, queued packets get up to one second to leave first. Never call it
  // on the reactor thread (closing the channel waits for that thread).
  void close(bool wait) override;
  // The sink made for this connection; null once ended.
  Common::SmartPtr<IPacketSink> getSink();

  // Bytes queued for sending / of received packets in dispatch; for tests and statistics.
  size_t queuedSendBytes() const { return sendBytes_; }
  size_t dispatchBytes() const { return dispatchBytes_; }

  bool wantsToWrite() override;
  bool wantsToRead() override;
  void onRead(net::IReadDataStream* stream) override;
  void onWrite(net::IWriteDataStream* stream) override;
  void onClose() override;
  void onError() override;

private:
  class DispatchHold;
  class Received;
  // The write stream as the connection uses it: notes a failed send, which the encodings' commit only
  // reports as a packet not yet written.
  class WatchedStream : public net::IWriteDataStream {
  public:
    int send(int size, const void* data) override;
    net::IWriteDataStream* inner = nullptr;
    bool failed = false;
  };
  struct Queued {
    IPacket* packet;
    size_t bytes;
  };

  // What placing packets in the send queue left to do once the lock is released.
  struct Placing {
    Common::SmartPtr<net::IChannel> wakeChannel;
    bool writeFailed = false;
    bool overflowed = false;
    bool failed = false;  // a handed-over packet's commit threw
  };

  ~Connection() override;
  // Lock held: writes `packet` now if nothing is queued before it and the socket takes it all, else queues
  // it; notes in `placing` what must follow. A commit's exception leaves after the packet was released or
  // queued.
  void place(IPacket* packet, Placing& placing);
  // Lock released: wakes the reactor for a queued packet, ends the connection after a failure (and raises
  // the caller's own commit failure, `failure`, if any).
  void afterPlacing(const Placing& placing, const std::exception_ptr& failure);
  // Lock held: commits `packet` through the watched stream; true when it is all out. A failed send ends
  // the commit with false and sets `writeFailed_`.
  bool commitWatched(IPacket* packet, net::IWriteDataStream* stream);
  // Ends the connection after its first failed write, logging it once.
  void endAfterWriteFailure();
  // Cuts the packets of what `stream` holds now and hands them to the sink in order; false when the
  // connection must end (malformed data, a failed dispatch). `mayWait`: false gives up at once (true
  // returned) when another thread holds the lock.
  bool receiveAndDispatch(net::IReadDataStream* stream, bool mayWait);
  // A received packet's bytes have left dispatch.
  void dispatchDone(size_t bytes);
  bool underBounds() const;
  // Lock held.
  void clearPacketQueue();
  // Ends the connection. After the peer's close the network module ends the channel; after a failure of
  // ours (`closeChannel`) the channel is closed here, or its unread bytes would keep the reactor busy.
  void end(bool closeChannel);
  // Lock held: takes the references out so they are dropped after the lock is released.
  struct Held {
    Common::SmartPtr<net::IChannel> channel;
    Common::SmartPtr<IConnectionRegistry> store;
    Common::SmartPtr<IPacketReceiver> receiver;
    Common::SmartPtr<IPacketSink> sink;
    Common::SmartPtr<ICore> core;
  };
  Held takeReferences();

  Common::SmartPtr<ICore> core_;
  Common::SmartPtr<IConnectionRegistry> store_;
  Common::SmartPtr<net::IChannel> channel_;
  net::IWriteDataStream* writeStream_ = nullptr;
  Common::SmartPtr<IPacketSink> sink_;
  Common::SmartPtr<IPacketReceiver> receiver_;
  const bool passive_;
  std::string localURI_;
  std::string remoteURI_;
  std::string description_;
  IPacket* receiving_ = nullptr;  // receive lock held
  Common::Lock lock_;
  // Guards `receiver_` and `receiving_`; taken inside `lock_` when they go.
  Common::Lock receiveLock_;
  // Guards the core and the sink besides `lock_` (both are dropped holding both): every call looks them up,
  // and the connection's locks are held across the writes and reads of the socket.
  Common::Lock refsLock_;
  Common::ConditionVariable drained_{&lock_};
  // The held reading of a thread that sleeps on the channel's input in readWhileWaiting, and that thread;
  // a leaf lock, held across the wake-up so that the stream stays held while it is woken.
  std::mutex sleeperLock_;
  net::IOwnedReadStream* sleeper_ = nullptr;
  std::thread::id sleeperThread_;
  // The reading was parked after a waiting caller's answer (it may have been taken back since).
  std::atomic<bool> parked_{false};
  std::atomic<bool> closed_{false};
  std::deque<Queued> queue_;
  // Packets that threads handed to the thread sending now (`sending_`), which places them before it stops
  // sending; a leaf lock. Empty whenever nobody sends.
  std::mutex handOverLock_;
  bool sending_ = false;
  std::vector<IPacket*> handedOver_;
  std::atomic<size_t> queued_{0};
  const size_t maxSendBytes_;
  const size_t maxDispatchBytes_;
  std::atomic<size_t> sendBytes_{0};
  std::atomic<size_t> dispatchBytes_{0};
  // Set when reading paused for a bound; whoever brings the bytes back below it wakes the reactor.
  std::atomic<bool> readPaused_{false};
  // The thread that runs the channel's handler calls; there the reactor asks again by itself.
  std::atomic<std::thread::id> reactorThread_{};
  WatchedStream watched_;  // lock held
  // Set by the first failed send; nothing is written afterwards.
  std::atomic<bool> writeFailed_{false};
  std::atomic<size_t> unsentAfterFailure_{0};
  // Lock held: each is logged once.
  bool sendOverflowed_ = false;
  bool failureReported_ = false;
};

}  // namespace DORVI
