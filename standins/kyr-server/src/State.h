#pragma once

// The stand-in's state, held in memory for one run and seeded from a JSON fixture:
//
//   {"ticketLifetimeSeconds": 3600, "maxRenewals": 100, "mfaCode": "123456", "pageSize": 100,
//    "environments": [{"id": 1, "name": "ROOT", "description": "...", "isDefault": true}],
//    "groups": [{"entity": 10, "environment": "ROOT", "name": "admins", "maxUsers": 0, "administrators": true}],
//    "users": [{"entity": 42, "environment": "ROOT", "username": "alice", "password": "...", "groups": [10],
//               "fullname": "...", "email": "...", "mfa": false, "master": false}],
//    "tickets": [{"hash": "...", "environment": "ROOT", "username": "alice", "expiresInSeconds": 60,
//                 "renewals": 1}],
//    "userTokens": [{"token": "...", "environment": "ROOT", "username": "alice"}],
//    "apiKeys": [{"key": "...", "name": "ci", "environment": "ROOT", "username": "alice", "scopes": ["storage"]}],
//    "sessions": [{"id": "s-known", "owner": {"entity": 42, "environment": "ROOT", "username": "alice"},
//                  "project": {"name": "demo", "version": "1.0"}, "status": 4, "createdSecondsAgo": 60,
//                  "auth": [...]}],
//    "serviceStarts": {"solver": {"listenUri": "tcp://127.0.0.1:4711"},
//                      "broken": {"errorCode": 12, "errorMessage": "no capacity"}, "silent": {"answer": false}},
//    "buckets": [["projects", "demo"], {"path": ["shared"], "auth": [{"entity": 10, "authorization": 7}],
//                "objects": [{"label": "a.txt", "text": "..."}]}]}
//
// Rights in the directory: members of a group marked "administrators" manage environments, groups, users,
// memberships and access lists; anyone else may read the directory and change only their own password and
// details. Acting for another user (Impersonate) is the master user's alone, a user marked "master". Rights
// are judged by the user a ticket was issued to and that user's groups now.
//
// Passwords are kept only as salted SHA-256 digests and compared in constant time; user tokens and API
// keys likewise. Ticket expirations are seconds since the epoch. Every collection is bounded (kMax*), so a
// run cannot grow without limit. The storage part is the Store (Store.h), messaging the Mailroom
// (Mailroom.h), hosted sessions the Sessions (Sessions.h); each seeded session gets its two queues.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Mailroom.h"
#include "Sessions.h"
#include "Store.h"
#include "velmokyr/authentication/Records.h"

namespace kyrstandin {

using velmokyr::authentication::KYRAPIKeyInfo;
using velmokyr::authentication::KYREntInfo;
using velmokyr::authentication::KYREnvInfo;
using velmokyr::authentication::KYRGroup;
using velmokyr::authentication::KYRTicket;
using velmokyr::authentication::KYRUser;

class State {
public:
  static constexpr size_t kMaxTickets = 100000;
  static constexpr size_t kMaxEntities = 10000;  // users, groups and environments together
  static constexpr size_t kMaxApiKeys = 10000;
  // The error code of a refused or expired ticket, which clients answer by renewing and repeating.
  static constexpr int kTicketRefused = 200;
  static constexpr int kSignInRefused = 1;

  // Throws std::invalid_argument on a fixture it cannot read.
  explicit State(const nlohmann::json& seed);

  // A new ticket for the user, or DORVI::UserException kSignInRefused (the same for an unknown user and a
  // wrong password).
  KYRTicket signIn(const std::wstring& dnsName, const std::wstring& environment, const std::wstring& username,
                   const std::wstring& password);
  // A new ticket for a known user without a password (domain sign-in); UserException kSignInRefused for
  // an unknown user.
  KYRTicket issue(const std::wstring& dnsName, const std::wstring& environment, const std::wstring& username);
  // The ticket under a new hash with a later expiry; the old hash stops being accepted. UserException
  // kTicketRefused for an unknown or expired ticket or one out of renewals.
  KYRTicket renew(const KYRTicket& ticket);
  // Throws UserException kTicketRefused unless the ticket's hash is known and not expired.
  void checkTicket(const KYRTicket& ticket);
  // The ticket as this server issued it, checked as checkTicket does: the user and groups to judge rights by,
  // whatever the caller's copy claims.
  KYRTicket issuedTicket(const KYRTicket& ticket);
  void forget(const KYRTicket& ticket);
  size_t renewals() const;

  Store& store() { return store_; }
  Mailroom& mailroom() { return mailroom_; }
  Sessions& sessions() { return sessions_; }

  // How a start of the named service (or launch of the named service id) is answered: {"listenUri": ...},
  // {"errorCode": ..., "errorMessage": ...} or {"answer": false}; null when nothing is scripted. At most
  // kMaxServiceStarts names.
  static constexpr size_t kMaxServiceStarts = 1000;
  void setServiceStart(const std::wstring& name, const nlohmann::json& answer);
  nlohmann::json serviceStart(const std::wstring& name);

  // Administration. Each takes the caller's ticket (refused as checkTicket does) and throws
  // DORVI::UserException 403 without the right (see above), 404 for what does not exist, 409 for a conflict,
  // 400 for a malformed request.
  KYREnvInfo addEnvironment(const KYRTicket& caller, const std::wstring& name, const std::wstring& description,
                            const Auth& auth);
  KYREnvInfo updateEnvironment(const KYRTicket& caller, const KYREnvInfo& environment);
  void removeEnvironment(const KYRTicket& caller, const std::wstring& name);
  void associateEnvironment(const KYRTicket& caller, const std::wstring& name, const std::wstring* domain,
                            const std::wstring* samlMetadataUrl);
  std::vector<KYREnvInfo> environments();
  KYREnvInfo environment(const KYRTicket& caller, const std::wstring& name);
  KYREntInfo addGroup(const KYRTicket& caller, const std::wstring& environment, const std::wstring& name,
                      const std::wstring& description);
  void removeGroup(const KYRTicket& caller, const KYRGroup& group);
  void setMaxUsers(const KYRTicket& caller, const KYRGroup& group, int32_t maxUsers);
  KYREntInfo addUser(const KYRTicket& caller, const KYRUser& user, const std::wstring& fullname,
                     const std::wstring& email, const std::wstring& password);
  void updatePassword(const KYRTicket& caller, const KYRUser& user, const std::wstring& password);
  KYREntInfo updateUserInfo(const KYRTicket& caller, const KYRUser& user, const std::wstring& fullname,
                            const std::wstring& email);
  // Also ends the user's tickets.
  void removeUser(const KYRTicket& caller, const KYRUser& user);
  void setMembership(const KYRTicket& caller, const KYRUser& user, const KYRGroup& group, bool member);
  // Entities of the environment whose names are listed ("*" for all), users first.
  std::vector<KYREntInfo> entities(const KYRTicket& caller, const std::wstring& environment,
                                   const std::vector<std::wstring>& users, const std::vector<std::wstring>& groups);
  // The known ones of the entities, in the order asked.
  std::vector<KYREntInfo> entityInfo(const KYRTicket& caller, const std::vector<int32_t>& entities);
  // Sets the access list of each entity; the result per entity: its allow and deny rights.
  std::vector<velmokyr::authentication::AuthorizationResult> applyAuthorizations(const KYRTicket& caller,
                                                                                 const std::vector<int32_t>& entities,
                                                                                 const Auth& auth);

  // Other ways to a ticket; kSignInRefused when the user, token or key is not known, and for impersonation
  // 403 when the master ticket is not the master user's.
  KYRTicket impersonate(const KYRTicket& master, const KYRUser& user);
  KYRTicket ticketByToken(const std::wstring& dnsName, const std::wstring& token);
  KYRTicket fillApiKeyTicket(const KYRTicket& partial);

  // API keys of the caller; a key text is shown only in the answer that creates it.
  KYRAPIKeyInfo addApiKey(const KYRTicket& caller, const std::wstring& name, const std::wstring& expirationDate,
                          const std::vector<std::wstring>& scopes, const std::wstring& account);
  std::vector<KYRAPIKeyInfo> apiKeys(const KYRTicket& caller);
  void removeApiKey(const KYRTicket& caller, const std::wstring& name, const std::wstring& account);
  static std::vector<std::wstring> apiKeyScopes();

  // Multi-factor sign-in: a user with it enabled gets tickets marked mfa_required until MFALogin with the
  // fixture's code.
  void setMfa(const KYRTicket& caller, bool enabled);
  bool mfaEnabled(const KYRTicket& caller);
  bool mfaCodeRight(const KYRTicket& caller, const std::wstring& code);
  KYRTicket mfaLogin(const KYRTicket& caller, const std::wstring& code);

private:
  struct User {
    int32_t entity = 0;
    std::wstring environment;
    std::wstring username;
    std::string salt;
    std::string digest;
    std::vector<int32_t> groups;
    std::wstring fullname;
    std::wstring email;
    bool mfa = false;
    bool master = false;
  };
  struct Group {
    int32_t entity = 0;
    std::wstring environment;
    std::wstring name;
    std::wstring description;
    int32_t maxUsers = 0;
    bool administrators = false;
  };
  struct Secret {  // a user token or an API key, kept as a digest
    std::string salt;
    std::string digest;
    int32_t owner = 0;
    KYRAPIKeyInfo info;
    std::wstring account;
  };
  struct Ticket {
    KYRTicket ticket;
    int renewalsLeft = 0;
  };

  static std::string digestOf(const std::string& salt, const std::wstring& password);
  static std::string randomSalt();
  // The fixture's environments, groups, user tokens and API keys; the constructor's part beyond tickets.
  void seedDirectory(const nlohmann::json& seed);
  int64_t now() const;
  std::wstring newHash();
  // Caller holds mutex_.
  Ticket& liveTicket(const KYRTicket& ticket);
  KYRTicket issue(const User& user, const std::wstring& dnsName);
  User& userOf(const KYRUser& user);
  Group& groupOf(const KYRGroup& group);
  User& callerOf(const KYRTicket& ticket);
  // The caller's user when in an administrators' group; else UserException 403.
  User& administrator(const KYRTicket& ticket);
  // The caller's user when it is `user` or an administrator; else UserException 403.
  User& selfOrAdministrator(const KYRTicket& ticket, const User& user);
  KYREnvInfo& environmentNamed(const std::wstring& name);
  KYREntInfo infoOf(const User& user);
  KYREntInfo infoOf(const Group& group);
  void checkRoom();
  const Secret* findSecret(const std::vector<Secret>& secrets, const std::wstring& text) const;

  mutable std::mutex mutex_;
  int64_t lifetime_ = 3600;
  int maxRenewals_ = 100;
  std::vector<User> users_;
  std::map<std::wstring, Ticket> tickets_;  // by hash
  size_t renewalCount_ = 0;
  std::vector<KYREnvInfo> environments_;
  std::vector<Group> groups_;
  std::vector<Secret> userTokens_;
  std::vector<Secret> apiKeys_;
  std::map<int32_t, Auth> entityAuth_;
  std::wstring mfaCode_ = L"123456";
  int32_t nextEntity_ = 1;
  int32_t nextKeyId_ = 1;
  Store store_;
  Mailroom mailroom_;
  Sessions sessions_;
  std::map<std::wstring, nlohmann::json> serviceStarts_;
};

}  // namespace kyrstandin
