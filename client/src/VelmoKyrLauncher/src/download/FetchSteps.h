#pragma once

#include <functional>
#include <string>

#include "folders/LocalFolders.h"
#include "progress/Messenger.h"

namespace KYRLauncher {

// Fetches one stored object (by its id) into a file path.
using StorageFetch = std::function<void(const std::wstring& storedId, const std::wstring& path)>;
// Fetches a web location into a file path.
using WebFetch = std::function<void(const std::wstring& url, const std::wstring& path)>;
// Throws when the file at the path may not be run.
using ReleaseCheck = std::function<void(const std::wstring& path)>;

// The path of the release program: "<velmoFolder>/<velmoVersionID>" for a stored release, and for a web
// release (an id starting with "http") "<velmoFolder>/<last segment of the URL's path>", the query left
// out. DORVI::Exception "unable to determine filename part of VELMO uri='<id>'" for a URL whose path has no
// plain last segment; std::runtime_error for a stored id that is no plain file name.
std::wstring releaseProgramPath(const std::wstring& velmoFolder, const std::wstring& velmoVersionID);

// One guarded download: `fetch` writes "<target>.part", `check` (when set) examines it, and only then it
// takes the target's name (replacing one that is there). On any failure the part file is removed (a failed
// removal is logged at ERROR and otherwise ignored) and the failure goes on.
void fetchIntoPlace(const std::wstring& target, const std::function<void(const std::wstring& part)>& fetch,
                    const std::function<void(const std::wstring& part)>& check, const char* what);

// The release step: downloads the release when its program is missing (reporting "Downloading VELMO
// version..."), from storage or the web, checks it and gives it its name. A release that is already there
// is checked too, so one changed after its download is never started. Reports "VELMO version updated." in
// both cases. Returns the program's path.
std::wstring releaseStep(const LocalFolders& folders, const std::wstring& velmoVersionID,
                         KYRConnector::IMessenger& messenger, const StorageFetch& storage, const WebFetch& web,
                         const ReleaseCheck& check);

// The application step: downloads "<projectFolder>/<projectFileID>.VelmoPack" when it is missing
// (reporting "Downloading application..."), then reports "Application updated.". `check` (when set)
// examines a new download before it takes its name. Returns the package's path.
std::wstring applicationStep(const LocalFolders& folders, const std::wstring& projectFileID,
                             KYRConnector::IMessenger& messenger, const StorageFetch& storage,
                             const ReleaseCheck& check = nullptr);

}  // namespace KYRLauncher
