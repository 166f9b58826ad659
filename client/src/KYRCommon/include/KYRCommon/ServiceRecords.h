#pragma once

// The value records of the KYR service interfaces that the helpers here read and write: the services'
// generated records themselves (velmokyr::server::KeyValuePair,
// velmokyr::authentication::KYREntityAuthorization and AuthorizationResult, whose constructor from an
// authorization list TicketSupport.cpp defines).
#include "velmokyr/authentication/Records.h"
#include "velmokyr/server/Records.h"
