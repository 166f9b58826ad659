#pragma once

// Cutting connections under the core's feet, as a crashed server or a broken network would look to a client:
// the sockets are shut down, which the reactor sees as the peer going away; their descriptors stay the
// reactor's to close.

#include <cstddef>
#include <string>

namespace DORVI {
class IConnection;
}

namespace kyrstandin {

// Cuts the one connection; false when its socket is not found.
bool cutConnection(DORVI::IConnection& connection);

// Cuts every connection accepted on the listening end point "tcp://127.0.0.1:4711" (any scheme, IPv4);
// the number cut.
size_t cutAcceptedConnections(const std::string& listeningUri);

}  // namespace kyrstandin
