#pragma once

// The paths the stand-in serves on its ws/wss front door, as the client's end point and tunnels name them:
// - the core path (by default "/ws-proxy/backend/", with or without the last "/"): the WebSocket of the dorvi
//   core, spliced to the core's inner listener;
// - "/ws-proxy/<context path>?ticket=<ticket>": a tunnel. The ticket is the ticket record in the core's
//   "json" encoding, Base64 and form-encoded; it must be a live ticket of the run, and the context path one
//   of the catalogue's tunnels open to the ticket's groups. Then the WebSocket is relayed to the tunnel's
//   local tcp end point. Refusals answer 401 (no or unreadable ticket), 403 (ticket refused, or the tunnel
//   is not open to its groups), 404 (unknown context path) or 502 (the end point does not answer); each
//   opening is journaled as service "WebSocketTunnel", method "open".

#include <cstdint>
#include <string>

#include "FrontDoor.h"

namespace kyrstandin {

struct Context;
class Catalogue;

// A ws:// or wss:// listening URI: "wss://127.0.0.1:0/ws-proxy/backend/". False for any other form.
struct WebListen {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string path;
};
bool parseWebListen(const std::string& uri, WebListen& out);

// The value of `name` in a listening option text "A=1;B=2;"; empty when absent.
std::string optionValue(const std::string& options, const std::string& name);

FrontDoor::Router kyrWebRouter(Context& context, const Catalogue& catalogue, const std::string& corePath,
                               uint16_t corePort);

}  // namespace kyrstandin
