#pragma once

// Symbols of a shared library are hidden unless marked; every class, exception and C function that crosses
// a library boundary is marked, so one typeinfo exists for each exception caught in another library.
#define KYR_EXPORT __attribute__((visibility("default")))

#define COMMON_API KYR_EXPORT
