#include "Sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "DORVI/IConnection.h"

namespace kyrstandin {

namespace {

// "tcp://127.0.0.1:4711/anything" -> the IPv4 address and port; false for any other form.
bool parseEndPoint(const std::string& uri, sockaddr_in& out) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  std::string host = rest.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
  const long port = std::strtol(rest.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

bool sameEndPoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Shuts down every connected IPv4 socket of this process whose two ends `match` accepts; the number shut.
// Other components close and reuse descriptors while this looks: a descriptor that is gone or another
// socket fails the queries or the match, so the shutdown reaches only sockets whose ends are the ones sought.
size_t shutDownSockets(const std::function<bool(const sockaddr_in& mine, const sockaddr_in& theirs)>& match) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  size_t cut = 0;
  while (dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_in mine{};
    sockaddr_in theirs{};
    socklen_t length = sizeof mine;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&mine), &length) != 0 ||
        mine.sin_family != AF_INET) {
      continue;
    }
    length = sizeof theirs;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&theirs), &length) != 0) continue;
    if (match(mine, theirs)) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      ++cut;
    }
  }
  ::closedir(fds);
  return cut;
}

}  // namespace

bool cutConnection(DORVI::IConnection& connection) {
  sockaddr_in local{};
  sockaddr_in remote{};
  if (!parseEndPoint(connection.getLocalURI(), local) || !parseEndPoint(connection.getRemoteURI(), remote)) {
    return false;
  }
  // Only the live connection being served has this pair of ends.
  return shutDownSockets([&](const sockaddr_in& mine, const sockaddr_in& theirs) {
           return sameEndPoint(mine, local) && sameEndPoint(theirs, remote);
         }) > 0;
}

size_t cutAcceptedConnections(const std::string& listeningUri) {
  sockaddr_in listening{};
  if (!parseEndPoint(listeningUri, listening)) return 0;
  // An accepted socket has the listening end as its own; a client of this process connected to it has the
  // listening end as its peer's and an end of its own, so it is left alone.
  return shutDownSockets([&](const sockaddr_in& mine, const sockaddr_in&) {
    return mine.sin_port == listening.sin_port &&
           (listening.sin_addr.s_addr == htonl(INADDR_ANY) || mine.sin_addr.s_addr == listening.sin_addr.s_addr);
  });
}

}  // namespace kyrstandin
