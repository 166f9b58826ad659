/*
 * Builds one fixed ticket record and turns a ticket record into Base64 text by serialising it
 * through a DORVI core that lives only for that call.
 */
#pragma once

// Tickets in the command line's form, for the launcher's tests.

#include <cstdint>
#include <string>
#include <vector>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "common/Base64.h"
#include "common/RefCnt.h"
#include "velmokyr/authentication/Records.h"

namespace launchertest {

// The default expiration ends in 123 milliseconds, so cutting it to whole seconds would give
// 1700000000000 and show in a comparison.
inline velmokyr::authentication::KYRTicket sampleTicket(int64_t expirationMs = 1700000000123, bool useAD = true) {
  velmokyr::authentication::KYRTicket ticket;
  ticket.user.entity = 42;
  ticket.user.environment = L"prod";
  ticket.user.username = L"\u00e4lice";
  ticket.dnsName = L"kyr.example";
  ticket.groups = {1, 2};
  ticket.expiration = expirationMs;
  ticket.useAD = useAD;
  ticket.ticketHash = L"hash";
  return ticket;
}

// Base64 of the ticket record in `encoding`.
inline std::string encodedTicket(const velmokyr::authentication::KYRTicket& ticket, const char* encoding = "binary") {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
  std::vector<unsigned char> bytes;
  core->storeRecord(&ticket, bytes, encoding);
  // The record is already serialised into the local vector here, so the Base64 step needs no
  // running core.
  core->shutdown(false);
  return Common::base64Encode(bytes.data(), bytes.size());
}

}  // namespace launchertest
