/*
 * Readies a session's web UI: picks its resources folder by release, lays a published patch into
 * it, gates releases and finds a port. patchWebUIResources validates the patch id and makes the
 * target folder, then hands unpackWebUIResources to runOncePerMarker, which decides whether
 * download and extraction run. The download lives in a fresh private folder that is removed on the
 * good and the failing path alike. The release gates and getFreePort share no state with the patch
 * step.
 */
#include "webui/WebUIResources.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <log4cxx/logger.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "archive/SevenZip.h"
#include "common/SystemError.h"
#include "guard/OncePerMarker.h"
#include "transfer/FileTransfer.h"

namespace kyrsession {
namespace {

namespace fs = std::filesystem;

log4cxx::LoggerPtr webUIResourcesLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.VelmoKyrSession");
  return l;
}

// A folder only this account may enter, named so that nobody can prepare it beforehand.
fs::path privateFolder(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in the buffer itself, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw fs::filesystem_error("mkdtemp", parent, std::error_code(errno, std::generic_category()));
  return pattern;
}

}  // namespace

fs::path webUIResourcesFolder(const fs::path& mainFolder, const VelmoVersionInfo& version) {
  if (version < kWebUIInMainProjectFrom) return mainFolder / "WebUI" / "resources";
  return mainFolder / "MainProject" / "WebUI" / "resources";
}

void patchWebUIResources(const WebUIPatchContext& context) {
  if (context.patchId.empty()) return;
  LOG4CXX_INFO(webUIResourcesLogger(), "Patching WebUI resources");
  // The id names the marker inside the main folder: it must stay one file name there.
  const std::wstring markerName = velmokyr::client::safeLocalFileName(context.patchId);
  const fs::path resources = webUIResourcesFolder(context.mainFolder, context.velmoVersion);
  // This runs before the marker is looked at, so a missing folder is made again even when the
  // patch itself is skipped.
  if (!fs::exists(resources)) fs::create_directories(resources);
  KYRCommon::runOncePerMarker(context.mainFolder / KYRCommon::wideStringToUtf8(markerName),
                              context.serviceName + context.patchId,
                              [&] { unpackWebUIResources(context, resources); }, context.locks);
}

void unpackWebUIResources(const WebUIPatchContext& context, const fs::path& target) {
  const fs::path folder = privateFolder(context.tempFolder, "webui-patch");
  const fs::path archive = folder / "patch.7z";
  try {
    velmokyr::client::GenericReceiveFile(*context.storage, context.ticket, context.patchId, KYRCommon::utf8StringToWide(archive.string()), nullptr);
    if (KYRCommon::extract7zArchive(KYRCommon::utf8StringToWide(archive.string()), KYRCommon::utf8StringToWide(target.string())) != 0) {
      throw ServiceException(KYRMSG_KYRT_STARTSESSIONERR, MsgLib::message(KYRMSG_KYRT_STARTSESSIONERR).c_str(),
                             KYRCommon::localCharsToWide(KYRCommon::last7zError()).c_str());
    }
  } catch (...) {
    std::error_code ignored;  // the failure that brought us here is the one to report
    fs::remove_all(folder, ignored);
    throw;
  }
  // Unlike the removal in the handler, this one throws when it fails, and the caller then sees the
  // unpacking as failed although the files are already in target.
  fs::remove_all(folder);
}

void checkWebUIRelease(const VelmoVersionInfo& version) {
  if (version < kWebUIOldestSupported) {
    throw std::runtime_error("VELMO version " + version.text() +
                             " is not supported. Please upgrade to VELMO 4.36 or higher.");
  }
}

bool needsWidgetServer(const VelmoVersionInfo& version) {
  return !(version < kWebUIOldestSupported) && version < kWebUIWithoutWidgetServerFrom;
}

std::string formatSystemError(const std::string& name, int code) {
  return name + " failed with error code '" + std::to_string(static_cast<unsigned>(code)) +
         "' : " + Common::errnoText(code);
}

uint16_t getFreePort(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // getaddrinfo refuses a call with neither host nor service, so an empty service becomes "0",
  // which also makes bind pick a free port. A null host together with AI_PASSIVE yields the
  // wildcard address.
  const int resolved = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                     service.empty() ? "0" : service.c_str(), &hints, &found);
  if (resolved != 0) throw std::runtime_error("Error resolving hostname " + host + ": " + ::gai_strerror(resolved));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, &::freeaddrinfo);
  const addrinfo* chosen = nullptr;
  // IPv4 wins wherever it stands in the list; the second loop searches only when no IPv4 entry was
  // found. chosen points into the list, so results must live until bind has read the address.
  for (const addrinfo* a = found; a != nullptr && chosen == nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET) chosen = a;
  for (const addrinfo* a = found; a != nullptr && chosen == nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET6) chosen = a;
  if (chosen == nullptr) throw std::runtime_error("Error resolving hostname " + host + ": no IPv4 or IPv6 address");

  const int s = ::socket(chosen->ai_family, chosen->ai_socktype | SOCK_CLOEXEC, chosen->ai_protocol);
  if (s < 0) throw std::runtime_error("Cannot open a new socket descriptor");
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // With port 0 the number exists only after bind, in the socket and not in ai_addr, so
  // getsockname has to read it back.
  if (::bind(s, chosen->ai_addr, chosen->ai_addrlen) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    // close may overwrite errno, so the cause is kept first.
    const int error = errno;
    ::close(s);
    throw std::runtime_error(formatSystemError("getFreePort", error));
  }
  ::close(s);
  const uint16_t port = bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                    : reinterpret_cast<const sockaddr_in&>(bound).sin_port;
  // The port is stored in network byte order: 8080 is the bytes 1F 90, which a little-endian
  // machine would read as 36895.
  return ntohs(port);
}

}  // namespace kyrsession
