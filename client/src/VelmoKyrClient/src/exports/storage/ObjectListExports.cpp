/*
 * Turns the texts and parameter handles of a calling model into storage requests and writes the
 * returned records back, as elements of a set or as single outputs. Each exported body runs inside
 * runExport under a message code of its operation and returns 1 once its outputs are given.
 * Requests go through callStorage, which hands the lambda the storage service and a ticket. The
 * two set functions check their handles, list through a helper with a frame of its own, and only
 * then empty and refill the set. The single-record functions set up their output handles before
 * the request and fill them from the first record.
 */
#include "exports/storage/ObjectListExports.h"

#include <log4cxx/logger.h>

#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/ServiceRecords.h"
#include "KYRCommon/TextConversion.h"
#include "exports/ExportFrame.h"
#include "exports/SetOutputs.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"
#include "velmokyr/storage/Services.h"

namespace velmokyr {
namespace client {

namespace {

using Ticket = DLLInstanceData::Ticket;
using Storage = velmokyr::storage::IKYRStorageService;
using velmokyr::storage::KYRObjectInfo;

// The rights (bits 1, 2, 4) the ticket's user holds by an authorization list: those its entries allow and
// none of them deny.
int effectiveRights(const std::vector<velmokyr::authentication::KYREntityAuthorization>& list, const Ticket& ticket) {
  // A denial wins over any number of entries that allow the same right: allowed 7 with denied 2
  // gives 7 & ~2 & 7 = 5. The final 7 is needed because inverting the denied bits sets all the
  // higher ones, which would let other allowed bits through.
  const velmokyr::authentication::AuthorizationResult result(list, ticket.user.entity, ticket.groups);
  return result.allow.authorization & ~result.deny.authorization & 7;
}

// Returns 1 with the page in list, otherwise what the frame gives for a failure. The list is
// assigned only after both requests have succeeded, so a failure of either leaves it as the caller
// passed it.
int listObjects(const std::wstring& path, std::int32_t maxKeys, std::int32_t offset, std::vector<KYRObjectInfo>& list) {
  return runExport(KYRMSG_CLI_KYRSLISTOBJ, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRS_ListObjects");
    const std::vector<std::wstring> segments = pathSegments(path);
    // One page of labels (the caller pages with another offset), then their records in the server's order.
    const std::vector<std::wstring> labels = callStorage([&](Storage& storage, const Ticket& ticket) {
      return storage.ListObjects(ticket, segments, maxKeys, offset);
    });
    // The page limits were used up by the first request; this one names exactly the labels it
    // returned. An empty page still makes this request, with no labels.
    list = callStorage(
        [&](Storage& storage, const Ticket& ticket) { return storage.GetObjectInfo(ticket, segments, labels); });
    return 1;
  });
}

// Works in two steps like listObjects: one page of ids, then their records, with list untouched
// unless both succeed.
int listVersions(const std::wstring& path, const std::wstring& label, std::int32_t maxKeys, std::int32_t offset,
                 std::vector<velmokyr::storage::KYRObjectVersionInfo>& list) {
  return runExport(KYRMSG_CLI_KYRSLISTVER, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRS_ListVersions");
    const std::vector<std::wstring> segments = pathSegments(path);
    const std::vector<std::wstring> ids = callStorage([&](Storage& storage, const Ticket& ticket) {
      return storage.ListVersions(ticket, segments, label.c_str(), maxKeys, offset);
    });
    // The ids alone pick the records here; path and label were needed only to find them.
    list = callStorage([&](Storage& storage, const Ticket& ticket) { return storage.GetVersionInfo(ticket, ids); });
    return 1;
  });
}

}  // namespace

int listVersionsInSet(const char* pathText, const char* separatorText, const char* labelText, int maxKeys, int offset,
                      int setHandle, int sizeHandle, int dateHandle) {
  return runExport(KYRMSG_CLI_KYRSLISTVER, [&] {
    LOG4CXX_TRACE(libraryLogger(), "KYRS_ListVersionsInSet");
    // The references below point into this object, so it has to live as long as they are used.
    const ObjectPlace place = objectPlace(pathText, separatorText, labelText);
    const std::wstring& path = place.path;
    const std::wstring& label = place.label;
    // The handles are checked before the server is asked and before the set is emptied, so a
    // handle refused here costs no request and leaves the set's elements alone. The kind returned
    // for the size handle decides below how sizes are stored.
    requireHandle(setHandle, L"setHandle");
    const int sizeKind = checkNumericHandle(setHandle, sizeHandle, L"sizeHandle");
    checkStringHandle(setHandle, dateHandle, L"dateHandle");
    std::vector<velmokyr::storage::KYRObjectVersionInfo> list;
    const int listed = listVersions(path, label, maxKeys, offset, list);
    // The set is still untouched here, so a failed listing keeps its old elements. An empty page
    // is no failure: it goes on and leaves the set empty.
    if (listed != 1) return listed;
    SetWriter set(setHandle);
    // The set holds one page at a time: a call with the next offset replaces the elements of the
    // page before instead of adding to them.
    set.empty();
    for (const velmokyr::storage::KYRObjectVersionInfo& info : list) {
      const std::int32_t element = set.add(info.id);
      // An integer parameter takes the low 32 bits of the size, a real one all of it.
      const double size = sizeKind == 2 ? static_cast<double>(static_cast<std::int32_t>(info.size))
                                        : static_cast<double>(info.size);
      // With kind 2, a size of 4294967301 (2^32 + 5) is stored as 5, and 3000000000 as
      // -1294967296. With another kind both arrive unchanged, as a double holds every whole number
      // up to 2^53 exactly.
      set.assignNumber(sizeHandle, sizeKind, element, size);
      set.assignText(dateHandle, element, info.createDate);
    }
    return 1;
  });
}

int getObjectInfo(const char* pathText, const char* separatorText, const char* labelText, int fileNameHandle,
                  int fileTypeHandle, int* versions, int authorizationHandle, int lastVersionHandle) {
  return runExport(KYRMSG_CLI_KYRSINFOOBJ, [&] {
    const ObjectPlace place = objectPlace(pathText, separatorText, labelText);
    const std::wstring& path = place.path;
    const std::wstring& separator = place.separator;
    const std::wstring& label = place.label;
    // Written back in the reverse order when the frame ends, also on failure.
    TCHAR2OutHandle fileName(fileNameHandle, L"fileName");
    TCHAR2OutHandle fileType(fileTypeHandle, L"fileType");
    TCHAR2OutHandle authorization(authorizationHandle, L"authorization");
    TCHAR2OutHandle lastVersionID(lastVersionHandle, L"lastVersionID");
    LOG4CXX_TRACE(libraryLogger(), "KYRS_GetObjectInfo( path='" << KYRCommon::wideStringToUtf8(path) << "', separator='" << KYRCommon::wideStringToUtf8(separator)
                                                         << "', label='" << KYRCommon::wideStringToUtf8(label) << "')");
    const std::vector<std::wstring> segments = pathSegments(path);
    // The request takes a list of labels, so a single object is asked for as a list of one and
    // read back from the front.
    const std::vector<std::wstring> labels{label};
    const std::vector<KYRObjectInfo> infos = callStorage(
        [&](Storage& storage, const Ticket& ticket) { return storage.GetObjectInfo(ticket, segments, labels); });
    // A record with a negative version count is treated like no record at all; a count of 0 is
    // still reported. The emptiness test must come first, since front() on an empty vector is
    // undefined.
    if (infos.empty() || infos.front().versions < 0)
      throw DLLException(L"ObjectInfo for " + label + L" not found", 2000);
    const KYRObjectInfo& info = infos.front();
    fileName = info.fileName;
    fileType = info.type;
    // A null pointer means the caller does not want the count. Unlike the handle outputs, it is
    // written at once.
    if (versions != nullptr) *versions = info.versions;
    authorization = KYRCommon::formatAuthorizationText(info.authorization);
    lastVersionID = info.lastVersionID;
    LOG4CXX_TRACE(libraryLogger(), "KYRS_GetObjectInfo=>[ fileName='" << KYRCommon::wideStringToUtf8(info.fileName) << "', fileType='"
                                                               << KYRCommon::wideStringToUtf8(info.type) << "', lastVersionID='"
                                                               << KYRCommon::wideStringToUtf8(info.lastVersionID) << "']");
    return 1;
  });
}

int getVersionInfo(const char* idText, int pathHandle, int bucketHandle, int labelHandle, int* size, int dateHandle) {
  return runExport(KYRMSG_CLI_KYRSINFOVER, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRS_GetVersionInfo");
    const std::wstring id = requiredArgument(idText, L"id");
    TCHAR2OutHandle path(pathHandle, L"path");
    TCHAR2OutHandle bucket(bucketHandle, L"bucket");
    TCHAR2OutHandle label(labelHandle, L"label");
    TCHAR2OutHandle date(dateHandle, L"date");
    const std::vector<std::wstring> ids{id};
    const std::vector<velmokyr::storage::KYRObjectVersionInfo> infos =
        callStorage([&](Storage& storage, const Ticket& ticket) { return storage.GetVersionInfo(ticket, ids); });
    // No record: the version is not there (or not shown to the user), which is a failure, not empty outputs.
    if (infos.empty()) throw DLLException(MsgLib::message(KYRMSG_CLI_KYRSINFOVER), 2000);
    const velmokyr::storage::KYRObjectVersionInfo& info = infos.front();
    if (size != nullptr) *size = static_cast<std::int32_t>(info.size);
    date = info.createDate;
    // The last segment is the bucket and the ones before it, joined with "/", are the path: {a, b,
    // c} gives bucket "c" and path "a/b", while {a} gives bucket "a" and an empty path. A record
    // without segments leaves both outputs unassigned.
    if (!info.path.empty()) {
      bucket = info.path.back();
      std::wstring parent;
      for (size_t i = 0; i + 1 < info.path.size(); ++i) parent += (i == 0 ? L"" : L"/") + info.path[i];
      path = parent;
    }
    label = info.label;
    return 1;
  });
}

int listObjectsInSet(bool effective, const char* pathText, const char* separatorText, int maxKeys, int offset,
                     int setHandle, int fileNameHandle, int typeHandle, int versionsHandle, int authHandle) {
  return runExport(KYRMSG_CLI_KYRSLISTOBJ, [&] {
    LOG4CXX_TRACE(libraryLogger(), (effective ? "KYRS_ListObjectsEffectiveAuth" : "KYRS_ListObjectsInSet"));
    const std::wstring path = requiredArgument(pathText, L"path");
    convertArgument(separatorText);
    checkStringHandle(setHandle, fileNameHandle, L"fileNameHandle");
    checkStringHandle(setHandle, typeHandle, L"typeHandle");
    const int versionsKind = checkNumericHandle(setHandle, versionsHandle, L"verContHandle");
    // The same parameter handle has to be numeric for effective rights and text for the full
    // authorization list. The loop below branches on the same flag, so the kind checked here
    // matches what is assigned.
    const int authKind = effective ? checkNumericHandle(setHandle, authHandle, L"authHandle")
                                   : checkStringHandle(setHandle, authHandle, L"authHandle");
    std::vector<KYRObjectInfo> list;
    // A failed listing has recorded itself; the model stays as it was.
    const int listed = listObjects(path, maxKeys, offset, list);
    if (listed != 1) return listed;
    // The user and groups every object's rights are judged for: the ticket as it is now, taken once.
    Ticket ticket;
    // Only effective rights need a ticket; otherwise it stays default-constructed and is not read.
    if (effective) ticket = DLLInstanceData::getInstance()->getTicket(false);
    SetWriter set(setHandle);
    set.empty();
    for (const KYRObjectInfo& info : list) {
      // The label becomes the set element, and the number returned for it ties the assignments
      // below to that element.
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
    LOG4CXX_DEBUG(libraryLogger(), "KYRS_GetEffectiveObjectInfo");
    const ObjectPlace place = objectPlace(pathText, separatorText, labelText);
    const std::wstring& path = place.path;
    const std::wstring& label = place.label;
    // Written back in the reverse order when the frame ends, also on failure.
    TCHAR2OutHandle fileName(fileNameHandle, L"fileName");
    TCHAR2OutHandle fileType(fileTypeHandle, L"fileType");
    TCHAR2OutHandle lastVersionID(lastVersionHandle, L"lastVersionID");
    const std::vector<std::wstring> segments = pathSegments(path);
    const std::vector<std::wstring> labels{label};
    // The rights are judged for the ticket the successful attempt carried.
    Ticket used;
    const std::vector<KYRObjectInfo> infos = callStorage([&](Storage& storage, const Ticket& ticket) {
      // Each run of the lambda overwrites the copy, so after callStorage returns it holds the
      // ticket of the last run. Fetching a ticket afterwards could give another one than the
      // server answered for.
      used = ticket;
      return storage.GetObjectInfo(ticket, segments, labels);
    });
    // The server leaves out what it does not show the user: that is no object to report on.
    if (infos.empty()) throw DLLException(L"ObjectInfo for " + label + L" not found", 2000);
    const KYRObjectInfo& info = infos.front();
    fileName = info.fileName;
    fileType = info.type;
    if (versions != nullptr) *versions = info.versions;
    // The rights are worked out here from the record's authorization list, by the same rule as in
    // the effective set listing, so both report the same number for the same list, user and
    // groups.
    if (effectiveAuth != nullptr) *effectiveAuth = effectiveRights(info.authorization, used);
    lastVersionID = info.lastVersionID;
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
