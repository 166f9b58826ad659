#pragma once

#include "IProxyAuthenticator.h"
#include "ProxyResolver.h"
#include "SocketHandle.h"
#include "net/URI.h"
#include "socket_options.h"

namespace socketio {

// A socket connected to `target`, through the first proxy the resolver names that opens a tunnel, else
// directly. Throws what the resolver throws (no direct fallback then) or what the direct connect throws.
// Blocking, on the caller's thread.
socket_t SocketConnectAttemptProxy(const net::URI& target, ProxyResolver::IResolver* resolver,
                                   const socket_options& options);

// A socket connected to `proxy` whose CONNECT tunnel to `target` is open, or throws (nothing stays open).
// Bytes the target sends after the proxy's 200 stay in the socket for the channel.
socket_t ProxySocketConnect(const net::URI& target, const ProxyResolver::IProxy& proxy, const socket_options& options);

// Sends the request and reads the proxy's answer until its headers are complete (and, for an answer other
// than 2xx, its body by its Content-Length), waiting at most `timeoutMs` for each read. A 2xx answer has no
// body: nothing after its blank line is read. Throws std::runtime_error.
void NegotiateConnectThroughProxy(socket_t s, const HttpRequest& request, HttpResponse& response, int timeoutMs = 30000);

}  // namespace socketio
