#include "TCPChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <log4cxx/logger.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "SocketUtils.h"
#include "common/SystemError.h"

namespace tcp {
namespace {

log4cxx::LoggerPtr tcpChannelLogger() {
  static log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("netrel.tcp.TCPChannel");
  return l;
}

// After a failed send: 0 when the socket would block, else -1 (logged).
int errorOrContinue() {
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    LOG4CXX_TRACE(tcpChannelLogger(), "send: ==> EWOULDBLOCK ");
    return 0;
  }
  LOG4CXX_ERROR(tcpChannelLogger(), "send: failed with error code '" << error << "' : " << Common::errnoText(error));
  return -1;
}

}  // namespace

TCPChannel::TCPChannel(socketio::socket_t socket) : socket_(socket) {
  const int fd = socketio::toFd(socket);
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  localURI_ = socketio::SocketLocalURI(socket, true, "tcp").ToString();
  remoteURI_ = socketio::SocketPeerURI(socket, "tcp").ToString();
  description_ = localURI_ + " <-> " + remoteURI_;
}

TCPChannel::~TCPChannel() { socketio::closeSocket(socket_); }

void TCPChannel::closeSocketNow() {
  // A holder of the reading stops and gives it back (one asleep in waitForInput is woken for that, the
  // wake-up stays until it looks); after this nobody takes it again. The flag goes up before wakeFd_ is
  // looked at, and a holder looks at the flag after wakeFd_ is set: it sees the one or the other.
  closing_.store(true);
  owned_.wake();
  for (int seen = reader_.load();;) {
    if (seen == kOwnerReads) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      seen = reader_.load();
      continue;
    }
    if (seen == kClosed || reader_.compare_exchange_weak(seen, kClosed)) break;
  }
  socketio::closeSocket(socket_);
}

namespace {
int64_t steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

net::IOwnedReadStream* TCPChannel::beginOwnRead() {
  if (inputEnded_) return nullptr;
  int expected = kNoReader;
  if (!reader_.compare_exchange_strong(expected, kOwnerReads) &&
      !(expected == kParked && reader_.compare_exchange_strong(expected, kOwnerReads)))
    return nullptr;
  owned_.stopped_ = false;
  // Only a holder makes it, one at a time; without it the holder's waits are not offered.
  if (wakeFd_.load() < 0) {
    wakeFdOwner_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    wakeFd_.store(wakeFdOwner_.get());
  }
  return &owned_;
}

void TCPChannel::endOwnRead() {
  reader_.store(kNoReader);
  // The reactor may have left the input out of the wait it is in (it saw the reading held): then only a
  // wake-up makes it watch again. The reactor clears readWatched_ before it looks at reader_, and this
  // thread looks at readWatched_ after its store, so at least one of the two sees the other's change.
  if (readWatched_.load()) return;
  Common::SmartPtr<socketio::SelectReactor> reactor;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    reactor = reactor_;
  }
  if (reactor) reactor->interestChanged();
}

void TCPChannel::parkOwnRead(std::chrono::microseconds lease) {
  if (lease.count() <= 0) {
    endOwnRead();
    return;
  }
  // The reactor needs no wake-up: it either watches the input now (an event takes the reading) or left it
  // out while the reading was held, and then asks again within kMaxParkedLease (askAgainWithin).
  leaseEnd_.store(steadyMicros() + std::min(lease, kMaxParkedLease).count());
  reader_.store(kParked);
}

void TCPChannel::releaseParkedRead() {
  if (reader_.load() != kParked) return;
  int parked = kParked;
  if (!reader_.compare_exchange_strong(parked, kNoReader)) return;
  // As in endOwnRead.
  if (readWatched_.load()) return;
  Common::SmartPtr<socketio::SelectReactor> reactor;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    reactor = reactor_;
  }
  if (reactor) reactor->interestChanged();
}

int TCPChannel::OwnedStream::recv(int size, void* buffer) {
  if (size < 0 || stopped_) return -1;
  const ssize_t n = ::recv(socketio::toFd(channel_.socket_.load()), buffer, static_cast<size_t>(size), 0);
  if (n > 0) {
    channel_.lastActivity_ = socketio::currentTick();
  } else if ((n == 0 && size > 0) || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // The reactor finds the same end or failure once the reading is back, and tells the handler.
    stopped_ = true;
  }
  return static_cast<int>(n);
}

net::IOwnedReadStream::InputWait TCPChannel::OwnedStream::waitForInput(std::chrono::microseconds timeout) {
  const int wakeFd = channel_.wakeFd_.load();
  if (wakeFd < 0) return InputWait::NotOffered;
  if (stopped()) return InputWait::Woken;
  const auto micros = std::max<int64_t>(0, timeout.count());
  const timespec wait{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
  pollfd fds[2] = {{socketio::toFd(channel_.socket_.load()), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const int n = ::ppoll(fds, 2, &wait, nullptr);
  if (n == 0) return InputWait::TimedOut;
  if (n < 0) return errno == EINTR ? InputWait::Woken : InputWait::NotOffered;
  if (fds[1].revents != 0) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof(count));
    return InputWait::Woken;
  }
  return InputWait::Ready;
}

void TCPChannel::OwnedStream::wake() {
  const int wakeFd = channel_.wakeFd_.load();
  if (wakeFd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof(one));
}

void TCPChannel::close() {
  Common::SmartPtr<TCPChannel> keep(this);
  LOG4CXX_INFO(tcpChannelLogger(), "close[" << description_ << "]()");
  Common::SmartPtr<socketio::SelectReactor> reactor;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    reactor = std::move(reactor_);
  }
  // Only after the reactor has let go may the socket close: the reactor thread may be using it now.
  if (reactor) reactor->unregisterSubscriber(this);
  closeSocketNow();
}

bool TCPChannel::shutdownOutput() {
  LOG4CXX_TRACE(tcpChannelLogger(), "shutdownOutput[" << description_ << "]()");
  const socketio::socket_t socket = socket_.load();
  return socket != socketio::kInvalidSocket && ::shutdown(socketio::toFd(socket), SHUT_WR) == 0;
}

net::IChannelHandler* TCPChannel::getChannelHandler() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return handler_.get();
}

void TCPChannel::setChannelHandler(net::IChannelHandler* handler) {
  LOG4CXX_TRACE(tcpChannelLogger(), "setChannelHandler");
  Common::SmartPtr<net::IChannelHandler> old;
  Common::SmartPtr<socketio::SelectReactor> reactor;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    old = std::move(handler_);
    handler_ = handler;
    reactor = reactor_;
  }
  readOffer_.resume();
  // The new handler may want other events than the reactor waits for now.
  if (reactor) reactor->interestChanged();
}

socketio::SelectReactor* TCPChannel::getReactor() {
  std::lock_guard<std::mutex> guard(fieldsLock_);
  return reactor_.get();
}

void TCPChannel::setReactor(socketio::SelectReactor* reactor, const uint64_t& now) {
  Common::SmartPtr<socketio::SelectReactor> old;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    old = std::move(reactor_);
    reactor_ = reactor;
  }
  lastActivity_ = now;
}

void TCPChannel::onReactorStopped() {
  Common::SmartPtr<TCPChannel> keep(this);
  Common::SmartPtr<net::IChannelHandler> handler;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    handler = handler_;
  }
  LOG4CXX_DEBUG(tcpChannelLogger(), "onReactorStopped[" << description_ << "]: the reactor stopped, the connection ends");
  closeSocketNow();
  if (handler) handler->onError();
}

int TCPChannel::recv(int size, void* buffer) {
  if (size < 0) return -1;
  return countReceived(::recv(socketio::toFd(socket_.load()), buffer, static_cast<size_t>(size), 0), size);
}

int TCPChannel::recvIntoPipe(int pipeFd, int size) {
  if (size < 0) return -1;
  const int fd = socketio::toFd(socket_.load());
  const int n = countReceived(::splice(fd, nullptr, pipeFd, nullptr, static_cast<size_t>(size), SPLICE_F_MOVE | SPLICE_F_NONBLOCK), size);
  // A pipe without a free slot fails as an empty socket does (EAGAIN); only the socket tells them apart.
  int waiting = 0;
  if (n < 0 && errno == EAGAIN && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) return kPipeFull;
  return n;
}

int TCPChannel::countReceived(ssize_t n, int size) {
  if (n > 0) {
    taken_ += static_cast<uint64_t>(n);
  } else if (n == 0 && size > 0) {
    lastRecv_ = ReadOutcome::Ended;
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    lastRecv_ = ReadOutcome::Failed;
  }
  return static_cast<int>(n);
}

TCPChannel::ReadOutcome TCPChannel::peek() {
  char byte;
  const ssize_t n = ::recv(socketio::toFd(socket_.load()), &byte, 1, MSG_PEEK);
  if (n == 1) return ReadOutcome::Data;
  if (n == 0) return ReadOutcome::Ended;
  // Nothing there after all: wait for the next event.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadOutcome::Nothing : ReadOutcome::Failed;
}

int TCPChannel::send(int size, const void* data) {
  if (size < 0) return -1;
  return countSent(::send(socketio::toFd(socket_.load()), data, static_cast<size_t>(size), MSG_NOSIGNAL));
}

int TCPChannel::sendFromPipe(int pipeFd, int size) {
  if (size < 0) return -1;
  // splice has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE, which the relay ignores beforehand.
  return countSent(::splice(pipeFd, nullptr, socketio::toFd(socket_.load()), nullptr, static_cast<size_t>(size),
                            SPLICE_F_MOVE | SPLICE_F_NONBLOCK));
}

int TCPChannel::countSent(ssize_t n) {
  if (n < 0) {
    const int result = errorOrContinue();
    if (result < 0) sendFailed_ = true;
    return result;
  }
  return static_cast<int>(n);
}

short TCPChannel::getEventMask() {
  Common::SmartPtr<net::IChannelHandler> handler;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    handler = handler_;
  }
  const bool holdBack = readOffer_.holdBack();
  // Cleared before the reading is looked at: see endOwnRead.
  readWatched_.store(false);
  int reader = reader_.load();
  askAgain_ = -1;
  if (reader == kParked) {
    const int64_t left = leaseEnd_.load() - steadyMicros();
    if (left > 0) {
      askAgain_ = left;
    } else if (reader_.compare_exchange_strong(reader, kNoReader)) {
      reader = kNoReader;
    }
  }
  if (reader == kOwnerReads) askAgain_ = kMaxParkedLease.count();
  // A holder's reading, or one parked for it.
  const bool ownerReads = reader == kOwnerReads || reader == kParked;
  if (!handler) {
    if (ownerReads) return 0;
    readWatched_.store(true);
    return socketio::Read;
  }
  short mask = !ownerReads && !inputEnded_ && handler->wantsToRead() && !holdBack ? socketio::Read : 0;
  if (mask != 0) readWatched_.store(true);
  if (handler->wantsToWrite()) mask |= socketio::Write;
  return mask;
}

bool TCPChannel::onEvents(const short& events, const uint64_t& now) {
  lastActivity_ = now;
  Common::SmartPtr<TCPChannel> keep(this);
  Common::SmartPtr<net::IChannelHandler> handler;
  {
    std::lock_guard<std::mutex> guard(fieldsLock_);
    handler = handler_;
  }
  // Another thread holds the reading: the input is its to read (the next event mask leaves it out).
  // A parked reading is the reactor's once input has come for it.
  int noReader = kNoReader;
  bool reactorReads = false;
  if (events & socketio::Read) {
    reactorReads = reader_.compare_exchange_strong(noReader, kReactorReads) ||
                   (noReader == kParked && reader_.compare_exchange_strong(noReader, kReactorReads));
  }
  if ((events & socketio::Read) && !reactorReads && noReader == kOwnerReads) {
    if ((events & socketio::Write) && handler) return onWritable(handler.get());
    return true;
  }
  // Given back on every way out of the read below; a close meanwhile (kClosed) stays.
  struct GiveBack {
    std::atomic<int>& reader;
    bool held;
    ~GiveBack() {
      int reading = kReactorReads;
      if (held) reader.compare_exchange_strong(reading, kNoReader);
    }
  } giveBack{reader_, reactorReads};
  if (events & socketio::Read) {
    // The handler's own reads tell what the socket holds: data, its end or a failure. Only when it read
    // nothing, or does not want to read, does a peek find out, so the usual event costs no extra call.
    ReadOutcome outcome = ReadOutcome::Unknown;
    // A socket the reactor has closed already (idle sweep, reactor end) fails the peek: the handler hears
    // the error, and is offered nothing.
    if (socket_.load() != socketio::kInvalidSocket && handler && handler->wantsToRead()) {
      const uint64_t token = readOffer_.begin();
      const uint64_t before = taken_;
      lastRecv_ = ReadOutcome::Unknown;
      handler->onRead(this);
      // Closed by its own handler: it has left the reactor already and hears nothing more.
      if (socket_.load() == socketio::kInvalidSocket) return true;
      if (taken_ != before) {
        readOffer_.end(token, false);
        outcome = lastRecv_ == ReadOutcome::Unknown ? ReadOutcome::Data : lastRecv_;
      } else {
        outcome = lastRecv_ != ReadOutcome::Unknown ? lastRecv_ : peek();
        // The handler may have paused since the reactor asked; the bytes then wait in the socket.
        if (outcome == ReadOutcome::Data) readOffer_.end(token, true);
      }
    } else {
      outcome = peek();
    }
    if (outcome == ReadOutcome::Ended) {
      if (handler && handler->onEndOfInput()) {
        inputEnded_ = true;
        return true;
      }
      if (handler) handler->onClose();
      return false;
    }
    if (outcome == ReadOutcome::Failed) {
      if (handler) handler->onError();
      return false;
    }
    // Closed by its own handler: it has left the reactor already and hears nothing more.
    if (socket_.load() == socketio::kInvalidSocket) return true;
  }
  if ((events & socketio::Write) && handler) return onWritable(handler.get());
  return true;
}

int64_t TCPChannel::askAgainWithin() { return askAgain_; }

bool TCPChannel::onWritable(net::IChannelHandler* handler) {
  handler->onWrite(this);
  // A paused channel is not read, so no read would ever see the broken connection: its failed write
  // ends it.
  if (sendFailed_ && socket_.load() != socketio::kInvalidSocket && (inputEnded_ || !handler->wantsToRead())) {
    handler->onError();
    return false;
  }
  return true;
}

}  // namespace tcp
