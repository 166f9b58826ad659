#include "exports/ObjectListExports.h"

#include <log4cxx/logger.h>

#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/ServiceRecords.h"
#include "exports/ExportFrame.h"
#include "exports/SetOutputs.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"
#include "velmokyr/storage/Services.h"

namespace velmokyr {
namespace client {

namespace {

using Ticket = DLLInstanceData::Ticket;
using Storage = velmokyr::storage::IKYRStorageService;
using velmokyr::storage::KYRObjectInfo;

log4cxx::LoggerPtr logger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library");
  return l;
}

// The rights (bits 1, 2, 4) the ticket's user holds by an authorization list: those its entries allow and
// none of them deny.
int effectiveRights(const std::vector<velmokyr::authentication::KYREntityAuthorization>& list, const Ticket& ticket) {
  const velmokyr::authentication::AuthorizationResult result(list, ticket.user.entity, ticket.groups);
  return result.allow.authorization & ~result.deny.authorization & 7;
}

int listObjects(const std::wstring& path, std::int32_t maxKeys, std::int32_t offset, std::vector<KYRObjectInfo>& list) {
  return runExport(KYRMSG_CLI_KYRSLISTOBJ, [&] {
    LOG4CXX_DEBUG(logger(), "KYRS_ListObjects");
    const std::vector<std::wstring> segments = pathSegments(path);
    // One page of labels (the caller pages with another offset), then their records in the server's order.
    const std::vector<std::wstring> labels = callStorage([&](Storage& storage, const Ticket& ticket) {
      return storage.ListObjects(ticket, segments, maxKeys, offset);
    });
    list = callStorage(
        [&](Storage& storage, const Ticket& ticket) { return storage.GetObjectInfo(ticket, segments, labels); });
    return 1;
  });
}

}  // namespace

int listObjectsInSet(bool effective, const char* pathText, const char* separatorText, int maxKeys, int offset,
                     int setHandle, int fileNameHandle, int typeHandle, int versionsHandle, int authHandle) {
  return runExport(KYRMSG_CLI_KYRSLISTOBJ, [&] {
    LOG4CXX_TRACE(logger(), (effective ? "KYRS_ListObjectsEffectiveAuth" : "KYRS_ListObjectsInSet"));
    const std::wstring path = convertArgument(pathText);
    requireText(path, L"path");
    convertArgument(separatorText);
    checkStringHandle(setHandle, fileNameHandle, L"fileNameHandle");
    checkStringHandle(setHandle, typeHandle, L"typeHandle");
    const int versionsKind = checkNumericHandle(setHandle, versionsHandle, L"verContHandle");
    const int authKind = effective ? checkNumericHandle(setHandle, authHandle, L"authHandle")
                                   : checkStringHandle(setHandle, authHandle, L"authHandle");
    std::vector<KYRObjectInfo> list;
    // A failed listing has recorded itself; the model stays as it was.
    const int listed = listObjects(path, maxKeys, offset, list);
    if (listed != 1) return listed;
    // The user and groups every object's rights are judged for: the ticket as it is now, taken once.
    Ticket ticket;
    if (effective) ticket = DLLInstanceData::getInstance()->getTicket(false);
    SetWriter set(setHandle);
    set.empty();
    for (const KYRObjectInfo& info : list) {
      const std::int32_t element = set.add(info.label);
      set.assignText(fileNameHandle, element, info.fileName);
      set.assignText(typeHandle, element, info.type);
      set.assignNumber(versionsHandle, versionsKind, element, info.versions);
      if (effective) {
        set.assignNumber(authHandle, authKind, element, effectiveRights(info.authorization, ticket));
      } else {
        set.assignText(authHandle, element, KYRCommon::formatAuthorizationText(info.authorization));
      }
    }
    return 1;
  });
}

int getEffectiveObjectInfo(const char* pathText, const char* separatorText, const char* labelText,
                           int fileNameHandle, int fileTypeHandle, int* versions, int* effectiveAuth,
                           int lastVersionHandle) {
  return runExport(KYRMSG_CLI_KYRSINFOOBJ, [&] {
    LOG4CXX_DEBUG(logger(), "KYRS_GetEffectiveObjectInfo");
    const std::wstring path = convertArgument(pathText);
    requireText(path, L"path");
    convertArgument(separatorText);
    const std::wstring label = convertArgument(labelText);
    requireText(label, L"label");
    // Written back in the reverse order when the frame ends, also on failure.
    TCHAR2OutHandle fileName(fileNameHandle, L"fileName");
    TCHAR2OutHandle fileType(fileTypeHandle, L"fileType");
    TCHAR2OutHandle lastVersionID(lastVersionHandle, L"lastVersionID");
    const std::vector<std::wstring> segments = pathSegments(path);
    const std::vector<std::wstring> labels{label};
    // The rights are judged for the ticket the successful attempt carried.
    Ticket used;
    const std::vector<KYRObjectInfo> infos = callStorage([&](Storage& storage, const Ticket& ticket) {
      used = ticket;
      return storage.GetObjectInfo(ticket, segments, labels);
    });
    // The server leaves out what it does not show the user: that is no object to report on.
    if (infos.empty()) throw DLLException(L"ObjectInfo for " + label + L" not found", 2000);
    const KYRObjectInfo& info = infos.front();
    fileName = info.fileName;
    fileType = info.type;
    if (versions != nullptr) *versions = info.versions;
    if (effectiveAuth != nullptr) *effectiveAuth = effectiveRights(info.authorization, used);
    lastVersionID = info.lastVersionID;
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
