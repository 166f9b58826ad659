/*
 * Passes the ticket straight to the shared-memory store and returns the name it gives back.
 */
#include "commandline/TicketHandOver.h"

#include "KYRCommon/TicketSharedMemory.h"

namespace kyrsession {

std::wstring storeTicketForModel(DORVI::ICore& core, const velmokyr::authentication::KYRTicket& ticket) {
  return KYRCommon::storeTicketInSharedMemory(core, &ticket, L"");
}

}  // namespace kyrsession
