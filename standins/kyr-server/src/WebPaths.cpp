/*
 * Decides what happens to a connection on the web listener from its request path. The core's own
 * path is spliced to the local core port, a path under the tunnel prefix is relayed to a
 * destination from the catalogue, and the rest is answered with an HTTP error. A tunnel needs a
 * ticket in the query, which is decoded, matched to the issued ticket and used to look up the
 * destination by its groups. Separate helpers parse the listen address and the semicolon-separated
 * listener options.
 */
#include "WebPaths.h"

#include <algorithm>
#include <cstdlib>

#include "Catalogue.h"
#include "DORVI/Exception.h"
#include "Served.h"
#include "Text.h"
#include "common/Base64.h"

namespace kyrstandin {

namespace {

constexpr char kTunnelPrefix[] = "/ws-proxy/";
// A ticket record in "json" is well under this; a longer query is refused before decoding.
constexpr size_t kMaxTicketText = 16 * 1024;

// Stops at one character, so "/a//" becomes "/a" while "/" stays as it is.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Returns the first match still form-encoded; the caller decodes it. An absent name and an empty
// value both give an empty string.
std::string queryValue(const std::string& query, const std::string& name) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return std::string();
}

// "127.0.0.1:8080" or "localhost:8080" -> host and port; false for anything else.
bool splitHostPort(const std::string& address, std::string& host, uint16_t& port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = address.substr(0, colon);
  char* end = nullptr;
  const long value = std::strtol(address.c_str() + colon + 1, &end, 10);
  // Rejects a port with no digits, trailing characters or a value outside 1 to 65535. Zero is
  // refused because this address is one to connect to, unlike a listen address.
  if (end == address.c_str() + colon + 1 || *end != '\0' || value <= 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

FrontRoute openTunnel(Context& context, const Catalogue& catalogue, const std::string& contextPath,
                      const std::string& query) {
  nlohmann::json arguments = {{"context", contextPath}};
  std::string fingerprint;
  // The outcome is passed separately from the route because a relay that opens has no HTTP status
  // to derive it from. Arguments and fingerprint are captured by reference, so later additions
  // reach the entry.
  auto journaled = [&](FrontRoute route, const std::string& outcome) {
    context.journal.write({{"service", "WebSocketTunnel"}, {"method", "open"}, {"arguments", arguments},
                           {"ticket", fingerprint}, {"telemetry", ""}, {"outcome", outcome}});
    return route;
  };
  const std::string encoded = queryValue(query, "ticket");
  std::string base64;
  // The order matters: the size limit is applied to the encoded text before formDecode does any
  // work on it.
  if (encoded.empty() || encoded.size() > kMaxTicketText || !formDecode(encoded, base64)) {
    return journaled(FrontRoute::answer(401, "a ticket is needed"), "refused 401");
  }
  std::vector<uint8_t> bytes;
  Common::base64Decode(base64, bytes);
  KYRTicket ticket;
  try {
    context.core.loadRecord(&ticket, std::vector<unsigned char>(bytes.begin(), bytes.end()), "json");
  } catch (const std::exception&) {
    return journaled(FrontRoute::answer(401, "the ticket cannot be read"), "refused 401");
  }
  fingerprint = ticketFingerprint(ticket.ticketHash);
  arguments["ticket"] = fingerprint;
  std::wstring destination;
  try {
    // The groups come from the ticket as issued, not from the copy in the query, so altering the
    // copy's groups does not change which tunnels it may open.
    destination = catalogue.tunnelDestination(fromUtf8(contextPath), context.state.issuedTicket(ticket).groups);
  } catch (const DORVI::UserException& e) {
    // Both calls above can throw this exception type. The catalogue's code for an unknown entry
    // becomes 404; any other code, including a refused ticket's, becomes 403.
    const int status = e.getErrorCode() == Catalogue::kNoSuchEntry ? 404 : 403;
    return journaled(FrontRoute::answer(status, e.what()), "refused " + std::to_string(status));
  }
  std::string host;
  uint16_t port = 0;
  if (!splitHostPort(toUtf8(destination), host, port)) {
    return journaled(FrontRoute::answer(502, "the tunnel's end point is not host:port"), "refused 502");
  }
  arguments["destination"] = toUtf8(destination);
  return journaled(FrontRoute::to(FrontRoute::Kind::Relay, host, port), "ok");
}

}  // namespace

bool parseWebListen(const std::string& uri, WebListen& out) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return false;
  const std::string name = uri.substr(0, scheme);
  if (name != "ws" && name != "wss") return false;
  out.tls = name == "wss";
  const std::string rest = uri.substr(scheme + 3);
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  out.path = slash == std::string::npos ? std::string("/ws-proxy/backend/") : rest.substr(slash);
  if (out.path == "/") out.path = "/ws-proxy/backend/";
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  out.host = authority.substr(0, colon);
  char* end = nullptr;
  const long port = std::strtol(authority.c_str() + colon + 1, &end, 10);
  if (end == authority.c_str() + colon + 1 || *end != '\0' || port < 0 || port > 65535) return false;
  out.port = static_cast<uint16_t>(port);
  return true;
}

// Looks up one entry in text such as "a=1;b=2", where "b" gives "2". A name has to follow the ';'
// directly, as spaces are not skipped, and an absent name gives an empty string.
std::string optionValue(const std::string& options, const std::string& name) {
  const std::string key = name + "=";
  size_t at = 0;
  while (at < options.size()) {
    const size_t end = std::min(options.find(';', at), options.size());
    if (options.compare(at, key.size(), key) == 0) return options.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return std::string();
}

// The returned router holds references to context and catalogue, so both must outlive it; the core
// path and port are copied.
FrontDoor::Router kyrWebRouter(Context& context, const Catalogue& catalogue, const std::string& corePath,
                               uint16_t corePort) {
  const std::string core = withoutTrailingSlash(corePath);
  return [&context, &catalogue, core, corePort](const FrontRequest& request) {
    const size_t question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : request.target.substr(question + 1);
    // This test must precede the tunnel test: the default core path "/ws-proxy/backend/" also
    // begins with the tunnel prefix and would otherwise be taken for a tunnel named "backend/".
    // Trailing slashes are ignored on both sides.
    if (withoutTrailingSlash(path) == core) {
      if (!request.webSocket) return FrontRoute::answer(426, "a WebSocket opening is expected here");
      return FrontRoute::to(FrontRoute::Kind::Splice, "127.0.0.1", corePort);
    }
    // sizeof counts the terminating zero, hence the minus one, giving 10 characters. The length
    // check sends a bare "/ws-proxy/", which names no tunnel, on to the 404.
    if (path.compare(0, sizeof kTunnelPrefix - 1, kTunnelPrefix) == 0 && path.size() > sizeof kTunnelPrefix - 1) {
      if (!request.webSocket) return FrontRoute::answer(426, "a WebSocket opening is expected here");
      return openTunnel(context, catalogue, path.substr(sizeof kTunnelPrefix - 1), query);
    }
    return FrontRoute::answer(404, "no such path");
  };
}

}  // namespace kyrstandin
