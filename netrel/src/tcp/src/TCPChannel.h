#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "ISelectEventSubscriber.h"
#include "PipeStreams.h"
#include "ReadOffer.h"
#include "SelectReactor.h"
#include "common/Descriptor.h"
#include "common/RefCnt.h"
#include "net/IChannel.h"

namespace tcp {

// A byte channel over one non-blocking TCP socket. The reactor thread peeks one byte to tell data
// (onRead: the handler reads straight from the socket) from the end of the stream (onClose) or a failure
// (onError); a channel ends with exactly one of the two, unless the handler keeps it at the end of the
// input (onEndOfInput): then it is watched for writability only. While its handler does not want to read,
// the socket is not watched for input and its bytes wait in the socket.
// Another thread may take the reading for a while (beginOwnRead), and sleep in poll on the socket meanwhile;
// every close of the socket wakes it and waits until it has given the reading back, since a socket number
// read after its close may already belong to another connection.
// Thread: close and send from any thread; close waits until the reactor thread has let go of the channel
// (at once when called from the channel's own handler). Handler calls run on the reactor thread.
// Ownership: takes the socket; it is closed by close, by the reactor when the channel ends or the reactor
// stops, or at the latest by the destructor.
class TCPChannel : public virtual net::IChannel,
                   public virtual socketio::ISelectEventSubscriber,
                   public net::IReadDataStream,
                   public net::IWriteDataStream,
                   public socketio::IPipeReadStream,
                   public socketio::IPipeWriteStream {
public:
  explicit TCPChannel(socketio::socket_t socket);
  ~TCPChannel() override;

  const char* getLocalURI() override { return localURI_.c_str(); }
  const char* getRemoteURI() override { return remoteURI_.c_str(); }
  const char* getDescription() override { return description_.c_str(); }
  void close() override;
  net::IWriteDataStream* getWriteDataStream() override { return this; }
  bool shutdownOutput() override;
  net::IChannelHandler* getChannelHandler() override;
  void setChannelHandler(net::IChannelHandler* handler) override;
  net::IOwnedReadStream* beginOwnRead() override;
  void endOwnRead() override;
  // The lease is bounded by kMaxParkedLease.
  void parkOwnRead(std::chrono::microseconds lease) override;
  void releaseParkedRead() override;
  // The longest lease of parkOwnRead; while a thread holds the reading, the reactor looks this often
  // whether it has been parked and its lease has ended.
  static constexpr std::chrono::microseconds kMaxParkedLease{1000};

  // One system recv: the count, 0 at the end of the stream, -1 on failure or when nothing is there now.
  int recv(int size, void* buffer) override;
  // One system send: the count taken, 0 when the socket's buffer is full, -1 on failure (logged).
  int send(int size, const void* data) override;
  // The same through a pipe (splice), for a relay to another plain socket.
  int recvIntoPipe(int pipeFd, int size) override;
  int sendFromPipe(int pipeFd, int size) override;

  short getEventMask() override;
  int64_t askAgainWithin() override;
  bool onEvents(const short& events, const uint64_t& now) override;
  socketio::SocketHandle& getSocket() override { return socket_; }
  void closeSocketNow() override;
  socketio::SelectReactor* getReactor() override;
  void setReactor(socketio::SelectReactor* reactor, const uint64_t& now) override;
  uint64_t getLastActivity() override { return lastActivity_; }
  // Closes the socket and tells the handler onError.
  void onReactorStopped() override;

private:
  // The socket read by a thread that holds the reading: a plain recv that notes the end or a failure.
  class OwnedStream : public net::IOwnedReadStream {
  public:
    explicit OwnedStream(TCPChannel& channel) : channel_(channel) {}
    int recv(int size, void* buffer) override;
    bool stopped() override { return stopped_ || channel_.closing_.load(); }
    InputWait waitForInput(std::chrono::microseconds timeout) override;
    void wake() override;
    bool stopped_ = false;

  private:
    TCPChannel& channel_;
  };
  // Who reads the socket: nobody now (the reactor may), the reactor (in onEvents), a thread holding the
  // reading, nobody while a parked lease lasts (a holder may take it back; the reactor takes it at the
  // lease's end or at an event), or nobody any more (the socket is closed or closing).
  enum Reader : int { kNoReader, kReactorReads, kOwnerReads, kParked, kClosed };


  socketio::SocketHandle socket_;
  std::atomic<int> reader_{kNoReader};
  // The steady-clock time (microseconds) at which a parked lease ends.
  std::atomic<int64_t> leaseEnd_{0};
  // The reactor's last event mask asked for input: reading given back then needs no wake-up.
  std::atomic<bool> readWatched_{false};
  // A close has begun: a holder of the reading stops, and its wait for input ends (wakeFd_).
  std::atomic<bool> closing_{false};
  // Ends a holder's wait for input. Made by the first beginOwnRead, so that only channels whose reading is
  // ever held cost the descriptor, and before any wait or wake-up can need it; it lives as long as the
  // channel, so a late wake-up never writes to a descriptor reused by someone else.
  Common::Descriptor wakeFdOwner_;
  std::atomic<int> wakeFd_{-1};
  OwnedStream owned_{*this};
  mutable std::mutex fieldsLock_;  // guards handler_ and reactor_
  Common::SmartPtr<net::IChannelHandler> handler_;
  Common::SmartPtr<socketio::SelectReactor> reactor_;
  std::atomic<uint64_t> lastActivity_{0};
  // A send failed for good (not "would block").
  std::atomic<bool> sendFailed_{false};
  // The peer ended its sending side and the handler keeps the channel for writing.
  std::atomic<bool> inputEnded_{false};
  enum class ReadOutcome { Unknown, Data, Nothing, Ended, Failed };
  // What the socket holds now, without taking it.
  ReadOutcome peek();
  // The bookkeeping of recv and send for a count `n` that a system call returned.
  int countReceived(ssize_t n, int size);
  int countSent(ssize_t n);
  // The Write event's part of onEvents.
  bool onWritable(net::IChannelHandler* handler);

  // What getEventMask found for askAgainWithin; reactor thread only.
  int64_t askAgain_ = -1;
  // Bytes the handler has taken with recv; touched on the reactor thread only.
  uint64_t taken_ = 0;
  // The end or failure that the handler's last recv met, if any; reactor thread only.
  ReadOutcome lastRecv_ = ReadOutcome::Unknown;
  socketio::ReadOffer readOffer_;
  std::string localURI_;
  std::string remoteURI_;
  std::string description_;
};

}  // namespace tcp
