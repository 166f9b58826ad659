/*
 * Opens, tracks and closes local listeners whose connections the network module relays to a remote
 * URI. The exports run their TunnelManager call inside guarded, which turns a throw into a log
 * entry, an error in the model and a fixed result. Both kinds of start meet in openTunnel, which
 * files the service under the port it listens on; that port is the handle a later stop takes. A
 * KYR start first builds its URI from back end and ticket and has the server confirm the user. One
 * static manager holds the tunnel map, the network objects and the test overrides.
 */
#include "launch/TunnelManager.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <vector>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "instance/DLLInstanceData.h"
#include "launch/RaiseInModel.h"
#include "link/ClientLoggers.h"
#include "velmokyr/configuration/Services.h"

namespace velmokyr {
namespace client {

namespace {

const char kProxyPath[] = "/ws-proxy";
const char kTcpScheme[] = "tcp://";

// Built when the library is loaded; it loads nothing until a start needs the network.
TunnelManager theManager;

net::TunnelNetworkSettings networkSettings() {
  net::TunnelNetworkSettings settings;
  settings.socketOptions.receiveBufferSize = TunnelManager::kSocketBufferBytes;
  settings.socketOptions.sendBufferSize = TunnelManager::kSocketBufferBytes;
  settings.deadSocketCheckInterval = TunnelManager::kDeadSocketCheckInterval;
  settings.deadSocketTimeout = TunnelManager::kDeadSocketTimeout;
  settings.selectTimeout = TunnelManager::kSelectTimeout;
  settings.relayBufferSize = TunnelManager::kRelayBufferBytes;
  return settings;
}

std::string localUri(int port) {
  return port <= 0 ? std::string("tcp://localhost") : "tcp://localhost:" + std::to_string(port);
}

std::string kyrGetCurrentBackend() {
  return TunnelManager::backendOf(KYRCommon::wideStringToLocal(DLLInstanceData::getInstance()->getServerUri()));
}

// The ticket as the tunnel path takes it: the record in the "json" encoding, Base64, form-encoded.
std::string encodeTicket() {
  const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
  const DLLInstanceData::Ticket ticket = instance->getTicket(false);
  std::vector<unsigned char> bytes;
  instance->getCore()->storeRecord(&ticket, bytes, "json");
  std::string base64;
  KYRCommon::base64Encode(bytes.data(), bytes.size(), base64);
  // Base64 may contain '+', '/' and '=', which have meanings of their own in a query; "==" becomes
  // "%3D%3D". getTunnelURI appends the result as it is.
  return KYRCommon::urlEncode(base64);
}

// Runs inside a catch handler and is noexcept, so a failure while converting, logging or raising
// has to end here. The log entry comes first and so does not depend on the model.
void handleException(const char* context, const std::exception& e) noexcept {
  try {
    const std::wstring message =
        KYRCommon::utf8StringToWide(context) + L" : " + KYRCommon::utf8CharsToWide(e.what());
    LOG4CXX_ERROR(libraryLogger(), KYRCommon::wideStringToUtf8(message));
    raiseInModel(message, L"kyr::tunnel");
  } catch (...) {
  }
}

void handleUnknownException(const char* context) noexcept {
  try {
    const std::wstring message = KYRCommon::utf8StringToWide(context) + L" : unknown exception occurred";
    LOG4CXX_ERROR(libraryLogger(), KYRCommon::wideStringToUtf8(message));
    raiseInModel(message, L"kyr::tunnel");
  } catch (...) {
  }
}

// The type of `failed` is the operation's own result type, so both returns agree and the auto
// return type can be deduced. An operation returning void does not fit, which is why the stop and
// setup exports return a 0 that nobody reads.
template <class Operation>
auto guarded(const char* context, decltype(std::declval<Operation>()()) failed, Operation operation) noexcept {
  try {
    return operation();
  } catch (const std::exception& e) {
    handleException(context, e);
  } catch (...) {
    handleUnknownException(context);
  }
  return failed;
}

}  // namespace

TunnelManager& TunnelManager::instance() { return theManager; }

TunnelManager::TunnelManager() { LOG4CXX_TRACE(libraryLogger(), "TunnelManager::ctor"); }

TunnelManager::~TunnelManager() {
  // Nothing is logged when there is nothing to stop: at the process's end the logging system may be gone
  // before the library's statics. Tunnels still open must go before the module that holds their code.
  if (tunnels_.empty() && !network_.active()) return;
  // stopAllTunnels handles failures of single tunnels itself, but the release of the network can
  // still throw, and an exception leaving a destructor ends the process.
  try {
    stopAllTunnels();
  } catch (...) {
  }
}

std::string TunnelManager::backendOf(const std::string& serverUri) {
  const size_t at = serverUri.find(kProxyPath);
  if (serverUri.size() >= 9 && at != std::string::npos) return serverUri.substr(0, at);
  LOG4CXX_WARN(libraryLogger(), "Unable to find '" << kProxyPath << "' in backend-uri '" << serverUri << "'");
  return serverUri;
}

std::string TunnelManager::currentBackend() const {
  // The instance is asked on each call and not at all under an override, so a new sign-in takes
  // effect with the next start.
  return !testBackend_.empty() ? testBackend_ : kyrGetCurrentBackend();
}

std::string TunnelManager::currentTicket() const {
  if (!testTicket_.empty()) return testTicket_;
  // A back end named by the model could be any host: the signed-in user's ticket is never sent there.
  if (!testBackend_.empty())
    throw std::runtime_error("a test back end is used only together with a test ticket");
  return encodeTicket();
}

std::string TunnelManager::getTunnelURI(const std::string& contextPath, const std::string& ticket,
                                        const std::string& backend) {
  // The entry names context and back end but leaves out the ticket; keep it so when changing the
  // text.
  LOG4CXX_TRACE(libraryLogger(), "getTunnelURI( contextPath='" << contextPath << "', backend='" << backend << "' )");
  if (backend.size() <= 2 || backend.compare(0, 2, "ws") != 0)
    throw std::runtime_error("unable to construct a valid websocket uri from given backend uri '" + backend +
                             "'; typically this happens when attempting to open up a tunnel from within a server "
                             "side session (for which this is not possible and you should use a direct "
                             "connection instead)");
  // Nothing is escaped here: the ticket must arrive form-encoded, as encodeTicket delivers it and
  // as a test ticket has to be given.
  return backend + kProxyPath + "/" + contextPath + "?ticket=" + ticket;
}

std::pair<std::string, int> TunnelManager::parseHostAndPort(const std::string& uri) {
  const size_t scheme = uri.find(kTcpScheme);
  if (uri.size() < 6 || scheme == std::string::npos)
    throw std::runtime_error(std::string("scheme '") + kTcpScheme + "' not found in the uri '" + uri + "'");
  const std::string rest = uri.substr(scheme + sizeof kTcpScheme - 1);
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) throw std::runtime_error("host/port-separator ':' not found in '" + rest + "'");
  const std::string portText = rest.substr(colon + 1);
  // Digits only (a sign or blanks would be read by strtoul): anything else, or a value above 65535, is no port.
  errno = 0;
  char* end = nullptr;
  const unsigned long port = std::strtoul(portText.c_str(), &end, 10);
  // Each test catches its own case: "h:" has no digits, "h:80x" and "h:-1" hold other characters,
  // "h:99999999999999999999" overflows and sets errno, and "h:65536" is a number but no port.
  if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos || errno == ERANGE ||
      *end != '\0' || port > 65535)
    throw std::runtime_error("Invalid port number in '" + rest + "'");
  return {rest.substr(0, colon), static_cast<int>(port)};
}

// Has no result: returning means allowed, and a refusal or a timeout arrives as std::runtime_error
// with the server call's text, which guarded then passes on to the model.
void TunnelManager::verifyTunnelAuthorized(const wchar_t* contextPath) {
  LOG4CXX_TRACE(libraryLogger(), "verifyTunnelAuthorized( contextPath='" << KYRCommon::wideCharsToLocal(contextPath) << "' )");
  const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
  try {
    ServerLink::ConfigurationService configuration = instance->getConfigurationService();
    const DLLInstanceData::Ticket ticket = instance->getTicket(false);
    // The destination itself is the server's business; the answer only says the user may use the path.
    configuration->getTunnelDestination(ticket, contextPath != nullptr ? contextPath : L"");
  } catch (const DORVI::TimeOutException& e) {
    throw std::runtime_error(e.what());
  } catch (const DORVI::UserException& e) {
    throw std::runtime_error(e.what());
  }
}

int TunnelManager::openTunnel(int localPort, const std::string& remoteUri, const std::string& remoteOptions) {
  net::ITunnelStore& store = network_.ensure(module_, networkSettings());
  Common::SmartPtr<net::ITunnelService> service(
      store.startTunnel(localUri(localPort).c_str(), "", remoteUri.c_str(), remoteOptions.c_str()));
  try {
    // The service's own URI is the source, since `localPort` may be 0 or less. The port is both
    // the map key and what the caller later passes to stopTunnel.
    const int port = parseHostAndPort(service->getLocalURI()).second;
    tunnels_[port] = service;
    return port;
  } catch (...) {
    // Without its map entry the listener could not be reached by stopTunnel or stopAllTunnels, so
    // it is closed before the original exception goes on.
    service->close();
    throw;
  }
}

int TunnelManager::startKYRTunnel(int localPort, const wchar_t* contextPath) {
  const std::string context = KYRCommon::wideCharsToLocal(contextPath);
  LOG4CXX_TRACE(libraryLogger(), "startKYRTunnel( contextPath='" << context << "' )");
  const std::string backend = currentBackend();
  const std::string ticket = currentTicket();
  const std::string remoteUri = getTunnelURI(context, ticket, backend);
  // openTunnel asks for the store again; asking here as well makes a module that cannot be loaded
  // fail before the server is contacted.
  network_.ensure(module_, networkSettings());
  verifyTunnelAuthorized(contextPath);
  const int port = openTunnel(localPort, remoteUri, "");
  // Context and port only: the remote URI contains the ticket.
  LOG4CXX_INFO(libraryLogger(),
               "startKYRTunnel( contextPath='" << context << "' ) => tunnel available at localhost port=" << port);
  return port;
}

// Uses no back end, ticket or server check, so it also works without a signed-in user.
int TunnelManager::startGeneralTunnel(int localPort, const wchar_t* destinationUri, const wchar_t* options) {
  network_.ensure(module_, networkSettings());
  const std::string destination = KYRCommon::wideCharsToLocal(destinationUri);
  const int port = openTunnel(localPort, destination, KYRCommon::wideCharsToLocal(options));
  LOG4CXX_INFO(libraryLogger(), "startGeneralTunnel( destinationURI='"
                                    << destination << "' ) => tunnel available at localhost port=" << port);
  return port;
}

void TunnelManager::stopTunnel(int port) {
  LOG4CXX_TRACE(libraryLogger(), "stopTunnel( tunnelPortNumber=" << port << ")");
  const auto found = tunnels_.find(port);
  if (found == tunnels_.end()) return;
  // The copy keeps the service alive once its map entry is gone. As the entry is erased before the
  // close, a close that throws leaves nothing behind, and a second stop of that port does nothing.
  const Common::SmartPtr<net::ITunnelService> service = found->second;
  tunnels_.erase(found);
  service->close();
  LOG4CXX_INFO(libraryLogger(), "stopTunnel( tunnelPortNumber=" << port << ") : tunnel stopped");
}

void TunnelManager::stopAllTunnels() {
  LOG4CXX_TRACE(libraryLogger(), "stopAllTunnels");
  for (const auto& entry : tunnels_) {
    LOG4CXX_INFO(libraryLogger(), "auto-stopping tunnel at port " << entry.first);
    // One handler per tunnel, so that a failing close does not keep the remaining listeners open
    // or skip the release below.
    try {
      entry.second->close();
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(libraryLogger(), "while stopping tunnel at port " << entry.first << " : " << e.what());
    } catch (...) {
      LOG4CXX_ERROR(libraryLogger(),
                    "while stopping tunnel at port " << entry.first << " : an unknown exception occured");
    }
  }
  // The references to the services go before the network objects they were started from. With no
  // tunnels open both steps still run, so a repeated call does no harm.
  tunnels_.clear();
  network_.release();
}

// Each call replaces both overrides: passing only a ticket also ends an earlier back-end override.
// The ticket is set without a log entry of its text.
void TunnelManager::testSetup(const wchar_t* ticket, const wchar_t* backend) {
  testBackend_ = KYRCommon::wideCharsToUtf8(backend != nullptr ? backend : L"");
  LOG4CXX_TRACE(libraryLogger(), "testSetup( backend='" << testBackend_ << "' )");
  testTicket_ = KYRCommon::wideCharsToUtf8(ticket != nullptr ? ticket : L"");
}

// Unlike tunnelStopAll, this raises nothing in the model when it fails.
void stopAllTunnelsIgnoringErrors() noexcept {
  try {
    TunnelManager::instance().stopAllTunnels();
  } catch (...) {
  }
}

// The two -1 values differ in meaning: the first is the result after a failure, the second a local
// port that leaves the choice to the system.
int tunnelStart(const wchar_t* contextPath) {
  return guarded("kyr::tunnel::TunnelStart", -1,
                 [&] { return TunnelManager::instance().startKYRTunnel(-1, contextPath); });
}

// Shares its context text with tunnelStart, so an error in the model does not tell which of the
// two exports was called.
int tunnelStartWithLocalPort(int localPort, const wchar_t* contextPath) {
  return guarded("kyr::tunnel::TunnelStart", -1,
                 [&] { return TunnelManager::instance().startKYRTunnel(localPort, contextPath); });
}

int tunnelStartGeneral(const wchar_t* destinationUri, const wchar_t* options) {
  return guarded("kyr::tunnel::KYR_Tunnel_StartGeneral", -1,
                 [&] { return TunnelManager::instance().startGeneralTunnel(-1, destinationUri, options); });
}

int tunnelStartGeneralWithLocalPort(int localPort, const wchar_t* destinationUri, const wchar_t* options) {
  return guarded("kyr::tunnel::KYR_Tunnel_StartGeneral", -1,
                 [&] { return TunnelManager::instance().startGeneralTunnel(localPort, destinationUri, options); });
}

// A port without a tunnel is no failure: stopTunnel returns early and nothing is raised.
void tunnelStop(int port) {
  guarded("kyr::tunnel::TunnelStop", 0, [&] {
    TunnelManager::instance().stopTunnel(port);
    return 0;
  });
}

void tunnelStopAll() {
  guarded("kyr::tunnel::TunnelStopAll", 0, [&] {
    TunnelManager::instance().stopAllTunnels();
    return 0;
  });
}

void tunnelTestSetup(const wchar_t* ticket, const wchar_t* backend) {
  guarded("kyr::tunnel::TestSetup", 0, [&] {
    TunnelManager::instance().testSetup(ticket, backend);
    return 0;
  });
}

}  // namespace client
}  // namespace velmokyr
