#pragma once

// Brings a hosted session's application onto the worker: the packed application is downloaded into the
// model folder once per worker, unpacked and pointed at the platform's client library once per worker and
// platform version, and a logging configuration the application ships sets the session host's logger
// levels.
//
// Thread: the session's main thread. Processes of one worker are kept apart by the worker locks: per
// application one lock for the download and one for the unpacking, so two sessions of the same
// application never work on it at once and sessions of different applications never wait for each other.
// Failure: everything is raised (below); a failed download or unpacking leaves no marker, so the next
// session does the work again.

#include <filesystem>
#include <functional>
#include <string>

#include "guard/WorkerLock.h"
#include "reference/KyrLibraryUpdate.h"
#include "velmokyr/publishing/Records.h"

namespace kyrsession {

// What the download needs of the session's link to the server.
class PackageFetcher {
public:
  virtual ~PackageFetcher() = default;
  // Fetches the stored version `storedId` into the file at `path` (created or replaced). Throws on any
  // failure it sees.
  virtual void fetch(const std::wstring& storedId, const std::filesystem::path& path) = 0;
};

struct ApplicationSetup {
  // The application's folder on the worker; created with its missing parents.
  std::filesystem::path modelFolder;
  // The storage id of the packed application: the package's and the markers' file names.
  std::wstring storedId;
  // The client library that fits the platform.
  std::wstring velmoKyrLibrary;
  // The modelling-system release's version text, e.g. "24.4.1.2".
  std::wstring velmoVersion;
  velmokyr::publishing::KYRVersion platformVersion;
  KYRCommon::WorkerLockSettings locks;
};

// The progress texts of the reference update, converted for an optional narrow callback.
class ProgressFnImpl : public kyrtools::reference::ProgressFn {
public:
  explicit ProgressFnImpl(std::function<void(const char*)> callback = nullptr) : callback_(std::move(callback)) {}
  void operator()(const wchar_t* text) override;

private:
  std::function<void(const char*)> callback_;
};

// Prepares the model folder and returns the package file. Throws DORVI::UserException 1 when the folder
// cannot be made, ServiceException 1200 when the stored id is not a plain file name or the fetcher left no
// package behind, the fetcher's and the reference update's exceptions as they come, KYRCommon's
// WorkerLockError when a lock cannot be taken, and std::filesystem::filesystem_error ("exists") when the
// logging configuration's status cannot be asked.
std::filesystem::path retrieveMODEL(const ApplicationSetup& setup, PackageFetcher& fetcher);

}  // namespace kyrsession
