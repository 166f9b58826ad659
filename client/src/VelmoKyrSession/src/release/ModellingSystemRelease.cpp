/*
 * Puts a modelling-system release on the worker's disk and gets its engine loaded. retrieveVELMO
 * settles the release folder and its marker, passes unpackVELMO to runOncePerMarker as the work to
 * do once, and then calls the engine loader, whether or not this call did the unpacking.
 * unpackVELMO looks up the stored version, then the object behind it, and takes the archive's name
 * from there. Service and file names from the server go through plainName before a folder or file
 * is made from them.
 */
#include "release/ModellingSystemRelease.h"

#include <cwctype>
#include <system_error>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "archive/SevenZip.h"
#include "guard/OncePerMarker.h"
#include "release/StoredFileDownload.h"

namespace kyrsession {
namespace {

namespace fs = std::filesystem;

log4cxx::LoggerPtr modellingSystemReleaseLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.VelmoKyrSession");
  return l;
}

std::wstring wide(const fs::path& path) { return KYRCommon::utf8StringToWide(path.string()); }

// Names that come from the server become one folder or file name, never a path of their own.
bool plainName(const std::wstring& name) {
  // Refuses "a/b", "a\b" and "C:x". The null character needs its own search below, because the
  // character list given to find_first_of ends at its first null.
  return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"/\\:") == std::wstring::npos &&
         name.find(L'\0') == std::wstring::npos;
}

[[noreturn]] void notInStorage() {
  throw ServiceException(KYRMSG_KYRP_INVFILEREF, MsgLib::message(KYRMSG_KYRT_STARTSESSIONERR).c_str(),
                         MsgLib::message(KYRMSG_KYRP_INVFILEREF).c_str());
}

bool endsIn7z(const std::wstring& name) {
  // Asks for at least one character before the extension: "a.7z" has four and goes on, ".7z" has
  // three and fails.
  if (name.size() < 4) return false;
  std::wstring tail = name.substr(name.size() - 3);
  for (wchar_t& c : tail) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return tail == L".7Z";
}

}  // namespace

void unpackVELMO(const ReleaseContext& context, const fs::path& releaseFolder) {
  LOG4CXX_DEBUG(modellingSystemReleaseLogger(), "Check the storage service");
  const velmokyr::publishing::KYRVelmoEntry entry = context.velmo;
  const auto versions = context.storage->GetVersionInfo(context.ticket, {entry.storedID});
  if (versions.empty()) notInStorage();
  LOG4CXX_TRACE(modellingSystemReleaseLogger(), "GetObjectInfo");
  const auto objects = context.storage->GetObjectInfo(context.ticket, versions[0].path, {versions[0].label});
  if (objects.empty()) notInStorage();

  const std::wstring fileName = objects[0].fileName;
  LOG4CXX_TRACE(modellingSystemReleaseLogger(), "Check for 7z extension");
  // Both checks are needed: "x/y.7z" has the right ending but would name a file in another folder.
  if (!endsIn7z(fileName) || !plainName(fileName)) {
    throw ServiceException(KYRMSG_KYRP_INV7ZIP, MsgLib::message(KYRMSG_KYRT_STARTSESSIONERR).c_str(),
                           MsgLib::message(KYRMSG_KYRP_INV7ZIP, fileName.c_str()).c_str());
  }
  const fs::path archive = releaseFolder / KYRCommon::wideStringToUtf8(fileName);
  downloadStoredFile(*context.storage, context.ticket, entry.storedID, archive);

  LOG4CXX_DEBUG(modellingSystemReleaseLogger(), "Extract and check the content");
  // A failure here throws past the removal below, so the archive stays in the folder.
  if (KYRCommon::extract7zArchive(wide(archive), wide(releaseFolder)) != 0) {
    throw ServiceException(KYRMSG_KYRT_STARTSESSIONERR, MsgLib::message(KYRMSG_KYRT_STARTSESSIONERR).c_str(),
                           KYRCommon::localCharsToWide(KYRCommon::last7zError()).c_str());
  }
  fs::remove(archive);
}

fs::path retrieveVELMO(const ReleaseContext& context) {
  const std::wstring& serviceName = context.velmo.velmo.serviceName;
  fs::path releaseFolder = context.workspace / "VELMO";
  try {
    if (!serviceName.empty()) {
      // Thrown to reach the handler below, so a bad name and a folder that can't be made end in
      // the same UserException.
      if (!plainName(serviceName)) throw std::invalid_argument("no folder name");
      releaseFolder /= KYRCommon::wideStringToUtf8(serviceName);
    }
    if (!fs::exists(releaseFolder)) fs::create_directories(releaseFolder);
  } catch (const std::exception&) {
    // Built from the service name again, since releaseFolder lacks it when the name was refused.
    const fs::path shown = context.workspace / "VELMO" / KYRCommon::wideStringToUtf8ForLog(serviceName);
    throw DORVI::UserException(1, (L"Could not create VELMO destination folder " + wide(shown)).c_str(), true);
  }
  // The marker is a file named after the release inside its folder, or the folder itself.
  const fs::path marker = serviceName.empty() ? releaseFolder : releaseFolder / releaseFolder.filename();

  KYRCommon::runOncePerMarker(marker, serviceName, [&] { unpackVELMO(context, releaseFolder); }, context.locks);

  const fs::path library = releaseFolder / "Bin";
  // An unset loader counts as a failed load. The marker stays in place after this failure, because
  // the unpacking itself succeeded.
  if (!context.loadEngine || !context.loadEngine(library.string())) {
    throw ServiceException(KYRMSG_KYRP_STARTERERR, MsgLib::message(KYRMSG_KYRP_STARTERERR).c_str(),
                           (L"unable to load the velmo library from " + wide(library)).c_str());
  }
  LOG4CXX_INFO(modellingSystemReleaseLogger(), "Loaded VELMO from " << releaseFolder.string());
  return releaseFolder;
}

}  // namespace kyrsession
