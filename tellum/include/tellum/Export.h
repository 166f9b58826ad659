#pragma once

#include <common/Export.h>

// Marks what libtellum.so exports: the interfaces handed out across libraries need one typeinfo, and the
// static entry points are called by every program that traces.
#define TELLUM_API KYR_EXPORT
