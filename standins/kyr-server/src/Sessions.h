#pragma once

// The stand-in's hosted sessions: each with its owner, project, access list, request information and
// lifecycle state, found by id or listed by date, activity, status and owner.
//
// States: 0 new, 1 queued (started), 2 initializing, 3 ready, 4 running, 5 closing, 6 finished,
// 7 interrupted, 8 failed; 1 to 5 count as active. The owner has every right on a session, others what
// its access list gives (read to find it, write to change its state or request, delete to clear it).
// Seeded from the fixture's "sessions" (see State.h); at most kMaxSessions.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Store.h"
#include "velmokyr/session/Records.h"

namespace kyrstandin {

class Sessions {
public:
  static constexpr size_t kMaxSessions = 10000;
  enum State : int32_t {
    kNew = 0,
    kQueued = 1,
    kInitializing = 2,
    kReady = 3,
    kRunning = 4,
    kClosing = 5,
    kFinished = 6,
    kInterrupted = 7,
    kFailed = 8,
  };

  // A session as the fixture gives it; its two queue ids are made by the caller.
  struct Seeded {
    velmokyr::authentication::KYRUser owner;
    velmokyr::publishing::KYRProject project;
    Auth auth;
    int32_t status = kNew;
    int64_t createdSecondsAgo = 0;
    std::wstring id;
  };
  static Seeded fromJson(const nlohmann::json& entry);

  // Each throws DORVI::UserException 404 for an unknown session, 403 without the right, 409 for a change
  // its state does not allow, 400 for an unknown state, 507 when full.
  velmokyr::session::KYRSession create(const velmokyr::authentication::KYRTicket& owner,
                                       const velmokyr::publishing::KYRProject& project, const Auth& auth,
                                       const std::wstring& clientQueue, const std::wstring& workerQueue,
                                       int32_t status = kNew, int64_t createdSecondsAgo = 0,
                                       const std::wstring& id = std::wstring());
  // Moves the session to `state`; `from` lists the states it may leave (empty: any).
  void move(const velmokyr::authentication::KYRTicket& caller, const velmokyr::session::KYRSession& session,
            int32_t state, const std::vector<int32_t>& from = {}, const std::wstring& message = std::wstring());
  int32_t state(const velmokyr::authentication::KYRTicket& caller, const velmokyr::session::KYRSession& session);
  velmokyr::session::KYRRequestInfo requestInfo(const velmokyr::authentication::KYRTicket& caller,
                                                const velmokyr::session::KYRSession& session);
  void setRequestInfo(const velmokyr::authentication::KYRTicket& caller, const velmokyr::session::KYRSession& session,
                      const velmokyr::session::KYRRequestInfo& info);
  // The message of the last state reported, for tests.
  std::wstring lastMessage(const std::wstring& id);

  // Entries the caller may read. `user` with entity -1 is every user; a project's empty name or version
  // matches any.
  std::vector<velmokyr::session::KYRSessionListEntry> byIds(const velmokyr::authentication::KYRTicket& caller,
                                                            const std::vector<std::wstring>& ids);
  enum class Filter { SinceDate, Active, Status };
  std::vector<velmokyr::session::KYRSessionListEntry> find(const velmokyr::authentication::KYRTicket& caller,
                                                           const velmokyr::authentication::KYRUser& user,
                                                           const velmokyr::publishing::KYRProject& project,
                                                           Filter filter, int64_t value);
  // One entry per owner and project of the sessions created within [begin, end] (seconds since the epoch).
  std::vector<velmokyr::session::KYRSessionStatisticsEntry> statistics(
      const velmokyr::authentication::KYRTicket& caller, const velmokyr::authentication::KYRUser& user,
      const velmokyr::publishing::KYRProject& project, int64_t begin, int64_t end);
  // The sessions removed; unknown ids are passed over.
  int32_t clear(const velmokyr::authentication::KYRTicket& caller, const std::vector<std::wstring>& ids);

private:
  struct Held {
    velmokyr::session::KYRSessionListEntry entry;
    int64_t created = 0;
    int64_t started = 0;
    std::wstring message;
  };
  // Callers hold mutex_.
  Held& held(const velmokyr::authentication::KYRTicket& caller, const velmokyr::session::KYRSession& session,
             int32_t right);
  bool may(const velmokyr::authentication::KYRTicket& caller, const Held& held, int32_t right) const;
  static bool matches(const Held& held, const velmokyr::authentication::KYRUser& user,
                      const velmokyr::publishing::KYRProject& project);

  std::mutex mutex_;
  std::map<std::wstring, Held> sessions_;
  int64_t next_ = 1;
};

}  // namespace kyrstandin
