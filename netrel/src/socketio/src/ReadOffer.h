#pragma once

#include <atomic>
#include <cstdint>

namespace socketio {

// What a channel remembers of the last time it offered received bytes to its handler. A handler that wants
// to read but takes nothing would, offered the same bytes again at once, keep the reactor from ever
// waiting: the bytes are still there (socket, TLS object, message queue), so the socket stays readable or
// the channel asks for Pending, cycle after cycle. After such an offer the channel leaves its read
// interest out of one event mask, so the offer comes again after the reactor's next wait (another
// subscriber's event, a wake-up, or the select time-out), or at once when the handler sets itself again
// with setChannelHandler. A handler that takes bytes is offered the rest without delay.
// Thread: begin, end and holdBack on the reactor thread; resume from any thread.
class ReadOffer {
public:
  // Before the handler's onRead; the token goes to end.
  uint64_t begin() const { return resumes_.load(); }
  // After it: `tookNothing` when the handler took no byte of what was offered. A resume during the offer
  // wins over it.
  void end(uint64_t token, bool tookNothing) {
    if (tookNothing && resumes_.load() == token) untouched_ = true;
  }
  // In getEventMask: true once after an untouched offer; the read interest is then left out.
  bool holdBack() { return untouched_.exchange(false); }
  // The handler asks to be offered again at once (setChannelHandler).
  void resume() {
    ++resumes_;
    untouched_ = false;
  }

private:
  std::atomic<uint64_t> resumes_{0};
  std::atomic<bool> untouched_{false};
};

}  // namespace socketio
