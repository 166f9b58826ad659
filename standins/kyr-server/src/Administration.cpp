// The administration part of the stand-in's state: environments, groups, users, API keys, user tokens,
// multi-factor sign-in and entity access lists.

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

#include "Basics.h"
#include "DORVI/Exception.h"
#include "State.h"
#include "Text.h"

namespace kyrstandin {

namespace {

// A list containing "*" takes every name. Otherwise the name has to match exactly, and an empty
// list takes none.
bool listed(const std::vector<std::wstring>& names, const std::wstring& name) {
  return std::find(names.begin(), names.end(), L"*") != names.end() ||
         std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Fills the directory from the fixture. users_ has to be filled before this call, since the owners
// of tokens and keys are looked up there. A missing required field, such as an id or a name,
// throws from json's at, while optional fields fall back to defaults.
void State::seedDirectory(const nlohmann::json& seed) {
  mfaCode_ = fromUtf8(seed.value("mfaCode", toUtf8(mfaCode_)));
  for (const auto& entry : seed.value("environments", nlohmann::json::array())) {
    KYREnvInfo environment;
    environment.id = entry.at("id").get<int32_t>();
    environment.name = fromUtf8(entry.at("name").get<std::string>());
    environment.description = fromUtf8(entry.value("description", std::string()));
    environment.isDefault = entry.value("isDefault", false);
    environment.domain = fromUtf8(entry.value("domain", std::string()));
    environment.samlMetadataUrl = fromUtf8(entry.value("samlMetadataUrl", std::string()));
    environment.authorization = authorizationsOf(entry.value("authorization", nlohmann::json::array()));
    // Environments, groups and users draw on one number sequence. Keeping the next number above
    // the largest seeded one, so at least 13 after a seeded 12, stops later additions from giving
    // out a number twice.
    nextEntity_ = std::max(nextEntity_, environment.id + 1);
    environments_.push_back(std::move(environment));
  }
  for (const auto& entry : seed.value("groups", nlohmann::json::array())) {
    Group group;
    group.entity = entry.at("entity").get<int32_t>();
    group.environment = fromUtf8(entry.at("environment").get<std::string>());
    group.name = fromUtf8(entry.at("name").get<std::string>());
    group.description = fromUtf8(entry.value("description", std::string()));
    group.maxUsers = entry.value("maxUsers", 0);
    group.administrators = entry.value("administrators", false);
    nextEntity_ = std::max(nextEntity_, group.entity + 1);
    groups_.push_back(std::move(group));
  }
  // Turns the environment and user name of a seeded secret into the user's entity number. An
  // unknown user stops the seeding, as the secret could not lead to a sign-in.
  const auto ownerOf = [&](const nlohmann::json& entry) {
    const std::wstring environment = fromUtf8(entry.at("environment").get<std::string>());
    const std::wstring username = fromUtf8(entry.at("username").get<std::string>());
    for (const User& user : users_) {
      if (user.environment == environment && user.username == username) return user.entity;
    }
    throw std::invalid_argument("a seeded token or key names an unknown user");
  };
  for (const auto& entry : seed.value("userTokens", nlohmann::json::array())) {
    // Only salt and digest are kept, not the token's text; findSecret recognises a token by
    // digesting it again with the same salt.
    Secret token;
    token.salt = randomSalt();
    token.digest = digestOf(token.salt, fromUtf8(entry.at("token").get<std::string>()));
    token.owner = ownerOf(entry);
    userTokens_.push_back(std::move(token));
  }
  for (const auto& entry : seed.value("apiKeys", nlohmann::json::array())) {
    Secret key;
    key.salt = randomSalt();
    key.digest = digestOf(key.salt, fromUtf8(entry.at("key").get<std::string>()));
    key.owner = ownerOf(entry);
    key.info.id = nextKeyId_++;
    key.info.name = fromUtf8(entry.value("name", std::string()));
    for (const auto& scope : entry.value("scopes", std::vector<std::string>())) {
      key.info.permissions.push_back(fromUtf8(scope));
    }
    key.info.expiration_date = fromUtf8(entry.value("expirationDate", std::string()));
    apiKeys_.push_back(std::move(key));
  }
  // Exactly kMaxEntities may be seeded; checkRoom then refuses the first addition.
  if (users_.size() + groups_.size() + environments_.size() > kMaxEntities || apiKeys_.size() > kMaxApiKeys) {
    throw std::invalid_argument("the fixture holds too many entities or keys");
  }
}

// To be called with mutex_ held, before an environment, group or user is added. The three kinds
// count against one common limit.
void State::checkRoom() {
  if (users_.size() + groups_.size() + environments_.size() >= kMaxEntities) fail(507, "too many entities");
}

// The user is looked up afresh by entity number, so groups, master and mfa are read as they are
// now, not as they were at sign-in. Like the other lookups that return references here, this takes
// no lock: the caller holds mutex_ for as long as it uses the result. No return follows fail
// because fail throws.
State::User& State::callerOf(const KYRTicket& ticket) {
  const KYRTicket live = liveTicket(ticket).ticket;
  for (User& user : users_) {
    if (user.entity == live.user.entity) return user;
  }
  fail(kTicketRefused, "the ticket's user is gone");
}

// One group marked administrators is enough. Membership is read on each call, so a user taken out
// of the group loses the right even with a ticket issued earlier.
State::User& State::administrator(const KYRTicket& ticket) {
  User& caller = callerOf(ticket);
  for (const Group& group : groups_) {
    if (group.administrators &&
        std::find(caller.groups.begin(), caller.groups.end(), group.entity) != caller.groups.end()) {
      return caller;
    }
  }
  fail(Store::kRefused, "administrators only");
}

// Users may act on their own entry; for the entry of someone else the caller has to pass
// administrator, which throws if not.
State::User& State::selfOrAdministrator(const KYRTicket& ticket, const User& user) {
  User& caller = callerOf(ticket);
  return caller.entity == user.entity ? caller : administrator(ticket);
}

// A nonzero entity number decides alone and the names are then ignored; with 0, environment and
// user name both have to match. So entity 5 with a misspelt name still finds user 5.
State::User& State::userOf(const KYRUser& user) {
  for (User& known : users_) {
    if ((user.entity != 0 && known.entity == user.entity) ||
        (user.entity == 0 && known.environment == user.environment && known.username == user.username)) {
      return known;
    }
  }
  fail(404, "no such user");
}

// Same rule as userOf: a nonzero number decides alone, otherwise environment and name together.
State::Group& State::groupOf(const KYRGroup& group) {
  for (Group& known : groups_) {
    if ((group.entity != 0 && known.entity == group.entity) ||
        (group.entity == 0 && known.environment == group.environment && known.name == group.groupname)) {
      return known;
    }
  }
  fail(404, "no such group");
}

KYREnvInfo& State::environmentNamed(const std::wstring& name) {
  for (KYREnvInfo& environment : environments_) {
    if (environment.name == name) return environment;
  }
  fail(404, "no such environment");
}

// A user holds its environment by name only, and the full record is looked up here, so the
// environment has to exist. removeEnvironment sees to that by refusing while users or groups are
// left in it.
KYREntInfo State::infoOf(const User& user) {
  KYREntInfo info;
  info.entity = user.entity;
  info.environment = environmentNamed(user.environment);
  info.name = user.username;
  info.description = user.fullname;
  info.email = user.email;
  info.groups = user.groups;
  return info;
}

KYREntInfo State::infoOf(const Group& group) {
  KYREntInfo info;
  info.entity = group.entity;
  info.isGroup = true;
  info.environment = environmentNamed(group.environment);
  info.name = group.name;
  info.description = group.description;
  info.max_users = group.maxUsers;
  return info;
}

// All checks come before the first change, so a refused call leaves the state as it was and uses
// up no number.
KYREnvInfo State::addEnvironment(const KYRTicket& caller, const std::wstring& name, const std::wstring& description,
                                 const Auth& auth) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  if (name.empty()) fail(400, "an environment needs a name");
  for (const KYREnvInfo& environment : environments_) {
    if (environment.name == name) fail(409, "the environment exists");
  }
  checkRoom();
  KYREnvInfo environment;
  environment.id = nextEntity_++;
  environment.name = name;
  environment.description = description;
  environment.authorization = auth;
  environments_.push_back(environment);
  return environment;
}

// The given record replaces the stored one whole, so a field left empty is cleared. Only the id is
// kept: with 5 stored, a given 0 counts as unset and 5 stays, while a given 6 is refused.
KYREnvInfo State::updateEnvironment(const KYRTicket& caller, const KYREnvInfo& environment) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  KYREnvInfo& known = environmentNamed(environment.name);
  if (environment.id != 0 && environment.id != known.id) fail(409, "the environment's id does not match its name");
  const int32_t id = known.id;
  known = environment;
  known.id = id;
  return known;
}

void State::removeEnvironment(const KYRTicket& caller, const std::wstring& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  // Called only for its failure on an unknown name.
  environmentNamed(name);
  for (const User& user : users_) {
    if (user.environment == name) fail(409, "the environment still has users");
  }
  for (const Group& group : groups_) {
    if (group.environment == name) fail(409, "the environment still has groups");
  }
  environments_.erase(std::remove_if(environments_.begin(), environments_.end(),
                                     [&](const KYREnvInfo& e) { return e.name == name; }),
                      environments_.end());
}

void State::associateEnvironment(const KYRTicket& caller, const std::wstring& name, const std::wstring* domain,
                                 const std::wstring* samlMetadataUrl) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  KYREnvInfo& environment = environmentNamed(name);
  // A null pointer leaves the field as it is, while an empty text clears it, so either field can
  // be set without touching the other.
  if (domain != nullptr) environment.domain = *domain;
  if (samlMetadataUrl != nullptr) environment.samlMetadataUrl = *samlMetadataUrl;
}

// Returns a copy made under the lock, so the result can be read while other calls change the
// directory.
std::vector<KYREnvInfo> State::environments() {
  std::lock_guard<std::mutex> lock(mutex_);
  return environments_;
}

KYREnvInfo State::environment(const KYRTicket& caller, const std::wstring& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  liveTicket(caller);
  return environmentNamed(name);
}

KYREntInfo State::addGroup(const KYRTicket& caller, const std::wstring& environment, const std::wstring& name,
                           const std::wstring& description) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  environmentNamed(environment);
  if (name.empty()) fail(400, "a group needs a name");
  // Names have to be unique only within an environment, so two environments may each have a group
  // of the same name.
  for (const Group& group : groups_) {
    if (group.environment == environment && group.name == name) fail(409, "the group exists");
  }
  checkRoom();
  Group group;
  group.entity = nextEntity_++;
  group.environment = environment;
  group.name = name;
  group.description = description;
  groups_.push_back(group);
  return infoOf(group);
}

void State::removeGroup(const KYRTicket& caller, const KYRGroup& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  // The number is copied because the reference from groupOf does not survive the erase below.
  const int32_t entity = groupOf(group).entity;
  // Membership is stored with the users, so it has to be taken out here; otherwise they would keep
  // the number of a group that no longer exists.
  for (User& user : users_) user.groups.erase(std::remove(user.groups.begin(), user.groups.end(), entity), user.groups.end());
  groups_.erase(std::remove_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.entity == entity; }),
                groups_.end());
}

// 0 means no limit, as setMembership reads it. A lower limit removes no one: with five members and
// a new limit of 3, the five stay and further additions are refused.
void State::setMaxUsers(const KYRTicket& caller, const KYRGroup& group, int32_t maxUsers) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  if (maxUsers < 0) fail(400, "a negative number of users");
  groupOf(group).maxUsers = maxUsers;
}

KYREntInfo State::addUser(const KYRTicket& caller, const KYRUser& user, const std::wstring& fullname,
                          const std::wstring& email, const std::wstring& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  environmentNamed(user.environment);
  if (user.username.empty()) fail(400, "a user needs a name");
  for (const User& known : users_) {
    if (known.environment == user.environment && known.username == user.username) fail(409, "the user exists");
  }
  checkRoom();
  User added;
  added.entity = nextEntity_++;
  added.environment = user.environment;
  added.username = user.username;
  added.fullname = fullname;
  added.email = email;
  // The password is kept only as a digest under a fresh salt, so two users with the same password
  // do not share a digest. No group is set here; setMembership adds them.
  added.salt = randomSalt();
  added.digest = digestOf(added.salt, password);
  users_.push_back(added);
  return infoOf(added);
}

void State::updatePassword(const KYRTicket& caller, const KYRUser& user, const std::wstring& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  User& known = userOf(user);
  // Called for its refusal only; the caller it returns is not needed.
  selfOrAdministrator(caller, known);
  known.salt = randomSalt();
  known.digest = digestOf(known.salt, password);
}

KYREntInfo State::updateUserInfo(const KYRTicket& caller, const KYRUser& user, const std::wstring& fullname,
                                 const std::wstring& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  User& known = userOf(user);
  selfOrAdministrator(caller, known);
  known.fullname = fullname;
  known.email = email;
  return infoOf(known);
}

// The number is copied before anything is erased, since the reference from userOf ends with the
// user's entry. Tokens and API keys are left in place; ticketByToken and fillApiKeyTicket refuse
// them once their owner is not found.
void State::removeUser(const KYRTicket& caller, const KYRUser& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  const int32_t entity = userOf(user).entity;
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    // erase gives the iterator after the removed ticket, which keeps the loop valid while it
    // deletes.
    it = it->second.ticket.user.entity == entity ? tickets_.erase(it) : std::next(it);
  }
  users_.erase(std::remove_if(users_.begin(), users_.end(), [&](const User& u) { return u.entity == entity; }),
               users_.end());
}

void State::setMembership(const KYRTicket& caller, const KYRUser& user, const KYRGroup& group, bool member) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  User& known = userOf(user);
  const Group& target = groupOf(group);
  auto& groups = known.groups;
  const bool already = std::find(groups.begin(), groups.end(), target.entity) != groups.end();
  // Adding a member again is refused as much as removing a non-member, so this method does not
  // enter a group twice for one user.
  if (member == already) fail(409, member ? "the user is in the group" : "the user is not in the group");
  if (member) {
    // Groups keep no member list, so the size is counted over all users. The newcomer is not in
    // the count yet: with a limit of 2, a count of 1 lets one more in and a count of 2 refuses.
    const auto count = std::count_if(users_.begin(), users_.end(), [&](const User& u) {
      return std::find(u.groups.begin(), u.groups.end(), target.entity) != u.groups.end();
    });
    if (target.maxUsers > 0 && count >= target.maxUsers) fail(409, "the group is full");
    groups.push_back(target.entity);
  } else {
    groups.erase(std::remove(groups.begin(), groups.end(), target.entity), groups.end());
  }
}

std::vector<KYREntInfo> State::entities(const KYRTicket& caller, const std::wstring& environment,
                                        const std::vector<std::wstring>& users,
                                        const std::vector<std::wstring>& groups) {
  std::lock_guard<std::mutex> lock(mutex_);
  liveTicket(caller);
  environmentNamed(environment);
  // Users come before groups, each in stored order. A requested name that matches nothing is left
  // out without an error.
  std::vector<KYREntInfo> out;
  for (const User& user : users_) {
    if (user.environment == environment && listed(users, user.username)) out.push_back(infoOf(user));
  }
  for (const Group& group : groups_) {
    if (group.environment == environment && listed(groups, group.name)) out.push_back(infoOf(group));
  }
  return out;
}

std::vector<KYREntInfo> State::entityInfo(const KYRTicket& caller, const std::vector<int32_t>& entities) {
  std::lock_guard<std::mutex> lock(mutex_);
  liveTicket(caller);
  std::vector<KYREntInfo> out;
  // The answers follow the order of the request, but an unknown number adds nothing and a repeated
  // one is answered again, so callers have to match by entity and not by position.
  for (const int32_t entity : entities) {
    for (const User& user : users_) {
      if (user.entity == entity) out.push_back(infoOf(user));
    }
    for (const Group& group : groups_) {
      if (group.entity == entity) out.push_back(infoOf(group));
    }
  }
  return out;
}

// Gives each entity the same access list in place of the one it had, and answers with one allow
// and one deny summary for each.
std::vector<velmokyr::authentication::AuthorizationResult> State::applyAuthorizations(
    const KYRTicket& caller, const std::vector<int32_t>& entities, const Auth& auth) {
  std::lock_guard<std::mutex> lock(mutex_);
  administrator(caller);
  if (entities.size() > kMaxEntities) fail(400, "too many entities");
  std::vector<velmokyr::authentication::AuthorizationResult> out;
  for (const int32_t entity : entities) {
    // At the limit, an entity that already has a list can still get a new one, since that adds no
    // entry.
    if (entityAuth_.size() >= kMaxEntities && entityAuth_.count(entity) == 0) fail(507, "too many access lists");
    entityAuth_[entity] = auth;
    velmokyr::authentication::AuthorizationResult result;
    result.allow.entity = entity;
    result.deny.entity = entity;
    result.deny.deny = true;
    // Joins the bits of all entries by kind: entries that allow 1 and 4 and deny 2 give 5 in allow
    // and 2 in deny. With an empty list both keep their initial value.
    for (const auto& entry : auth) (entry.deny ? result.deny : result.allow).authorization |= entry.authorization;
    out.push_back(std::move(result));
  }
  return out;
}

KYRTicket State::impersonate(const KYRTicket& master, const KYRUser& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so that dnsName does not depend on the stored ticket while issue adds another.
  const KYRTicket live = liveTicket(master).ticket;
  // The right hangs on the user's own master flag; membership of an administrators group does not
  // give it.
  if (!callerOf(master).master) fail(Store::kRefused, "only the master user acts for another user");
  for (const User& known : users_) {
    if ((user.entity != 0 && known.entity == user.entity) ||
        (known.environment == user.environment && known.username == user.username)) {
      return issue(known, live.dnsName);
    }
  }
  fail(kSignInRefused, "no such user to act for");
}

// Gives null when nothing matches, otherwise a pointer into secrets, to be used under the lock and
// before that vector changes. Each secret has its own salt, so the given text has to be digested
// anew for each one.
const State::Secret* State::findSecret(const std::vector<Secret>& secrets, const std::wstring& text) const {
  // Every digest is compared, so the time taken tells nothing of which secret came close.
  const Secret* match = nullptr;
  for (const Secret& secret : secrets) {
    const std::string digest = digestOf(secret.salt, text);
    if (CRYPTO_memcmp(digest.data(), secret.digest.data(), digest.size()) == 0) match = &secret;
  }
  return match;
}

KYRTicket State::ticketByToken(const std::wstring& dnsName, const std::wstring& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Secret* found = token.empty() ? nullptr : findSecret(userTokens_, token);
  if (found == nullptr) fail(kSignInRefused, "the token is not accepted");
  for (const User& user : users_) {
    if (user.entity == found->owner) return issue(user, dnsName);
  }
  fail(kSignInRefused, "the token's user is gone");
}

KYRTicket State::fillApiKeyTicket(const KYRTicket& partial) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Secret* found = partial.apiKey.empty() ? nullptr : findSecret(apiKeys_, partial.apiKey);
  if (found == nullptr) fail(kSignInRefused, "the API key is not accepted");
  for (const User& user : users_) {
    if (user.entity != found->owner) continue;
    const KYRTicket issued = issue(user, partial.dnsName);
    // The key's text goes onto the stored ticket and that one is returned, so the client's copy
    // and the server's agree; issued was copied before and lacks it.
    tickets_[issued.ticketHash].ticket.apiKey = partial.apiKey;
    return tickets_[issued.ticketHash].ticket;
  }
  fail(kSignInRefused, "the API key's user is gone");
}

// Makes a key for the caller's own user. Its text is handed out only in the returned info: the
// stored record gets the digest, so apiKeys later lists the key without its text.
KYRAPIKeyInfo State::addApiKey(const KYRTicket& caller, const std::wstring& name, const std::wstring& expirationDate,
                               const std::vector<std::wstring>& scopes, const std::wstring& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  const User& owner = callerOf(caller);
  if (name.empty()) fail(400, "an API key needs a name");
  // A name has to be unique only within one owner and account.
  for (const Secret& key : apiKeys_) {
    if (key.owner == owner.entity && key.account == account && key.info.name == name) fail(409, "the key exists");
  }
  if (apiKeys_.size() >= kMaxApiKeys) fail(507, "too many API keys");
  // Scopes are compared exactly, so "Storage" with a capital is refused. apiKeyScopes takes no
  // lock, which allows the call while mutex_ is held.
  const std::vector<std::wstring> known = apiKeyScopes();
  for (const auto& scope : scopes) {
    if (std::find(known.begin(), known.end(), scope) == known.end()) fail(400, "an unknown scope");
  }
  Secret key;
  key.owner = owner.entity;
  key.account = account;
  key.info.id = nextKeyId_++;
  key.info.name = name;
  key.info.permissions = scopes;
  key.info.expiration_date = expirationDate;
  const std::wstring text = newHash();
  key.salt = randomSalt();
  key.digest = digestOf(key.salt, text);
  KYRAPIKeyInfo shown = key.info;
  shown.api_key = text;
  apiKeys_.push_back(std::move(key));
  return shown;
}

std::vector<KYRAPIKeyInfo> State::apiKeys(const KYRTicket& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t owner = callerOf(caller).entity;
  std::vector<KYRAPIKeyInfo> out;
  for (const Secret& key : apiKeys_) {
    if (key.owner == owner) out.push_back(key.info);
  }
  return out;
}

void State::removeApiKey(const KYRTicket& caller, const std::wstring& name, const std::wstring& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t owner = callerOf(caller).entity;
  // remove_if moves the kept keys forward and gives the new end; if that is still the old end,
  // nothing matched. The owner is part of the match, so another user's key of the same name stays.
  const auto gone = std::remove_if(apiKeys_.begin(), apiKeys_.end(), [&](const Secret& key) {
    return key.owner == owner && key.account == account && key.info.name == name;
  });
  if (gone == apiKeys_.end()) fail(404, "no such API key");
  apiKeys_.erase(gone, apiKeys_.end());
}

std::vector<std::wstring> State::apiKeyScopes() {
  return {L"storage", L"sessions", L"messaging", L"publishing", L"app-publishing"};
}

// The flag belongs to the user, so it holds for all of that user's tickets.
void State::setMfa(const KYRTicket& caller, bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  callerOf(caller).mfa = enabled;
}

bool State::mfaEnabled(const KYRTicket& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  return callerOf(caller).mfa;
}

bool State::mfaCodeRight(const KYRTicket& caller, const std::wstring& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Called only so that a ticket that is not live fails before the code is compared.
  callerOf(caller);
  const std::string given = toUtf8(code);
  const std::string right = toUtf8(mfaCode_);
  // The lengths are compared first because CRYPTO_memcmp reads right.size() bytes from both sides.
  return given.size() == right.size() && CRYPTO_memcmp(given.data(), right.data(), right.size()) == 0;
}

KYRTicket State::mfaLogin(const KYRTicket& caller, const std::wstring& code) {
  // mfaCodeRight takes mutex_ itself, and one thread must not lock a std::mutex twice, so it has
  // to run before the lock below. The ticket may end between the two locks, which is why
  // liveTicket looks it up again.
  if (!mfaCodeRight(caller, code)) fail(kSignInRefused, "the code is not right");
  std::lock_guard<std::mutex> lock(mutex_);
  Ticket& ticket = liveTicket(caller);
  // Changes the stored ticket in place, so the client goes on with the same ticket, now without
  // the demand for a code.
  ticket.ticket.mfa_required = false;
  return ticket.ticket;
}

}  // namespace kyrstandin
