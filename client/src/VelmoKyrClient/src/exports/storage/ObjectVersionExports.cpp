/*
 * Stores, fetches, deletes and re-lists objects of the central storage for the modelling system.
 * An export first converts its text arguments and, where it has one, binds its output handle, and
 * then reaches the service through callStorage, which hands each attempt a service and a ticket.
 * Both uploads meet in putObjectVersionInternal. An export that gets just a version id and needs
 * the object behind it asks versionOfObject. Failures leave a lambda as exceptions for runExport,
 * and a lambda that gets through returns 1.
 */
#include "exports/storage/ObjectVersionExports.h"

#include <log4cxx/logger.h>

#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/PathBuilder.h"
#include "KYRCommon/TextConversion.h"
#include "exports/ExportFrame.h"
#include "transfer/FileTransfer.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"
#include "velmokyr/storage/Services.h"

namespace velmokyr {
namespace client {

namespace {

using Ticket = DLLInstanceData::Ticket;
using Storage = velmokyr::storage::IKYRStorageService;
using Auth = std::vector<velmokyr::authentication::KYREntityAuthorization>;

// The longest element name read from a set of version ids, terminator included.
constexpr int kElementNameCapacity = 256;
// The most version ids one deletion from a set sends, so that a model cannot make the read endless.
constexpr size_t kMostSetElements = 1000000;

// The upload of PutObjectVersion and UpdateObjectVersion, in a frame of its own that records its failures.
// `keep`, when given, is sent as the new version's list in place of the one the authorization text makes.
int putObjectVersionInternal(const std::wstring& path, const std::wstring& separator, const std::wstring& label,
                             const std::wstring& localFileName, const std::wstring& authorization,
                             std::wstring& versionID, const Auth* keep = nullptr) {
  // The callers already run in a frame, so this one is nested: a failure in here reaches them as a
  // returned 0, which they hand on as their own result, and not as an exception.
  return runExport(KYRMSG_CLI_KYRSPUTOBJ, [&] {
    // The versionID printed here is what the output held on entry, since the new id is assigned
    // only after the upload. A test matches the start of this line, up to the label.
    LOG4CXX_INFO(libraryLogger(), "KYRS_PutObjectVersion( path='"
                                      << KYRCommon::wideStringToUtf8(path) << "', separator='" << KYRCommon::wideStringToUtf8(separator) << "', label='"
                                      << KYRCommon::wideStringToUtf8(label) << "', localFileName='" << KYRCommon::wideStringToUtf8(localFileName)
                                      << "', authorization='" << KYRCommon::wideStringToUtf8(authorization) << "', versionID='"
                                      << KYRCommon::wideStringToUtf8(versionID) << "' )");
    // The separator goes to the log only. pathSegments is not given it, so the path has to arrive
    // in the form that function splits, as updateObjectVersion's segments joined with "/" do.
    TransferTarget target;
    target.objPath = pathSegments(path);
    target.objLabel = label;
    PathBuilder local(localFileName);
    local.parse();
    if (keep != nullptr) {
      // The choice hangs on the pointer and not on the content: an empty kept list is sent as an
      // empty list, without falling back to the text.
      target.auth = *keep;
    } else {
      target.auth = authorizationWithOwner(authorization);
    }
    // The full path is for reading the file on this machine; the file name alone is what the
    // server stores, such as model.dat for a file in some temporary folder.
    const std::wstring fullPath = local.getPath();
    const std::wstring fileName = local.getFileName();
    // The lambda can run a second time with a new ticket, so it only reads what was prepared above
    // and sends the whole file again from its start.
    const std::wstring id = callStorage([&](Storage& storage, const Ticket& ticket) {
      const Common::SmartPtr<DORVI::ICore> core = DLLInstanceData::getInstance()->getCore();
      return GenericSendFile(*core, storage, ticket, fileName, fullPath, target);
    });
    // Reached only when callStorage has returned, so a failed upload never puts an id into the
    // caller's output.
    versionID = id;
    return 1;
  });
}

// The first record of an answer that must hold one; an empty answer is the named thing not found.
template <class Record>
const Record& firstOf(const std::vector<Record>& records, const wchar_t* what, const std::wstring& name) {
  // For what = "Object version" and name = "v-none" the text is "Object version v-none not found".
  if (records.empty()) throw DLLException(std::wstring(what) + L" " + name + L" not found", 2000);
  // The reference points into the caller's vector, so the answer must be kept in a variable for as
  // long as the record is used, or the record copied.
  return records.front();
}

// A version and the object it belongs to, each asked of the server in that order; either missing fails.
struct VersionOfObject {
  // Its path and label are what the object is then looked up by.
  velmokyr::storage::KYRObjectVersionInfo version;
  // Supplies the authorization list for an update and the stored file name for a download.
  velmokyr::storage::KYRObjectInfo object;
};
VersionOfObject versionOfObject(const std::wstring& versionID) {
  const std::vector<std::wstring> ids{versionID};
  const auto versions =
      callStorage([&](Storage& storage, const Ticket& ticket) { return storage.GetVersionInfo(ticket, ids); });
  // The object stays empty until the second answer arrives. An unknown version throws here, so the
  // server is not asked for an object with an empty label.
  VersionOfObject found{firstOf(versions, L"Object version", versionID), {}};
  const std::vector<std::wstring> labels{found.version.label};
  const auto objects = callStorage([&](Storage& storage, const Ticket& ticket) {
    return storage.GetObjectInfo(ticket, found.version.path, labels);
  });
  found.object = firstOf(objects, L"ObjectInfo for", found.version.label);
  return found;
}

}  // namespace

int putObjectVersion(const char* pathText, const char* separatorText, const char* labelText,
                     const char* localFileNameText, const char* authorizationText, int versionIDHandle) {
  return runExport(KYRMSG_CLI_KYRSPUTOBJ, [&] {
    const ObjectPlace place = objectPlace(pathText, separatorText, labelText);
    const std::wstring localFileName = requiredArgument(localFileNameText, L"localFileName");
    // Unlike the other texts this one may be empty: authorizationWithOwner then yields the owner's
    // entry alone.
    const std::wstring authorization = convertArgument(authorizationText);
    // Bound after the text arguments on purpose of order: a failure above leaves the model's
    // string as it was, while a failure from here on leaves it empty. A handle of 0 is refused
    // here, before any file is read.
    TCHAR2OutHandle_AssureHandle versionID(versionIDHandle, L"versionID");
    return putObjectVersionInternal(place.path, place.separator, place.label, localFileName, authorization,
                                    versionID);
  });
}

int updateObjectVersion(const char* versionText, const char* localFileNameText, int newVersionIDHandle) {
  return runExport(KYRMSG_CLI_KYRSPUTOBJ, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRS_UpdateObjectVersion");
    const std::wstring versionID = requiredArgument(versionText, L"versionID");
    const std::wstring localFileName = requiredArgument(localFileNameText, L"localFileName");
    TCHAR2OutHandle_AssureHandle newVersionID(newVersionIDHandle, L"newVersionID");
    // Must live until the upload has ended, because version and keep below refer into it and keep
    // is passed down as a pointer.
    const VersionOfObject found = versionOfObject(versionID);
    const velmokyr::storage::KYRObjectVersionInfo& version = found.version;
    // The new version keeps the object's list as it is: sending the owner's entry alone would take every
    // other entry's rights on the object away.
    const Auth& keep = found.object.authorization;
    std::wstring path;
    // The segments "private" and "names" become "private/names"; the first one gets no slash in
    // front because path is still empty then.
    for (const std::wstring& segment : version.path) path += (path.empty() ? L"" : L"/") + segment;
    // The authorization text is left empty because the kept list takes its place.
    return putObjectVersionInternal(path, L"/", version.label, localFileName, L"", newVersionID, &keep);
  });
}

int getObjectVersion(const char* versionText, const char* localFolderText, int fileNameHandle) {
  return runExport(KYRMSG_CLI_KYRSGETOBJ, [&] {
    const std::wstring versionID = requiredArgument(versionText, L"versionID");
    const std::wstring localFolder = requiredArgument(localFolderText, L"localFolder");
    TCHAR2OutHandle_AssureHandle fileName(fileNameHandle, L"fileName");
    PathBuilder folderPath(localFolder);
    folderPath.parse();
    const std::wstring folder = folderPath.getPath();
    LOG4CXX_DEBUG(libraryLogger(), "KYRS_GetObjectVersion(versionID='" << KYRCommon::wideStringToUtf8(versionID) << "', localFolder='"
                                                                        << KYRCommon::wideStringToUtf8(folder) << "', fileName=@out')");
    // The stored name is the uploader's choice: it may only name a file inside the folder.
    const std::wstring stored = safeLocalFileName(versionOfObject(versionID).object.fileName);
    // Built from the checked name, never from the one in the server's record.
    const std::wstring localPath = folder + L"/" + stored;
    callStorage([&](Storage& storage, const Ticket& ticket) {
      return GenericReceiveFile(storage, ticket, versionID, localPath, nullptr);
    });
    LOG4CXX_DEBUG(libraryLogger(), "file received, using filename ='" << KYRCommon::wideStringToUtf8(stored) << "'");
    // Set after the file has been received, so a refused name or a failed download leaves the
    // output empty.
    fileName = stored;
    LOG4CXX_DEBUG(libraryLogger(), "KYRS_GetObjectVersion returning OK");
    return 1;
  });
}

// Asks for no version or object record first: the caller names the whole target, so the stored
// file name plays no part. An unknown version therefore fails in the download itself, with that
// step's error and not with "Object version ... not found".
int getObjectVersionDirect(const char* versionText, const char* localFullFilenameText) {
  return runExport(KYRMSG_CLI_KYRSGETOBJ, [&] {
    const std::wstring versionID = requiredArgument(versionText, L"versionID");
    const std::wstring localFullFilename = requiredArgument(localFullFilenameText, L"localFullFilename");
    PathBuilder localPath(localFullFilename);
    localPath.parse();
    const std::wstring fullPath = localPath.getPath();
    LOG4CXX_DEBUG(libraryLogger(), "KYRS_GetObjectVersionDirect(versionID='" << KYRCommon::wideStringToUtf8(versionID)
                                                                             << "', localFullFilename='"
                                                                             << KYRCommon::wideStringToUtf8(fullPath) << "')");
    // The service is taken in each attempt: after a lost connection the first one's binding is gone.
    callStorage([&](Storage& storage, const Ticket& ticket) {
      return GenericReceiveFile(storage, ticket, versionID, fullPath, nullptr);
    });
    LOG4CXX_DEBUG(libraryLogger(), "KYRS_GetObjectVersionDirect returning OK");
    return 1;
  });
}

int deleteObjectVersionFromSet(int setHandle) {
  return runExport(KYRMSG_CLI_KYRSDELVER, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRS_DeleteObjectVersionFromSet");
    requireHandle(setHandle, L"setHandle");
    Velmo& engine = requireVelmo();
    std::vector<std::wstring> ids;
    // The loop has to start at the first element, wherever an earlier walk left this handle.
    checkApiResult(engine.VelmoValueResetHandle(setHandle));
    // All names are gathered before the server is called, so a refusal halfway through the set
    // deletes nothing.
    for (;;) {
      std::int32_t tuple[1] = {0};
      velmoifc_2_21::ValueRecordT<wchar_t> value{};
      if (engine.VelmoValueNext(setHandle, tuple, &value) != 1) break;
      // Tested before the name is added: the 1000000th element still gets in and the next one is
      // refused.
      if (ids.size() >= kMostSetElements)
        throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, L"setHandle"), 2000);
      // A fresh zeroed buffer for each element, so nothing of a longer earlier name can remain
      // behind a shorter one.
      std::vector<wchar_t> name(kElementNameCapacity, L'\0');
      Velmo::StringRecord record{kElementNameCapacity, name.data()};
      // Length goes in as the buffer's capacity and is read back as the length of the name.
      checkApiResult(engine.VelmoSetElementToName(setHandle, tuple[0], &record));
      // A name longer than the buffer is refused rather than sent cut, which would name another version.
      if (record.Length > kElementNameCapacity)
        throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, L"setHandle"), 2000);
      // The text is read up to its first null, so the last cell is forced to one to keep that read
      // inside the buffer.
      name.back() = L'\0';
      ids.emplace_back(name.data());
    }
    // One request carries the whole set. An empty set is sent as an empty list and still counts as
    // success.
    callStorage([&](Storage& storage, const Ticket& ticket) { return storage.DeleteObjectVersion(ticket, ids); });
    return 1;
  });
}

int deleteObjectVersion(const char* versionText) {
  return runExport(KYRMSG_CLI_KYRSDELVER, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRS_DeleteObjectVersion");
    const std::wstring versionID = requiredArgument(versionText, L"versionID");
    const std::vector<std::wstring> ids{versionID};
    callStorage([&](Storage& storage, const Ticket& ticket) { return storage.DeleteObjectVersion(ticket, ids); });
    return 1;
  });
}

int deleteObjectAllVersions(const char* pathText, const char* separatorText, const char* labelText) {
  return runExport(KYRMSG_CLI_KYRSDELALLVER, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRS_DeleteObjectAllVersions");
    // An empty path or label is refused here, before a request that deletes every version is made.
    const ObjectPlace place = objectPlace(pathText, separatorText, labelText);
    const std::wstring& path = place.path;
    const std::wstring& label = place.label;
    const std::vector<std::wstring> segments = pathSegments(path);
    // The label goes over as a bare pointer into place, which outlives the call and any repeat of
    // it.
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
    // The text replaces the object's list as a whole. When entity 42 sends "#3+10", the list
    // becomes rights 3 for entity 10 plus rights 7 for 42 itself. Malformed text such as "#7+4x2"
    // is refused before the server is asked.
    const Auth auth = authorizationWithOwner(authorization);
    callStorage([&](Storage& storage, const Ticket& ticket) {
      return storage.UpdateObject(ticket, segments, label.c_str(), auth);
    });
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
