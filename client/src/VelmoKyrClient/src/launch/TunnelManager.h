#pragma once

// The process's local TCP tunnels. A KYR tunnel relays each connection accepted on a local port to the
// server's WebSocket proxy path of a context ("<back end>/ws-proxy/<context>?ticket=<ticket>"), after the
// server has confirmed that the signed-in user may use that context; a general tunnel relays to any URI the
// network module opens, with the module's option text. The network module is loaded by the first start that
// reaches it and stays loaded until the manager goes; its factory, reactor and store are made on the first
// start and released by stopAllTunnels.
//
// Listeners bind "localhost" only. The ticket travels in the remote URI and is never written to a log entry.
// Failure: the operations throw (std::runtime_error with the texts below, the loader's texts, the module's
// net::Exception, the client core's DLLException); the exports turn every failure into an ERROR entry and
// an error raised in the model under the category "kyr::tunnel", and a start then returns -1.
// Thread: no lock. The operations run on the model's thread (the exports) and on the thread that ends the
// library; the caller never runs two at once. Relaying runs on the network module's own threads.

#include <map>
#include <utility>
#include <string>

#include "common/RefCnt.h"
#include "launch/NetworkModule.h"
#include "net/TunnelNetwork.h"

namespace velmokyr {
namespace client {

class TunnelManager {
public:
  // Fixed settings of the network objects: 1 MiB socket buffers, no idle sweep (a tunnel may stay quiet for
  // as long as its user likes), 20 ms select waits, 1 MiB relay buffers.
  static constexpr int32_t kSocketBufferBytes = 1048576;
  static constexpr int32_t kDeadSocketCheckInterval = 0;
  static constexpr int32_t kDeadSocketTimeout = 300000;
  static constexpr int32_t kSelectTimeout = 20;
  static constexpr size_t kRelayBufferBytes = 1048576;

  // The one manager of the process.
  static TunnelManager& instance();

  TunnelManager();
  virtual ~TunnelManager();
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // A KYR tunnel to the context path; a local port of 0 or less lets the system choose. Returns the local
  // port. Order: back end and ticket first (nothing is loaded when they fail), then the network, then the
  // server's check (no listener exists when it refuses), then the listener.
  int startKYRTunnel(int localPort, const wchar_t* contextPath);
  // A general tunnel to `destinationUri` with the network module's option text `options`.
  int startGeneralTunnel(int localPort, const wchar_t* destinationUri, const wchar_t* options);
  // Closes the listener of that port (connections it relayed stay open); nothing for an unknown port.
  void stopTunnel(int port);
  // Closes every listener (a failure is logged and the rest still closed), then every relayed connection,
  // and releases the network objects; the module stays loaded.
  void stopAllTunnels();
  // Overrides of the ticket text (used as given) and the back-end URI; an empty text ends the override.
  // They survive stopAllTunnels. A KYR tunnel to a test back end needs a test ticket as well.
  void testSetup(const wchar_t* ticket, const wchar_t* backend);

  // "<back end>/ws-proxy/<context path>?ticket=<ticket>"; std::runtime_error when the back end does not
  // begin with "ws" (it is then no WebSocket URI, as for a client inside a server-side session).
  static std::string getTunnelURI(const std::string& contextPath, const std::string& ticket,
                                  const std::string& backend);
  // Host and port of "tcp://<host>:<port>"; std::runtime_error for another form or a port above 65535.
  static std::pair<std::string, int> parseHostAndPort(const std::string& uri);
  // The back end the client's server end point names: the text before "/ws-proxy", else the whole URI
  // (with a WARN entry).
  static std::string backendOf(const std::string& serverUri);

  // Whether the network module was loaded, and how many tunnels are open (tests).
  bool moduleLoaded() const { return module_.isLoaded(); }
  size_t tunnelCount() const { return tunnels_.size(); }

private:
  void verifyTunnelAuthorized(const wchar_t* contextPath);
  std::string currentBackend() const;
  std::string currentTicket() const;
  // Local listener, parsing its port, storing it; the listener is closed again when that fails.
  int openTunnel(int localPort, const std::string& remoteUri, const std::string& remoteOptions);

  // Declared first so that it goes last: the network objects and tunnels hold the module's code.
  net::Module module_;
  net::TunnelNetwork network_;
  std::map<int, Common::SmartPtr<net::ITunnelService>> tunnels_;
  std::string testTicket_;
  std::string testBackend_;
};

// stopAllTunnels of the process's manager, every failure swallowed (the library's end).
void stopAllTunnelsIgnoringErrors() noexcept;

// The tunnel exports' frames: the operation inside one handler; a failure is logged at ERROR and raised in
// the model as "<context> : <text>" under "kyr::tunnel"; starts then return -1.
int tunnelStart(const wchar_t* contextPath);
int tunnelStartWithLocalPort(int localPort, const wchar_t* contextPath);
int tunnelStartGeneral(const wchar_t* destinationUri, const wchar_t* options);
int tunnelStartGeneralWithLocalPort(int localPort, const wchar_t* destinationUri, const wchar_t* options);
void tunnelStop(int port);
void tunnelStopAll();
void tunnelTestSetup(const wchar_t* ticket, const wchar_t* backend);

}  // namespace client
}  // namespace velmokyr
