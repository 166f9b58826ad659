/*
 * Serves the authentication calls by turning each one into two things: a note of its arguments and
 * a request to the shared State. A method first fills the CallNote it gets from arguments() or
 * withTicket, then hands the converted values to context_.state, whose result or exception becomes
 * the outcome of the call. The noting comes first so that a call the state refuses has still left
 * its arguments behind. Passwords, tokens, API keys and codes passed as arguments are noted
 * through secret(), which receives the argument's name and not its value.
 */
#include "AuthenticationServices.h"

#include "Basics.h"
#include "DORVI/Exception.h"
#include "ServiceNotes.h"
#include "Text.h"

namespace kyrstandin {

namespace {

// Wide names go through toUtf8 because nlohmann::json holds its strings as UTF-8 char text. The
// nested braces become a JSON object, not an array, because each inner pair starts with a string.
nlohmann::json groupNote(const KYRGroup& group) {
  return {{"entity", group.entity}, {"environment", toUtf8(group.environment)}, {"groupname", toUtf8(group.groupname)}};
}

nlohmann::json authNote(const std::vector<KYREntityAuthorization>& auth) { return authorizationsNote(auth); }

// The members of a ticket its sender filled in, in the record's order, by name only: what a client sends
// beyond what the method needs shows in the journal without the values.
nlohmann::json filledMembers(const KYRTicket& ticket) {
  // A member counts as filled when it differs from its empty, zero or false value, so a
  // sequenceNumber sent as 0 looks the same as one not sent. The user counts as soon as one of its
  // three parts is set. For example, a ticket with only dnsName, useAD and apiKey set gives
  // ["dnsName","useAD","apiKey"].
  const std::pair<const char*, bool> members[] = {
      {"user", ticket.user.entity != 0 || !ticket.user.environment.empty() || !ticket.user.username.empty()},
      {"dnsName", !ticket.dnsName.empty()},
      {"groups", !ticket.groups.empty()},
      {"sequenceNumber", ticket.sequenceNumber != 0},
      {"expiration", ticket.expiration != 0},
      {"useAD", ticket.useAD},
      {"ticketHash", !ticket.ticketHash.empty()},
      {"apiKey", !ticket.apiKey.empty()},
      {"mfa_required", ticket.mfa_required}};
  // Starting from an explicit array makes a ticket with nothing filled in come out as []; a
  // default-constructed json would stay null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& member : members) {
    if (member.second) out.push_back(member.first);
  }
  return out;
}

}  // namespace

// Common opening of the methods that need a checked ticket. It returns the note so that the caller
// can go on adding its other arguments, often in the same expression. RefreshTicket, Logout,
// Impersonate and FillAPIKeyTicket do not come through here and hand their ticket straight to the
// state.
CallNote& AuthenticationServed::withTicket(const KYRTicket& ticket) {
  CallNote& note = arguments();
  // Noted before the check, so that a ticket for which checkTicket throws is still on record. In
  // that case the call ends here and the method's remaining arguments are not noted.
  note.ticket("ticket", ticket);
  context_.state.checkTicket(ticket);
  return note;
}

// There is no ticket to check yet, so the note starts from arguments() instead of withTicket.
KYRTicket AuthenticationServed::Login(const wchar_t* dnsName, const wchar_t* environment, const wchar_t* username,
                                      const wchar_t* password) {
  CallNote& note = arguments();
  note.text("dnsName", text(dnsName));
  note.text("environment", text(environment));
  note.text("username", text(username));
  note.secret("password");
  const KYRTicket ticket = context_.state.signIn(text(dnsName), text(environment), text(username), text(password));
  // The fingerprint can only be taken once signIn has returned a ticket; when signIn throws, this
  // method leaves ticketUsed untouched. It ties the note to the ticket that was issued.
  note.ticketUsed = ticketFingerprint(ticket.ticketHash);
  return ticket;
}

// The ticket is noted but not put through checkTicket; whether it can be renewed is left to
// State::renew.
KYRTicket AuthenticationServed::RefreshTicket(const KYRTicket& ticket) {
  arguments().ticket("ticket", ticket);
  return context_.state.renew(ticket);
}

// deviceId is only noted. The state is given the ticket alone, so what is forgotten does not
// depend on the device named.
void AuthenticationServed::Logout(const KYRTicket& ticket, const wchar_t* deviceId) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.text("deviceId", text(deviceId));
  context_.state.forget(ticket);
}

bool AuthenticationServed::IsMFAEnabled(const KYRTicket& ticket) {
  withTicket(ticket);
  return context_.state.mfaEnabled(ticket);
}

KYREnvInfo AuthenticationServed::AddEnvironment(const KYRTicket& ticket, const wchar_t* environment,
                                                const wchar_t* description,
                                                const std::vector<KYREntityAuthorization>& auth) {
  CallNote& note = withTicket(ticket);
  note.text("environment", text(environment));
  note.text("description", text(description));
  note.value("auth", authNote(auth));
  return context_.state.addEnvironment(ticket, text(environment), text(description), auth);
}

KYREnvInfo AuthenticationServed::UpdateEnvironment(const KYRTicket& ticket, const KYREnvInfo& environment) {
  CallNote& note = withTicket(ticket);
  // The whole record is noted as it was sent, authorizations included, before the state sees it.
  note.value("environment", {{"id", environment.id},
                             {"name", toUtf8(environment.name)},
                             {"authorization", authNote(environment.authorization)},
                             {"description", toUtf8(environment.description)},
                             {"domain", toUtf8(environment.domain)},
                             {"samlMetadataUrl", toUtf8(environment.samlMetadataUrl)},
                             {"isDefault", environment.isDefault}});
  return context_.state.updateEnvironment(ticket, environment);
}

int32_t AuthenticationServed::RemoveEnvironment(const KYRTicket& ticket, const wchar_t* environment) {
  withTicket(ticket).text("environment", text(environment));
  context_.state.removeEnvironment(ticket, text(environment));
  // This 0 is a constant. Here and in the other int32_t methods, a failure reaches the caller only
  // as an exception, never as a different number.
  return 0;
}

int32_t AuthenticationServed::AssociateEnvironmentWithDomain(const KYRTicket& ticket, const wchar_t* environment,
                                                             const wchar_t* domain) {
  CallNote& note = withTicket(ticket);
  note.text("environment", text(environment));
  note.text("domain", text(domain));
  const std::wstring value = text(domain);
  // associateEnvironment takes the domain and the SAML URL as two pointers, and a null one marks
  // the association this call is not about. An empty domain is still passed as a non-null pointer
  // to an empty string, so the state can tell it from an absent one. The named local is needed to
  // have an address to pass, and that pointer is good only until this method returns.
  context_.state.associateEnvironment(ticket, text(environment), &value, nullptr);
  return 0;
}

int32_t AuthenticationServed::AssociateEnvironmentWithSaml(const KYRTicket& ticket, const wchar_t* environment,
                                                           const wchar_t* samlMetadataUrl) {
  CallNote& note = withTicket(ticket);
  note.text("environment", text(environment));
  note.text("samlMetadataUrl", text(samlMetadataUrl));
  const std::wstring value = text(samlMetadataUrl);
  // The mirror of AssociateEnvironmentWithDomain: the domain is null and the URL is set. Swapping
  // the two pointers would still compile, as both have the same type.
  context_.state.associateEnvironment(ticket, text(environment), nullptr, &value);
  return 0;
}

KYREntInfo AuthenticationServed::AddGroup(const KYRTicket& ticket, const wchar_t* environment, const wchar_t* group,
                                          const wchar_t* description) {
  CallNote& note = withTicket(ticket);
  note.text("environment", text(environment));
  note.text("group", text(group));
  note.text("description", text(description));
  return context_.state.addGroup(ticket, text(environment), text(group), text(description));
}

int32_t AuthenticationServed::RemoveGroup(const KYRTicket& ticket, const KYRGroup& group) {
  withTicket(ticket).value("group", groupNote(group));
  context_.state.removeGroup(ticket, group);
  return 0;
}

int32_t AuthenticationServed::SetMaxUsersInGroup(const KYRTicket& ticket, const KYRGroup& group,
                                                 const int32_t& maxUsers) {
  CallNote& note = withTicket(ticket);
  note.value("group", groupNote(group));
  note.value("max_users", maxUsers);
  // maxUsers is passed on as received; zero and negative values are not filtered out here.
  context_.state.setMaxUsers(ticket, group, maxUsers);
  return 0;
}

KYREntInfo AuthenticationServed::AddUser(const KYRTicket& ticket, const KYRUser& user, const wchar_t* fullname,
                                         const wchar_t* email, const wchar_t* password) {
  CallNote& note = withTicket(ticket);
  note.value("user", userNote(user));
  note.text("fullname", text(fullname));
  note.text("email", text(email));
  note.secret("password");
  return context_.state.addUser(ticket, user, text(fullname), text(email), text(password));
}

int32_t AuthenticationServed::UpdatePassword(const KYRTicket& ticket, const KYRUser& user, const wchar_t* password) {
  CallNote& note = withTicket(ticket);
  note.value("user", userNote(user));
  note.secret("password");
  context_.state.updatePassword(ticket, user, text(password));
  return 0;
}

KYREntInfo AuthenticationServed::UpdateUserInfo(const KYRTicket& ticket, const KYRUser& user, const wchar_t* fullname,
                                                const wchar_t* email) {
  CallNote& note = withTicket(ticket);
  note.value("user", userNote(user));
  note.text("fullname", text(fullname));
  note.text("email", text(email));
  return context_.state.updateUserInfo(ticket, user, text(fullname), text(email));
}

int32_t AuthenticationServed::RemoveUser(const KYRTicket& ticket, const KYRUser& user) {
  withTicket(ticket).value("user", userNote(user));
  context_.state.removeUser(ticket, user);
  return 0;
}

int32_t AuthenticationServed::AssociateUserGroup(const KYRTicket& ticket, const KYRUser& user, const KYRGroup& group) {
  CallNote& note = withTicket(ticket);
  note.value("user", userNote(user));
  note.value("group", groupNote(group));
  // Adding and removing a member share setMembership; the last argument is the state wanted
  // afterwards, true here and false in DisassociateUserGroup.
  context_.state.setMembership(ticket, user, group, true);
  return 0;
}

int32_t AuthenticationServed::DisassociateUserGroup(const KYRTicket& ticket, const KYRUser& user,
                                                    const KYRGroup& group) {
  CallNote& note = withTicket(ticket);
  note.value("user", userNote(user));
  note.value("group", groupNote(group));
  context_.state.setMembership(ticket, user, group, false);
  return 0;
}

// Works on two identities: the ticket is the caller's own and user is the one to act as. Both go
// to State::impersonate, without a checkTicket call in this method.
KYRTicket AuthenticationServed::Impersonate(const KYRTicket& ticket, const KYRUser& user) {
  CallNote& note = arguments();
  note.ticket("ticket", ticket);
  note.value("user", userNote(user));
  return context_.state.impersonate(ticket, user);
}

// The counterpart of Login for a caller holding a token: the token is noted by name only, and the
// fingerprint is taken from the ticket that comes back.
KYRTicket AuthenticationServed::GetTicketByToken(const wchar_t* dnsName, const wchar_t* token) {
  CallNote& note = arguments();
  note.text("dnsName", text(dnsName));
  note.secret("token");
  const KYRTicket ticket = context_.state.ticketByToken(text(dnsName), text(token));
  note.ticketUsed = ticketFingerprint(ticket.ticketHash);
  return ticket;
}

// Needs no ticket. dnsName is noted but not passed on, so it does not narrow the list.
std::vector<KYREnvInfo> AuthenticationServed::GetEnvironmentList(const wchar_t* dnsName) {
  arguments().text("dnsName", text(dnsName));
  return context_.state.environments();
}

KYREnvInfo AuthenticationServed::GetEnvironment(const KYRTicket& ticket, const wchar_t* environment) {
  withTicket(ticket).text("environment", text(environment));
  return context_.state.environment(ticket, text(environment));
}

KYRAPIKeyInfo AuthenticationServed::AddAPIKey(const KYRTicket& ticket, const wchar_t* name,
                                              const wchar_t* expirationDate,
                                              const std::vector<std::wstring>& requestedScopes) {
  CallNote& note = withTicket(ticket);
  note.text("name", text(name));
  note.text("expirationDate", text(expirationDate));
  note.value("requestedScopes", textsNote(requestedScopes));
  // The last argument is the target account. The empty string passed here means that no account
  // was named, which is why the app-publishing variant has to refuse an empty one.
  return context_.state.addApiKey(ticket, text(name), text(expirationDate), requestedScopes, std::wstring());
}

KYRAPIKeyInfo AuthenticationServed::AddAppPublishingAPIKeyForAccount(const KYRTicket& ticket,
                                                                     const wchar_t* targetAccountDNS,
                                                                     const wchar_t* name,
                                                                     const wchar_t* expirationDate) {
  CallNote& note = withTicket(ticket);
  note.text("targetAccountDNS", text(targetAccountDNS));
  note.text("name", text(name));
  note.text("expirationDate", text(expirationDate));
  const std::wstring account = text(targetAccountDNS);
  // Without this test an empty account would reach addApiKey looking just like a call from
  // AddAPIKey. It stands after the notes so that a refused call still shows what was asked.
  if (account.empty()) throw DORVI::UserException(400, "no target account", false);
  // The caller cannot choose scopes here: the key is requested with the single scope
  // app-publishing.
  return context_.state.addApiKey(ticket, text(name), text(expirationDate), {L"app-publishing"}, account);
}

std::vector<KYRAPIKeyInfo> AuthenticationServed::GetAPIKeyList(const KYRTicket& ticket) {
  withTicket(ticket);
  return context_.state.apiKeys(ticket);
}

int32_t AuthenticationServed::RemoveAPIKey(const KYRTicket& ticket, const wchar_t* name) {
  withTicket(ticket).text("name", text(name));
  // The empty account matches the one AddAPIKey passes, so a change to that convention has to be
  // made in both places.
  context_.state.removeApiKey(ticket, text(name), std::wstring());
  return 0;
}

int32_t AuthenticationServed::RemoveAppPublishingAPIKeyFromAccount(const KYRTicket& ticket,
                                                                   const wchar_t* targetAccountDNS,
                                                                   const wchar_t* name) {
  CallNote& note = withTicket(ticket);
  note.text("targetAccountDNS", text(targetAccountDNS));
  note.text("name", text(name));
  const std::wstring account = text(targetAccountDNS);
  // Keeps an empty account from turning this into the same request that RemoveAPIKey makes for the
  // name.
  if (account.empty()) throw DORVI::UserException(400, "no target account", false);
  context_.state.removeApiKey(ticket, text(name), account);
  return 0;
}

std::vector<std::wstring> AuthenticationServed::GetAllAPIKeyScopes(const KYRTicket& ticket) {
  withTicket(ticket);
  // apiKeyScopes is called on the class and is not given the ticket, so the answer does not vary
  // with the caller; the ticket only has to get through the check.
  return State::apiKeyScopes();
}

// The incoming ticket carries an API key to be exchanged, so it is not run through checkTicket.
// Its dnsName is noted as text, the key by name only, and the rest just as the list of members
// that were filled in.
KYRTicket AuthenticationServed::FillAPIKeyTicket(const KYRTicket& ticket) {
  CallNote& note = arguments();
  note.text("dnsName", ticket.dnsName);
  note.secret("apiKey");
  note.value("filledIn", filledMembers(ticket));
  const KYRTicket filled = context_.state.fillApiKeyTicket(ticket);
  // Taken from the returned ticket, not the one sent in, so the note points at the ticket the
  // caller will go on to use.
  note.ticketUsed = ticketFingerprint(filled.ticketHash);
  return filled;
}

void AuthenticationServed::DisableMFA(const KYRTicket& ticket) {
  withTicket(ticket);
  context_.state.setMfa(ticket, false);
}

void AuthenticationServed::EnableMFA(const KYRTicket& ticket) {
  withTicket(ticket);
  context_.state.setMfa(ticket, true);
}

std::wstring AuthenticationServed::GetQRCodeUri(const KYRTicket& ticket) {
  withTicket(ticket);
  return L"otpauth://totp/KYR:" + ticket.user.username + L"?issuer=KYR";
}

// Only answers whether the code is right, as a bool; MFALogin takes the same arguments but returns
// a ticket.
bool AuthenticationServed::isMFAAuthenticated(const KYRTicket& ticket, const wchar_t* code) {
  withTicket(ticket).secret("code");
  return context_.state.mfaCodeRight(ticket, text(code));
}

KYRTicket AuthenticationServed::MFALogin(const KYRTicket& ticket, const wchar_t* code) {
  withTicket(ticket).secret("code");
  return context_.state.mfaLogin(ticket, text(code));
}

std::vector<KYREntInfo> AuthenticationServed::GetEntityList(const KYRTicket& ticket, const wchar_t* environment,
                                                            const std::vector<std::wstring>& users,
                                                            const std::vector<std::wstring>& groups) {
  CallNote& note = withTicket(ticket);
  note.text("environment", text(environment));
  note.value("users", textsNote(users));
  note.value("groups", textsNote(groups));
  // Both name lists are handed over as they came, empty ones included, so what an empty list
  // selects is decided in State::entities.
  return context_.state.entities(ticket, text(environment), users, groups);
}

std::vector<KYREntInfo> AuthenticationServed::GetEntityInfo(const KYRTicket& ticket,
                                                            const std::vector<int32_t>& entities) {
  // A vector of int32_t converts to a JSON array of numbers by itself, so it needs no helper like
  // textsNote.
  withTicket(ticket).value("entities", entities);
  return context_.state.entityInfo(ticket, entities);
}

std::vector<AuthorizationResult> AuthenticationServed::ApplyAuthorizations(
    const KYRTicket& ticket, const std::vector<int32_t>& entities, const std::vector<KYREntityAuthorization>& auth) {
  CallNote& note = withTicket(ticket);
  note.value("entities", entities);
  note.value("auth", authNote(auth));
  return context_.state.applyAuthorizations(ticket, entities, auth);
}

}  // namespace kyrstandin
