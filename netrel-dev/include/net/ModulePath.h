#pragma once

#include <cstddef>

#include "net/DevExport.h"

// Writes the folder of the netrel-dev library file (no trailing "/") into `buffer`: at most `length`
// bytes including the terminating zero (so at most length - 1 characters; nothing is written when length
// is 0). Falls back to "./" when the folder cannot be found. Users load the network module from there.
extern "C" NETREL_DEV_API void net_getModulePath(char* buffer, size_t length);
