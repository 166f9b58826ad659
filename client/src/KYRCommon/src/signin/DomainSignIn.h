#pragma once

// The password-less sign-in of the user who runs the process: the client and the server's domain
// authentication service trade Negotiate tokens under one key until the server hands back a ticket. It makes
// its own register lookup and binding for each of its at most two attempts and uses none of the instance's.
// Nothing here logs; no token or ticket leaves this code except as the result.

#include <string>

#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "signin/Negotiator.h"
#include "common/RefCnt.h"
#include "velmokyr/authentication/Records.h"
#include "velmokyr/authentication/Services.h"

namespace velmokyr {
namespace client {

// The host of a server URI: the authority after the first "://" without user information, port, path,
// query or fragment, and without the brackets of an IPv6 address. False when there is none.
bool domainHostOf(const std::wstring& uri, std::wstring& host);

// The version-checked domain authentication service of `objects`, freshly bound; null when the register
// does not know it. A version that differs, or cannot be read, raises VersionMismatchException.
Common::SmartPtr<velmokyr::authentication::IKYRDomainAuthenticationService> bindDomainAuthenticationService(
    DORVI::IObjectRegister& objects);

// The sign-in; true and the ticket when the server accepted the user and handed over a ticket, false (the
// ticket untouched) otherwise. Remote-invocation failures end an attempt; the second attempt goes on with
// the same key and security context, and first sends again a token whose answer was lost. Other exceptions
// (a negotiator that cannot be made) pass to the caller.
bool getDomainTicket(DORVI::ICore& core, const std::wstring& uri, velmokyr::authentication::KYRTicket& ticket,
                     const NegotiatorFactory& makeNegotiator);
// The same with the GSS-API negotiator.
bool getDomainTicket(DORVI::ICore& core, const std::wstring& uri, velmokyr::authentication::KYRTicket& ticket);

}  // namespace client
}  // namespace velmokyr
