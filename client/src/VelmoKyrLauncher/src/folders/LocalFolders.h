#pragma once

#include <string>

#include "progress/Messenger.h"

namespace KYRLauncher {

// Where the launcher keeps what it fetches, all absolute and without a trailing separator:
//   <data root>/VELMO/KYR/VELMO                              modelling-system releases, one program each
//   <data root>/VELMO/KYR/<server host>                      everything of one server
//   <data root>/VELMO/KYR/<server host>/VelmoKYRLibrary-2.0  the client library
//   <data root>/VELMO/KYR/<server host>/<application name>   packed applications and their unpack folders
//   <temporary folder>/<new GUID>                            the configuration of this one start
struct LocalFolders {
  std::wstring velmoFolder;
  std::wstring serverFolder;
  std::wstring libraryFolder;
  std::wstring projectFolder;
  std::wstring configFolder;
};

// `name`, or std::runtime_error "the <what> '<name>' is no plain file name" when it is not a safe path
// component (Common::isSafePathComponent):
// a name from the server or the command line never reaches outside its folder.
const std::wstring& requireSafeComponent(const std::wstring& name, const char* what);

// The host of an endpoint URL as the URI parser reads it (user information, port and path left out; an IPv6
// address without its brackets). std::runtime_error for an endpoint without "//", or whose host is empty
// or would not be a safe folder name.
std::wstring serverHostOf(const std::string& endpointUtf8);

// VELMOKYRCLIENTDATADIR when set, else $XDG_DATA_HOME when absolute, else $HOME/.local/share; empty when
// none of them is known.
std::wstring dataRoot();
// The system's temporary folder without a trailing separator ($TMPDIR, else /tmp).
std::wstring getTempFolder();
// The base folder of the last getLocalFolders (<data root>/VELMO/KYR); the folder errors name it.
std::wstring baseFolder();

// Reports "Starting application <name> <version>" (and the VELMO_KYR_SERVER line when that is set), then
// makes the tree above where it is missing, one level each; the data root itself is never made. A folder
// that cannot be made is not detected here: the first write into it fails. Failures after the host has
// been read become ServiceException 1211 naming the base folder; an unusable host or application name
// ends the call before any folder is made.
LocalFolders getLocalFolders(const std::wstring& name, const std::wstring& version, KYRConnector::IMessenger& messenger,
                             std::string endpointUtf8);

}  // namespace KYRLauncher
