#pragma once

#include "net/Exception.h"

namespace ssl {

// A failure of the TLS transports (a client handshake or server name that OpenSSL refused). Made with the
// log flag set, its constructor logs the message once at WARN on "netrel.ssl.InternalException".
class InternalException : public net::RuntimeException {
public:
  InternalException(const char* message, bool log);
};

}  // namespace ssl
