#pragma once

#include "net/Exception.h"

namespace tools {

// A failure of the TLS context that OpenSSL's error queue does not describe (a file that cannot be
// opened, a certificate that does not verify or does not name the host). Made with the log flag set,
// its constructor logs the message once at WARN on "netrel.tools.InternalException".
class InternalException : public net::RuntimeException {
public:
  InternalException(const char* message, bool log);
};

}  // namespace tools
