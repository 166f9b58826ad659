#pragma once

// The stand-in's state, held in memory for one run and seeded from a JSON fixture:
//
//   {"ticketLifetimeSeconds": 3600, "maxRenewals": 100,
//    "environments": [{"id": 1, "name": "ROOT", "description": "..."}],
//    "groups": [{"entity": 10, "environment": "ROOT", "name": "admins"}],
//    "users": [{"entity": 42, "environment": "ROOT", "username": "alice", "password": "...", "groups": [10]}],
//    "tickets": [{"hash": "...", "environment": "ROOT", "username": "alice", "expiresInSeconds": 60,
//                 "renewals": 1}],
//    "buckets": [["projects", "demo"]]}
//
// Passwords are kept only as salted SHA-256 digests and compared in constant time. Ticket expirations are
// seconds since the epoch. Every collection is bounded (kMax*), so a run cannot grow without limit.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmokyr/authentication/Records.h"

namespace kyrstandin {

using velmokyr::authentication::KYRTicket;

class State {
public:
  static constexpr size_t kMaxTickets = 100000;
  static constexpr size_t kMaxObjectVersions = 10000;
  static constexpr int64_t kMaxStoredBytes = int64_t{512} << 20;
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
  void forget(const KYRTicket& ticket);
  size_t renewals() const;

  // Storage: buckets by path, objects by bucket path and label, versions by id.
  bool bucketExists(const std::vector<std::wstring>& path);
  void createBucket(const std::vector<std::wstring>& path);
  std::wstring putVersion(const std::vector<std::wstring>& path, const std::wstring& label,
                          const std::wstring& fileName, std::shared_ptr<const std::string> content);
  struct Version {
    std::wstring id;
    std::wstring fileName;
    std::shared_ptr<const std::string> content;
  };
  // Null content when unknown.
  Version version(const std::wstring& id);
  std::vector<std::wstring> versionsOf(const std::vector<std::wstring>& path, const std::wstring& label);
  bool objectExists(const std::vector<std::wstring>& path);

private:
  struct User {
    int32_t entity = 0;
    std::wstring environment;
    std::wstring username;
    std::string salt;
    std::string digest;
    std::vector<int32_t> groups;
  };
  struct Ticket {
    KYRTicket ticket;
    int renewalsLeft = 0;
  };

  static std::string digestOf(const std::string& salt, const std::wstring& password);
  int64_t now() const;
  std::wstring newHash();
  // Caller holds mutex_.
  Ticket& liveTicket(const KYRTicket& ticket);
  KYRTicket issueLocked(const User& user, const std::wstring& dnsName);

  mutable std::mutex mutex_;
  int64_t lifetime_ = 3600;
  int maxRenewals_ = 100;
  std::vector<User> users_;
  std::map<std::wstring, Ticket> tickets_;  // by hash
  size_t renewalCount_ = 0;
  std::set<std::vector<std::wstring>> buckets_;
  std::map<std::wstring, Version> versions_;                         // by id
  std::map<std::vector<std::wstring>, std::vector<std::wstring>> objects_;  // path + label -> version ids
  int64_t storedBytes_ = 0;
  int64_t nextVersion_ = 1;
};

}  // namespace kyrstandin
