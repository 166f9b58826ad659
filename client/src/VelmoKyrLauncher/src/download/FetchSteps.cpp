/*
 * Turns a release id or an application id into a file on disk and downloads it only when the final
 * path does not exist yet. Both steps derive the target path first and then leave the transfer to
 * fetchIntoPlace, which works on a part file beside the target and renames it last. The transfers
 * and the check come in as callables, so this code settles order and naming but not how the bytes
 * move. Failures leave as exceptions, and the closing progress message is sent only when a step
 * succeeds.
 */
#include "download/FetchSteps.h"

#include <log4cxx/logger.h>

#include <filesystem>
#include <system_error>

#include "DORVI/Exception.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "common/PathComponent.h"
#include "net/Exception.h"
#include "net/URI.h"

namespace KYRLauncher {

namespace {

log4cxx::LoggerPtr fetchStepsLoader() { return log4cxx::Logger::getLogger("KYR.Loader"); }

std::string text(const std::wstring& wide) { return KYRCommon::wideStringToUtf8ForLog(wide); }

// With the error_code overload a failed lookup does not throw; it reads as a missing file, and the
// caller goes on to download.
bool exists(const std::wstring& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(path), error);
}

// Runs inside the catch block of fetchIntoPlace, so a failure is logged here instead of thrown,
// which would replace the one being reported. A part file that was never created is no error:
// remove then returns false and leaves the error code clear.
void removePart(const std::wstring& part) {
  try {
    std::error_code error;
    std::filesystem::remove(std::filesystem::path(part), error);
    if (error) throw std::system_error(error);
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(fetchStepsLoader(), "while removing '" << text(part) << "': " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(fetchStepsLoader(), "while removing '" << text(part) << "': unknown error");
  }
}

}  // namespace

std::wstring releaseProgramPath(const std::wstring& velmoFolder, const std::wstring& velmoVersionID) {
  // compare cuts the range to the text's length, so an id shorter than four characters, even an
  // empty one, does not throw and counts as a stored id.
  if (velmoVersionID.compare(0, 4, L"http") != 0) {
    return velmoFolder + L"/" + requireSafeComponent(velmoVersionID, "stored release id");
  }
  std::wstring name;
  try {
    const std::string path = net::URI::FromString(KYRCommon::wideStringToUtf8(velmoVersionID)).getPath();
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) name = KYRCommon::utf8StringToWide(path.substr(slash + 1));
  } catch (const net::Exception&) {
    // A URL that cannot be parsed ends in the same exception as one without a usable last segment.
    name.clear();
  }
  if (!Common::isSafePathComponent(name)) {
    const std::wstring message = L"unable to determine filename part of VELMO uri='" + velmoVersionID + L"'";
    throw DORVI::Exception(message.c_str(), true);
  }
  return velmoFolder + L"/" + name;
}

void fetchIntoPlace(const std::wstring& target, const std::function<void(const std::wstring& part)>& fetch,
                    const std::function<void(const std::wstring& part)>& check, const char* what) {
  const std::wstring part = target + L".part";
  try {
    LOG4CXX_INFO(fetchStepsLoader(), "Downloading " << what << " to '" << text(part) << "'");
    fetch(part);
    if (check) check(part);
    // The part file lies in the target's own folder, so the rename stays within one file system
    // and needs no copying.
    std::filesystem::rename(std::filesystem::path(part), std::filesystem::path(target));
    LOG4CXX_INFO(fetchStepsLoader(), "Renamed '" << text(part) << "' to '" << text(target) << "'");
  } catch (...) {
    removePart(part);
    throw;
  }
}

std::wstring releaseStep(const LocalFolders& folders, const std::wstring& velmoVersionID,
                         KYRConnector::IMessenger& messenger, const StorageFetch& storage, const WebFetch& web,
                         const ReleaseCheck& check) {
  const std::wstring program = releaseProgramPath(folders.velmoFolder, velmoVersionID);
  if (exists(program)) {
    // A program that fails here stays on disk and is not downloaded again; the exception goes
    // straight to the caller.
    check(program);
  } else {
    messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERDOWNVEL));
    // Checked first, then made executable: the program is run under its final name.
    const auto checkAndAllow = [&check](const std::wstring& part) {
      check(part);
      // Adding keeps the read and write bits as they are. This still works on the part file, so a
      // failure here discards the download too.
      std::filesystem::permissions(std::filesystem::path(part),
                                   std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                       std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
    };
    if (velmoVersionID.compare(0, 4, L"http") == 0) {
      fetchIntoPlace(program, [&](const std::wstring& part) { web(velmoVersionID, part); }, checkAndAllow,
                     "VELMO version from cloud front");
    } else {
      fetchIntoPlace(program, [&](const std::wstring& part) { storage(velmoVersionID, part); }, checkAndAllow,
                     "VELMO version from storage");
    }
  }
  messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERUPDVEL));
  return program;
}

std::wstring applicationStep(const LocalFolders& folders, const std::wstring& projectFileID,
                             KYRConnector::IMessenger& messenger, const StorageFetch& storage,
                             const ReleaseCheck& check) {
  // The id is tested before the first message or transfer, so one such as "../x" throws with
  // nothing written.
  const std::wstring package =
      folders.projectFolder + L"/" + requireSafeComponent(projectFileID, "stored application id") + L".VelmoPack";
  if (!exists(package)) {
    messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERDOWNAPP));
    fetchIntoPlace(package, [&](const std::wstring& part) { storage(projectFileID, part); }, check,
                   "model version from storage");
  }
  messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERUPDAPP));
  return package;
}

}  // namespace KYRLauncher
