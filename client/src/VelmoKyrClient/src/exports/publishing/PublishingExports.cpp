/*
 * Turns the publishing exports' raw arguments into service requests and writes the answers back
 * into the caller's parameters or sets. Each function hands runExport a message number and a
 * lambda that logs, converts arguments, checks handles and only then asks the server through
 * callPublishing. The two InSet functions fetch their entries through listing helpers that open a
 * frame of their own, so there one frame runs inside another. Their set is emptied only once the
 * list has arrived. Publishing itself ends in a recorded refusal without a request.
 */
#include "exports/publishing/PublishingExports.h"

#include <log4cxx/logger.h>

#include <stdexcept>

#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/MsgLib.h"
#include "exports/ExportFrame.h"
#include "exports/SetOutputs.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"
#include "velmokyr/publishing/Services.h"

namespace velmokyr {
namespace client {

namespace {

using Ticket = DLLInstanceData::Ticket;
using Publishing = velmokyr::publishing::IKYRPublishingService;
using velmokyr::publishing::KYRProject;
using velmokyr::publishing::KYRProjectEntry;
using velmokyr::publishing::KYRVelmoEntry;

// Every update through the client library leaves an application's category as it is.
const wchar_t kKeepCategory[] = L"<!--DO NOT CHANGE CATEGORY-->";

// Fixes the service getter so that callers supply only the request, which receives the service and
// a ticket. The request can be run for a second attempt, so it must not use up or change what it
// captures.
template <class Call>
auto callPublishing(Call call) {
  return callService(&DLLInstanceData::getPublishingService, call);
}

KYRProject modelKey(const std::wstring& projectID, const std::wstring& projectVersion) {
  KYRProject key;
  key.name = projectID;
  key.version = projectVersion;
  return key;
}

// Assigns the caller's list only after the service has answered, so a failing call leaves it as it
// was. The result must be tested before the list is used, because an empty list with result 1 is a
// valid answer.
int retrieveVelmoVersionList(std::vector<KYRVelmoEntry>& list) {
  return runExport(KYRMSG_CLI_KYRSLISTVER, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRP_RetrieveVelmoVersionList");
    list = callPublishing(
        [](Publishing& publishing, const Ticket& ticket) { return publishing.RetrieveVelmoList(ticket); });
    return 1;
  });
}

// Application counterpart of retrieveVelmoVersionList, with the same contract: the list is
// replaced on 1 and untouched on failure.
int retrieveModelList(std::vector<KYRProjectEntry>& list) {
  return runExport(KYRMSG_CLI_KYRPGETMODLST, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRP_RetrieveModelList");
    list = callPublishing(
        [](Publishing& publishing, const Ticket& ticket) { return publishing.RetrieveProjectList(ticket); });
    return 1;
  });
}

// Refuses by an ordinary return of 0 instead of an exception, so it has to record and log the
// error itself. For KYRP_PublishModel both the last error, with code 2000, and the log event read
// "KYRP_PublishModel is no longer supported".
int noLongerSupported(const char* name, int genericMessage) {
  return runExport(genericMessage, [&] {
    LOG4CXX_INFO(libraryLogger(), name);
    const std::string text = std::string(name) + " is no longer supported";
    recordExportError(2000, localWide(text.c_str()));
    logExportError(text);
    return 0;
  });
}

}  // namespace

// Both the identifier and the description must be non-empty here, whereas updateModelInfo accepts
// an empty description. The authorization is optional: an empty text still sends the signed-in
// owner, for example entity 42 with rights 7.
int updateVelmoVersionInfo(const char* idText, const char* descriptionText, const char* authorizationText) {
  return runExport(KYRMSG_CLI_KYRPUPDVEL, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRP_UpdateVelmoVersionInfo");
    const std::wstring id = requiredArgument(idText, L"id");
    const std::wstring description = requiredArgument(descriptionText, L"description");
    const std::wstring authorization = convertArgument(authorizationText);
    // Made once: both attempts send the same list.
    const auto auth = authorizationWithOwner(authorization);
    callPublishing([&](Publishing& publishing, const Ticket& ticket) {
      return publishing.UpdateVelmoVersionInfo(ticket, KYRVelmoInit(id), description.c_str(), auth);
    });
    return 1;
  });
}

int getVelmoVersionInfo(const char* idText, int descriptionHandle, int storedIDHandle, int authorizationHandle) {
  return runExport(KYRMSG_CLI_KYRPGETVEL, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRP_GetVelmoVersionInfo");
    const std::wstring id = requiredArgument(idText, L"id");
    // Written back in the reverse order of binding when the frame ends (authorization first, description
    // last), also on failure.
    TCHAR2OutHandle description(descriptionHandle, L"description");
    // Each output is bound before the request, so a handle of the wrong type is refused without
    // asking the server. A handle of 0 means the output is not wanted.
    TCHAR2OutHandle storedID(storedIDHandle, L"storedID");
    TCHAR2OutHandle authorization(authorizationHandle, L"authorization");
    const KYRVelmoEntry entry = callPublishing([&](Publishing& publishing, const Ticket& ticket) {
      return publishing.GetVelmoVersionInfo(ticket, KYRVelmoInit(id));
    });
    description = entry.description;
    // The model is given the release's identifier on the client's side.
    storedID = entry.clientStoredID;
    // Each authorization becomes '#', the rights as a digit, a sign for allowed or denied, and the
    // entity. Entity 42 allowed 7 and entity 12 denied 10 give "#7+42#a-12".
    authorization = KYRCommon::formatAuthorizationText(entry.authorization);
    return 1;
  });
}

int deleteVelmoVersion(const char* idText) {
  return runExport(KYRMSG_CLI_KYRPDELVEL, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRP_DeleteVelmoVersion");
    const std::wstring id = requiredArgument(idText, L"id");
    // The service's answer is dropped on purpose: deleting a release that does not exist is still
    // a success. Only an exception from the call makes the export fail.
    callPublishing([&](Publishing& publishing, const Ticket& ticket) {
      return publishing.DeleteVelmoVersion(ticket, KYRVelmoInit(id));
    });
    return 1;
  });
}

int retrieveVelmoVersionListInSet(int setHandle, int descrHandle, int storageHandle, int authHandle) {
  return runExport(KYRMSG_CLI_KYRSLISTVER, [&] {
    LOG4CXX_TRACE(libraryLogger(), "KYRP_RetrieveVelmoVersionListInSet");
    // The set is mandatory, while the parameters may be 0. All handles are checked before the
    // listing is fetched, so a bad one is refused while the set still holds its old elements.
    requireHandle(setHandle, L"setHandle");
    checkStringHandle(setHandle, descrHandle, L"descrHandle");
    checkStringHandle(setHandle, storageHandle, L"storageHandle");
    checkStringHandle(setHandle, authHandle, L"authHandle");
    std::vector<KYRVelmoEntry> list;
    // A failed listing has recorded itself; the set keeps its elements.
    const int listed = retrieveVelmoVersionList(list);
    if (listed != 1) return listed;
    SetWriter set(setHandle);
    // Here empty is an action, not a question: it removes the old elements. It must stay below the
    // check of the listing, or a failed request would cost the model its data.
    set.empty();
    for (const KYRVelmoEntry& entry : list) {
      // The number returned by add is the index under which this entry's values are stored, so the
      // element has to exist before any assignment. Handles of 0 are passed on as they are and
      // nothing is stored for them.
      const std::int32_t element = set.add(entry.velmo.name);
      set.assignText(descrHandle, element, entry.description);
      set.assignText(storageHandle, element, entry.clientStoredID);
      set.assignText(authHandle, element, KYRCommon::formatAuthorizationText(entry.authorization));
    }
    return 1;
  });
}

// Checks the required texts in argument order, so the first bad one is the one reported.
// Description, attributes and authorization may be empty. The attributes sent replace the stored
// ones, so an empty text clears them.
int updateModelInfo(const char* projectIDText, const char* projectVersionText, const char* descriptionText,
                    const char* velmoVersionIDText, const char* attributesText, const char* authorizationText) {
  return runExport(KYRMSG_CLI_KYRPUPDMOD, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRP_UpdateModelInfo");
    const std::wstring projectID = requiredArgument(projectIDText, L"projectID");
    const std::wstring projectVersion = requiredArgument(projectVersionText, L"projectVersion");
    const std::wstring description = convertArgument(descriptionText);
    const std::wstring velmoVersionID = requiredArgument(velmoVersionIDText, L"velmoVersionID");
    const std::wstring attributes = convertArgument(attributesText);
    const std::wstring authorization = convertArgument(authorizationText);
    const auto auth = authorizationWithOwner(authorization);
    const KYRProject key = modelKey(projectID, projectVersion);
    std::vector<velmokyr::server::KeyValuePair> attributeList;
    // Pairs are recognised by their leading "##". "##region=north##owner=finance" gives two pairs
    // in that order, while "region=north" gives none and is not an error.
    KYRCommon::parseKeyValueList(attributes, attributeList);
    callPublishing([&](Publishing& publishing, const Ticket& ticket) {
      return publishing.UpdateProjectInfo(ticket, key, description.c_str(), velmoVersionID.c_str(), attributeList, auth,
                                          kKeepCategory);
    });
    return 1;
  });
}

int getModelInfo(const char* projectIDText, const char* projectVersionText, int descriptionHandle,
                 int velmoVersionHandle, int attributesHandle, int storedIDHandle, int* existing,
                 int authorizationHandle) {
  return runExport(KYRMSG_CLI_KYRPGETMOD, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRP_GetModelInfo");
    const std::wstring projectID = requiredArgument(projectIDText, L"projectID");
    const std::wstring projectVersion = requiredArgument(projectVersionText, L"projectVersion");
    // Written back in the reverse order of binding when the frame ends, also on failure.
    TCHAR2OutHandle description(descriptionHandle, L"description");
    // The order of these bindings decides what a refusal touches. If velmoVersion is a number
    // parameter, the description bound above is emptied, while the authorization below is never
    // bound and keeps its value.
    TCHAR2OutHandle velmoVersion(velmoVersionHandle, L"velmoVersion");
    TCHAR2OutHandle attributes(attributesHandle, L"attributes");
    TCHAR2OutHandle storedID(storedIDHandle, L"storedID");
    TCHAR2OutHandle authorization(authorizationHandle, L"authorization");
    const KYRProject key = modelKey(projectID, projectVersion);
    const KYRProjectEntry entry = callPublishing(
        [&](Publishing& publishing, const Ticket& ticket) { return publishing.GetProjectInfo(ticket, key); });
    // Unlike the text outputs, the flag is written only after a successful request, so on failure
    // the caller's integer keeps its value. Null is accepted.
    if (existing != nullptr) *existing = entry.existing;
    description = entry.description;
    velmoVersion = entry.velmo.velmo.name;
    // An attribute that no text could carry only fails the call that asks for the text.
    if (attributesHandle != 0) attributes = KYRCommon::formatKeyValueList(entry.attributes);
    // Applications hand out storedID, whereas releases hand out clientStoredID; the two must not
    // be interchanged.
    storedID = entry.storedID;
    authorization = KYRCommon::formatAuthorizationText(entry.authorization);
    return 1;
  });
}

// As in deleteVelmoVersion, the answer is ignored, so repeating a deletion succeeds.
int deleteModel(const char* projectIDText, const char* projectVersionText) {
  return runExport(KYRMSG_CLI_KYRPDELMOD, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRP_DeleteModel");
    const std::wstring projectID = requiredArgument(projectIDText, L"projectID");
    const std::wstring projectVersion = requiredArgument(projectVersionText, L"projectVersion");
    const KYRProject key = modelKey(projectID, projectVersion);
    callPublishing([&](Publishing& publishing, const Ticket& ticket) { return publishing.DeleteProject(ticket, key); });
    return 1;
  });
}

int retrieveModelListInSet(int setHandle, int nameHandle, int verHandle, int descrHandle, int velmoHandle,
                           int attrHandle, int storageHandle, int existHandle, int authHandle) {
  return runExport(KYRMSG_CLI_KYRPGETMODLST, [&] {
    LOG4CXX_TRACE(libraryLogger(), "KYRP_RetrieveModelListInSet");
    requireHandle(setHandle, L"setHandle");
    checkStringHandle(setHandle, nameHandle, L"nameHandle");
    checkStringHandle(setHandle, verHandle, L"verHandle");
    checkStringHandle(setHandle, descrHandle, L"descrHandle");
    checkStringHandle(setHandle, velmoHandle, L"velmoHandle");
    checkStringHandle(setHandle, attrHandle, L"attrHandle");
    checkStringHandle(setHandle, storageHandle, L"storageHandle");
    // The kind of number parameter is kept because the assignment below must store the value in
    // that form, integer or double.
    const int existKind = checkNumericHandle(setHandle, existHandle, L"existHandle");
    checkStringHandle(setHandle, authHandle, L"authHandle");
    std::vector<KYRProjectEntry> list;
    const int listed = retrieveModelList(list);
    // The inner frame has already recorded the failure and turned it into 0. Passing that value
    // on, rather than throwing, keeps the outer frame from recording it a second time.
    if (listed != 1) return listed;
    SetWriter set(setHandle);
    set.empty();
    for (const KYRProjectEntry& entry : list) {
      // The element joins name and version, as in "Planner 2.1", so that two versions of one
      // application stay separate elements.
      const std::int32_t element = set.add(entry.project.name + L" " + entry.project.version);
      set.assignText(nameHandle, element, entry.project.name);
      set.assignText(verHandle, element, entry.project.version);
      set.assignText(descrHandle, element, entry.description);
      set.assignText(velmoHandle, element, entry.velmo.velmo.name);
      // The text would be built before assignText could look at the handle, so the test has to
      // stand here. Without it, an attribute that cannot be written as text would fail a listing
      // that never asked for attributes.
      if (attrHandle != 0) set.assignText(attrHandle, element, KYRCommon::formatKeyValueList(entry.attributes));
      set.assignText(storageHandle, element, entry.storedID);
      set.assignNumber(existHandle, existKind, element, entry.existing);
      set.assignText(authHandle, element, KYRCommon::formatAuthorizationText(entry.authorization));
    }
    return 1;
  });
}

int publishVelmoVersion() { return noLongerSupported("KYRP_PublishVelmoVersion", KYRMSG_CLI_KYRPPUBVEL); }

int publishModel() { return noLongerSupported("KYRP_PublishModel", KYRMSG_CLI_KYRPPUBMOD); }

// The lambda names int as its result because a body that only throws would otherwise be deduced as
// void. The last error gets code 2000 and the plain text, while the log event carries "Exception:
// " in front of it.
int getVelmoVersionPackManifestInfo() {
  // No entry event: the refusal travels as a standard exception through the frame, which records it.
  return runExport(KYRMSG_CLI_ERRUNK, []() -> int {
    throw std::runtime_error("KYRP_GetVelmoVersionPackManifestInfo is no longer supported");
  });
}

}  // namespace client
}  // namespace velmokyr
