#pragma once

// The session's ticket, handed to the hosted modelling system through a new ticket hand-over block.

#include <string>

#include "DORVI/ICore.h"
#include "velmokyr/authentication/Records.h"

namespace kyrsession {

// Writes the ticket in the "binary" encoding with an empty pass code into a block named by a new GUID and
// returns the name. The block stays for the process's life (its owner only may open it). Failure: the
// block's ServiceException.
std::wstring storeTicketForModel(DORVI::ICore& core, const velmokyr::authentication::KYRTicket& ticket);

}  // namespace kyrsession
