#pragma once

// The session manager and service starter of the stand-in. Sessions are created with their two messaging
// queues, move through their states as clients and session hosts report them, and are found by id, date,
// activity and status. A service start or container launch is answered through the caller's callback as
// the fixture or the control interface scripts it.

#include <string>
#include <vector>

#include "Served.h"
#include "velmokyr/service/Services.h"
#include "velmokyr/session/Services.h"

namespace kyrstandin {

using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::authentication::KYRUser;
using velmokyr::publishing::KYRProject;
using velmokyr::session::KYRRequestInfo;
using velmokyr::session::KYRSession;
using velmokyr::session::KYRSessionListEntry;

class SessionManagerServed : public velmokyr::session::KYRSessionManagerServiceSkeleton, public ServedBase {
public:
  explicit SessionManagerServed(Context& context) : ServedBase(context) {}

  KYRSession NewSession(const KYRTicket& ticket, const KYRProject& project,
                        const std::vector<KYREntityAuthorization>& auth) override;
  int32_t StartSession(const KYRTicket& ticket, const KYRSession& session, const int32_t& priorityAdjustment,
                       const int32_t& scheduledAt) override;
  int32_t EndSession(const KYRTicket& ticket, const KYRSession& session) override;
  int32_t InterruptSession(const KYRTicket& ticket, const KYRSession& session) override;
  int32_t CurrentState(const KYRTicket& ticket, const KYRSession& session) override;
  int32_t SetCurrentState(const KYRTicket& ticket, const KYRSession& session, const int32_t& state,
                          const wchar_t* message) override;
  int32_t AckStartedNewTask(const KYRTicket& ticket, const KYRSession& session, const int32_t& maxTaskTime) override;
  int32_t AckFinishedAllTasks(const KYRTicket& ticket, const KYRSession& session) override;
  KYRRequestInfo GetRequestInfo(const KYRTicket& ticket, const KYRSession& session) override;
  int32_t SetRequestInfo(const KYRTicket& ticket, const KYRSession& session,
                         const KYRRequestInfo& requestInfo) override;
  std::vector<KYRSessionListEntry> RetrieveSessionList(const KYRTicket& ticket,
                                                       const std::vector<std::wstring>& id) override;
  std::vector<KYRSessionListEntry> RetrieveSessionListByDate(const KYRTicket& ticket, const KYRUser& user,
                                                             const KYRProject& project, const int64_t& dateSec) override;
  std::vector<KYRSessionListEntry> RetrieveActiveSessionList(const KYRTicket& ticket, const KYRUser& user,
                                                             const KYRProject& project) override;
  std::vector<KYRSessionListEntry> RetrieveSessionListByStatus(const KYRTicket& ticket, const KYRUser& user,
                                                               const KYRProject& project,
                                                               const int32_t& status) override;
  std::vector<velmokyr::session::KYRSessionStatisticsEntry> RetrieveSessionStatistics(
      const KYRTicket& ticket, const KYRUser& user, const KYRProject& project, const int64_t& beginDate,
      const int64_t& endDate, const int32_t& resolution, const std::vector<std::wstring>& grouping) override;
  int32_t ClearSessionDatabase(const KYRTicket& ticket, const std::vector<std::wstring>& id) override;

private:
  // Notes the call and returns the ticket as this server issued it, whose user and groups the call is judged by.
  KYRTicket note(const KYRTicket& ticket, const KYRSession* session);
};

class ServiceStarterServed : public velmokyr::service::ServiceStarterServiceSkeleton, public ServedBase {
public:
  explicit ServiceStarterServed(Context& context) : ServedBase(context) {}

  void obtainServiceUri(const KYRTicket& ticket, const velmokyr::service::ExternalServiceRequest& svcRequest,
                        velmokyr::service::IObtainServiceUriCallback* callback) override;
  void launchContainer(const KYRTicket& ticket, const velmokyr::service::LaunchContainerSpec& spec,
                       const wchar_t* storedApp, const velmokyr::service::Timeouts& timeouts,
                       const wchar_t* performanceProfile, velmokyr::service::ILaunchContainerCallback* callback) override;

private:
  // The scripted answer for `name`: true with the URI, or false with the error; nothing when none is due.
  struct Answer {
    bool due = true;
    bool success = false;
    std::wstring listenUri;
    int32_t errorCode = 0;
    std::wstring errorMessage;
  };
  Answer answerFor(const KYRTicket& ticket, const std::wstring& name);
};

}  // namespace kyrstandin
