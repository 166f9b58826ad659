#pragma once

#include "SocketHandle.h"
#include "net/URI.h"
#include "socket_options.h"

namespace socketio {

// Plain socket work shared by every transport. Sockets are made close-on-exec.

// A connected TCP socket to `target` in blocking mode. Tries IPv4 addresses first (IPv6 first with
// ipv6Only), each in the resolver's order. Throws the resolver's net::RuntimeException, SocketException
// when a setting is refused, or InternalException "while connecting to <URI>" (secrets masked) when no
// address accepts, or none before the options' connectTimeLimit has passed (the wait over all addresses
// together; logged at WARN). Nothing stays open on failure.
socket_t SocketConnect(const net::URI& target, const socket_options& options);

// A bound socket listening on `uri` with the backlog of `options`. Throws InternalException "while
// creating socket for <URI>", "while binding to <URI>", "while listening on <URI>", or SocketException;
// nothing stays open on failure.
socket_t SocketListen(const net::URI& uri, const socket_options& options);

// Puts a bound socket into the listening state; throws InternalException "while listening on <URI>".
void ListenOrThrow(socket_t s, int32_t backlog, const net::URI& uri);

// Accepts one connection: the new socket with the connected-socket settings applied and `remote` set to
// its numeric "tcp" URI, or kInvalidSocket (logged) when the accept or a setting failed; never throws.
socket_t SocketAccept(socket_t listening, net::URI& remote, const socket_options& options) noexcept;

// The socket's local address (getsockname) as a URI; host numeric or in name form. A socket without an
// address gives a URI with the scheme alone.
net::URI SocketLocalURI(socket_t s, bool numeric, const char* scheme);
// The socket's remote address (getpeername), numeric.
net::URI SocketPeerURI(socket_t s, const char* scheme);

// Whether IPv6 stream sockets can be made here (asked once per process).
bool HasIPv6Support();

// Ignores SIGPIPE when the process has left it at its default (one system call when it has not): writes
// that cannot say MSG_NOSIGNAL (OpenSSL's write(2), splice into a socket) would otherwise end the process
// when a peer has gone. A handler of the process's own stays. Asked before each use rather than once, as
// the process may set the default again.
void IgnoreDefaultSigpipe();

}  // namespace socketio
