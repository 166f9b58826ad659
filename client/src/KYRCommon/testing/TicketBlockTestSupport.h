#pragma once

// The ticket that the hand-over tests and their second process both know.

#include <string>
#include <vector>

#include "velmokyr/authentication/Records.h"

namespace tickettest {

inline velmokyr::authentication::KYRTicket sampleTicket() {
  velmokyr::authentication::KYRTicket ticket;
  ticket.user.entity = 42;
  ticket.user.environment = L"env";
  ticket.user.username = L"\u00e4lice";
  ticket.dnsName = L"kyr.example";
  ticket.groups = {1, 2, 3};
  ticket.sequenceNumber = 7;
  ticket.expiration = int64_t{1} << 40;
  ticket.useAD = true;
  ticket.ticketHash = L"hash";
  ticket.apiKey = L"key-\u00fc";
  return ticket;
}

// The text that the read test writes beside it: a character outside the basic plane takes two units.
inline const wchar_t* sampleText() { return L"p\u00e4ss \U0001F511"; }

// What differs from the sample ticket, "" when nothing does.
inline std::string differenceFromSample(const velmokyr::authentication::KYRTicket& ticket) {
  const velmokyr::authentication::KYRTicket sample = sampleTicket();
  std::string differs;
  if (ticket.user.entity != sample.user.entity) differs += " entity";
  if (ticket.user.environment != sample.user.environment) differs += " environment";
  if (ticket.user.username != sample.user.username) differs += " username";
  if (ticket.dnsName != sample.dnsName) differs += " dnsName";
  if (ticket.groups != sample.groups) differs += " groups";
  if (ticket.sequenceNumber != sample.sequenceNumber) differs += " sequenceNumber";
  if (ticket.expiration != sample.expiration) differs += " expiration";
  if (ticket.useAD != sample.useAD) differs += " useAD";
  if (ticket.ticketHash != sample.ticketHash) differs += " ticketHash";
  if (ticket.apiKey != sample.apiKey) differs += " apiKey";
  if (ticket.mfa_required != sample.mfa_required) differs += " mfa_required";
  return differs;
}

}  // namespace tickettest
