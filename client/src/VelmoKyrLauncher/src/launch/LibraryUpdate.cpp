/*
 * Brings the client library folder to the version the server reports. The server is asked first;
 * then a named lock is held while the version file is compared, the archive fetched and unpacked,
 * and the new version file put in place. The helpers above the update turn a bad version file or a
 * failed step into the ServiceException the user sees.
 */
#include "launch/LibraryUpdate.h"

#include <log4cxx/logger.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "archive/SevenZip.h"
#include "guard/WorkerLock.h"
#include "reference/KyrLibraryUpdate.h"

namespace KYRLauncher {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void libraryNotFound() {
  throw ServiceException(KYRMSG_KYRR_PROGRESS_LIBNFND, MsgLib::message(KYRMSG_KYRP_STARTERERR).c_str(),
                         MsgLib::message(KYRMSG_KYRR_PROGRESS_LIBNFND).c_str());
}

[[noreturn]] void updateFailed(const wchar_t* what) {
  throw ServiceException(KYRMSG_KYRR_PROGRESS_ERRUPDT, MsgLib::message(KYRMSG_KYRP_STARTERERR).c_str(),
                         MsgLib::message(KYRMSG_KYRR_PROGRESS_ERRUPDT, what).c_str());
}

// The version the folder holds: false when there is no version file.
bool localVersion(const fs::path& file, int numbers[4]) {
  std::error_code error;
  // A missing file is no error but a first installation; the caller then updates whatever the
  // server's version is.
  if (!fs::exists(file, error)) return false;
  std::ifstream in(file);
  if (!in) libraryNotFound();
  char line[512] = {};
  in.getline(line, sizeof line);
  if (line[0] == '\0') libraryNotFound();
  // Numbers that do not parse keep the caller's zeros, so "4.2" counts as 4.2.0.0. Text after the
  // fourth number is ignored: "4.2.0.1.5" counts as 4.2.0.1.
  std::sscanf(line, "%d.%d.%d.%d", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
  return true;
}

}  // namespace

void updateLocalLibSrc(const std::wstring& libraryFolder,
                       const std::function<velmokyr::publishing::KYRVersion()>& serverVersion,
                       const StorageFetch& fetch, velmokyr::publishing::KYRVersion& version,
                       KYRConnector::IMessenger& messenger, const LibraryUpdateSettings& settings) {
  messenger.onProgress(MsgLib::message(KYRMSG_KYRR_PROGRESS_CMP));
  version = serverVersion();

  // A second launcher for the same server would otherwise unpack into, or delete, the folder under this one.
  KYRCommon::WorkerLockSettings lockSettings;
  lockSettings.globalFolder = fs::path(settings.lockFolder);
  lockSettings.maxWait = settings.lockWait;
  KYRCommon::WorkerLock lock(lockSettings, L"VelmoKYRLibrary");

  const fs::path folder(libraryFolder);
  const fs::path versionFile = folder / "KYRVersion";
  int local[4] = {0, 0, 0, 0};
  const bool known = localVersion(versionFile, local);
  const bool needed = !known || local[0] != version.majorVersion || local[1] != version.minorVersion ||
                      local[2] != version.patch || local[3] != version.revision;
  velmokyr::publishing::KYRVersion localRecord;
  localRecord.majorVersion = local[0];
  localRecord.minorVersion = local[1];
  localRecord.patch = local[2];
  localRecord.revision = local[3];
  const std::wstring serverText = kyrtools::reference::versionText(version);
  if (needed) {
    messenger.onProgress(MsgLib::message(KYRMSG_KYRR_PROGRESS_UPDT,
                                         kyrtools::reference::versionText(localRecord).c_str(), serverText.c_str()));
  }
  const std::wstring archive = libraryFolder + L"/VelmoKYRLibrary.7z";
  std::error_code error;
  if (!needed && fs::exists(fs::path(archive), error)) return;

  messenger.onProgress(MsgLib::message(KYRMSG_KYRR_PROGRESS_DOWNLOAD, L"VelmoKYRLibrary.7z"));
  // When the versions differ, an archive already in the folder does not spare the download, as it
  // may belong to the old version.
  fetchIntoPlace(archive, [&](const std::wstring& part) { fetch(version.clientLibraryVersion, part); }, nullptr,
                 "KYR library version from storage");
  if (!needed) return;

  if (KYRCommon::extract7zArchive(archive, libraryFolder) != 0) {
    LOG4CXX_ERROR(log4cxx::Logger::getLogger("KYR.Loader"), KYRCommon::last7zError());
    fs::remove(fs::path(archive), error);
    // The version file goes with the folder, so the next run finds none and updates again. Errors
    // of the removal are dropped in favour of the unpack failure.
    fs::remove_all(folder, error);
    updateFailed(L"KYRClientLibrary");
  }
  const fs::path temporary = folder / "KYRVersion.tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << KYRCommon::wideStringToUtf8(serverText);
    // Closing here flushes the text, so a failed write shows in the stream's state before the
    // rename; the destructor would hide it.
    out.close();
    if (!out) {
      fs::remove(temporary, error);
      updateFailed(L"KYRVersion");
    }
  }
  fs::rename(temporary, versionFile, error);
  if (error) updateFailed(L"KYRVersion");
}

}  // namespace KYRLauncher
