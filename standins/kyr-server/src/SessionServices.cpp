#include "SessionServices.h"

#include "DORVI/Exception.h"
#include "Sessions.h"
#include "ServiceNotes.h"
#include "Text.h"

namespace kyrstandin {

KYRTicket SessionManagerServed::note(const KYRTicket& ticket, const KYRSession* session) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  if (session != nullptr) note.text("session", session->sessionID);
  return context_.state.issuedTicket(ticket);
}

KYRSession SessionManagerServed::NewSession(const KYRTicket& ticket, const KYRProject& project,
                                            const std::vector<KYREntityAuthorization>& auth) {
  const KYRTicket issued = note(ticket, nullptr);
  arguments().value("project", projectNote(project));
  Mailroom& mailroom = context_.state.mailroom();
  const Store::Caller owner = Store::callerOf(issued);
  // The session's queues are readable and writable by whoever may use the session.
  const std::wstring clientQueue = mailroom.createQueue(owner, auth).queueID;
  const std::wstring workerQueue = mailroom.createQueue(owner, auth).queueID;
  return context_.state.sessions().create(issued, project, auth, clientQueue, workerQueue);
}

int32_t SessionManagerServed::StartSession(const KYRTicket& ticket, const KYRSession& session,
                                           const int32_t& priorityAdjustment, const int32_t& scheduledAt) {
  const KYRTicket issued = note(ticket, &session);
  arguments().value("priorityAdjustment", priorityAdjustment);
  arguments().value("scheduledAt", scheduledAt);
  context_.state.sessions().move(issued, session, Sessions::kQueued, {Sessions::kNew});
  return 0;
}

int32_t SessionManagerServed::EndSession(const KYRTicket& ticket, const KYRSession& session) {
  const KYRTicket issued = note(ticket, &session);
  context_.state.sessions().move(issued, session, Sessions::kFinished,
                                 {Sessions::kNew, Sessions::kQueued, Sessions::kInitializing, Sessions::kReady,
                                  Sessions::kRunning, Sessions::kClosing});
  return 0;
}

int32_t SessionManagerServed::InterruptSession(const KYRTicket& ticket, const KYRSession& session) {
  const KYRTicket issued = note(ticket, &session);
  if (session.sessionID.empty()) return 0;
  context_.state.sessions().move(issued, session, Sessions::kInterrupted,
                                 {Sessions::kNew, Sessions::kQueued, Sessions::kInitializing, Sessions::kReady,
                                  Sessions::kRunning, Sessions::kClosing});
  return 0;
}

int32_t SessionManagerServed::CurrentState(const KYRTicket& ticket, const KYRSession& session) {
  const KYRTicket issued = note(ticket, &session);
  return context_.state.sessions().state(issued, session);
}

int32_t SessionManagerServed::SetCurrentState(const KYRTicket& ticket, const KYRSession& session,
                                              const int32_t& state, const wchar_t* message) {
  const KYRTicket issued = note(ticket, &session);
  arguments().value("state", state);
  arguments().text("message", text(message));
  // Sessions the session manager did not start (REST and web-UI sessions) carry no id: their states are
  // only recorded.
  if (session.sessionID.empty()) return 0;
  context_.state.sessions().move(issued, session, state, {}, text(message));
  return 0;
}

int32_t SessionManagerServed::AckStartedNewTask(const KYRTicket& ticket, const KYRSession& session,
                                                const int32_t& maxTaskTime) {
  const KYRTicket issued = note(ticket, &session);
  arguments().value("maxTaskTime", maxTaskTime);
  context_.state.sessions().move(issued, session, Sessions::kRunning,
                                 {Sessions::kReady, Sessions::kRunning, Sessions::kClosing});
  return 0;
}

int32_t SessionManagerServed::AckFinishedAllTasks(const KYRTicket& ticket, const KYRSession& session) {
  const KYRTicket issued = note(ticket, &session);
  context_.state.sessions().move(issued, session, Sessions::kClosing, {Sessions::kRunning, Sessions::kClosing});
  return 0;
}

KYRRequestInfo SessionManagerServed::GetRequestInfo(const KYRTicket& ticket, const KYRSession& session) {
  const KYRTicket issued = note(ticket, &session);
  return context_.state.sessions().requestInfo(issued, session);
}

int32_t SessionManagerServed::SetRequestInfo(const KYRTicket& ticket, const KYRSession& session,
                                             const KYRRequestInfo& requestInfo) {
  const KYRTicket issued = note(ticket, &session);
  arguments().text("procedure", requestInfo.procedure);
  context_.state.sessions().setRequestInfo(issued, session, requestInfo);
  return 0;
}

std::vector<KYRSessionListEntry> SessionManagerServed::RetrieveSessionList(const KYRTicket& ticket,
                                                                           const std::vector<std::wstring>& id) {
  const KYRTicket issued = note(ticket, nullptr);
  arguments().value("id", textsNote(id));
  return context_.state.sessions().byIds(issued, id);
}

std::vector<KYRSessionListEntry> SessionManagerServed::RetrieveSessionListByDate(const KYRTicket& ticket,
                                                                                 const KYRUser& user,
                                                                                 const KYRProject& project,
                                                                                 const int64_t& dateSec) {
  const KYRTicket issued = note(ticket, nullptr);
  arguments().value("user", userNote(user));
  arguments().value("project", projectNote(project));
  arguments().value("dateSec", dateSec);
  return context_.state.sessions().find(issued, user, project, Sessions::Filter::SinceDate, dateSec);
}

std::vector<KYRSessionListEntry> SessionManagerServed::RetrieveActiveSessionList(const KYRTicket& ticket,
                                                                                 const KYRUser& user,
                                                                                 const KYRProject& project) {
  const KYRTicket issued = note(ticket, nullptr);
  arguments().value("user", userNote(user));
  arguments().value("project", projectNote(project));
  return context_.state.sessions().find(issued, user, project, Sessions::Filter::Active, 0);
}

std::vector<KYRSessionListEntry> SessionManagerServed::RetrieveSessionListByStatus(const KYRTicket& ticket,
                                                                                   const KYRUser& user,
                                                                                   const KYRProject& project,
                                                                                   const int32_t& status) {
  const KYRTicket issued = note(ticket, nullptr);
  arguments().value("user", userNote(user));
  arguments().value("project", projectNote(project));
  arguments().value("status", status);
  return context_.state.sessions().find(issued, user, project, Sessions::Filter::Status, status);
}

std::vector<velmokyr::session::KYRSessionStatisticsEntry> SessionManagerServed::RetrieveSessionStatistics(
    const KYRTicket& ticket, const KYRUser& user, const KYRProject& project, const int64_t& beginDate,
    const int64_t& endDate, const int32_t& resolution, const std::vector<std::wstring>& grouping) {
  const KYRTicket issued = note(ticket, nullptr);
  arguments().value("user", userNote(user));
  arguments().value("project", projectNote(project));
  arguments().value("beginDate", beginDate);
  arguments().value("endDate", endDate);
  arguments().value("resolution", resolution);
  arguments().value("grouping", textsNote(grouping));
  return context_.state.sessions().statistics(issued, user, project, beginDate, endDate);
}

int32_t SessionManagerServed::ClearSessionDatabase(const KYRTicket& ticket, const std::vector<std::wstring>& id) {
  const KYRTicket issued = note(ticket, nullptr);
  arguments().value("id", textsNote(id));
  return context_.state.sessions().clear(issued, id);
}

ServiceStarterServed::Answer ServiceStarterServed::answerFor(const KYRTicket& ticket, const std::wstring& name) {
  Answer answer;
  try {
    context_.state.checkTicket(ticket);
  } catch (const DORVI::UserException& e) {
    answer.errorCode = e.getErrorCode();
    answer.errorMessage = fromUtf8(e.what());
    return answer;
  }
  const nlohmann::json script = context_.state.serviceStart(name);
  if (script.is_null()) {
    answer.errorCode = 404;
    answer.errorMessage = L"no such service: " + name;
    return answer;
  }
  answer.due = script.value("answer", true);
  if (script.contains("listenUri")) {
    answer.success = true;
    answer.listenUri = fromUtf8(script.at("listenUri").get<std::string>());
  } else {
    answer.errorCode = script.value("errorCode", 0);
    answer.errorMessage = fromUtf8(script.value("errorMessage", std::string()));
  }
  return answer;
}

void ServiceStarterServed::obtainServiceUri(const KYRTicket& ticket,
                                            const velmokyr::service::ExternalServiceRequest& svcRequest,
                                            velmokyr::service::IObtainServiceUriCallback* callback) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("serviceName", svcRequest.serviceName);
  note.text("imageName", svcRequest.imageName);
  note.text("imageVersion", svcRequest.imageVersion);
  note.value("callback", callback != nullptr);
  const Answer answer = answerFor(ticket, svcRequest.serviceName);
  note.value("answer", !answer.due ? "none" : answer.success ? "success" : "error");
  if (callback == nullptr || !answer.due) return;
  if (answer.success) {
    callback->onSuccess(svcRequest, answer.listenUri.c_str());
  } else {
    callback->onError(svcRequest, answer.errorCode, answer.errorMessage.c_str());
  }
}

void ServiceStarterServed::launchContainer(const KYRTicket& ticket, const velmokyr::service::LaunchContainerSpec& spec,
                                           const wchar_t* storedApp, const velmokyr::service::Timeouts& timeouts,
                                           const wchar_t* performanceProfile,
                                           velmokyr::service::ILaunchContainerCallback* callback) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("serviceId", spec.serviceId);
  note.text("image", spec.image.name);
  note.text("storedApp", text(storedApp));
  note.value("maxRuntime", timeouts.maxRuntime);
  note.text("performanceProfile", text(performanceProfile));
  note.value("callback", callback != nullptr);
  const Answer answer = answerFor(ticket, spec.serviceId);
  note.value("answer", !answer.due ? "none" : answer.success ? "success" : "error");
  if (callback == nullptr || !answer.due) return;
  if (answer.success) {
    callback->onSuccess(spec.serviceId.c_str(), answer.listenUri.c_str());
  } else {
    callback->onError(spec.serviceId.c_str(), answer.errorCode, answer.errorMessage.c_str());
  }
}

}  // namespace kyrstandin
