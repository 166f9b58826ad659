#include "State.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "DORVI/Exception.h"
#include "Text.h"

namespace kyrstandin {

namespace {

std::string randomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(n)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return bytes;
}

std::vector<std::wstring> widePath(const nlohmann::json& path) {
  if (!path.is_array()) throw std::invalid_argument("a bucket path is a list of names");
  std::vector<std::wstring> out;
  for (const auto& part : path) out.push_back(fromUtf8(part.get<std::string>()));
  return out;
}

[[noreturn]] void refuseTicket() {
  throw DORVI::UserException(State::kTicketRefused, "the ticket is not valid (expired or unknown)", false);
}

}  // namespace

State::State(const nlohmann::json& seed) {
  try {
    if (!seed.is_object()) throw std::invalid_argument("the fixture is not a JSON object");
    lifetime_ = seed.value("ticketLifetimeSeconds", lifetime_);
    maxRenewals_ = seed.value("maxRenewals", maxRenewals_);
    if (lifetime_ <= 0 || maxRenewals_ < 0) throw std::invalid_argument("bad ticket lifetime or renewals");
    for (const auto& entry : seed.value("users", nlohmann::json::array())) {
      User user;
      user.entity = entry.at("entity").get<int32_t>();
      user.environment = fromUtf8(entry.at("environment").get<std::string>());
      user.username = fromUtf8(entry.at("username").get<std::string>());
      user.salt = randomBytes(16);
      user.digest = digestOf(user.salt, fromUtf8(entry.at("password").get<std::string>()));
      user.groups = entry.value("groups", std::vector<int32_t>());
      users_.push_back(std::move(user));
    }
    const int64_t start = now();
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
      ticket.ticket.expiration = start + entry.value("expiresInSeconds", lifetime_);
      ticket.renewalsLeft = entry.value("renewals", maxRenewals_);
      tickets_[ticket.ticket.ticketHash] = std::move(ticket);
    }
    for (const auto& path : seed.value("buckets", nlohmann::json::array())) buckets_.insert(widePath(path));
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("fixture: ") + e.what());
  }
}

std::string State::digestOf(const std::string& salt, const std::wstring& password) {
  const std::string bytes = salt + toUtf8(password);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

int64_t State::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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
    if (same && user.environment == environment && user.username == username) match = &user;
  }
  if (match == nullptr) {
    throw DORVI::UserException(kSignInRefused, "invalid user name or password", false);
  }
  return issueLocked(*match, dnsName);
}

KYRTicket State::issue(const std::wstring& dnsName, const std::wstring& environment, const std::wstring& username) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const User& user : users_) {
    if (user.environment == environment && user.username == username) return issueLocked(user, dnsName);
  }
  throw DORVI::UserException(kSignInRefused, "unknown user", false);
}

KYRTicket State::issueLocked(const User& user, const std::wstring& dnsName) {
  if (tickets_.size() >= kMaxTickets) throw DORVI::UserException(kSignInRefused, "too many tickets", false);
  Ticket ticket;
  ticket.ticket.user.entity = user.entity;
  ticket.ticket.user.environment = user.environment;
  ticket.ticket.user.username = user.username;
  ticket.ticket.dnsName = dnsName;
  ticket.ticket.groups = user.groups;
  ticket.ticket.expiration = now() + lifetime_;
  ticket.ticket.ticketHash = newHash();
  ticket.renewalsLeft = maxRenewals_;
  const KYRTicket issued = ticket.ticket;
  tickets_[issued.ticketHash] = std::move(ticket);
  return issued;
}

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
  Ticket current = liveTicket(ticket);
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

void State::forget(const KYRTicket& ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  tickets_.erase(ticket.ticketHash);
}

size_t State::renewals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return renewalCount_;
}

bool State::bucketExists(const std::vector<std::wstring>& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return buckets_.count(path) != 0;
}

void State::createBucket(const std::vector<std::wstring>& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path.empty()) throw DORVI::UserException(400, "a bucket needs a name", false);
  std::vector<std::wstring> parent(path.begin(), path.end() - 1);
  if (!parent.empty() && buckets_.count(parent) == 0) throw DORVI::UserException(404, "no such parent bucket", false);
  if (!buckets_.insert(path).second) throw DORVI::UserException(409, "the bucket exists", false);
}

std::wstring State::putVersion(const std::vector<std::wstring>& path, const std::wstring& label,
                               const std::wstring& fileName, std::shared_ptr<const std::string> content) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buckets_.count(path) == 0) throw DORVI::UserException(404, "no such bucket", false);
  const auto size = static_cast<int64_t>(content->size());
  if (versions_.size() >= kMaxObjectVersions || storedBytes_ + size > kMaxStoredBytes) {
    throw DORVI::UserException(507, "the stand-in's store is full", false);
  }
  Version version;
  version.id = L"v" + std::to_wstring(nextVersion_++);
  version.fileName = fileName;
  version.content = std::move(content);
  storedBytes_ += size;
  std::vector<std::wstring> key = path;
  key.push_back(label);
  objects_[key].push_back(version.id);
  const std::wstring id = version.id;
  versions_[id] = std::move(version);
  return id;
}

State::Version State::version(const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = versions_.find(id);
  return found == versions_.end() ? Version() : found->second;
}

std::vector<std::wstring> State::versionsOf(const std::vector<std::wstring>& path, const std::wstring& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::wstring> key = path;
  key.push_back(label);
  const auto found = objects_.find(key);
  return found == objects_.end() ? std::vector<std::wstring>() : found->second;
}

bool State::objectExists(const std::vector<std::wstring>& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return objects_.count(path) != 0;
}

}  // namespace kyrstandin
