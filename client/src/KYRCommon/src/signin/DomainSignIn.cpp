#include "signin/DomainSignIn.h"

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "common/TextConversion.h"
#include "signin/GssNegotiator.h"
#include "link/ServerLink.h"

namespace velmokyr {
namespace client {

namespace {

using velmokyr::authentication::DomainNegotationData;
using velmokyr::authentication::IKYRDomainAuthenticationService;
using velmokyr::authentication::KYRTicket;

constexpr int kAttempts = 2;
// The server's answers: another leg, or done with the ticket.
constexpr int kAnotherLeg = 1;
constexpr int kDone = 2;

// The URI in the current locale's encoding; false when a character has no form there.
bool narrowUri(const std::wstring& uri, std::string& out) {
  try {
    out = Common::wideToLocal(uri.c_str());
  } catch (const Common::CharSetConverter::Exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool domainHostOf(const std::wstring& uri, std::wstring& host) {
  if (uri.size() < 3) return false;
  const size_t scheme = uri.find(L"://");
  if (scheme == std::wstring::npos) return false;
  const size_t begin = scheme + 3;
  const size_t end = std::min(uri.find_first_of(L"/?#", begin), uri.size());
  std::wstring authority = uri.substr(begin, end - begin);
  const size_t at = authority.rfind(L'@');
  if (at != std::wstring::npos) authority.erase(0, at + 1);
  std::wstring found;
  if (!authority.empty() && authority[0] == L'[') {
    const size_t close = authority.find(L']');
    if (close == std::wstring::npos) return false;
    found = authority.substr(1, close - 1);
  } else {
    found = authority.substr(0, authority.find(L':'));
  }
  if (found.empty()) return false;
  host = found;
  return true;
}

Common::SmartPtr<IKYRDomainAuthenticationService> bindDomainAuthenticationService(DORVI::IObjectRegister& objects) {
  return ServerLink::lookupVersionedSingleton<velmokyr::authentication::KYRDomainAuthenticationServiceStub>(objects);
}

bool getDomainTicket(DORVI::ICore& core, const std::wstring& uri, KYRTicket& ticket,
                     const NegotiatorFactory& makeNegotiator) {
  std::wstring host;
  if (!domainHostOf(uri, host)) return false;
  const std::unique_ptr<Negotiator> negotiator = makeNegotiator(host);

  DomainNegotationData record;
  KYRCommon::newGuidString(record.key);
  int result = kAnotherLeg;
  // The client's token is out and its answer not yet in: a lost connection leaves it so, and the next
  // attempt sends the same token again instead of stepping on its own token.
  bool awaitingAnswer = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string narrow;
    if (!narrowUri(uri, narrow)) return false;
    try {
      Common::SmartPtr<DORVI::IObjectRegister> objects(core.getRemoteObjectRegister(narrow.c_str(), ""));
      if (!objects) return false;
      Common::SmartPtr<IKYRDomainAuthenticationService> service = bindDomainAuthenticationService(*objects);
      if (!service) return false;
      while (result == kAnotherLeg) {
        if (!awaitingAnswer) {
          uint32_t status = 0;
          const int step = negotiator->step(record.data, status);
          if (step == Negotiator::kFailed) {
            result = 0;
            break;
          }
          if (step == Negotiator::kComplete && negotiator->token().empty()) {
            // The client holds an established context while the server still asks for a leg: there is
            // nothing left to send, and no ticket will come.
            result = 0;
            break;
          }
          record.data = negotiator->token();
          awaitingAnswer = true;
        }
        DomainNegotationData answered = record;
        result = service->NegotiateDomainTicket(host.c_str(), answered);
        awaitingAnswer = false;
        record = std::move(answered);
      }
    } catch (const DORVI::Exception&) {
      // The attempt ends; the state reached carries over to the next one.
    }
    if (result == kDone) {
      // Only the server's word with a ticket counts as a sign-in.
      if (record.ticket.ticketHash.empty()) return false;
      ticket = record.ticket;
      return true;
    }
    if (result != kAnotherLeg) return false;
  }
  return false;
}

bool getDomainTicket(DORVI::ICore& core, const std::wstring& uri, KYRTicket& ticket) {
  return getDomainTicket(core, uri, ticket, makeGssNegotiator);
}

}  // namespace client
}  // namespace velmokyr
