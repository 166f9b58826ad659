#pragma once

#include <string>

#include "net/Exception.h"

namespace tools {

// A failure that OpenSSL reported: its message is the calling thread's OpenSSL error queue, one line per
// queued error (see error_queue_text), and making it empties that queue. Made with the log flag set, its
// constructor logs the message once at WARN on "netrel.tools.SSLException".
//
// Thread: OpenSSL's error queue is per thread, so make the exception on the thread that failed.
class SSLException : public net::RuntimeException {
public:
  SSLException(long code, const char* name, bool log);

  // One line per error, "name:code:library:function:reason\n", for `code` (or, when it is 0, the first
  // queued error) and then every further queued error; empty when code is 0 and the queue is empty.
  // The function field is always empty (OpenSSL 3 keeps no function texts). Empties the queue.
  static std::string error_queue_text(long code, const char* name);

  // operation + ":" + the text for an SSL_get_error result. For SSL_ERROR_SYSCALL with an empty queue the
  // text names the thread's last socket error (errno), and only then is *socketError (when not null) set
  // to it, so callers that set it to 0 beforehand can tell a socket that would block (EWOULDBLOCK) from a
  // failure. Callers must keep errno as the failing call left it until this runs.
  static std::string ssl_error_text(int sslError, const char* operation, int* socketError);

  // "SSL_ERROR_NONE", "SSL_ERROR_SSL", ... for an SSL_get_error result; "<unknown>" for any other number.
  static const char* ssl_error_name(int sslError);
};

}  // namespace tools
