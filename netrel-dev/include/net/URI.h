#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "net/DevExport.h"

namespace net {

// The address value of the network layer: scheme://[userInfo@]host[:port][/path][?query].
// The grammar is loose by design: the scheme is whatever precedes the first "://", nothing is validated,
// decoded or case-folded, and the port is read like C's atoi and kept in 16 bits.
// Parsing and resolution failures throw net::RuntimeException (logged at WARN) and change nothing.
class NETREL_DEV_API URI {
public:
  // Owns the resolver's address list (freed with freeaddrinfo); not copyable.
  class NETREL_DEV_API SocketAddress {
  public:
    SocketAddress() = default;
    ~SocketAddress();
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    addrinfo* addresses = nullptr;
  };

  URI();
  URI(const URI& other);
  URI& operator=(const URI& other);
  ~URI();

  static URI FromString(const std::string& text);
  // A URI for a socket address: numeric host text, or with `numeric` false "localhost" for loopback and
  // this machine's name for the any-address. Lookup failures are logged, never thrown.
  static URI FromSockAddr(const sockaddr* address, size_t length, bool numeric, const char* scheme);
  static URI FromSockAddress(const SocketAddress& address, const char* scheme);

  std::string ToString() const;
  std::ostream& Print(std::ostream& out) const;
  std::string getAuthority() const;

  std::string getScheme() const;
  std::string getUserInfo() const;
  std::string getHost() const;
  unsigned short getPort() const;
  std::string getPath() const;
  std::string getQuery() const;
  void setScheme(const std::string& scheme);
  void setUserInfo(const std::string& userInfo);
  void setHost(const std::string& host);
  void setPort(const unsigned short& port);
  void setPath(const std::string& path);
  void setQuery(const std::string& query);

  bool operator==(const URI& other) const;
  bool operator!=(const URI& other) const;
  bool operator<(const URI& other) const;

  // Resolves host and port (getaddrinfo, AI_PASSIVE, any family, TCP) into `out`, which must be empty.
  // Unless skipped, the scheme must be "tcp" or "udp".
  void ToSockAddress(SocketAddress& out, bool skipSchemeCheck) const;
  // One numeric URI (scheme, host, port) per resolved address, in the resolver's order.
  const std::vector<URI> resolveToIPAddresses() const;
  // true when the host is empty or "*".
  bool hostIsAnyInterface() const;

  struct Impl;

private:
  explicit URI(const Impl& impl);
  Impl* impl_;
};

}  // namespace net
