/*
 * Prepares process-wide OpenSSL state and bounds how long blocking socket calls may wait during a
 * handshake.
 */
#include "OpenSsl.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <mutex>

#include "SocketUtils.h"

namespace tools {

void initialiseOpenSsl() {
  static std::once_flag once;
  // Threads that arrive during the first call wait for it to finish, so none returns before
  // OpenSSL is ready.
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    socketio::IgnoreDefaultSigpipe();
  });
}

void setSocketTimeouts(socketio::socket_t socket, std::chrono::milliseconds limit) {
  timeval tv{};
  // Splits the limit into whole seconds and microseconds: 2500 ms gives 2 and 500000.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  const int fd = socketio::toFd(socket);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace tools
