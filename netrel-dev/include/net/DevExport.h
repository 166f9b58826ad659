/*
 * Gives this library's public declarations their export mark through one macro.
 */
#pragma once

#include "common/Export.h"

#define NETREL_DEV_API KYR_EXPORT
