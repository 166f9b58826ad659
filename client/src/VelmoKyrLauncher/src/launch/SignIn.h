#pragma once

// The launcher's sign-in at the server's authentication service, for a launch that kept no ticket from the
// command line: with environment, user name and password, or as the user who runs the launcher (domain
// sign-in over GSS-API). It uses the launcher core and shuts it down at its end, success or failure, so that
// the launch starts with a fresh one.

#include <string>

#include "progress/Messenger.h"
#include "signin/Negotiator.h"
#include "ticket/Ticket.h"

namespace KYRConnector {

// True with the ticket stored in `holder`; false after a failure that has been reported through the
// messenger (its text through onError, then onComplete(false)), the holder left unchanged. An empty user
// name means the domain sign-in, which needs the endpoint only. Never throws.
bool getTicket(const std::wstring& endpoint, const std::wstring& environment, const std::wstring& username,
               const std::wstring& password, KYRLauncher::Ticket& holder, IMessenger& messenger);
// The same with the domain sign-in's negotiator made by `makeNegotiator`.
bool getTicket(const std::wstring& endpoint, const std::wstring& environment, const std::wstring& username,
               const std::wstring& password, KYRLauncher::Ticket& holder, IMessenger& messenger,
               const velmokyr::client::NegotiatorFactory& makeNegotiator);

}  // namespace KYRConnector
