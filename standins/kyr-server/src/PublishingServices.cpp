/*
 * Answers the publishing calls by noting their arguments, checking the ticket and passing the work
 * to the catalogue. Reads need only a live ticket, while changes turn the ticket into a caller, by
 * whom the catalogue can judge rights. The two publishing calls do more: they pull the client's
 * archive into the store, put the resulting version id into a new entry, enter that in the
 * catalogue and report each stage through the callback. Their failures go both to the callback and
 * up to the caller.
 */
#include "PublishingServices.h"

#include "Basics.h"
#include "DORVI/Exception.h"
#include "ServiceNotes.h"
#include "Text.h"

namespace kyrstandin {

namespace {

// Gives an array of {"key", "value"} objects rather than one object keyed by name, so that the
// order and any repeated keys survive in the note. No attributes give an empty array.
nlohmann::json attributesNote(const std::vector<KeyValuePair>& attributes) {
  nlohmann::json out = nlohmann::json::array();
  for (const KeyValuePair& pair : attributes) out.push_back({{"key", toUtf8(pair.key)}, {"value", toUtf8(pair.value)}});
  return out;
}

// Tells the client through its callback; a callback that is gone only loses the report.
template <class Call>
void report(IKYRPublishCallback* callback, Call call) {
  // The callback is optional: without one the publication runs the same, only unreported.
  if (callback == nullptr) return;
  // A failing report must not undo a publication that has succeeded, nor, when called from a catch
  // block, replace the error about to be rethrown there. Only exceptions derived from
  // std::exception are held back.
  try {
    call(*callback);
  } catch (const std::exception&) {
  }
}

}  // namespace

// Throws for a ticket that is not live. Callers use it before the catalogue is asked for a change,
// or before a file is pulled, so a refused ticket leaves both untouched.
Store::Caller PublishingServed::callerOf(const KYRTicket& ticket) {
  return Store::callerOf(context_.state.issuedTicket(ticket));
}

// Works in the order size, name, content, bucket, version. The content is complete before the
// store is touched, so an upload that breaks off leaves neither a bucket nor a version behind.
std::wstring PublishingServed::store(velmokyr::storage::IFileRetriever& retriever, const std::wstring& label) {
  const int64_t size = retriever.GetSize();
  // Judged by the size the client states, before any content is pulled. Exactly kMaxArchiveBytes
  // is still accepted; a negative size is refused with the same 413.
  if (size < 0 || size > Catalogue::kMaxArchiveBytes) throw DORVI::UserException(413, "the file is too large", false);
  const std::wstring fileName = retriever.GetName();
  std::shared_ptr<const std::string> content = pullUpload(retriever, size);
  const std::vector<std::wstring> bucket = {L"published"};
  // Published archives belong to the server: a caller with no entity, a bucket without an access list.
  const Store::Caller server;
  Store& store = context_.state.store();
  if (!store.bucketExists(server, bucket)) {
    // Two first publications can both find the bucket missing. The slower one then fails to create
    // it, which is ignored, since the bucket it needs is there and putVersion can go on.
    try {
      store.createBucket(server, {}, bucket[0], {});
    } catch (const DORVI::UserException&) {
      // Made at the same moment by another publication.
    }
  }
  // The id returned here becomes the entry's storedID, the link between the catalogue and the
  // archive.
  return store.putVersion(server, bucket, label, fileName, {}, std::move(content));
}

void PublishingServed::PublishVelmoVersion(const KYRTicket& ticket, velmokyr::storage::IFileRetriever* retriever,
                                           IKYRPublishCallback* progressCallback) {
  arguments().ticket("ticket", ticket);
  // The ticket and argument checks stand inside the try as well, so a client that watches only its
  // callback also hears of a refusal.
  try {
    const Store::Caller caller = callerOf(ticket);
    if (retriever == nullptr) throw DORVI::UserException(400, "no file retriever", false);
    report(progressCallback, [](IKYRPublishCallback& c) { c.onProgress(L"receiving the release"); });
    // The release is named after its archive: "velmo-25.1.2.7z" publishes "velmo-25.1.2".
    std::wstring name = retriever->GetName();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, L".7z") == 0) name.resize(name.size() - 3);
    KYRVelmoEntry entry;
    entry.velmo.name = name;
    entry.architecture = L"x64";
    // Stored before publishing, because the entry must already carry the archive's version id when
    // the catalogue takes it.
    entry.storedID = store(*retriever, name);
    catalogue_.publish(caller, entry);
    velmokyr::publishing::KYRPublishingInfo info;
    report(progressCallback, [&](IKYRPublishCallback& c) { c.onComplete(L"published", info); });
  } catch (const std::exception& e) {
    // Held in a local so that the pointer given to onError stays valid for the whole call.
    const std::wstring message = fromUtf8(e.what());
    report(progressCallback, [&](IKYRPublishCallback& c) { c.onError(message.c_str()); });
    // Rethrows the original exception with its type and code; the callback got only its text.
    throw;
  }
}

KYRVelmoEntry PublishingServed::GetVelmoVersionInfo(const KYRTicket& ticket, const KYRVelmo& velmo) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("velmo", velmo.name);
  // Any live ticket will do here: no caller is passed on, so the catalogue's answer does not
  // depend on who asks.
  context_.state.checkTicket(ticket);
  return catalogue_.release(velmo.name);
}

int32_t PublishingServed::DeleteVelmoVersion(const KYRTicket& ticket, const KYRVelmo& velmo) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("velmo", velmo.name);
  // The catalogue's yes or no becomes the 1 or 0 that the interface returns as a number.
  return catalogue_.remove(callerOf(ticket), velmo) ? 1 : 0;
}

KYRVelmoEntry PublishingServed::UpdateVelmoVersionInfo(const KYRTicket& ticket, const KYRVelmo& velmo,
                                                       const wchar_t* description,
                                                       const std::vector<KYREntityAuthorization>& auth) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("velmo", velmo.name);
  note.text("description", text(description));
  note.value("auth", authorizationsNote(auth));
  return catalogue_.updateRelease(callerOf(ticket), velmo, text(description), auth);
}

int32_t PublishingServed::DeleteUnusedVelmoVersions(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  return catalogue_.removeUnusedReleases(callerOf(ticket));
}

std::vector<KYRVelmoEntry> PublishingServed::RetrieveVelmoList(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  context_.state.checkTicket(ticket);
  return catalogue_.releases();
}

void PublishingServed::PublishProject(const KYRTicket& ticket, const KYRProject& project, const wchar_t* description,
                                      velmokyr::storage::IFileRetriever* retriever, const wchar_t* velmoVersionId,
                                      const std::vector<KeyValuePair>& attributes, const PublishAction& action,
                                      const wchar_t* categoryId, IKYRPublishCallback* progressCallback) {
  // The note is kept by reference because the storedID is added to it later, once the archive is
  // stored.
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("project", projectNote(project));
  note.text("velmoVersionId", velmoVersionId);
  note.text("action", action.type);
  try {
    const Store::Caller caller = callerOf(ticket);
    if (retriever == nullptr) throw DORVI::UserException(400, "no file retriever", false);
    // The name is checked before the upload starts, so a request that cannot be published costs no
    // transfer. A missing version is not refused.
    if (project.name.empty()) throw DORVI::UserException(400, "an application needs a name", false);
    report(progressCallback, [](IKYRPublishCallback& c) { c.onProgress(L"receiving the application"); });
    KYRProjectEntry entry;
    entry.project = project;
    entry.description = description;
    entry.attributes = attributes;
    entry.existing = 1;
    // The release may be given by its storedID or by its name. The loop does not stop at a match,
    // so the last match wins; with none, entry.velmo keeps its default and publishing goes on.
    for (const KYRVelmoEntry& release : catalogue_.releases()) {
      if (release.storedID == velmoVersionId || release.velmo.name == velmoVersionId) entry.velmo = release;
    }
    // Name and version form the label: "Blend" and "1.2" give "Blend-1.2".
    entry.storedID = store(*retriever, project.name + L"-" + project.version);
    note.text("storedID", entry.storedID);
    catalogue_.publish(caller, entry);
    velmokyr::publishing::KYRPublishingInfo info;
    // The client gets the entry as it was built here, including the new storedID, and so can fetch
    // the archive without asking again.
    info.project = entry;
    report(progressCallback, [&](IKYRPublishCallback& c) { c.onComplete(L"published", info); });
  } catch (const std::exception& e) {
    const std::wstring message = fromUtf8(e.what());
    report(progressCallback, [&](IKYRPublishCallback& c) { c.onError(message.c_str()); });
    throw;
  }
}

KYRProjectEntry PublishingServed::UpdateProjectInfo(const KYRTicket& ticket, const KYRProject& project,
                                                    const wchar_t* description, const wchar_t* velmoVersionId,
                                                    const std::vector<KeyValuePair>& attributes,
                                                    const std::vector<KYREntityAuthorization>& auth,
                                                    const wchar_t* categoryId) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("project", projectNote(project));
  note.text("description", text(description));
  note.text("velmoVersionId", text(velmoVersionId));
  note.value("attributes", attributesNote(attributes));
  note.value("auth", authorizationsNote(auth));
  note.text("categoryId", text(categoryId));
  // Every field is handed over as given, with the caller; whether the change is allowed and how it
  // is merged is left to the catalogue.
  return catalogue_.updateApplication(callerOf(ticket), project, text(description), text(velmoVersionId), attributes,
                                      auth, text(categoryId));
}

KYRProjectEntry PublishingServed::GetProjectInfo(const KYRTicket& ticket, const KYRProject& project) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("project", projectNote(project));
  context_.state.checkTicket(ticket);
  return catalogue_.application(project);
}

int32_t PublishingServed::DeleteProject(const KYRTicket& ticket, const KYRProject& project) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("project", projectNote(project));
  // Shares the name `remove` with the deletion of releases; the type of the argument picks the
  // overload.
  return catalogue_.remove(callerOf(ticket), project) ? 1 : 0;
}

std::vector<KYRProjectEntry> PublishingServed::RetrieveProjectList(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  context_.state.checkTicket(ticket);
  return catalogue_.applications();
}

KYRWorkerSetup PublishingServed::GetRunDetails(const KYRTicket& ticket, const KYRProject& project) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("project", projectNote(project));
  context_.state.checkTicket(ticket);
  return catalogue_.workerSetupOf(project);
}

KYRClientSetup PublishingServed::GetClientRunDetails(const KYRTicket& ticket, const KYRProject& project) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("project", projectNote(project));
  context_.state.checkTicket(ticket);
  // Gathers what a client needs to run the application: the id of the application's archive, and
  // the name and archive id of the release it was published with. The arguments are not part of
  // the entry and take a lookup of their own.
  const KYRProjectEntry entry = catalogue_.application(project);
  KYRClientSetup setup;
  setup.projectFileID = entry.storedID;
  setup.velmoVersion = entry.velmo.velmo.name;
  setup.velmoVersionID = entry.velmo.storedID;
  setup.projectArguments = catalogue_.argumentsOf(project);
  return setup;
}

// Takes no ticket, so it can be asked before logging in. The answer is the same for every dnsName,
// which is only noted.
KYRVersion PublishingServed::GetKyrVersion(const wchar_t* dnsName) {
  arguments().text("dnsName", dnsName);
  return catalogue_.kyrVersion();
}

KYRSessionLimits PublishingServed::GetLimits(const KYRTicket& ticket, const KYRProject& project,
                                             const int32_t& sessionType) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("project", projectNote(project));
  note.value("sessionType", sessionType);
  context_.state.checkTicket(ticket);
  // The limits are looked up by project alone; the session type goes into the note and does not
  // change the answer.
  return catalogue_.limitsOf(project);
}

}  // namespace kyrstandin
