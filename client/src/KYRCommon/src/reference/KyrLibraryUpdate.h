#pragma once

// Unpacks a packed application into its folder and brings the project's reference to the client library in
// line with the platform's version. The version the folder was last brought in line with is kept in the
// files "KYRVersion" and "KYRVersion-<version>" of the folder.
//
// Thread: the caller's; no lock. Two processes preparing one folder must be kept apart by the caller.
// Failure: ServiceException with the text of message 1200 and the codes 1230 (package does not open), 1200
// (extraction failed; the reader's text as detail), 1225 (no library reference, unreadable version file,
// failed substitution), 1229 (a library file or a version file cannot be written). What was done before a
// failure stays; the version files are written last, so a failed update runs again next time.

#include <string>

#include "velmokyr/publishing/Records.h"

namespace kyrtools {
namespace reference {

// Receives the progress texts of an update.
class ProgressFn {
public:
  virtual ~ProgressFn() = default;
  virtual void operator()(const wchar_t* text) = 0;
};

// Raises the failure of preparing an application: ServiceException `code` with the text of message 1200
// ("Application startup error") and the detail.
[[noreturn]] void throwStartupError(int code, const std::wstring& detail);

// The four numbers joined by ".".
std::wstring versionText(const velmokyr::publishing::KYRVersion& version);

// The key that names a modelling-system release among the library files: its major and minor number as
// the version text gives them ("24.4.1.2" gives "24.4", "4.9.0.1" gives "4.9"); a text of fewer parts as it
// is. The session host and the launcher both name the library file by it.
std::wstring versionKeyOf(const std::wstring& velmoVersion);

// `versionKey` names the modelling-system release in the name of its library file "VelmoKYR-<key>.vel".
void updateKyrLibrary(const std::wstring& packFile, const std::wstring& unpackFolder, const std::wstring& sourceFolder,
                      const std::wstring& versionKey, const velmokyr::publishing::KYRVersion& platformVersion,
                      ProgressFn& progress);

}  // namespace reference
}  // namespace kyrtools
