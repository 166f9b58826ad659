/*
 * Puts the remote authentication interface on top of ServedBase, so that each override answers one
 * client call against the run's Context. Login, GetTicketByToken and GetEnvironmentList start from
 * a dnsName and take no ticket; the other calls carry the caller's ticket as their first argument.
 * FillAPIKeyTicket stands between the two: its ticket may hold nothing but an API key and a
 * dnsName. The tickets that Login and its siblings return are what the administrative calls
 * expect.
 */
#pragma once

// The authentication service of the stand-in: sign-in and tickets, and the administration of environments,
// groups, users, API keys, multi-factor sign-in and access lists, over the state of the run.

#include <string>
#include <vector>

#include "Served.h"
#include "velmokyr/authentication/Services.h"

namespace kyrstandin {

using velmokyr::authentication::AuthorizationResult;
using velmokyr::authentication::KYRAPIKeyInfo;
using velmokyr::authentication::KYREntInfo;
using velmokyr::authentication::KYREntityAuthorization;
using velmokyr::authentication::KYREnvInfo;
using velmokyr::authentication::KYRGroup;
using velmokyr::authentication::KYRUser;

// The class declares no data members, so whatever one call leaves for the next has to live behind
// the Context handed to ServedBase. Parameter types must match the skeleton exactly, down to the
// const int32_t& of SetMaxUsersInGroup, or override fails to compile.
class AuthenticationServed : public velmokyr::authentication::KYRAuthenticationServiceSkeleton, public ServedBase {
public:
  explicit AuthenticationServed(Context& context) : ServedBase(context) {}

  // A user with multi-factor sign-in enabled still gets a ticket here, with mfa_required set;
  // MFALogin then trades it and the code for one without the mark.
  KYRTicket Login(const wchar_t* dnsName, const wchar_t* environment, const wchar_t* username,
                  const wchar_t* password) override;
  KYRTicket RefreshTicket(const KYRTicket& ticket) override;
  void Logout(const KYRTicket& ticket, const wchar_t* deviceId) override;
  bool IsMFAEnabled(const KYRTicket& ticket) override;

  KYREnvInfo AddEnvironment(const KYRTicket& ticket, const wchar_t* environment, const wchar_t* description,
                            const std::vector<KYREntityAuthorization>& auth) override;
  KYREnvInfo UpdateEnvironment(const KYRTicket& ticket, const KYREnvInfo& environment) override;
  // Refused with 409 while users or groups remain, so they have to be removed first.
  int32_t RemoveEnvironment(const KYRTicket& ticket, const wchar_t* environment) override;
  int32_t AssociateEnvironmentWithDomain(const KYRTicket& ticket, const wchar_t* environment,
                                         const wchar_t* domain) override;
  int32_t AssociateEnvironmentWithSaml(const KYRTicket& ticket, const wchar_t* environment,
                                       const wchar_t* samlMetadataUrl) override;
  KYREntInfo AddGroup(const KYRTicket& ticket, const wchar_t* environment, const wchar_t* group,
                      const wchar_t* description) override;
  int32_t RemoveGroup(const KYRTicket& ticket, const KYRGroup& group) override;
  // The limit is felt in AssociateUserGroup: with a limit of 1 the second member is refused with
  // 409.
  int32_t SetMaxUsersInGroup(const KYRTicket& ticket, const KYRGroup& group, const int32_t& maxUsers) override;
  KYREntInfo AddUser(const KYRTicket& ticket, const KYRUser& user, const wchar_t* fullname, const wchar_t* email,
                     const wchar_t* password) override;
  int32_t UpdatePassword(const KYRTicket& ticket, const KYRUser& user, const wchar_t* password) override;
  KYREntInfo UpdateUserInfo(const KYRTicket& ticket, const KYRUser& user, const wchar_t* fullname,
                            const wchar_t* email) override;
  // The tickets the user held stop working as well.
  int32_t RemoveUser(const KYRTicket& ticket, const KYRUser& user) override;
  // Users and groups can be given by entity alone, or by environment and name with entity 0.
  int32_t AssociateUserGroup(const KYRTicket& ticket, const KYRUser& user, const KYRGroup& group) override;
  int32_t DisassociateUserGroup(const KYRTicket& ticket, const KYRUser& user, const KYRGroup& group) override;
  KYRTicket Impersonate(const KYRTicket& ticket, const KYRUser& user) override;
  KYRTicket GetTicketByToken(const wchar_t* dnsName, const wchar_t* token) override;
  std::vector<KYREnvInfo> GetEnvironmentList(const wchar_t* dnsName) override;
  KYREnvInfo GetEnvironment(const KYRTicket& ticket, const wchar_t* environment) override;
  // This answer is where the key's text can be read; GetAPIKeyList leaves it empty.
  KYRAPIKeyInfo AddAPIKey(const KYRTicket& ticket, const wchar_t* name, const wchar_t* expirationDate,
                          const std::vector<std::wstring>& requestedScopes) override;
  KYRAPIKeyInfo AddAppPublishingAPIKeyForAccount(const KYRTicket& ticket, const wchar_t* targetAccountDNS,
                                                 const wchar_t* name, const wchar_t* expirationDate) override;
  std::vector<KYRAPIKeyInfo> GetAPIKeyList(const KYRTicket& ticket) override;
  int32_t RemoveAPIKey(const KYRTicket& ticket, const wchar_t* name) override;
  int32_t RemoveAppPublishingAPIKeyFromAccount(const KYRTicket& ticket, const wchar_t* targetAccountDNS,
                                               const wchar_t* name) override;
  std::vector<std::wstring> GetAllAPIKeyScopes(const KYRTicket& ticket) override;
  KYRTicket FillAPIKeyTicket(const KYRTicket& ticket) override;
  // Both switches return nothing to wait for, so a client that depends on the new state polls
  // IsMFAEnabled.
  void DisableMFA(const KYRTicket& ticket) override;
  void EnableMFA(const KYRTicket& ticket) override;
  std::wstring GetQRCodeUri(const KYRTicket& ticket) override;
  bool isMFAAuthenticated(const KYRTicket& ticket, const wchar_t* code) override;
  KYRTicket MFALogin(const KYRTicket& ticket, const wchar_t* code) override;
  std::vector<KYREntInfo> GetEntityList(const KYRTicket& ticket, const wchar_t* environment,
                                        const std::vector<std::wstring>& users,
                                        const std::vector<std::wstring>& groups) override;
  // Unknown ids are left out, so the answer can be shorter than the request.
  std::vector<KYREntInfo> GetEntityInfo(const KYRTicket& ticket, const std::vector<int32_t>& entities) override;
  std::vector<AuthorizationResult> ApplyAuthorizations(const KYRTicket& ticket, const std::vector<int32_t>& entities,
                                                       const std::vector<KYREntityAuthorization>& auth) override;

private:
  // Notes the ticket and checks it.
  CallNote& withTicket(const KYRTicket& ticket);
};

}  // namespace kyrstandin
