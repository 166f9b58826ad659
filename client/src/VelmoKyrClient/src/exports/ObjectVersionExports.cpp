/*
 * Deletes one version or all versions of a stored object, or replaces its authorization list,
 * through the storage service. Each function converts and checks its arguments inside runExport
 * before its single callStorage, so a bad argument ends the call with nothing sent. callStorage
 * may run its lambda a second time with a renewed ticket, so the lambda only reads values prepared
 * outside it.
 */
#include "exports/ObjectVersionExports.h"

#include <log4cxx/logger.h>

#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/MsgLib.h"
#include "exports/ExportFrame.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "velmokyr/storage/Services.h"

namespace velmokyr {
namespace client {

namespace {

using Ticket = DLLInstanceData::Ticket;
using Storage = velmokyr::storage::IKYRStorageService;

}  // namespace

int deleteObjectVersion(const char* versionText) {
  return runExport(KYRMSG_CLI_KYRSDELVER, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRS_DeleteObjectVersion");
    const std::wstring versionID = convertArgument(versionText);
    requireText(versionID, L"versionID");
    // The service takes a list of ids; this export sends exactly one.
    const std::vector<std::wstring> ids{versionID};
    callStorage([&](Storage& storage, const Ticket& ticket) { return storage.DeleteObjectVersion(ticket, ids); });
    return 1;
  });
}

int deleteObjectAllVersions(const char* pathText, const char* separatorText, const char* labelText) {
  return runExport(KYRMSG_CLI_KYRSDELALLVER, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRS_DeleteObjectAllVersions");
    // An empty path or label is refused here, each under its own argument name.
    const ObjectPlace place = objectPlace(pathText, separatorText, labelText);
    const std::wstring& path = place.path;
    const std::wstring& label = place.label;
    const std::vector<std::wstring> segments = pathSegments(path);
    callStorage([&](Storage& storage, const Ticket& ticket) {
      return storage.DeleteObjectAllVersions(ticket, segments, label.c_str());
    });
    return 1;
  });
}

int updateObject(const char* pathText, const char* separatorText, const char* labelText,
                 const char* authorizationText) {
  return runExport(KYRMSG_CLI_KYRSUPDTOBJ, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRS_UpdateObject");
    const ObjectPlace place = objectPlace(pathText, separatorText, labelText);
    const std::wstring& path = place.path;
    const std::wstring& label = place.label;
    const std::wstring authorization = convertArgument(authorizationText);
    const std::vector<std::wstring> segments = pathSegments(path);
    std::vector<velmokyr::authentication::KYREntityAuthorization> auth;
    // Parsed before the remote call, so malformed text such as "#7+4x2" never reaches the server.
    // The callback gives the signed-in user's entity, whose own rights are kept: "#3+10" from user
    // 42 becomes entity 10 with 3 and entity 42 with 7.
    KYRCommon::parseAuthorizationText(authorization, auth, true, [] {
      return static_cast<int>(DLLInstanceData::getInstance()->getCurrentUser().entity);
    });
    callStorage([&](Storage& storage, const Ticket& ticket) {
      return storage.UpdateObject(ticket, segments, label.c_str(), auth);
    });
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
