/*
 * Splits an address text into parts, joins them again, and converts between them and socket
 * addresses. FromString and FromSockAddr fill a local Impl and hand it to the private constructor,
 * so a failed parse leaves no half-built URI. Printing, equality and ordering share getAuthority
 * and so agree on how host and port look. ToSockAddress asks the resolver, and
 * resolveToIPAddresses feeds each result back through FromSockAddr. Each URI owns its Impl, and
 * copies duplicate it.
 */
#include "net/URI.h"

#include <log4cxx/logger.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "net/Exception.h"

namespace net {
namespace {

log4cxx::LoggerPtr uriLogger() {
  static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("netrel.net.URI");
  return logger;
}

// The resolver's last result, kept per thread as the socket layer's "last error".
thread_local int t_lastResolverError = 0;

const char kMappedPrefix[] = "::ffff:";

std::string stripMapped(const std::string& host) {
  return host.compare(0, sizeof kMappedPrefix - 1, kMappedPrefix) == 0 ? host.substr(sizeof kMappedPrefix - 1) : host;
}

// C's atoi, kept in the low 16 bits: leading blanks, an optional sign, digits up to the first other
// character. Computed without overflow for any length of digits.
unsigned short portFromText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  // Unsigned arithmetic wraps at 2^32, a multiple of 65536, so the low 16 bits stay right however
  // many digits follow: 70000 ends as 4464.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  // Negates modulo 2^32: "-1" becomes 4294967295, whose low 16 bits are 65535.
  if (negative) value = 0u - value;
  return static_cast<unsigned short>(value & 0xFFFFu);
}

}  // namespace

struct URI::Impl {
  std::string scheme;
  std::string userInfo;
  std::string host;
  uint16_t port = 0;
  std::string path;
  std::string query;
};

URI::SocketAddress::~SocketAddress() {
  if (addresses != nullptr) freeaddrinfo(addresses);
}

URI::URI() : impl_(new Impl) {}
URI::URI(const URI& other) : impl_(new Impl(*other.impl_)) {}
URI::URI(const Impl& impl) : impl_(new Impl(impl)) {}
URI::~URI() { delete impl_; }

URI& URI::operator=(const URI& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}

URI URI::FromString(const std::string& text) {
  const size_t sep = text.size() < 3 ? std::string::npos : text.find("://");
  if (sep == std::string::npos) throw RuntimeException("unable to find scheme", true);

  Impl parts;
  parts.scheme = text.substr(0, sep);
  const size_t s = sep + 3;
  const size_t d = text.find_first_of("/?", s);
  std::string authority;
  if (d == std::string::npos) {
    authority = text.substr(s);
  } else {
    authority = text.substr(s, d - s);
    if (text[d] == '/') {
      const size_t q = text.find('?', d);
      if (q == std::string::npos) {
        parts.path = text.substr(d);
      } else {
        // The path keeps its leading '/' while the query loses its '?'; Print relies on this,
        // writing the path as it stands and adding the '?' itself.
        parts.path = text.substr(d, q - d);
        parts.query = text.substr(q + 1);
      }
    } else {
      parts.query = text.substr(d + 1);
    }
  }

  std::string hostPart = authority;
  // Taken off before any colon is looked for: in "name:pw@host" the first colon would otherwise
  // end the host at "name".
  const size_t at = authority.find('@');
  if (at != std::string::npos) {
    parts.userInfo = authority.substr(0, at);
    hostPart = authority.substr(at + 1);
  }

  const size_t open = hostPart.find('[');
  const size_t close = hostPart.find(']');
  std::string portText;
  // Brackets shield the colons of an IPv6 literal, so the port is looked for only after ']':
  // "[::1]:8080" gives host "::1" and port text "8080". Characters between ']' and that colon are
  // dropped.
  if (open != std::string::npos && close != std::string::npos && open < close) {
    parts.host = hostPart.substr(open + 1, close - open - 1);
    const size_t colon = hostPart.find(':', close);
    if (colon != std::string::npos) portText = hostPart.substr(colon + 1);
  } else {
    // Without brackets the first colon ends the host, so "::1:80" gives an empty host and the port
    // text ":1:80", which reads as 0.
    const size_t colon = hostPart.find(':');
    if (colon == std::string::npos) {
      parts.host = hostPart;
    } else {
      parts.host = hostPart.substr(0, colon);
      portText = hostPart.substr(colon + 1);
    }
  }
  parts.port = portFromText(portText);
  return URI(parts);
}

URI URI::FromSockAddr(const sockaddr* address, size_t length, bool numeric, const char* scheme) {
  char host[1025] = "";
  char service[32] = "";
  const socklen_t len = static_cast<socklen_t>(length);
  // The numeric text is fetched even when a name is wanted: the loopback and any-address tests
  // below compare it, and it stands in when the name lookup fails.
  t_lastResolverError = getnameinfo(address, len, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);

  Impl parts;
  parts.scheme = scheme ? scheme : "";
  const std::string numericHost = host;
  if (numeric) {
    parts.host = stripMapped(numericHost);
  } else if (numericHost == "127.0.0.1" || numericHost == "::ffff:127.0.0.1" || numericHost == "::1") {
    parts.host = "localhost";
  } else if (numericHost == "0.0.0.0" || numericHost == "::") {
    char name[1025];
    if (gethostname(name, sizeof name) != 0) {
      LOG4CXX_ERROR(uriLogger(), "unable to determine the name of this host, using 127.0.0.1");
      parts.host = "127.0.0.1";
    } else {
      // gethostname need not terminate a name it had to cut.
      name[sizeof name - 1] = '\0';
      addrinfo hints{};
      // The resolver puts the canonical name in the first entry only, so the rest of the list is
      // not looked at.
      hints.ai_flags = AI_CANONNAME;
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* result = nullptr;
      const int rc = getaddrinfo(name, nullptr, &hints, &result);
      if (rc == 0 && result != nullptr && result->ai_canonname != nullptr) {
        parts.host = result->ai_canonname;
      } else {
        if (rc != 0) LOG4CXX_ERROR(uriLogger(), "getaddrinfo on '" << name << "' failed: " << gai_strerror(rc));
        parts.host = name;
      }
      if (result != nullptr) freeaddrinfo(result);
    }
  } else {
    char named[1025] = "";
    // The port is already in `service`, so only the name is asked for. An address without a name
    // comes back in numeric form, perhaps mapped, which is why stripMapped is applied here too.
    t_lastResolverError = getnameinfo(address, len, named, sizeof named, nullptr, 0, NI_NUMERICSERV);
    parts.host = stripMapped(t_lastResolverError == 0 ? std::string(named) : numericHost);
  }
  parts.port = static_cast<uint16_t>(std::strtoul(service, nullptr, 10));
  return URI(parts);
}

URI URI::FromSockAddress(const SocketAddress& address, const char* scheme) {
  if (address.addresses == nullptr) return FromSockAddr(nullptr, 0, true, scheme);
  // Only the first address of the list is used.
  return FromSockAddr(address.addresses->ai_addr, address.addresses->ai_addrlen, true, scheme);
}

std::string URI::ToString() const {
  std::ostringstream out;
  Print(out);
  return out.str();
}

std::ostream& URI::Print(std::ostream& out) const {
  out << impl_->scheme << "://" << getAuthority() << impl_->path;
  if (!impl_->query.empty()) out << '?' << impl_->query;
  return out;
}

std::string URI::getAuthority() const {
  std::string a;
  if (!impl_->userInfo.empty()) a += impl_->userInfo + "@";
  // The host is stored without brackets; a colon in it brings them back, so that FromString can
  // tell the host from the port again.
  if (impl_->host.find(':') != std::string::npos) {
    a += "[" + impl_->host + "]";
  } else {
    a += impl_->host;
  }
  // Port 0 stands for no port: "host:0" and "host" print alike and compare equal.
  if (impl_->port != 0) a += ":" + std::to_string(impl_->port);
  return a;
}

std::string URI::getScheme() const { return impl_->scheme; }
std::string URI::getUserInfo() const { return impl_->userInfo; }
std::string URI::getHost() const { return impl_->host; }
unsigned short URI::getPort() const { return impl_->port; }
std::string URI::getPath() const { return impl_->path; }
std::string URI::getQuery() const { return impl_->query; }
void URI::setScheme(const std::string& scheme) { impl_->scheme = scheme; }
void URI::setUserInfo(const std::string& userInfo) { impl_->userInfo = userInfo; }
void URI::setHost(const std::string& host) { impl_->host = host; }
void URI::setPort(const unsigned short& port) { impl_->port = port; }
void URI::setPath(const std::string& path) { impl_->path = path; }
void URI::setQuery(const std::string& query) { impl_->query = query; }

bool URI::operator==(const URI& o) const {
  return impl_->query == o.impl_->query && impl_->path == o.impl_->path && getAuthority() == o.getAuthority() &&
         impl_->scheme == o.impl_->scheme;
}

bool URI::operator!=(const URI& o) const { return !(*this == o); }

// Looks at the same four texts as operator==, so two URIs are equal exactly when neither is less,
// as ordered containers need. Ports compare as text within the authority: "h:100" comes before
// "h:80".
bool URI::operator<(const URI& o) const {
  if (impl_->scheme != o.impl_->scheme) return impl_->scheme < o.impl_->scheme;
  const std::string a = getAuthority();
  const std::string b = o.getAuthority();
  if (a != b) return a < b;
  if (impl_->path != o.impl_->path) return impl_->path < o.impl_->path;
  return impl_->query < o.impl_->query;
}

void URI::ToSockAddress(SocketAddress& out, bool skipSchemeCheck) const {
  if (!skipSchemeCheck && impl_->scheme != "tcp" && impl_->scheme != "udp") throw RuntimeException("invalid scheme", true);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // With AI_PASSIVE a null node yields the wildcard addresses, ready for bind.
  const char* node = hostIsAnyInterface() ? nullptr : impl_->host.c_str();
  const std::string service = std::to_string(impl_->port);
  addrinfo* result = nullptr;
  // An address literal needs no name service: asked as such first, it skips the reading of the
  // resolver's files that every connect would otherwise pay several times over.
  t_lastResolverError = EAI_NONAME;
  if (node != nullptr) {
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    t_lastResolverError = getaddrinfo(node, service.c_str(), &numeric, &result);
  }
  if (t_lastResolverError == EAI_NONAME) t_lastResolverError = getaddrinfo(node, service.c_str(), &hints, &result);
  if (t_lastResolverError != 0) {
    // For EAI_SYSTEM the reason is in errno, read here before building and logging the message can
    // change it.
    const std::string text = t_lastResolverError == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(t_lastResolverError);
    throw RuntimeException(("Error resolving hostname " + impl_->host + ": " + text).c_str(), true);
  }
  // Reached only after success, so a failure leaves `out` as it was; a list it already held is
  // freed, not leaked.
  if (out.addresses != nullptr) freeaddrinfo(out.addresses);
  out.addresses = result;
}

const std::vector<URI> URI::resolveToIPAddresses() const {
  SocketAddress resolved;
  // Skips the scheme check, so "ws" and the like resolve too. `resolved` frees the list on return
  // and when something below throws.
  ToSockAddress(resolved, true);
  std::vector<URI> out;
  for (const addrinfo* a = resolved.addresses; a != nullptr; a = a->ai_next) {
    out.push_back(FromSockAddr(a->ai_addr, a->ai_addrlen, true, impl_->scheme.c_str()));
  }
  return out;
}

bool URI::hostIsAnyInterface() const { return impl_->host.empty() || impl_->host == "*"; }

}  // namespace net
