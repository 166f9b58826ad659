#pragma once

#include <chrono>

#include "SocketHandle.h"

namespace tools {

// Makes OpenSSL ready for the TLS transports, once per process; never undone, as OpenSSL's state is the
// process's. Also ignores SIGPIPE when the process left it at its default (socketio::IgnoreDefaultSigpipe):
// OpenSSL writes to its sockets with write(2).
void initialiseOpenSsl();

// Receive and send time-outs on a blocking socket for a handshake run on the caller's thread; 0 clears them.
void setSocketTimeouts(socketio::socket_t socket, std::chrono::milliseconds limit);

}  // namespace tools
