#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/RefCnt.h"
#include "net/Export.h"

namespace net {

class IReactor;

// The read side handed to IChannelHandler::onRead; valid only during that call.
class NETREL_API IReadDataStream {
public:
  // Copies at most `size` bytes into `buffer`: the count copied, 0 at the end of the stream, negative on
  // failure or when nothing is available now.
  virtual int recv(int size, void* buffer) = 0;

protected:
  ~IReadDataStream() = default;
};

// The read side that a thread other than the reactor's holds for a while (IChannel::beginOwnRead). Its recv
// never blocks; waitForInput may, within its time-out.
class NETREL_API IOwnedReadStream : public IReadDataStream {
public:
  // A recv met the end of the stream or a failure, or the channel is closing: the holder gives the reading
  // back at once, and the reactor then tells the handler as it would have (onEndOfInput, onClose or
  // onError).
  virtual bool stopped() = 0;

  enum class InputWait {
    Ready,      // there is something to read: bytes, the end of the stream or a failure
    TimedOut,   // nothing came within the time-out
    Woken,      // wake() or a close of the channel ended the wait; the holder looks at what it waits for
    NotOffered  // this stream cannot wait: the holder gives the reading back to sleep elsewhere
  };
  // Sleeps until the channel has something to read, until `timeout` has passed or until a wake-up: a
  // holder whose answer has not come yet waits in the channel itself, so that the input wakes it and not
  // the reactor, which would then have to wake it in turn. A close of the channel (which waits for the
  // reading back) ends the wait, and stopped() turns true. Ready and Woken may be spurious: the holder
  // looks again. The default cannot wait (NotOffered, at once).
  virtual InputWait waitForInput(std::chrono::microseconds timeout) {
    (void)timeout;
    return InputWait::NotOffered;
  }
  // Ends the holder's current waitForInput, or else its next. Thread: any, while the reading is held and
  // the channel lives.
  virtual void wake() {}

protected:
  ~IOwnedReadStream() = default;
};

// The write side of a channel (IChannel::getWriteDataStream, IChannelHandler::onWrite).
class NETREL_API IWriteDataStream {
public:
  // Takes bytes from the front of `data`: the count taken (fewer than `size` when the socket's buffer is
  // full), 0 when nothing could be taken now, negative on failure.
  virtual int send(int size, const void* data) = 0;

protected:
  ~IWriteDataStream() = default;
};

// Implemented by a channel's user. Every call runs on the reactor thread, one at a time per reactor; a
// channel ends with exactly one onClose or onError and gets no call after it.
class NETREL_API IChannelHandler : public virtual Common::IRefCnt {
public:
  // Asked once per reactor cycle: true makes the channel also wait for writability.
  virtual bool wantsToWrite() = 0;
  // Asked once per reactor cycle, and again before every onRead: false pauses reading. A paused channel
  // is not watched for input and gets no onRead, neither for new socket data nor for bytes its transport
  // holds already (decrypted TLS data, queued WebSocket messages); the bytes wait, in order. Nothing else
  // of the peer is heard meanwhile (its end shows once reading resumes), but onWrite goes on as asked and
  // a write that fails ends the channel with onError. The idle sweep counts a paused channel as idle.
  // Resuming: an answer that turns true on the channel's reactor thread (in any handler call there) needs
  // nothing more; the reactor asks again before it next waits. From any other thread the handler then
  // calls the channel's setChannelHandler with itself, which wakes the reactor to ask again at once (no
  // wake-up is lost: one that comes before the reactor waits ends that wait at once).
  // Must be cheap and must not call into the channel.
  virtual bool wantsToRead() { return true; }
  // A handler that takes nothing of what it is offered is offered the same bytes again only after the
  // reactor's next wait (at most its select time-out), or at once after it sets itself again with
  // setChannelHandler; one that takes bytes is offered the rest without delay.
  virtual void onRead(IReadDataStream* stream) = 0;
  virtual void onWrite(IWriteDataStream* stream) = 0;
  // The peer has ended its sending side; nothing more will be read. A handler that still has bytes for
  // the peer (a half-closed connection waits for its answer) returns true: the channel then stays for
  // writing only, until the handler closes it or a write fails (onError). The default, false, ends the
  // channel with onClose.
  virtual bool onEndOfInput() { return false; }
  // The peer has ended the connection.
  virtual void onClose() = 0;
  // The connection failed; by default the same as onClose.
  virtual void onError() { onClose(); }
};

// A connected byte channel. Reference counted; made with no reference taken.
// Thread: close and (for stream transports) send may be called from any thread; the handler runs on the
// reactor thread.
class NETREL_API IChannel : public virtual Common::IRefCnt {
public:
  // Texts valid while the channel lives. Hosts are numeric.
  virtual const char* getLocalURI() = 0;
  virtual const char* getRemoteURI() = 0;
  // Local URI, " <-> ", remote URI.
  virtual const char* getDescription() = 0;
  // Leaves the reactor and closes the socket. Returns only after the reactor thread has let go of the
  // channel; called from one of the channel's own handler calls it returns at once. A second close only
  // logs. The handler is not called.
  virtual void close() = 0;
  virtual IWriteDataStream* getWriteDataStream() = 0;
  // Ends the sending side only (a half-close: the peer reads the end of the stream, and may go on
  // sending). False when the transport has no such thing (a WebSocket ends both ways at once).
  virtual bool shutdownOutput() { return false; }
  // The current handler; no reference added.
  virtual IChannelHandler* getChannelHandler() = 0;
  // Lets the calling thread read the channel itself for a short while, in place of the reactor: a caller
  // waiting for its answer reads it instead of waiting for the reactor thread to be woken, read it and wake
  // the caller in turn. While the reading is held, the reactor neither reads the channel nor calls onRead
  // (onWrite goes on); input that comes after endOwnRead is the reactor's again, with no event lost. Null
  // when the channel does not offer it, or when the reactor or another thread reads it now, or once it is
  // closing. The holder gives the reading back soon (every close of the socket waits for that) and calls
  // nothing that waits for the reactor (close) while it holds it.
  virtual IOwnedReadStream* beginOwnRead() { return nullptr; }
  virtual void endOwnRead() {}
  // As endOwnRead, for a holder that will likely want the reading again at once (a caller that calls in a
  // loop): the reactor goes on leaving the input alone for up to `lease` (the channel may bound it
  // lower), so that it is woken neither by the next answer nor to watch again in between. A beginOwnRead
  // within the lease takes the reading straight back. Input that comes with nobody holding the reading
  // waits until the lease ends, releaseParkedRead or an event of the reactor on the channel, whichever
  // comes first; nothing is lost. By default the same as endOwnRead.
  virtual void parkOwnRead(std::chrono::microseconds lease) {
    (void)lease;
    endOwnRead();
  }
  // Ends a lease of parkOwnRead now (waking the reactor to watch the input), if there is one: for a thread
  // that waits for input it does not read itself. Thread: any. Cheap when there is no lease.
  virtual void releaseParkedRead() {}
  // Takes a reference on `handler` and drops the one on the old handler; the reactor asks the handler
  // what it wants (wantsToRead, wantsToWrite) before it next waits, woken if need be.
  virtual void setChannelHandler(IChannelHandler* handler) = 0;
};

// A listening server. close stops listening (waiting for the reactor thread); accepted channels stay.
class NETREL_API IChannelServer : public virtual Common::IRefCnt {
public:
  // The listening URI with a host name in place of the address and the port actually bound.
  virtual const char* getLocalURI() = 0;
  virtual void close() = 0;
};

// A count of bytes held against a limit, shared by everyone who takes from it.
// Thread: any.
class NETREL_API IByteBudget : public virtual Common::IRefCnt {
public:
  // Takes `bytes` unless that would pass the limit.
  virtual bool tryTake(size_t bytes) = 0;
  virtual void giveBack(size_t bytes) = 0;
};

// Called on the reactor thread for every accepted connection: returns the handler for the channel, or
// null to refuse it (its connection is closed at once).
class NETREL_API IChannelAcceptor : public virtual Common::IRefCnt {
public:
  virtual IChannelHandler* accept(IChannel* channel) = 0;
  // What the received bytes that a transport holds for the accepted channels count against (WebSocket
  // frames and messages not yet read by the handler); a channel that would pass it stops reading until
  // there is room again. Null: no bound but the transport's own. Asked once per accepted channel, on the
  // reactor thread, after accept.
  virtual IByteBudget* receiveBudget() { return nullptr; }
  // The reactor that is to drive `channel`, which accept has just taken: null for the server's own. Asked
  // once per accepted channel, on the server's reactor thread, after accept and before the channel is
  // registered. A reactor other than the server's must never itself wait for the server's (the server's
  // thread waits for it to take the channel in).
  virtual IReactor* reactorFor(IChannel* /*channel*/) { return nullptr; }
};

// The remote end of a tunnel.
class NETREL_API IChannelEndpoint : public virtual Common::IRefCnt {
public:
  virtual void getURIAndOptions(std::string& uri, std::string& options) = 0;
};

}  // namespace net
