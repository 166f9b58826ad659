/*
 * Turns the bucket and existence exports into calls on the storage service. The bodies run inside
 * runExport: texts are converted and checked first, the path is split into segments, and only then
 * does callStorage supply the service and the ticket, so a throw on the way skips everything after
 * it. Creating and reading information take the parent's path plus a label, while update, delete
 * and the existence checks take the full path. Listing is split in two: listBuckets fetches the
 * records, and listBucketsInSet checks the model's handles before it and writes the set after it.
 */
#include "exports/storage/BucketExports.h"

#include <log4cxx/logger.h>

#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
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

using velmokyr::authentication::KYREntityAuthorization;
using Ticket = DLLInstanceData::Ticket;
using Storage = velmokyr::storage::IKYRStorageService;

// Both existence exports share this body; the member pointer picks the service method, and the
// name serves only the log line. The return value says whether the question could be asked, not
// what the answer was: a missing bucket gives 1 with *exists set to 0.
int existence(const char* name, int genericMessage, const char* pathText, int* exists,
              bool (Storage::*method)(const Ticket&, const std::vector<std::wstring>&)) {
  return runExport(genericMessage, [&] {
    LOG4CXX_INFO(libraryLogger(), name);
    const std::vector<std::wstring> segments = pathSegments(convertArgument(pathText));
    const bool found =
        callStorage([&](Storage& storage, const Ticket& ticket) { return (storage.*method)(ticket, segments); });
    // Reached only when the service has answered, so after a failure the caller's int keeps its
    // old value. A null pointer drops the answer but not the call.
    if (exists != nullptr) *exists = found ? 1 : 0;
    return 1;
  });
}

}  // namespace

int createBucket(const char* pathText, const char* separatorText, const char* labelText,
                 const char* authorizationText) {
  return runExport(KYRMSG_CLI_KYRSNEWBKT, [&] {
    const std::wstring path = convertArgument(pathText);
    const std::wstring separator = convertArgument(separatorText);
    // Only the label must be given. An empty path is valid and yields no segments, which puts the
    // new bucket at the top level.
    const std::wstring label = requiredArgument(labelText, L"label");
    const std::wstring authorization = convertArgument(authorizationText);
    LOG4CXX_INFO(libraryLogger(), "KYRS_CreateBucket(path = '" << KYRCommon::wideStringToUtf8(path) << "', separator = '" << KYRCommon::wideStringToUtf8(separator)
                                                        << "', label = '" << KYRCommon::wideStringToUtf8(label) << "', authorization = '"
                                                        << KYRCommon::wideStringToUtf8(authorization) << "')");
    const std::vector<std::wstring> segments = pathSegments(path);
    // Parsed before callStorage, so a text that does not read fails the export with nothing sent.
    // The owner's entry is added when the text does not name the owner: for entity 42, "#7+12"
    // becomes an entry for 12 and one for 42 with rights 7.
    const std::vector<KYREntityAuthorization> auth = authorizationWithOwner(authorization);
    callStorage([&](Storage& storage, const Ticket& ticket) {
      return storage.CreateBucket(ticket, segments, label.c_str(), auth);
    });
    return 1;
  });
}

// The path includes the bucket's own label as its last segment, so "projects/demo" deletes demo
// inside projects. An empty or null path is refused.
int deleteBucket(const char* pathText, const char* separatorText) {
  return runExport(KYRMSG_CLI_KYRSDELBKT, [&] {
    // Logged before the path is checked, so a refused call leaves its line in the log too.
    LOG4CXX_INFO(libraryLogger(), "KYRS_DeleteBucket");
    const std::wstring path = requiredArgument(pathText, L"path");
    convertArgument(separatorText);
    const std::vector<std::wstring> segments = pathSegments(path);
    callStorage([&](Storage& storage, const Ticket& ticket) { return storage.DeleteBucket(ticket, segments); });
    return 1;
  });
}

int updateBucket(const char* pathText, const char* separatorText, const char* authorizationText) {
  return runExport(KYRMSG_CLI_KYRSUPDTBKT, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRS_UpdateBucket");
    const std::wstring path = requiredArgument(pathText, L"path");
    convertArgument(separatorText);
    const std::wstring authorization = convertArgument(authorizationText);
    const std::vector<std::wstring> segments = pathSegments(path);
    // The same reading as in createBucket: an empty text is sent as the owner's entry alone, not
    // as an empty list.
    const std::vector<KYREntityAuthorization> auth = authorizationWithOwner(authorization);
    callStorage([&](Storage& storage, const Ticket& ticket) { return storage.UpdateBucket(ticket, segments, auth); });
    return 1;
  });
}

// The path names the parent and may be empty for the top level; the label names the bucket. The
// count goes through a plain pointer and stays untouched on failure, whereas the two text outputs
// are written back even then. A null pointer or a handle of 0 leaves that output out.
int getBucketInfo(const char* pathText, const char* separatorText, const char* labelText, int* objects,
                  int authorizationHandle, int dateHandle) {
  return runExport(KYRMSG_CLI_KYRSINFOBKT, [&] {
    const std::wstring path = convertArgument(pathText);
    const std::wstring separator = convertArgument(separatorText);
    const std::wstring label = requiredArgument(labelText, L"label");
    // Bound in this order, written back in the reverse one when the frame ends, also on failure.
    TCHAR2OutHandle authorization(authorizationHandle, L"authorization");
    TCHAR2OutHandle date(dateHandle, L"date");
    LOG4CXX_TRACE(libraryLogger(), "KYRS_GetBucketInfo( path='" << KYRCommon::wideStringToUtf8(path) << "', separator='" << KYRCommon::wideStringToUtf8(separator)
                                                         << "', label='" << KYRCommon::wideStringToUtf8(label) << "')");
    const std::vector<std::wstring> segments = pathSegments(path);
    // The service takes a list of labels, so the single one is wrapped. The same method serves
    // listBuckets with a whole page.
    const std::vector<std::wstring> labels{label};
    LOG4CXX_TRACE(libraryLogger(), "kyrStub->GetBucketInfo( ticket='', path=" << KYRCommon::wideStringToUtf8(KYRCommon::formatStringList(segments))
                                                                       << ", label=" << KYRCommon::wideStringToUtf8(KYRCommon::formatStringList(labels))
                                                                       << ")");
    const std::vector<velmokyr::storage::KYRBucketInfo> infos = callStorage(
        [&](Storage& storage, const Ticket& ticket) { return storage.GetBucketInfo(ticket, segments, labels); });
    // An answer without a record has nothing to report: the model learns it from a failure, not from
    // outputs that look like an empty bucket nobody may use.
    if (infos.empty()) throw DLLException(MsgLib::message(KYRMSG_CLI_KYRSINFOBKT), 2000);
    // One label was asked for and the empty answer has thrown above, so there is a first record to
    // refer to.
    const velmokyr::storage::KYRBucketInfo& info = infos.front();
    if (objects != nullptr) *objects = info.objects;
    if (authorizationHandle != 0)
      authorization = KYRCommon::formatAuthorizationText(info.authorization);
    if (dateHandle != 0) date = info.createDate;
    return 1;
  });
}

// Runs in a frame of its own, inside the one of listBucketsInSet. A failure therefore comes back
// as a return value and not as an exception, and the caller has to test it.
static int listBuckets(const std::wstring& path, const std::wstring& separator, std::int32_t maxKeys, std::int32_t offset,
                       std::vector<velmokyr::storage::KYRBucketInfo>& list) {
  return runExport(KYRMSG_CLI_KYRSLISTBKT, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRS_ListBuckets");
    const std::vector<std::wstring> segments = pathSegments(path);
    // One page of labels (the caller pages with another offset), then their records in the server's order.
    const std::vector<std::wstring> labels = callStorage([&](Storage& storage, const Ticket& ticket) {
      return storage.ListBuckets(ticket, segments, maxKeys, offset);
    });
    // Assigned only after both calls have succeeded. A page without labels still makes this second
    // call, with an empty label list.
    list = callStorage(
        [&](Storage& storage, const Ticket& ticket) { return storage.GetBucketInfo(ticket, segments, labels); });
    return 1;
  });
}

int listBucketsInSet(const char* pathText, const char* separatorText, int maxKeys, int offset, int setHandle,
                     int objectsHandle, int authorizationHandle, int dateHandle) {
  return runExport(KYRMSG_CLI_KYRSLISTBKT, [&] {
    LOG4CXX_TRACE(libraryLogger(), "KYRS_ListBucketsInSet");
    // Unlike in getBucketInfo, an empty path is refused here. The top level is listed with "/",
    // which is not empty but has no segments.
    const std::wstring path = requiredArgument(pathText, L"path");
    const std::wstring separator = convertArgument(separatorText);
    requireHandle(setHandle, L"setHandle");
    // The handle checks all come before the listing and before the set is emptied, so a wrong
    // handle costs no server call and no elements. The kind found here is kept because
    // assignNumber needs it for each element.
    const int objectsKind = checkNumericHandle(setHandle, objectsHandle, L"objContHandle");
    checkStringHandle(setHandle, authorizationHandle, L"authHandle");
    checkStringHandle(setHandle, dateHandle, L"dateHandle");
    std::vector<velmokyr::storage::KYRBucketInfo> list;
    // A failed listing has recorded itself; the set keeps its elements.
    const int listed = listBuckets(path, separator, maxKeys, offset, list);
    // Returned, not thrown: a throw would make the outer frame record the same failure a second
    // time.
    if (listed != 1) return listed;
    SetWriter set(setHandle);
    // This removes the set's elements, unlike empty() of the standard containers, which only asks.
    // The old contents are gone from here on, so whatever can refuse the call belongs above.
    set.empty();
    for (const velmokyr::storage::KYRBucketInfo& info : list) {
      // The element number returned by add ties the outputs to their bucket. With private,
      // projects and shared listed, shared is element 3 and its count of 2 is stored at index 3.
      const std::int32_t element = set.add(info.label);
      set.assignNumber(objectsHandle, objectsKind, element, info.objects);
      set.assignText(authorizationHandle, element, KYRCommon::formatAuthorizationText(info.authorization));
      set.assignText(dateHandle, element, info.createDate);
    }
    return 1;
  });
}

int existsBucket(const char* path, int* exists) {
  return existence("KYRS_ExistsBucket", KYRMSG_CLI_KYRSINFOBKT, path, exists, &Storage::ExistsBucket);
}

// The object's name is simply the last segment: "shared/readme.txt" is passed on as shared and
// readme.txt.
int existsObject(const char* path, int* exists) {
  return existence("KYRS_ExistsObject", KYRMSG_CLI_KYRSINFOOBJ, path, exists, &Storage::ExistsObject);
}

}  // namespace client
}  // namespace velmokyr
