/*
 * Loads the server's in-memory state from a JSON fixture and then signs users in and issues,
 * renews, checks and drops their tickets. Tickets live in a map keyed by hash, and a lookup uses
 * nothing but the hash from the caller's copy, so user, groups, expiry and renewals left come from
 * the stored record. The public ticket and service-start methods take mutex_ themselves and call
 * unlocked private helpers; the mutex is not recursive, so a helper must not call back into them.
 * The same map entry is replaced on renewal and removed on expiry.
 */
#include "State.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

#include "Basics.h"
#include "DORVI/Exception.h"
#include "Text.h"

namespace kyrstandin {

namespace {

std::string randomBytes(size_t n) {
  std::string bytes(n, '\0');
  // RAND_bytes reports success only as 1; throwing here keeps the zero-filled buffer from becoming
  // a salt or a ticket hash.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return bytes;
}

// Unknown, expired and used-up tickets all end here, so the caller gets one answer for the three.
// Since it cannot return, liveTicket may go on to use its iterator after the check.
[[noreturn]] void refuseTicket() {
  throw DORVI::UserException(State::kTicketRefused, "the ticket is not valid (expired or unknown)", false);
}

}  // namespace

State::State(const nlohmann::json& seed) {
  try {
    if (!seed.is_object()) throw std::invalid_argument("the fixture is not a JSON object");
    // An absent key keeps the member's default, while a value of the wrong type throws a JSON
    // exception that is turned into std::invalid_argument at the end.
    lifetime_ = seed.value("ticketLifetimeSeconds", lifetime_);
    maxRenewals_ = seed.value("maxRenewals", maxRenewals_);
    if (lifetime_ <= 0 || maxRenewals_ < 0) throw std::invalid_argument("bad ticket lifetime or renewals");
    for (const auto& entry : seed.value("users", nlohmann::json::array())) {
      User user;
      user.entity = entry.at("entity").get<int32_t>();
      user.environment = fromUtf8(entry.at("environment").get<std::string>());
      user.username = fromUtf8(entry.at("username").get<std::string>());
      // Each user gets a fresh salt, so two users with the same password have different digests.
      user.salt = randomBytes(16);
      user.digest = digestOf(user.salt, fromUtf8(entry.at("password").get<std::string>()));
      user.groups = entry.value("groups", std::vector<int32_t>());
      user.fullname = fromUtf8(entry.value("fullname", std::string()));
      user.email = fromUtf8(entry.value("email", std::string()));
      user.mfa = entry.value("mfa", false);
      user.master = entry.value("master", false);
      // Keeps the next free number above every seeded user: entity 42 raises it to at least 43.
      nextEntity_ = std::max(nextEntity_, user.entity + 1);
      users_.push_back(std::move(user));
    }
    seedDirectory(seed);
    const int64_t start = now();
    // Tickets come after users because each one needs its owner's entity and groups. The owner
    // pointer stays valid since users_ no longer grows in this loop.
    for (const auto& entry : seed.value("tickets", nlohmann::json::array())) {
      const std::wstring environment = fromUtf8(entry.at("environment").get<std::string>());
      const std::wstring username = fromUtf8(entry.at("username").get<std::string>());
      const User* owner = nullptr;
      for (const User& user : users_) {
        if (user.environment == environment && user.username == username) owner = &user;
      }
      if (owner == nullptr) throw std::invalid_argument("a seeded ticket names an unknown user");
      Ticket ticket;
      ticket.ticket.user.entity = owner->entity;
      ticket.ticket.user.environment = environment;
      ticket.ticket.user.username = username;
      ticket.ticket.groups = owner->groups;
      ticket.ticket.dnsName = fromUtf8(entry.value("dnsName", std::string("localhost")));
      ticket.ticket.ticketHash = fromUtf8(entry.at("hash").get<std::string>());
      // Zero or a negative expiresInSeconds seeds a ticket that is already expired, because
      // liveTicket refuses at the expiry second itself.
      ticket.ticket.expiration = start + entry.value("expiresInSeconds", lifetime_);
      ticket.renewalsLeft = entry.value("renewals", maxRenewals_);
      tickets_[ticket.ticket.ticketHash] = std::move(ticket);
    }
    store_.seed(seed.value("buckets", nlohmann::json::array()));
    for (const auto& entry : seed.value("sessions", nlohmann::json::array())) {
      const Sessions::Seeded session = Sessions::fromJson(entry);
      KYRTicket owner;
      // Only the user is filled in: a seeded session has an owner but adds no entry to tickets_.
      owner.user = session.owner;
      const Store::Caller caller{session.owner.entity, {}};
      sessions_.create(owner, session.project, session.auth, mailroom_.createQueue(caller, {}).queueID,
                       mailroom_.createQueue(caller, {}).queueID, session.status, session.createdSecondsAgo,
                       session.id);
    }
    const nlohmann::json starts = seed.value("serviceStarts", nlohmann::json::object());
    if (!starts.is_object()) throw std::invalid_argument("serviceStarts is an object");
    for (auto entry = starts.begin(); entry != starts.end(); ++entry) {
      setServiceStart(fromUtf8(entry.key()), entry.value());
    }
    store_.setPageSize(seed.value("pageSize", size_t{100}));
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("fixture: ") + e.what());
  }
}

std::string State::randomSalt() { return randomBytes(16); }

std::string State::digestOf(const std::string& salt, const std::wstring& password) {
  const std::string bytes = salt + toUtf8(password);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The length is passed explicitly because the 32 raw digest bytes may include zeros, which would
  // otherwise cut the string short.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

int64_t State::now() const { return secondsNow(); }

// Each byte becomes two hex digits, high half first: 0xa7 gives "a7", so 24 random bytes make a
// 48-character hash.
std::wstring State::newHash() {
  const std::string bytes = randomBytes(24);
  static const char hex[] = "0123456789abcdef";
  std::wstring out;
  for (unsigned char b : bytes) {
    out += static_cast<wchar_t>(hex[b >> 4]);
    out += static_cast<wchar_t>(hex[b & 15]);
  }
  return out;
}

KYRTicket State::signIn(const std::wstring& dnsName, const std::wstring& environment, const std::wstring& username,
                        const std::wstring& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every user's digest is computed and compared, so the answer takes as long for an unknown user as for a
  // wrong password and no comparison stops at the first differing byte.
  const User* match = nullptr;
  for (const User& user : users_) {
    const std::string digest = digestOf(user.salt, password);
    const bool same = CRYPTO_memcmp(digest.data(), user.digest.data(), digest.size()) == 0;
    // Name and environment count only together with a matching digest, and the loop has no early
    // exit.
    if (same && user.environment == environment && user.username == username) match = &user;
  }
  if (match == nullptr) {
    throw DORVI::UserException(kSignInRefused, "invalid user name or password", false);
  }
  return issue(*match, dnsName);
}

KYRTicket State::issue(const std::wstring& dnsName, const std::wstring& environment, const std::wstring& username) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const User& user : users_) {
    if (user.environment == environment && user.username == username) return issue(user, dnsName);
  }
  throw DORVI::UserException(kSignInRefused, "unknown user", false);
}

// Runs with mutex_ already held by signIn or the public overload. Expired tickets still count
// towards the limit until something removes them.
KYRTicket State::issue(const User& user, const std::wstring& dnsName) {
  if (tickets_.size() >= kMaxTickets) throw DORVI::UserException(kSignInRefused, "too many tickets", false);
  Ticket ticket;
  ticket.ticket.user.entity = user.entity;
  ticket.ticket.user.environment = user.environment;
  ticket.ticket.user.username = user.username;
  ticket.ticket.dnsName = dnsName;
  ticket.ticket.groups = user.groups;
  ticket.ticket.expiration = now() + lifetime_;
  ticket.ticket.ticketHash = newHash();
  ticket.ticket.mfa_required = user.mfa;
  ticket.renewalsLeft = maxRenewals_;
  // Copied before the record is moved into the map, since the moved-from ticket could no longer
  // supply the key or the result.
  const KYRTicket issued = ticket.ticket;
  tickets_[issued.ticketHash] = std::move(ticket);
  return issued;
}

// The reference points into tickets_, so it is good only while mutex_ is held and the entry is not
// erased. A ticket expiring at 1000 is refused from 1000 on, and is erased at that moment.
State::Ticket& State::liveTicket(const KYRTicket& ticket) {
  const auto found = tickets_.find(ticket.ticketHash);
  if (found == tickets_.end()) refuseTicket();
  if (found->second.ticket.expiration <= now()) {
    tickets_.erase(found);
    refuseTicket();
  }
  return found->second;
}

KYRTicket State::renew(const KYRTicket& ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, not a reference, because the entry is erased on the next line.
  Ticket current = liveTicket(ticket);
  // Erased before the renewals are checked, so a refused attempt also ends the ticket. With one
  // renewal left, the first call succeeds and leaves 0; renewing that result is refused and its
  // hash is gone.
  tickets_.erase(ticket.ticketHash);
  if (current.renewalsLeft <= 0) refuseTicket();
  --current.renewalsLeft;
  current.ticket.sequenceNumber += 1;
  current.ticket.expiration = now() + lifetime_;
  current.ticket.ticketHash = newHash();
  ++renewalCount_;
  const KYRTicket renewed = current.ticket;
  tickets_[renewed.ticketHash] = std::move(current);
  return renewed;
}

void State::checkTicket(const KYRTicket& ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  liveTicket(ticket);
}

KYRTicket State::issuedTicket(const KYRTicket& ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  return liveTicket(ticket).ticket;
}

void State::forget(const KYRTicket& ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing an unknown hash does nothing, so forgetting a ticket twice is harmless.
  tickets_.erase(ticket.ticketHash);
}

size_t State::renewals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return renewalCount_;
}

void State::setServiceStart(const std::wstring& name, const nlohmann::json& answer) {
  if (!answer.is_object() && !answer.is_null()) throw std::invalid_argument("a service start answer is an object");
  if (answer.is_object()) {
    // A key that is absent passes; one that is present must have the given type, so {"errorCode":
    // "12"} is refused.
    const auto wrong = [&](const char* key, bool (nlohmann::json::*kind)() const noexcept) {
      return answer.contains(key) && !(answer.at(key).*kind)();
    };
    if (wrong("listenUri", &nlohmann::json::is_string) || wrong("errorMessage", &nlohmann::json::is_string) ||
        wrong("errorCode", &nlohmann::json::is_number_integer) || wrong("answer", &nlohmann::json::is_boolean)) {
      throw std::invalid_argument("a service start answer has listenUri, errorCode, errorMessage or answer");
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (answer.is_null()) {
    serviceStarts_.erase(name);
    return;
  }
  // At the limit only new names are refused; replacing the answer of a known name still works.
  if (serviceStarts_.size() >= kMaxServiceStarts && serviceStarts_.count(name) == 0) {
    throw std::invalid_argument("too many scripted service starts");
  }
  serviceStarts_[name] = answer;
}

nlohmann::json State::serviceStart(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = serviceStarts_.find(name);
  return found == serviceStarts_.end() ? nlohmann::json() : found->second;
}

}  // namespace kyrstandin
