#include "application/ApplicationDownload.h"

#include <system_error>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/TextConversion.h"
#include "application/LoggerLevels.h"
#include "guard/OncePerMarker.h"
#include "package/PackageText.h"
#include "storage/StorageUtils.h"

namespace kyrsession {

namespace fs = std::filesystem;

namespace {

log4cxx::LoggerPtr applicationDownloadLogger() {
  static log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("KYR.VelmoKyrSession");
  return instance;
}

// A fetch that ended without an error must still have left a package: a failure the link did not report
// must not be taken for a download.
void checkPackage(const fs::path& packageFile, const std::wstring& storedId) {
  std::error_code error;
  const bool regular = fs::is_regular_file(fs::symlink_status(packageFile, error));
  if (regular && Storage::StgOpenStorageForReading(packageFile.wstring())) return;
  fs::remove(packageFile, error);
  kyrtools::reference::throwStartupError(KYRMSG_KYRP_STARTERERR, L"The download of '" + storedId + L"' left no packed application at '" + packageFile.wstring() + L"'");
}

}  // namespace

void ProgressFnImpl::operator()(const wchar_t* text) {
  if (callback_) callback_(KYRCommon::wideCharsToLocal(text).c_str());
}

fs::path retrieveMODEL(const ApplicationSetup& setup, PackageFetcher& fetcher) {
  const std::wstring& id = setup.storedId;
  // The id names files in the shared model folder: one plain name, never a path.
  if (kyrtools::package::packagePathComponents(id).size() != 1 || id.find_first_of(L"/\\") != std::wstring::npos) {
    kyrtools::reference::throwStartupError(KYRMSG_KYRP_STARTERERR, L"Invalid stored id '" + id + L"'");
  }
  {
    // Another session may make the folder between any check and our own creation: what counts is that a
    // folder stands there afterwards.
    std::error_code error;
    fs::create_directories(setup.modelFolder, error);
    if (error || !fs::is_directory(setup.modelFolder, error)) {
      const std::string text =
          "Could not create MODELS destination folder '" + setup.modelFolder.string() + "'";
      throw DORVI::UserException(1, text.c_str(), true);
    }
  }
  const fs::path packageFile = setup.modelFolder / (id + L".velmopack");

  KYRCommon::runOncePerMarker(
      setup.modelFolder / id, id,
      [&] {
        fetcher.fetch(id, packageFile);
        checkPackage(packageFile, id);
      },
      setup.locks);

  const std::wstring platform = kyrtools::reference::versionText(setup.platformVersion);
  KYRCommon::runOncePerMarker(
      setup.modelFolder / (L"KYRVersion-" + platform), id + L".unpack",
      [&] {
        ProgressFnImpl progress;
        kyrtools::reference::updateKyrLibrary(packageFile.wstring(), setup.modelFolder.wstring(), setup.velmoKyrLibrary,
                                              kyrtools::reference::versionKeyOf(setup.velmoVersion),
                                              setup.platformVersion, progress);
      },
      setup.locks);

  const fs::path loggerConfig = setup.modelFolder / "LoggerConfig.xml";
  std::error_code error;
  const fs::file_status status = fs::status(loggerConfig, error);
  if (error && error != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", loggerConfig, error);
  if (fs::exists(status)) {
    LOG4CXX_WARN(applicationDownloadLogger(), "User specified logfile '" << loggerConfig.string()
                                                       << "' exists, overriding default loglevels and/or appenders");
    applyLoggerLevels(loggerConfig);
  }
  return packageFile;
}

}  // namespace kyrsession
