#pragma once

// The client library in the launcher's library folder, kept at the server's version: the folder holds the
// archive "VelmoKYRLibrary.7z", its unpacked files and the version file "KYRVersion" (the four numbers joined
// by ".", written last, so an interrupted update is repeated).

#include <chrono>
#include <functional>
#include <string>

#include "download/FetchSteps.h"
#include "progress/Messenger.h"
#include "velmokyr/publishing/Records.h"

namespace KYRLauncher {

struct LibraryUpdateSettings {
  // Launchers updating the same folder take turns on a lock in this folder (made with the lock).
  std::wstring lockFolder;
  std::chrono::milliseconds lockWait{std::chrono::minutes(10)};
};

// Reports "Comparing with KYR server version", asks the server's version (`serverVersion`, copied into
// `version`), compares it with the version file and, when they differ, reports "Updating from <local> to
// <server>.", downloads the archive (stored id: the server's clientLibraryVersion; "Downloading file:
// VelmoKYRLibrary.7z"), unpacks it into the folder and writes the version file. With equal versions only a
// missing archive is downloaded, and nothing unpacked. Failures: ServiceException 1225 "Library not found in
// the model." for a version file that exists but cannot be read or is empty; 1229 with "KYRClientLibrary"
// when the archive does not unpack (archive and folder are removed), with "KYRVersion" when the version
// file cannot be written; the download's and the lock's failures as they come.
void updateLocalLibSrc(const std::wstring& libraryFolder,
                       const std::function<velmokyr::publishing::KYRVersion()>& serverVersion,
                       const StorageFetch& fetch, velmokyr::publishing::KYRVersion& version,
                       KYRConnector::IMessenger& messenger, const LibraryUpdateSettings& settings);

}  // namespace KYRLauncher
