/*
 * Keeps what belongs to one remote call, its core and its request and response packets, and a
 * per-thread pointer through which code running inside the call finds that context with current().
 * The context owns both packets until its destructor releases them, unless takeResponsePacket has
 * handed the response on. Separately, random bytes are formatted into identifiers of 36
 * characters.
 */
#include "DORVI/RemoteInvocationContext.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "RandomText.h"
#include "common/PlatformThread.h"

namespace DORVI {

namespace {

Common::ThreadLocalStorage& currentSlot() {
  // Made when the library is loaded (first use from its static initialisers at the latest), never freed
  // before the library goes.
  static Common::ThreadLocalStorage slot;
  return slot;
}
[[maybe_unused]] const bool slotReady = (currentSlot(), true);

}  // namespace

RemoteInvocationContext::RemoteInvocationContext(ICore* core, IPacket* requestPacket,
                                                 IDispatchContext* dispatchContext)
    : core_(core), requestPacket_(requestPacket), dispatchContext_(dispatchContext) {}

RemoteInvocationContext::~RemoteInvocationContext() {
  if (responsePacket_) responsePacket_->release();
  if (requestPacket_) requestPacket_->release();
}

ICore* RemoteInvocationContext::getCore() { return core_.get(); }
IPacket* RemoteInvocationContext::getRequestPacket() { return requestPacket_; }
IPacket* RemoteInvocationContext::getResponsePacket() { return responsePacket_; }
IConnection* RemoteInvocationContext::getConnection() {
  return dispatchContext_ ? dispatchContext_->getConnection() : nullptr;
}

void RemoteInvocationContext::setResponsePacket(IPacket* packet) {
  // Setting the packet already held must not release it, or the context would keep a pointer it no
  // longer owns.
  if (responsePacket_ && responsePacket_ != packet) responsePacket_->release();
  responsePacket_ = packet;
}

IPacket* RemoteInvocationContext::takeResponsePacket() {
  IPacket* packet = responsePacket_;
  // The caller owns the packet from here; clearing the member keeps the destructor from releasing
  // it again.
  responsePacket_ = nullptr;
  return packet;
}

void RemoteInvocationContext::setCurrent(RemoteInvocationContext* context) {
  // The slot holds an untyped pointer that current() casts back to the interface, so the interface
  // pointer itself has to be stored; the derived address may differ from it.
  currentSlot().set(context ? static_cast<IRemoteInvocationContext*>(context) : nullptr);
}

IRemoteInvocationContext* IRemoteInvocationContext::current() {
  return static_cast<IRemoteInvocationContext*>(currentSlot().get());
}

void randomBytes(unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // A short read continues behind the bytes already filled, and an interruption by a signal
    // (EINTR) enters neither branch and simply tries again.
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Only a kernel without getrandom gets here; the library's "never fails" promise falls back to the
      // C++ library's nondeterministic source.
      std::random_device device;
      for (; done < size; ++done) out[done] = static_cast<unsigned char>(device());
    }
  }
}

std::string registrationToken() {
  unsigned char d[16];
  randomBytes(d, sizeof d);
  // 32 hex digits, 4 hyphens and the terminator make 37. All 128 bits stay random here;
  // generateUuid overwrites six of them.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0], d[1], d[2],
                d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return text;
}

// The buffer must have room for 37 characters, terminator included.
void generateUuid(char* buffer) {
  unsigned char d[16];
  randomBytes(d, sizeof d);
  const unsigned timeLow = (unsigned(d[0]) << 24) | (unsigned(d[1]) << 16) | (unsigned(d[2]) << 8) | d[3];
  const unsigned timeMid = (unsigned(d[4]) << 8) | d[5];
  // Twelve random bits stay and the top digit becomes 4: bytes ab cd give 0x0bcd, then 0x4bcd.
  const unsigned timeHigh = (((unsigned(d[6]) << 8) | d[7]) & 0x0FFFu) | 0x4000u;
  // The top two bits become 10, so the first digit is 8, 9, a or b: 0xff gives 0x3f, then 0xbf.
  const unsigned variant = (d[8] & 0x3Fu) | 0x80u;
  std::snprintf(buffer, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", timeLow, timeMid, timeHigh, variant,
                d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

}  // namespace DORVI
