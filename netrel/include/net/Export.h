#pragma once

#include "common/Export.h"

// Interfaces of the network module that its users include; marked so that one typeinfo exists for each
// across the module boundary.
#define NETREL_API KYR_EXPORT
