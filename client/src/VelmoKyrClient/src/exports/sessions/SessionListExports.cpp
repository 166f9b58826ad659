/*
 * Turns a model's arguments into requests to the session manager or the usage service and spreads
 * the returned records over a set and the parameters indexed by it. The exports that fill a set
 * check arguments and handles first, ask the server next and write last, so a refused argument or
 * a failed call leaves the set as it was. The filtered lists share one path and differ in the
 * service call they pass to it, while the list by set takes the set's own elements as its request.
 * Usage records are gathered over all pages before the first is written. Clearing sessions and
 * naming the session reference leave the model's sets alone.
 */
#include "exports/sessions/SessionListExports.h"

#include <set>
#include <stdexcept>
#include <vector>

#include <log4cxx/logger.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "exports/LocalTimestamp.h"
#include "exports/RemoteExportFrame.h"
#include "exports/SetOutputs.h"
#include "link/ClientLoggers.h"
#include "messaging/MessagingState.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"
#include "velmokyr/session/Services.h"

namespace velmokyr {
namespace client {

namespace {

using velmokyr::authentication::KYRUser;
using velmokyr::publishing::KYRProject;
using velmokyr::session::KYRSessionListEntry;
using velmokyr::session::SessionUsage;
using Ticket = DLLInstanceData::Ticket;
using SessionManager = velmokyr::session::IKYRSessionManagerService;
using Entries = std::vector<KYRSessionListEntry>;

const ExportFamily kListFamily{kSessionFailure, KYRMSG_CLI_SESSIONLIST};

// The storage kinds the checks found, for the numeric outputs.
struct CheckedOutputs {
  // A 0 means that the check found no kind. status belongs to the session's own state, modelStatus
  // to the status inside its request information.
  int status = 0, timeOut = 0, modelStatus = 0, errorCode = 0;
};

// Runs before the server is asked. The checks follow the argument order, so with several bad
// handles the first one is reported.
CheckedOutputs checkOutputs(int set, const SessionListOutputs& o) {
  CheckedOutputs kinds;
  checkStringHandle(set, o.cliQueue, L"cliQueueHandle");
  checkStringHandle(set, o.wkrQueue, L"wkrQueueHandle");
  kinds.status = checkNumericHandle(set, o.status, L"statusHandle");
  checkStringHandle(set, o.env, L"envHandle");
  checkStringHandle(set, o.user, L"userHandle");
  checkStringHandle(set, o.proj, L"projHandle");
  checkStringHandle(set, o.description, L"descriptionHandle");
  checkStringHandle(set, o.procedure, L"procedureHandle");
  kinds.timeOut = checkNumericHandle(set, o.timeOut, L"timeOutHandle");
  checkStringHandle(set, o.inputDataVersion, L"inputDataVersionHandle");
  checkStringHandle(set, o.outputDataVersion, L"outputDataVersionHandle");
  checkStringHandle(set, o.logFileVersion, L"logFileVersionHandle");
  checkStringHandle(set, o.errorMessage, L"errorMessageHandle");
  kinds.modelStatus = checkNumericHandle(set, o.modelStatus, L"modelStatusHandle");
  kinds.errorCode = checkNumericHandle(set, o.errorCode, L"errorCodeHandle");
  return kinds;
}

// A numeric output whose handle passed no check (0 from the check) is written as a double.
int numberKind(int checked) { return checked == 0 ? 1 : checked; }

// The session id becomes the set element, and the number that add returns is the index for every
// value written after it. A session already in the set gets its existing element back, so its old
// values are overwritten in place.
void writeSessionListEntry(const KYRSessionListEntry& e, SetWriter& set, const SessionListOutputs& o,
                           const CheckedOutputs& kinds) {
  const std::int32_t element = set.add(e.session.sessionID);
  set.assignText(o.cliQueue, element, e.session.clientQueueID);
  set.assignText(o.wkrQueue, element, e.session.workerQueueID);
  set.assignNumber(o.status, numberKind(kinds.status), element, e.status);
  set.assignText(o.createTime, element, e.createTime);
  set.assignText(o.env, element, e.owner.environment);
  set.assignText(o.user, element, e.owner.username);
  // Name and version share one output: "demo" and "1.0" give "demo/1.0".
  set.assignText(o.proj, element, e.project.project.name + L"/" + e.project.project.version);
  set.assignText(o.clientReference, element, e.requestInfo.clientReference);
  set.assignText(o.description, element, e.requestInfo.description);
  set.assignText(o.procedure, element, e.requestInfo.procedure);
  set.assignNumber(o.timeOut, numberKind(kinds.timeOut), element, e.requestInfo.timeOut);
  set.assignText(o.inputDataVersion, element, e.requestInfo.inputDataVersion);
  set.assignText(o.outputDataVersion, element, e.requestInfo.outputDataVersion);
  set.assignText(o.logFileVersion, element, e.requestInfo.logFileVersion);
  set.assignText(o.errorMessage, element, e.requestInfo.errorMessage);
  set.assignNumber(o.modelStatus, numberKind(kinds.modelStatus), element, e.requestInfo.status);
  set.assignNumber(o.errorCode, numberKind(kinds.errorCode), element, e.requestInfo.errorCode);
}

// With 0 the filter is the current user; any other value gives wildcards with entity -1. This only
// widens what is asked for: the server may still return fewer sessions than the filter names.
KYRUser userFilter(int allUsers) {
  if (allUsers == 0) return DLLInstanceData::getInstance()->getCurrentUser();
  KYRUser everyone;
  everyone.entity = -1;
  everyone.environment = L"*";
  everyone.username = L"*";
  return everyone;
}

// A retrieval in a frame of its own: its failure is recorded here and the export ends with 0, the set
// untouched.
template <class Retrieve>
int retrieve(const char* name, Entries& list, Retrieve call) {
  // The caller's list is assigned only once the service call has returned, so after a failure it
  // is still empty. The result is the frame's own: 1, or the failure value that the caller hands
  // on.
  return runExport(kListFamily, [&] {
    LOG4CXX_DEBUG(libraryLogger(), name);
    list = callSessionManager(call);
    return 1;
  });
}

// The three filtered list exports after their retrieval: empty the set, then one element per entry.
template <class Retrieve>
int filteredList(const char* exportName, const char* retrievalName, int allUsers, const char* projectName,
                 const char* projectVersion, const char* sinceDate, int setHandle, const SessionListOutputs& outputs,
                 Retrieve call) {
  // The order decides which error wins: the date is read before the set handle, and the set handle
  // is checked before the outputs. A bad date together with a zero set handle is therefore
  // reported as a bad date.
  return runExport(kListFamily, [&] {
    LOG4CXX_DEBUG(libraryLogger(), exportName);
    KYRProject project;
    project.name = convertArgument(projectName);
    project.version = convertArgument(projectVersion);
    // A null date skips the parsing and gives 0; the lists that pass null ignore the value.
    const std::int64_t since = sinceDate ? parseDateArgument(convertArgument(sinceDate)) : 0;
    requireHandle(setHandle, L"setHandle");
    const CheckedOutputs kinds = checkOutputs(setHandle, outputs);
    const KYRUser user = userFilter(allUsers);
    Entries list;
    const int got = retrieve(retrievalName, list, [&](SessionManager& manager, const Ticket& ticket) {
      return call(manager, ticket, user, project, since);
    });
    // Returned as it is, so that the reason recorded by the inner frame stays the last error.
    if (got != 1) return got;
    SetWriter set(setHandle);
    // Emptied only after a successful retrieval. A result without entries therefore leaves an
    // empty set, a failed one the old elements.
    set.empty();
    for (const auto& entry : list) writeSessionListEntry(entry, set, outputs, kinds);
    return 1;
  });
}

}  // namespace

int retrieveSessionListInSet(int setHandle, const SessionListOutputs& outputs) {
  return runExport(kListFamily, [&] {
    LOG4CXX_DEBUG(libraryLogger(), "KYRT_RetrieveSessionListInSet");
    requireHandle(setHandle, L"setHandle");
    // Identifier types 1 and 2 both count as sets here; anything else is refused before its
    // elements are read.
    const int type = identifierType(setHandle);
    if (type != 1 && type != 2)
      throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_TYPE, L"setHandle", L"set"), 2000);
    const CheckedOutputs kinds = checkOutputs(setHandle, outputs);
    const std::vector<std::wstring> ids = elementNamesByOrdinal(setHandle);
    if (ids.empty()) return 1;
    const Entries list = callSessionManager(
        [&](SessionManager& manager, const Ticket& ticket) { return manager.RetrieveSessionList(ticket, ids); });
    // The set's elements are the request: it keeps them, and every entry finds its own element again.
    SetWriter set(setHandle);
    // There is no emptying here, unlike in the filtered lists. An element the server does not
    // return keeps its earlier values: a status of 99 on such an element is still 99 afterwards.
    for (const auto& entry : list) writeSessionListEntry(entry, set, outputs, kinds);
    return 1;
  });
}

int listSessionSinceDateInSet(int allUsers, const char* projectName, const char* projectVersion,
                              const char* sinceDate, int setHandle, const SessionListOutputs& outputs) {
  // A null date reads as the empty text: every session.
  static const char kNone[] = "";
  return filteredList("KYRT_ListSessionSinceDateInSet", "Internal_ListSessionSinceDate", allUsers, projectName,
                      projectVersion, sinceDate ? sinceDate : kNone, setHandle, outputs,
                      [](SessionManager& manager, const Ticket& ticket, const KYRUser& user,
                         const KYRProject& project, std::int64_t since) {
                        return manager.RetrieveSessionListByDate(ticket, user, project, since);
                      });
}

int listActiveSessionsInSet(int allUsers, const char* projectName, const char* projectVersion, int setHandle,
                            const SessionListOutputs& outputs) {
  // The null date gives 0, which the lambda leaves unnamed and unused.
  return filteredList("KYRT_ListActiveSessionsInSet", "KYRT_ListActiveSessions", allUsers, projectName,
                      projectVersion, nullptr, setHandle, outputs,
                      [](SessionManager& manager, const Ticket& ticket, const KYRUser& user,
                         const KYRProject& project, std::int64_t) {
                        return manager.RetrieveActiveSessionList(ticket, user, project);
                      });
}

int listSessionByStatusInSet(int status, int allUsers, const char* projectName, const char* projectVersion,
                             int setHandle, const SessionListOutputs& outputs) {
  // The status is captured by the lambda because the shared path has no parameter for it. It goes
  // to the server unchecked.
  return filteredList("KYRT_ListSessionByStatusInSet", "KYRT_ListSessionByStatus", allUsers, projectName,
                      projectVersion, nullptr, setHandle, outputs,
                      [status](SessionManager& manager, const Ticket& ticket, const KYRUser& user,
                               const KYRProject& project, std::int64_t) {
                        return manager.RetrieveSessionListByStatus(ticket, user, project, status);
                      });
}

int clearSessionDatabase(int setHandle, int warningHandle) {
  return runExport(ExportFamily{kSessionFailure, KYRMSG_CLI_SESSIONPURGE}, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRT_ClearSessionDatabase");
    // Nothing is ever reported here: the output is emptied on every way out.
    TCHAR2OutHandle warning(warningHandle, L"warning");
    // Comes after the warning is bound, so a refused set handle empties the warning too.
    requireHandle(setHandle, L"setHandle");
    const std::vector<std::wstring> ids = elementNamesByIteration(setHandle);
    // An empty list would leave the server to decide what clearing "nothing" means; nothing is asked.
    if (ids.empty()) return 1;
    // The set serves only as the list of ids: its elements stay in the model after the server has
    // cleared the sessions.
    callSessionManager(
        [&](SessionManager& manager, const Ticket& ticket) { return manager.ClearSessionDatabase(ticket, ids); });
    return 1;
  });
}

int listSessionsUsage(const char* beginText, const char* endText, int setHandle, const SessionUsageOutputs& o) {
  return runExport(kListFamily, [&] {
    LOG4CXX_INFO(libraryLogger(), "KYRT_ListSessionsUsage");
    const std::int64_t begin = parseDateArgument(convertArgument(beginText));
    const std::int64_t end = parseDateArgument(convertArgument(endText));
    requireHandle(setHandle, L"setHandle");
    checkStringHandle(setHandle, o.sessionType, L"sessionTypeHandle");
    checkStringHandle(setHandle, o.accountName, L"accountNameHandle");
    checkStringHandle(setHandle, o.environment, L"environmentHandle");
    checkStringHandle(setHandle, o.username, L"usernameHandle");
    checkStringHandle(setHandle, o.appName, L"appNameHandle");
    checkStringHandle(setHandle, o.appVersion, L"appVersionHandle");
    checkStringHandle(setHandle, o.startedAt, L"startedAtHandle");
    const int durationKind = numberKind(checkNumericHandle(setHandle, o.duration, L"durationHandle"));
    const int peakKind = numberKind(checkNumericHandle(setHandle, o.peakMemory, L"peakMemoryHandle"));

    using Usage = velmokyr::session::ISessionsUsageService;
    velmokyr::session::SessionUsageResult page = callSessionsUsage(
        [&](Usage& usage, const Ticket& ticket) { return usage.Retrieve(ticket, begin, end); });
    // Only the records are moved out; the page's continuation token is still needed by the loop
    // below.
    std::vector<SessionUsage> records = std::move(page.sessionUsage);
    // The walk is bounded: a server that hands back a token it gave before, or pages without end, would
    // otherwise hold the model's thread and grow the list for ever.
    std::set<std::wstring> tokens;
    // The count starts at 1 for the page already read. Five records in pages of two take one
    // Retrieve and two continuations, and the empty token of the third page ends the loop.
    for (std::size_t pages = 1; !page.continuationToken.empty(); ++pages) {
      const std::wstring token = page.continuationToken;
      // All earlier tokens are kept, not just the last one, so a longer cycle such as A, B, A also
      // stops, before A is sent a second time.
      if (!tokens.insert(token).second)
        throw std::runtime_error("sessions usage: the server repeated a continuation token");
      // With the cap at 10000, a token still present after page 10000 is an error, so at most 9999
      // continuations are sent.
      if (pages >= kMostUsagePages)
        throw std::runtime_error("sessions usage: more than " + std::to_string(kMostUsagePages) + " pages");
      page = callSessionsUsage(
          [&](Usage& usage, const Ticket& ticket) { return usage.ContinueRetrieve(ticket, token.c_str()); });
      for (auto& r : page.sessionUsage) records.push_back(std::move(r));
    }

    // Nothing in the model has changed up to here, so an error on a late page leaves the set and
    // its outputs intact.
    SetWriter set(setHandle);
    set.empty();
    // The outputs are emptied as well as the set, which the session lists do not do. A handle of 0
    // names no identifier and is skipped.
    for (int handle : {o.sessionType, o.accountName, o.environment, o.username, o.appName, o.appVersion,
                       o.startedAt, o.duration, o.peakMemory})
      if (handle != 0) checkApiResult(requireVelmo().VelmoIdentifierEmpty(handle));
    for (const SessionUsage& r : records) {
      // Two records with the same session id share one element and the later one wins: u1 with
      // durations 10 and then 50 ends with 50.
      const std::int32_t element = set.add(r.sessionId);
      set.assignText(o.sessionType, element, r.sessionType);
      set.assignText(o.accountName, element, r.accountName);
      set.assignText(o.environment, element, r.environment);
      set.assignText(o.username, element, r.username);
      set.assignText(o.appName, element, r.appName);
      set.assignText(o.appVersion, element, r.appVersion);
      // The conversion to local time is done only if it is wanted. For example, 1700000000 reads
      // 2023-11-14 23:13:20 in Berlin.
      if (o.startedAt != 0) set.assignText(o.startedAt, element, formatLocalTimestamp(r.startedAt));
      // Both numbers travel as doubles whatever the parameter's storage; a double holds whole
      // numbers exactly up to 2^53.
      set.assignNumber(o.duration, durationKind, element, static_cast<double>(r.duration));
      set.assignNumber(o.peakMemory, peakKind, element, static_cast<double>(r.peakMemory));
    }
    return 1;
  });
}

int setSessionReference(const char* sessionText, const char* clientText, const char* workerText) {
  return runExport(ExportFamily{2000, KYRMSG_CLI_SESSIONREF}, [&] {
    velmokyr::session::KYRSession session;
    // All three parts must be present and are read before the messaging state is touched. An empty
    // client queue therefore ends the call with an error naming clientQueue, and no part of the
    // new reference is set.
    session.sessionID = requiredArgument(sessionText, L"sessionID");
    session.clientQueueID = requiredArgument(clientText, L"clientQueue");
    session.workerQueueID = requiredArgument(workerText, L"workerQueue");
    // Logged after the checks, so a refused call leaves no such line.
    LOG4CXX_INFO(libraryLogger(), "KYRT_SetSessionReference( sessionID='"
                                      << KYRCommon::wideStringToUtf8(session.sessionID) << "', clientQueue='" << KYRCommon::wideStringToUtf8(session.clientQueueID)
                                      << "', workerQueue='" << KYRCommon::wideStringToUtf8(session.workerQueueID) << "'");
    DLLInstanceData::getInstance()->messaging().setSessionReference(&session);
    return 1;
  });
}

}  // namespace client
}  // namespace velmokyr
