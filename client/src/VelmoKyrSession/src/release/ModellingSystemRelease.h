#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "guard/WorkerLock.h"
#include "velmokyr/authentication/Records.h"
#include "velmokyr/publishing/Records.h"
#include "velmokyr/storage/Services.h"

namespace kyrsession {

// What the release step takes of the session: the worker's workspace, the project's release entry, the
// ticket and the storage service (the caller keeps it alive for the call), the worker locks, and the engine
// loader of the hosted modelling-system instance.
struct ReleaseContext {
  std::filesystem::path workspace;
  velmokyr::publishing::KYRVelmoEntry velmo;
  velmokyr::authentication::KYRTicket ticket;
  velmokyr::storage::IKYRStorageService* storage = nullptr;
  KYRCommon::WorkerLockSettings locks;
  // Loads the engine library from the folder; false when none loads there.
  std::function<bool(const std::string& libraryFolder)> loadEngine;
};

// Makes sure the worker holds the release unpacked in "<workspace>/VELMO/<serviceName>" (the workspace's
// "VELMO" folder for an empty name), unpacking it once per worker (marker: the file named after the release
// inside that folder, or the folder itself), then loads the engine from its "Bin" folder. Returns the
// release folder.
//
// Failure: DORVI::UserException 1 when the release folder cannot be made (or its name is no single folder
// name); what unpackVELMO throws; KYRCommon::WorkerLockError when the worker lock cannot be taken (nothing is
// unpacked then); ServiceException 1200 when the engine does not load. A failure before the marker leaves
// it unwritten, so the next session does the work again.
std::filesystem::path retrieveVELMO(const ReleaseContext& context);

// Downloads the release archive into `releaseFolder` under its stored file name, extracts it there and
// removes it. ServiceException 813 when storage knows no such version or object, 815 when the stored name is
// no plain file name ending in ".7z" (any case), 1005 with the extraction's text when extraction fails; the
// download's failures (downloadStoredFile); std::filesystem::filesystem_error "remove" when the archive
// cannot be removed.
void unpackVELMO(const ReleaseContext& context, const std::filesystem::path& releaseFolder);

}  // namespace kyrsession
