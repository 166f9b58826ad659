#pragma once

// What the web UI of a hosted session needs before the modelling system starts: the resource patch
// published for the application laid into its web-UI resources folder once per worker, the release gates,
// and a free port on the loopback address for the modelling system's web-UI engine.

#include <cstdint>
#include <filesystem>
#include <string>

#include "guard/WorkerLock.h"
#include "program/VelmoVersionInfo.h"
#include "velmokyr/authentication/Records.h"
#include "velmokyr/storage/Services.h"

namespace kyrsession {

// What the patch step takes of the session. The storage service is kept alive by the caller for the call.
struct WebUIPatchContext {
  std::filesystem::path mainFolder;
  // The session's own temporary folder: the patch archive is downloaded there, never to a shared place.
  std::filesystem::path tempFolder;
  VelmoVersionInfo velmoVersion;
  std::wstring patchId;      // the stored id of the patch archive; empty when the application has none
  std::wstring serviceName;  // the release's service name, which starts the lock name
  velmokyr::authentication::KYRTicket ticket;
  velmokyr::storage::IKYRStorageService* storage = nullptr;
  KYRCommon::WorkerLockSettings locks;
};

// Releases from this one on keep the application's web UI below "MainProject".
inline constexpr VelmoVersionInfo kWebUIInMainProjectFrom{4, 40, 0, 0};
// The oldest release with a web UI this host can serve.
inline constexpr VelmoVersionInfo kWebUIOldestSupported{4, 36, 0, 0};
// Releases from this one on serve the web UI themselves: no widget server is started.
inline constexpr VelmoVersionInfo kWebUIWithoutWidgetServerFrom{24, 4, 0, 0};

// "<main>/WebUI/resources", or "<main>/MainProject/WebUI/resources" for 4.40 and later.
std::filesystem::path webUIResourcesFolder(const std::filesystem::path& mainFolder, const VelmoVersionInfo& version);

// Lays the patch into the resources folder (made when missing), once per worker and patch id: the marker is
// the file named after the patch id in the main folder, the lock name the service name followed by the patch
// id. Nothing happens without a patch id. Throws std::runtime_error for a patch id that is no plain file
// name; std::filesystem::filesystem_error when the folder cannot be made; what unpackWebUIResources and the
// worker lock throw (no marker is written then).
void patchWebUIResources(const WebUIPatchContext& context);

// Downloads the patch archive into a folder of unpredictable name made inside the session's temporary
// folder (only this account may enter it), extracts it into `target` and removes the download, also when
// something fails. ServiceException 1005 with the extraction's text when extraction fails; the download's
// failures as they came; std::filesystem::filesystem_error when the download folder cannot be made.
void unpackWebUIResources(const WebUIPatchContext& context, const std::filesystem::path& target);

// Throws std::runtime_error "VELMO version <a.b.c.d> is not supported. Please upgrade to VELMO 4.36 or
// higher." for releases below 4.36.
void checkWebUIRelease(const VelmoVersionInfo& version);

// Whether the release needs the separate widget server (4.36 up to, not including, 24.4).
bool needsWidgetServer(const VelmoVersionInfo& version);

// The port the system gives a TCP socket bound on `host` (all addresses when empty) and `service` (any
// free port when empty). The port is only free while it is read back: the socket is closed before the
// caller uses it. Throws std::runtime_error "Error resolving hostname <host>: <text>" when the resolver
// fails, "Cannot open a new socket descriptor", or formatSystemError("getFreePort", errno).
uint16_t getFreePort(const std::string& host, const std::string& service);

// "<name> failed with error code '<code>' : <system text>".
std::string formatSystemError(const std::string& name, int code);

}  // namespace kyrsession
